#pragma once
// The simulated network's wire: one JSON object per WebSocket text message.
//   request   {"kind":"req","id":N,"op":NAME,"args":{...}}
//   response  {"kind":"res","id":N,"result":{...}}  or  {"kind":"res","id":N,"error":TEXT}
//   event     {"kind":"ev","name":NAME,"data":{...}}
//   error     {"kind":"error","error":TEXT}   (a frame the peer could not accept)
// The codec is pure: no I/O, no state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::wa::sim {

inline constexpr size_t kMaxFrameBytes = 1 << 20;

enum class FrameKind { Request, Response, Event, Error };

struct Frame {
  FrameKind kind = FrameKind::Event;
  int64_t id = 0;       // request and response
  std::string name;     // request op or event name
  base::Json body;      // args, result or data (an object; null for an error response)
  std::string error;    // error response or error frame
};

// Refuses text above kMaxFrameBytes, text that is not a JSON object, and objects that are not
// exactly one of the shapes above.
base::Result<Frame> DecodeFrame(std::string_view text);
std::string EncodeFrame(const Frame& f);

Frame Request(int64_t id, std::string op, base::Json args);
Frame Response(int64_t id, base::Json result);
Frame ErrorResponse(int64_t id, std::string error);
Frame EventFrame(std::string name, base::Json data);
Frame ErrorFrame(std::string error);

}  // namespace vyn::wa::sim
