/*
 * Checks incoming text against the four frame shapes, and builds and serializes outgoing frames,
 * with no state of its own. DecodeFrame checks the size before parsing, then the kind, then the
 * fields that kind requires, and reports each failure as a "malformed frame:" error. EncodeFrame
 * is lenient instead: a body that is not an object becomes {}, and invalid UTF-8 is replaced, so
 * encoding does not fail.
 */
#include "wa/sim/frame.hpp"

namespace vyn::wa::sim {

namespace {
base::Error Bad(std::string_view why) { return base::Error(fmt::format("malformed frame: {}", why)); }

bool NonEmptyString(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}
}  // namespace

base::Result<Frame> DecodeFrame(std::string_view text) {
  // The size is measured before parsing, so oversized text never reaches the JSON parser.
  if (text.size() > kMaxFrameBytes) return Bad(fmt::format("{} bytes exceed the limit of {}", text.size(), kMaxFrameBytes));
  auto parsed = base::ParseJson(text);
  if (!parsed) return Bad("not JSON");
  const base::Json& j = *parsed;
  if (!j.is_object()) return Bad("not an object");
  if (!NonEmptyString(j, "kind")) return Bad("missing kind");
  // Reading by reference is fine here because NonEmptyString has just confirmed that the value is
  // text.
  const auto& kind = j["kind"].get_ref<const std::string&>();
  Frame f;
  auto getId = [&]() -> bool {
    auto it = j.find("id");
    if (it == j.end() || !it->is_number_integer()) return false;
    // An unsigned id above INT64_MAX, such as 2^63, would turn negative in get<int64_t>, so it is
    // refused first.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    f.id = it->get<int64_t>();
    // Ids must be positive, so 0 and negative ids are refused just like missing ones.
    return f.id > 0;
  };
  auto getObject = [&](const char* key) -> bool {
    auto it = j.find(key);
    // A missing args, result or data key stands for an empty object, but a key that is present
    // must hold an object, so null is refused.
    if (it == j.end()) {
      f.body = base::Json::object();
      return true;
    }
    if (!it->is_object()) return false;
    f.body = *it;
    return true;
  };
  if (kind == "req") {
    f.kind = FrameKind::Request;
    if (!getId()) return Bad("request without a positive id");
    if (!NonEmptyString(j, "op")) return Bad("request without op");
    f.name = j["op"].get<std::string>();
    if (!getObject("args")) return Bad("args is not an object");
  } else if (kind == "res") {
    f.kind = FrameKind::Response;
    if (!getId()) return Bad("response without a positive id");
    // When error is present it wins: a frame with both error and result is read as an error
    // response, and its result is ignored.
    if (auto it = j.find("error"); it != j.end()) {
      if (!it->is_string()) return Bad("error is not text");
      f.error = it->get<std::string>();
      if (f.error.empty()) return Bad("empty error");
      f.body = nullptr;
    } else if (!getObject("result")) {
      return Bad("result is not an object");
    }
  } else if (kind == "ev") {
    f.kind = FrameKind::Event;
    if (!NonEmptyString(j, "name")) return Bad("event without name");
    f.name = j["name"].get<std::string>();
    if (!getObject("data")) return Bad("data is not an object");
  } else if (kind == "error") {
    f.kind = FrameKind::Error;
    if (!NonEmptyString(j, "error")) return Bad("error frame without text");
    f.error = j["error"].get<std::string>();
  } else {
    return Bad("unknown kind");
  }
  return f;
}

std::string EncodeFrame(const Frame& f) {
  base::Json j;
  switch (f.kind) {
    case FrameKind::Request:
      j = {{"kind", "req"}, {"id", f.id}, {"op", f.name}, {"args", f.body.is_object() ? f.body : base::Json::object()}};
      break;
    case FrameKind::Response:
      j = {{"kind", "res"}, {"id", f.id}};
      // A non-empty error selects the error form, so an encoded response never carries both keys.
      if (!f.error.empty()) j["error"] = f.error;
      else j["result"] = f.body.is_object() ? f.body : base::Json::object();
      break;
    case FrameKind::Event:
      j = {{"kind", "ev"}, {"name", f.name}, {"data", f.body.is_object() ? f.body : base::Json::object()}};
      break;
    case FrameKind::Error:
      j = {{"kind", "error"}, {"error", f.error}};
      break;
  }
  // Invalid UTF-8 from a peer is replaced rather than thrown.
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

Frame Request(int64_t id, std::string op, base::Json args) {
  return Frame{FrameKind::Request, id, std::move(op), std::move(args), {}};
}
Frame Response(int64_t id, base::Json result) { return Frame{FrameKind::Response, id, {}, std::move(result), {}}; }
Frame ErrorResponse(int64_t id, std::string error) {
  // With an empty text, EncodeFrame would send a result instead of an error, so the empty text is
  // replaced with "error".
  return Frame{FrameKind::Response, id, {}, nullptr, error.empty() ? std::string("error") : std::move(error)};
}
Frame EventFrame(std::string name, base::Json data) {
  return Frame{FrameKind::Event, 0, std::move(name), std::move(data), {}};
}
Frame ErrorFrame(std::string error) { return Frame{FrameKind::Error, 0, {}, nullptr, std::move(error)}; }

}  // namespace vyn::wa::sim
