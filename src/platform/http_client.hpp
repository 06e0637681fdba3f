#pragma once
// Plain HTTP(S) over libcurl, shared by two layers: HttpGet for downloads whose address comes from
// the network (whatsapp's profile pictures; only http and https are followed, redirects included)
// and HttpPost for the CRM enrollment (crm). Both use one capped body sink, cancellation by the
// context and libcurl's one-time set-up. Media whose address comes from the CRM goes through the
// hardened client of safe_http.hpp instead.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

struct HttpPostRequest {
  std::string url;  // http or https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t maxBytes = 0;         // body kept of a 2xx answer
  size_t maxBytesNon2xx = 0;   // body kept of any other answer
  std::chrono::milliseconds timeout{0};  // whole exchange; 0: only ctx's deadline
};

// One POST for the CRM: peer certificate and host name verified against the system store plus
// VYN_EXTRA_CA_CERTS, no redirect followed (a 3xx is returned as the answer), the body read up
// to the cap for its status and the rest dropped. Ends early when ctx is cancelled or its
// deadline passes. A transfer error is an error; any status is returned as it came.
base::Result<HttpBody> HttpPost(const base::Context& ctx, const HttpPostRequest& req);

}  // namespace vyn::platform
