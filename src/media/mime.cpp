#include "media/mime.hpp"

#include <set>

#include "base/strings.hpp"

namespace vyn::media {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A quoted-string with backslash escapes; false when it is not closed.
bool consumeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

base::Error invalidParam() { return base::Error("mime: invalid media parameter"); }

}  // namespace

base::Result<std::string> parseMediaType(std::string_view text) {
  auto semi = text.find(';');
  std::string type = base::ToLowerASCII(base::TrimSpace(text.substr(0, semi)));
  {
    std::string_view t = type;
    if (consumeToken(t).empty()) return base::Error("mime: no media type");
    if (!t.empty()) {
      if (t.front() != '/') return base::Error("mime: expected slash after first token");
      t.remove_prefix(1);
      if (consumeToken(t).empty()) return base::Error("mime: expected token after slash");
      if (!t.empty()) return base::Error("mime: unexpected content after media subtype");
    }
  }
  if (semi == std::string_view::npos) return type;
  std::string_view rest = text.substr(semi);
  std::set<std::string> seen;
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return invalidParam();
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    auto name = consumeToken(rest);
    if (name.empty()) return invalidParam();
    skipSpace(rest);
    if (rest.empty() || rest.front() != '=') return invalidParam();
    rest.remove_prefix(1);
    skipSpace(rest);
    if (!rest.empty() && rest.front() == '"') {
      if (!consumeQuoted(rest)) return invalidParam();
    } else if (consumeToken(rest).empty()) {
      return invalidParam();
    }
    if (!seen.insert(base::ToLowerASCII(name)).second) return base::Error("mime: duplicate parameter name");
  }
  return type;
}

std::string normalizeMediaMIME(std::string_view mime) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mime));
  if (m == "image/jpg") return "image/jpeg";
  if (m == "application/x-ogg") return "application/ogg";
  return m;
}

std::string ExtFromMime(std::string_view mime) {
  auto parsed = parseMediaType(mime);
  std::string m = normalizeMediaMIME(parsed ? std::string_view(*parsed) : mime);
  auto has = [&m](std::string_view part) { return m.find(part) != std::string::npos; };
  if (has("jpeg") || has("jpg")) return ".jpg";
  if (has("png")) return ".png";
  if (has("gif")) return ".gif";
  if (has("webp")) return ".webp";
  if (has("mp4")) return ".mp4";
  if (has("webm")) return ".webm";
  if (has("ogg")) return ".ogg";
  if (has("mpeg") && has("audio")) return ".mp3";
  if (has("pdf")) return ".pdf";
  return ".bin";
}

}  // namespace vyn::media
