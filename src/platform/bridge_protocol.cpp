/*
 * Builds and reads the bridge's wire texts. ParseCall first bounds nesting with a plain text scan,
 * then parses and checks the object's "id", "method" and "args" in that order. The frame writers
 * emit two-key objects directly through the JSON library's serializer. The rest are small header
 * and query parsers and a constant-time comparison.
 */
#include "platform/bridge_protocol.hpp"

#include <openssl/crypto.h>

namespace vyn::platform::bridge {

namespace {

// Appends j's compact text to out, as dump() would write it.
void DumpTo(std::string& out, const base::Json& j) {
  // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing; with
  // pretty printing off, the space indent character is never used.
  nlohmann::detail::serializer<base::Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             base::Json::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

// {"<k1>":v1,"<k2>":v2} written straight out: no object built to be taken apart again. The keys
// are plain names that need no escaping.
std::string Pair(std::string_view k1, const base::Json& v1, std::string_view k2, const base::Json& v2) {
  std::string out;
  out.reserve(32);
  out += "{\"";
  out += k1;
  out += "\":";
  DumpTo(out, v1);
  out += ",\"";
  out += k2;
  out += "\":";
  DumpTo(out, v2);
  out += '}';
  return out;
}

// Strips only spaces and tabs, the optional whitespace allowed around header parts.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the arrays and objects of JSON text nest deeper than limit. Exact for valid JSON;
// invalid text fails to parse whatever this says.
bool NestedDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  // Brackets inside strings are skipped and an escaped quote does not end a string: in
  // {"a":"[[[\""} the depth peaks at 1.
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

base::Result<Call> ParseCall(std::string_view frame, base::Json* id_out) {
  *id_out = nullptr;
  if (NestedDeeperThan(frame, kMaxCallDepth)) {
    return base::Errorf("malformed call: nested deeper than {} levels", kMaxCallDepth);
  }
  auto parsed = base::ParseJson(frame);
  if (!parsed) return base::Wrap("malformed call", parsed.error());
  base::Json& j = *parsed;
  if (!j.is_object()) return base::Error("malformed call: not a JSON object");
  // "id" is taken before "method" is checked, so even a call with a bad method gets its error back
  // under its own id.
  if (auto it = j.find("id"); it != j.end()) *id_out = *it;
  auto m = j.find("method");
  if (m == j.end() || !m->is_string() || m->get_ref<const std::string&>().empty()) {
    return base::Error("malformed call: \"method\" must be a non-empty text");
  }
  Call c;
  c.id = *id_out;
  c.method = m->get<std::string>();
  auto a = j.find("args");
  // An absent or null "args" becomes an empty array, which keeps Call::args an array in every
  // case.
  if (a == j.end() || a->is_null()) {
    c.args = base::Json::array();
  } else if (a->is_array()) {
    c.args = std::move(*a);
  } else {
    return base::Error("malformed call: \"args\" must be an array");
  }
  return c;
}

std::string ResultFrame(const base::Json& id, const base::Json& result) { return Pair("id", id, "result", result); }

std::string ResultFrame(const base::Json& id, base::Json&& result) { return Pair("id", id, "result", result); }

std::string ErrorFrame(const base::Json& id, std::string_view message) {
  // The message goes in as a JSON string, so its quotes and control characters are escaped by the
  // serializer.
  return Pair("id", id, "error", base::Json(std::string(message)));
}

std::string EventFrame(std::string_view event, const base::Json& data) {
  return Pair("event", base::Json(std::string(event)), "data", data);
}

std::string SpentAddressPage(long pid) {
  return "<!doctype html>\n<html lang=\"pt-BR\">\n<meta charset=\"utf-8\">\n<title>Vyn Desktop</title>\n"
         "<p>Este endereço já foi usado. Para abrir a página de novo, peça um novo endereço: envie o sinal "
         "SIGUSR1 ao vyn-desktop (<code>kill -USR1 " +
         std::to_string(pid) + "</code>) e abra o endereço que ele imprimir.</p>\n</html>\n";
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  // Pairs are split on ';' and trimmed, pairs without '=' are skipped, and the first matching name
  // wins: "a=1; b=\"x\"" gives b = x.
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = TrimOWS(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimOWS(pair.substr(0, eq)) != name) continue;
    std::string_view v = TrimOWS(pair.substr(eq + 1));
    // The size check keeps a lone quote from being taken as an empty quoted value.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  // Nothing is trimmed here, and a key without '=' yields an empty value: in "a&b=2", a gives "".
  // The first match wins.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key != name) continue;
    return std::string(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only the contents are compared in constant time, not the
  // length.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vyn::platform::bridge
