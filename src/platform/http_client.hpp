#pragma once
// Plain HTTP(S) GET over libcurl, for downloads whose address comes from the network (profile
// pictures). Only http and https are followed, redirects included.
#include <cstddef>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vyn::platform {

struct HttpBody {
  int status = 0;
  std::string body;  // at most the cap asked for; the rest is cut off
};

// One GET; ends early when ctx is cancelled or its deadline passes. A transfer error is an
// error; any HTTP status is returned as it came.
base::Result<HttpBody> HttpGet(const base::Context& ctx, const std::string& url, size_t maxBytes);

}  // namespace vyn::platform
