/*
 * Provides the header lookup, the descriptor release and the fixed 404 answer for these records.
 */
#include "platform/http_types.hpp"

#include <unistd.h>

#include "base/strings.hpp"

namespace vyn::platform {

std::string HttpRequest::Header(std::string_view name) const {
  std::string want = base::ToLowerASCII(name);
  for (const auto& [k, v] : headers) {
    // Both names are lowered, so "Content-Type" matches "content-type"; the first match wins over
    // later duplicates.
    if (base::ToLowerASCII(k) == want) return v;
  }
  return {};
}

FileRegion::~FileRegion() {
  // A negative descriptor owns nothing, so nothing is closed.
  if (fd_ >= 0) ::close(fd_);
}

HttpResponse NotFound() {
  HttpResponse r;
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "404 page not found";
  return r;
}

}  // namespace vyn::platform
