#pragma once
// A URL reader for what users paste (CRM origins and enrollment links). It splits the way the
// common generic URL grammar does and refuses what cannot be a URL: control characters, a
// leading colon, a colon in a scheme-less first segment, bad percent escapes, a bad port,
// characters that never appear in a host name. Pure, any thread.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::crm {

struct URL {
  std::string scheme;    // lower case; empty when the text has none
  std::string opaque;    // after "scheme:" when no "/" follows
  bool hasUser = false;  // an "@" in the authority, even with empty user information
  std::string host;      // host and port, IPv6 in brackets, escapes decoded
  std::string rawHost;   // the same as written (escapes kept)
  std::string path;      // decoded
  std::string rawQuery;  // after "?", not decoded
  std::string fragment;  // decoded
};

base::Result<URL> ParseURL(std::string_view raw);

// The host without port and IPv6 brackets.
std::string Hostname(std::string_view host);

// The first value of the query parameter key ("&"-separated pairs, "+" as space, percent
// escapes decoded); pairs that do not decode are skipped. None when absent.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

// "localhost" or a loopback IP address (IPv4 127/8, ::1, IPv4-mapped 127/8).
bool IsLoopbackHostname(std::string_view hostname);

}  // namespace vyn::crm
