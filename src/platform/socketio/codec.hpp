#pragma once
// Engine.IO 4 / Socket.IO 5 packets over a WebSocket text frame: pure functions, no I/O.
// One WebSocket message carries one Engine.IO packet; a "message" packet carries one Socket.IO
// packet. Binary packets (attachments) are not supported: they decode as errors.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::socketio {

enum class EioType : char {
  Open = '0',
  Close = '1',
  Ping = '2',
  Pong = '3',
  Message = '4',
  Upgrade = '5',
  Noop = '6',
};

struct EioPacket {
  EioType type = EioType::Noop;
  std::string_view data;  // a view into the frame that was decoded
};

// The server's handshake ("0{...}").
struct OpenInfo {
  std::string sid;
  std::chrono::milliseconds pingInterval{25000};
  std::chrono::milliseconds pingTimeout{20000};
  uint64_t maxPayload = 1000000;
};

enum class SioType : int {
  Connect = 0,
  Disconnect = 1,
  Event = 2,
  Ack = 3,
  ConnectError = 4,
  BinaryEvent = 5,
  BinaryAck = 6,
};

// Ack ids travel as JSON numbers: kept within what a JavaScript number holds exactly.
inline constexpr uint64_t kMaxAckId = (uint64_t{1} << 53) - 1;

struct SioPacket {
  SioType type = SioType::Event;
  std::string nsp = "/";
  std::optional<uint64_t> id;
  // Connect: object or null; ConnectError: object or string; Event: array whose first element is
  // the name; Ack: array; Disconnect: null.
  base::Json data;
};

// Decodes one text frame. Errors: empty frame, unknown type.
base::Result<EioPacket> DecodeEio(std::string_view frame);
// Decodes the data of an open packet; every field is required and must have the right type.
base::Result<OpenInfo> DecodeOpen(std::string_view data);
// Decodes the data of a message packet. Errors: unknown or binary type, a namespace that does not
// start with "/", an ack id that is too long, JSON that does not parse, a payload of the wrong
// shape for its type (see SioPacket::data), an event without a name.
base::Result<SioPacket> DecodeSio(std::string_view data);

// The whole WebSocket frame for a packet: "4" + the Socket.IO encoding. Strings with invalid
// UTF-8 are encoded with replacement characters rather than failing.
std::string EncodeMessage(const SioPacket& p);
// The Socket.IO encoding alone (what socket.io-parser's encoder gives).
std::string EncodeSio(const SioPacket& p);

// Helpers that build the packets a client sends.
SioPacket ConnectPacket(std::string nsp, base::Json auth);
SioPacket EventPacket(std::string nsp, std::string_view name, base::Json args, std::optional<uint64_t> id);
SioPacket AckPacket(std::string nsp, uint64_t id, base::Json args);

// Compact JSON text that never throws (invalid UTF-8 replaced).
std::string DumpJson(const base::Json& j);

}  // namespace vyn::socketio
