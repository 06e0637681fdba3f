/*
 * Turns WebSocket text frames into Engine.IO and Socket.IO packets and back, with no I/O.
 * DecodeEio splits off the one-character Engine.IO type. The open packet's JSON then goes to
 * DecodeOpen, and a message packet's rest goes to DecodeSio, which reads the type, an optional
 * namespace, an optional ack id and a JSON payload, then checks the payload's shape for that type.
 * Encoding runs the other way through AppendSio, which writes into a single string; the packet
 * builders only shape the data arrays a client sends. Failures come back as base::Error values
 * tagged "socketio_codec", not as exceptions.
 */
#include "platform/socketio/codec.hpp"

#include <charconv>

namespace vyn::socketio {

namespace {

base::Error CodecError(std::string_view what) { return base::Error(fmt::format("socket.io packet: {}", what), "socketio_codec"); }

// Names the Socket.IO libraries keep for themselves; a peer never sends them as events.
bool IsReservedEvent(std::string_view name) {
  for (std::string_view r : {"connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"})
    if (name == r) return true;
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<base::Json> ParseJsonText(std::string_view text) {
  // With allow_exceptions false, bad JSON yields a discarded value instead of throwing, and that
  // value becomes nullopt.
  auto j = base::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

// error_handler_t::replace swaps invalid UTF-8 for replacement characters, so the dump cannot
// throw.
std::string DumpJson(const base::Json& j) { return j.dump(-1, ' ', false, base::Json::error_handler_t::replace); }

base::Result<EioPacket> DecodeEio(std::string_view frame) {
  if (frame.empty()) return CodecError("empty frame");
  char t = frame[0];
  // The Engine.IO types are the characters '0' to '6', so the first byte casts straight to
  // EioType. data is a view into frame and is valid only as long as frame is.
  if (t < '0' || t > '6') return CodecError("unknown engine.io packet type");
  return EioPacket{static_cast<EioType>(t), frame.substr(1)};
}

base::Result<OpenInfo> DecodeOpen(std::string_view data) {
  auto j = ParseJsonText(data);
  if (!j || !j->is_object()) return CodecError("open packet is not a JSON object");
  OpenInfo info;
  auto sid = j->find("sid");
  auto pi = j->find("pingInterval");
  auto pt = j->find("pingTimeout");
  auto mp = j->find("maxPayload");
  if (sid == j->end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    return CodecError("open packet without sid");
  // Only unsigned JSON numbers above zero pass, so a negative, fractional or zero interval is an
  // error.
  auto positive = [](const base::Json& v) { return v.is_number_unsigned() && v.get<uint64_t>() > 0; };
  if (pi == j->end() || !positive(*pi) || pt == j->end() || !positive(*pt))
    return CodecError("open packet without ping interval and timeout");
  // A day at most: larger values would overflow the timers' arithmetic.
  constexpr uint64_t kMaxMs = 24ull * 3600 * 1000;
  if (pi->get<uint64_t>() > kMaxMs || pt->get<uint64_t>() > kMaxMs) return CodecError("open packet with out-of-range timing");
  info.sid = sid->get<std::string>();
  info.pingInterval = std::chrono::milliseconds(pi->get<uint64_t>());
  info.pingTimeout = std::chrono::milliseconds(pt->get<uint64_t>());
  // maxPayload is optional and keeps OpenInfo's default of 1000000 when absent, but a value that
  // is present must be positive.
  if (mp != j->end()) {
    if (!positive(*mp)) return CodecError("open packet with invalid maxPayload");
    info.maxPayload = mp->get<uint64_t>();
  }
  return info;
}

base::Result<SioPacket> DecodeSio(std::string_view s) {
  if (s.empty()) return CodecError("empty packet");
  if (!IsDigit(s[0]) || s[0] > '6') return CodecError("unknown socket.io packet type");
  SioPacket p;
  p.type = static_cast<SioType>(s[0] - '0');
  if (p.type == SioType::BinaryEvent || p.type == SioType::BinaryAck) return CodecError("binary packets are not supported");
  size_t i = 1;
  // A namespace runs from '/' to the first comma, or to the end when there is none: 2/chat,5["x"]
  // gives nsp "/chat", id 5 and data ["x"].
  if (i < s.size() && s[i] == '/') {
    size_t comma = s.find(',', i);
    size_t end = comma == std::string_view::npos ? s.size() : comma;
    p.nsp = std::string(s.substr(i, end - i));
    i = comma == std::string_view::npos ? s.size() : comma + 1;
  }
  if (i < s.size() && IsDigit(s[i])) {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // At most sixteen digits keeps id below 10^16, so the accumulation below cannot overflow
    // uint64_t before the kMaxAckId check.
    if (i - start > 16) return CodecError("ack id too long");
    uint64_t id = 0;
    for (size_t k = start; k < i; ++k) id = id * 10 + uint64_t(s[k] - '0');
    if (id > kMaxAckId) return CodecError("ack id too large");
    p.id = id;
  }
  if (i < s.size()) {
    auto j = ParseJsonText(s.substr(i));
    if (!j) return CodecError("payload is not JSON");
    p.data = std::move(*j);
  }
  switch (p.type) {
    case SioType::Connect:
      if (!p.data.is_null() && !p.data.is_object()) return CodecError("connect payload must be an object");
      // A connect packet may carry nothing, but payload text that parses to JSON null is refused.
      if (i < s.size() && p.data.is_null()) return CodecError("connect payload must be an object");
      break;
    case SioType::Disconnect:
      if (i < s.size()) return CodecError("disconnect carries no payload");
      break;
    case SioType::Event:
      if (!p.data.is_array() || p.data.empty() || !p.data[0].is_string()) return CodecError("event without a name");
      if (IsReservedEvent(p.data[0].get_ref<const std::string&>())) return CodecError("reserved event name");
      break;
    case SioType::Ack:
      if (!p.data.is_array()) return CodecError("ack payload must be an array");
      if (!p.id) return CodecError("ack without id");
      break;
    case SioType::ConnectError:
      if (!p.data.is_object() && !p.data.is_string()) return CodecError("connect error payload must be an object or a string");
      break;
    default:
      return CodecError("unsupported packet type");
  }
  // Only events and acks may carry ack ids.
  if (p.id && p.type != SioType::Event && p.type != SioType::Ack) return CodecError("ack id on a packet that takes none");
  return p;
}

namespace {

// Appends j's compact text, as DumpJson gives it.
void AppendJson(std::string& out, const base::Json& j) {
  nlohmann::detail::serializer<base::Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             base::Json::error_handler_t::replace);
  // The arguments mean not pretty, no ASCII escaping and indent 0, which gives the same text as
  // DumpJson without a temporary string.
  s.dump(j, false, false, 0);
}

// The Socket.IO encoding appended to out, written in place rather than pieced from temporaries.
void AppendSio(std::string& out, const SioPacket& p) {
  out += char('0' + static_cast<int>(p.type));
  // The default namespace "/" is left out; any other namespace is followed by a comma, which is
  // where the decoder ends it.
  if (!p.nsp.empty() && p.nsp != "/") {
    out += p.nsp;
    out += ',';
  }
  if (p.id) {
    // 24 bytes hold any uint64_t, since its largest value has 20 digits.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, *p.id);
    out.append(digits, r.ptr);
  }
  if (!p.data.is_null()) AppendJson(out, p.data);
}

}  // namespace

std::string EncodeSio(const SioPacket& p) {
  std::string out;
  AppendSio(out, p);
  return out;
}

// Example: an event on "/" with id 7 and data ["a",1] encodes as 427["a",1], where the leading 4
// is the Engine.IO message type.
std::string EncodeMessage(const SioPacket& p) {
  std::string out;
  out.reserve(64 + p.nsp.size());
  out += '4';
  AppendSio(out, p);
  return out;
}

SioPacket ConnectPacket(std::string nsp, base::Json auth) {
  return SioPacket{SioType::Connect, std::move(nsp), std::nullopt, std::move(auth)};
}

SioPacket EventPacket(std::string nsp, std::string_view name, base::Json args, std::optional<uint64_t> id) {
  base::Json data = base::Json::array();
  data.get_ref<base::Json::array_t&>().reserve(1 + (args.is_array() ? args.size() : 1));
  data.push_back(std::string(name));
  // An array of args becomes separate arguments, another non-null value becomes one argument, and
  // null adds none: name "x" with args 5 gives ["x",5].
  if (args.is_array()) {
    for (auto& a : args) data.push_back(std::move(a));
  } else if (!args.is_null()) {
    data.push_back(std::move(args));
  }
  return SioPacket{SioType::Event, std::move(nsp), id, std::move(data)};
}

SioPacket AckPacket(std::string nsp, uint64_t id, base::Json args) {
  // A non-array is wrapped the same way, because DecodeSio accepts only an array as an ack
  // payload.
  if (!args.is_array()) {
    base::Json a = base::Json::array();
    if (!args.is_null()) a.push_back(std::move(args));
    args = std::move(a);
  }
  return SioPacket{SioType::Ack, std::move(nsp), id, std::move(args)};
}

}  // namespace vyn::socketio
