/*
 * Handles media types with a small hand-written tokenizer. ParseMediaType checks the type/subtype
 * and every parameter but returns only the trimmed, lower-cased type. NormalizeMediaMIME folds two
 * aliases, and ExtFromMime uses both to choose a storage extension by substring matching.
 */
#include "media/mime.hpp"

#include <set>

#include "base/strings.hpp"

namespace vyn::media {
namespace {

// ASCII whitespace only; other bytes are never skipped.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void SkipSpace(std::string_view& s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Control characters, space, DEL, non-ASCII bytes and the separators below can never be part of
  // a token.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Returns an empty token when the first character is not a token character; callers treat that as
// an error.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A quoted-string with backslash escapes; false when it is not closed.
bool ConsumeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    // Skips the escaped character; a backslash just before the end runs the loop out and reports
    // an unclosed string.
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

base::Error InvalidParam() { return base::Error("mime: invalid media parameter"); }

}  // namespace

base::Result<std::string> ParseMediaType(std::string_view text) {
  auto semi = text.find(';');
  // Everything before the first ';' is the type.
  std::string type = base::ToLowerASCII(base::TrimSpace(text.substr(0, semi)));
  {
    std::string_view t = type;
    if (ConsumeToken(t).empty()) return base::Error("mime: no media type");
    // A bare token such as "image" is accepted with no subtype.
    if (!t.empty()) {
      if (t.front() != '/') return base::Error("mime: expected slash after first token");
      t.remove_prefix(1);
      if (ConsumeToken(t).empty()) return base::Error("mime: expected token after slash");
      if (!t.empty()) return base::Error("mime: unexpected content after media subtype");
    }
  }
  if (semi == std::string_view::npos) return type;
  std::string_view rest = text.substr(semi);
  std::set<std::string> seen;
  for (;;) {
    SkipSpace(rest);
    if (rest.empty()) break;
    // After a value only whitespace or ';' may follow, so "a=b c" fails.
    if (rest.front() != ';') return InvalidParam();
    rest.remove_prefix(1);
    SkipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    auto name = ConsumeToken(rest);
    if (name.empty()) return InvalidParam();
    SkipSpace(rest);
    if (rest.empty() || rest.front() != '=') return InvalidParam();
    rest.remove_prefix(1);
    SkipSpace(rest);
    // The value is a quoted string or a token; "a=" alone fails.
    if (!rest.empty() && rest.front() == '"') {
      if (!ConsumeQuoted(rest)) return InvalidParam();
    } else if (ConsumeToken(rest).empty()) {
      return InvalidParam();
    }
    // Names are compared lower-cased, so "charset=a; CHARSET=b" fails as a duplicate.
    if (!seen.insert(base::ToLowerASCII(name)).second) return base::Error("mime: duplicate parameter name");
  }
  return type;
}

std::string NormalizeMediaMIME(std::string_view mime) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mime));
  if (m == "image/jpg") return "image/jpeg";
  if (m == "application/x-ogg") return "application/ogg";
  return m;
}

std::string ExtFromMime(std::string_view mime) {
  auto parsed = ParseMediaType(mime);
  // When parsing fails the raw text is normalised instead.
  std::string m = NormalizeMediaMIME(parsed ? std::string_view(*parsed) : mime);
  auto has = [&m](std::string_view part) { return m.find(part) != std::string::npos; };
  // Substring tests run in this order, so "audio/mp4" gives ".mp4" before the "mpeg" test,
  // "audio/mpeg" gives ".mp3", and "image/svg+xml" gives ".bin".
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
