// A page's frames reach ParseCall before anything else looks at them: parsing must never crash or
// throw, a call it accepts must be well formed and survive being written again, and the answer
// frames built from the id it read must parse back to the same id.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/bridge_protocol.hpp"

namespace {

using vyn::base::Json;

// Numbers too large for a double parse as infinity, which JSON writes as null.
bool AllFinite(const Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (!AllFinite(v)) return false;
    }
  }
  return true;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bridge = vyn::platform::bridge;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  Json id = "unset";
  auto call = bridge::ParseCall(frame, &id);

  if (AllFinite(id)) {
    auto answer = vyn::base::ParseJson(call ? bridge::ResultFrame(id, call->args)
                                            : bridge::ErrorFrame(id, call.error().Message()));
    Check(answer && answer->is_object() && (*answer)["id"] == id);
  }
  if (!call) {
    Check(call.error().Message().starts_with("malformed call"));
    return 0;
  }
  Check(!call->method.empty() && call->args.is_array() && call->id == id);

  Json again_id;
  auto again = bridge::ParseCall(Json{{"id", call->id}, {"method", call->method}, {"args", call->args}}.dump(), &again_id);
  Check(again.has_value());
  Check(again->method == call->method);
  if (AllFinite(call->id)) Check(again->id == call->id && again_id == call->id);
  if (AllFinite(call->args)) Check(again->args == call->args);
  return 0;
}
