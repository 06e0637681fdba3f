// The Socket.IO frame decoder on arbitrary frames: it never crashes, and whatever it accepts
// encodes to a frame that decodes to the same packet (encoding is stable after one round).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/socketio/codec.hpp"

using namespace vyn::socketio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string frame(reinterpret_cast<const char*>(data), size);
  auto eio = DecodeEio(frame);
  if (!eio) return 0;
  if (eio->type == EioType::Open) {
    (void)DecodeOpen(eio->data);
    return 0;
  }
  if (eio->type != EioType::Message) return 0;
  auto p = DecodeSio(eio->data);
  if (!p) return 0;
  std::string once = EncodeMessage(*p);
  auto again = DecodeSio(std::string_view(once).substr(1));
  if (!again) abort();  // we produced a frame we refuse
  if (again->type != p->type || again->nsp != p->nsp || again->id != p->id) abort();
  if (EncodeMessage(*again) != once) abort();
  return 0;
}
