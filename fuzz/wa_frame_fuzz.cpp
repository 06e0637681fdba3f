// Frames and message contents come from any peer of the network: decoding must never crash, and
// what decodes must survive being encoded again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wa/message.hpp"
#include "wa/sim/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  auto f = vyn::wa::sim::DecodeFrame(s);
  if (!f) return 0;
  auto again = vyn::wa::sim::DecodeFrame(vyn::wa::sim::EncodeFrame(*f));
  if (!again || again->kind != f->kind || again->id != f->id || again->name != f->name) __builtin_trap();
  // Bodies of message events hold message contents.
  if (f->body.is_object()) {
    if (auto m = f->body.find("message"); m != f->body.end()) {
      if (auto c = vyn::wa::ContentFromJson(*m)) {
        auto back = vyn::wa::ContentFromJson(vyn::wa::ContentToJson(*c));
        if (!back || !(*back == *c)) __builtin_trap();
      }
    }
  }
  return 0;
}
