/*
 * Parses pasted URL text into a URL in a fixed order. It refuses control characters, splits off
 * the fragment, reads an optional scheme, splits off the raw query, and then takes either an
 * opaque part or an optional "//" authority followed by the path. Unescape is the shared percent
 * decoder, and its Mode picks the extra rules: host text may escape only non-ASCII bytes or "%25",
 * a zone may escape any byte, and only a query turns "+" into a space. Hostname, QueryValue and
 * IsLoopbackHostname then work on the stored host and rawQuery strings.
 */
#include "crm/url.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace vyn::crm {

namespace {

// Picks Unescape's rules; Path and Fragment get no rules beyond valid escapes.
enum class Mode { Path, Host, Zone, Fragment, Query };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character IsHex accepted; any other character falls through to the upper-case branch.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII characters a host name may hold as written (sub-delimiters, brackets, colon and the
// unreserved set); everything else must be escaped or is refused.
bool HostCharOK(char c) {
  if (IsAlnum(c)) return true;
  // strchr also finds the string's terminating NUL, so a zero byte needs the explicit c != '\0'
  // test to be refused.
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr && c != '\0';
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow the "%": for "%4" at the end, i + 2 = 2 >= size 2, so it is an
      // error.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return base::Error("invalid URL escape");
      // "%41" gives 4 * 16 + 1 = 65.
      char v = char(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      // In a host only non-ASCII bytes may be escaped (zones may escape anything).
      if (mode == Mode::Host && static_cast<unsigned char>(v) < 0x80 && s.substr(i, 3) != "%25")
        return base::Error("invalid URL escape in host");
      // Reached for every escape outside Host mode, and in Host mode for bytes 0x80 and above or a
      // literal "%25"; i += 2 then skips the two hex digits.
      out.push_back(v);
      i += 2;
      continue;
    }
    if (c == '+' && mode == Mode::Query) {
      out.push_back(' ');
      continue;
    }
    // Only ASCII characters are checked, so raw UTF-8 bytes of an internationalised name pass; in
    // a zone, escapes are free but written ASCII is still checked.
    if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 && !HostCharOK(c))
      return base::Error("invalid character in host name");
    out.push_back(c);
  }
  return out;
}

// An empty string counts as all digits, so "example.com:" passes as a host with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only "@" at the last position splits the authority, so "@" is allowed inside the user
// information; "%" is accepted without checking that an escape follows.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr || c == '\0') return false;
  }
  return true;
}

// For "[fe80::1%25en0]:8080", zone = 8, so "[fe80::1" is decoded as Host, "%25en0]" as Zone
// ("%en0]"), and ":8080" as Host, giving "[fe80::1%en0]:8080".
base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || !AllDigits(port.substr(1)))) return base::Error("invalid port after host");
    // A zone ("%25name") may hold escapes of any byte.
    std::string_view inside = host.substr(0, close + 1);
    auto zone = inside.find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(inside.substr(0, zone), Mode::Host);
      if (!a) return a;
      auto b = Unescape(inside.substr(zone), Mode::Zone);
      if (!b) return b;
      auto c = Unescape(port, Mode::Host);
      if (!c) return c;
      return *a + *b + *c;
    }
    // With no zone, the brackets, address and port all go through Host rules together.
    return Unescape(host, Mode::Host);
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the text after the last colon is checked; a host with no colon skips this.
    if (!AllDigits(host.substr(colon + 1))) return base::Error("invalid port after host");
  }
  return Unescape(host, Mode::Host);
}

}  // namespace

// The control-character check covers the whole input before any splitting, fragment included.
base::Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Error("invalid control character in URL");
  URL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The split is at the first "#", and the fragment is decoded before anything else is read.
    auto frag = Unescape(rest.substr(hash + 1), Mode::Fragment);
    if (!frag) return std::move(frag).error();
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // "#x" returns a URL holding only the fragment, and "" returns one with every field empty.
  if (rest.empty()) return u;
  // Scheme: a letter, then letters, digits, "+", "-", "."; ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    // A digit, "+", "-" or "." at position 0, or any other character before a colon, means there
    // is no scheme; "localhost:8080" reads as scheme "localhost" with opaque "8080".
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme.push_back(char((s >= 'A' && s <= 'Z') ? s - 'A' + 'a' : s));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is split at the first "?" that remains after the fragment is removed, and it is kept
  // undecoded.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // For example "mailto:a@b" gives opaque "a@b", with no host or path.
      u.opaque = std::string(rest);
      return u;
    }
    // A colon in the first segment would read as a scheme.
    auto seg = rest.substr(0, rest.find('/'));
    // This is reached only without a scheme: "a_b:c" stops the scheme loop at "_" and is refused
    // here.
    if (seg.find(':') != std::string_view::npos) return base::Error("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    // The path keeps its leading "/"; with no "/" after the authority, the path is empty.
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return base::Error("invalid userinfo");
      u.hasUser = true;
      // The user information is validated but never stored; only hasUser records it.
      authority = authority.substr(at + 1);
    }
    auto host = ParseHost(authority);
    if (!host) return std::move(host).error();
    u.host = *host;
    u.rawHost = std::string(authority);
  }
  // The path is decoded without the "+" mapping; a bad escape fails the whole parse.
  auto path = Unescape(rest, Mode::Path);
  if (!path) return std::move(path).error();
  u.path = *path;
  return u;
}

// "[::1]:80" gives "::1", and a missing "]" returns everything after "["; unbracketed,
// "example.com:443" gives "example.com".
std::string Hostname(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::string(host.substr(1));
    return std::string(host.substr(1, close - 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  return std::string(host);
}

// "a=1&b=x+y" with key "b" gives "x y"; the first matching pair wins, and a pair without "="
// matches with an empty value.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // Empty pairs and any pair containing ";" are skipped whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), Mode::Query);
    if (!k) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), Mode::Query);
    if (!v) continue;
    if (*k == key) return *v;
  }
  return std::nullopt;
}

bool IsLoopbackHostname(std::string_view hostname) {
  // The match is exact and case-sensitive.
  if (hostname == "localhost") return true;
  // inet_pton needs a NUL-terminated string, hence the copy.
  std::string h(hostname);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace vyn::crm
