#pragma once
// The hardened HTTP(S) GET for media whose address comes from the CRM. Every address a host
// resolves to is checked before it is dialled, and the checked address is the one connected
// (our own socket handed to libcurl), so a second DNS answer cannot slip in between. No proxy;
// redirects are followed here, each hop checked again; the body is capped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vyn::platform {

// Error kind of a refusal by the address policy: a bad or disallowed URL, a blocked address, or
// too many redirects. Every other failure (DNS, connection, TLS, read, cancellation) lacks it.
inline constexpr std::string_view kSafeHttpRefused = "safe_http refused";

// Whether a connection to ip (IPv4 or IPv6 text, no brackets) must be refused: unparsable text,
// unspecified, loopback (unless allowLoopback), private (10/8, 172.16/12, 192.168/16, fc00::/7),
// shared CGNAT 100.64/10, link-local (169.254/16, fe80::/10), multicast, and the other ranges no
// media host lives in (0/8, 192.0.0/24, 198.18/15, 240/4, fec0::/10). IPv4 carried in IPv6
// (mapped ::ffff:a.b.c.d, compatible ::a.b.c.d, NAT64 64:ff9b::/96) is judged as that IPv4.
bool BlockedAddress(std::string_view ip, bool allowLoopback);

// Whether a URL host (brackets allowed around IPv6) is "localhost" in any case or a loopback
// IP literal.
bool IsLoopbackHost(std::string_view host);

// The address policy of one URL: it parses, has a host and no user information; "https" is
// accepted for other hosts, and for loopback hosts only with allowLoopback; "http" only for
// loopback hosts with allowLoopback. A refusal has kind kSafeHttpRefused.
base::Status ValidateURLPolicy(std::string_view url, bool allowLoopback);

// The host's addresses in resolver order (text form), or an error.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
// All IPv4 and IPv6 addresses of host from the system resolver, duplicates dropped.
base::Result<std::vector<std::string>> SystemResolve(const std::string& host);

struct SafeHttpOptions {
  // Lets loopback addresses and http to them through. For tests only; always false otherwise.
  bool allowLoopback = false;
  std::chrono::milliseconds timeout{45000};      // the whole request, redirects included
  std::chrono::milliseconds dialTimeout{15000};  // one connection attempt
  int maxRedirects = 4;
  // Extra trusted CA file (PEM) beside the system store; none: VYN_EXTRA_CA_CERTS at construction.
  std::optional<std::string> extraCAFile;
  // Empty: SystemResolve. Tests inject answers here.
  Resolver resolver;
};

// The final response's status line and headers, before its body is read.
struct SafeHttpHead {
  int status = 0;
  std::string contentType;     // the header as sent, empty when absent
  int64_t contentLength = -1;  // announced length, -1 when not announced
  std::string url;             // the address that answered (after redirects)
};

struct SafeHttpResponse {
  SafeHttpHead head;
  std::string body;       // at most the cap
  bool overLimit = false; // more than the cap was announced or sent; the rest was not read
};

// Immutable after construction; Get may run on several threads at once.
class SafeHttpClient {
 public:
  explicit SafeHttpClient(SafeHttpOptions options = {});

  // Called with the final response's head before any of its body is read; an error ends the
  // transfer and Get returns that error unchanged.
  using HeadCheck = std::function<base::Status(const SafeHttpHead&)>;

  // One GET of url under ctx (and the client's overall timeout). Statuses other than the
  // redirects 301, 302, 303, 307 and 308 are returned as they came; a redirect past the
  // maxRedirects-th, or any hop failing the policy, is refused (kind kSafeHttpRefused).
  base::Result<SafeHttpResponse> Get(const base::Context& ctx, const std::string& url, size_t maxBodyBytes,
                                     const HeadCheck& onHead = {}) const;

  const SafeHttpOptions& Options() const { return o_; }

 private:
  SafeHttpOptions o_;
};

}  // namespace vyn::platform
