/*
 * Fetches media over HTTP(S) while keeping requests away from loopback, private, link-local,
 * multicast and other reserved addresses, with loopback allowed only by an option.
 * SafeHttpClient::Get walks one hop at a time: ParseURL and CheckPolicy vet the address, the
 * resolver's answers are checked by BlockedAddress and dialled here, and libcurl is handed only
 * that connected socket, with a CURLOPT_RESOLVE entry so it never looks the name up again.
 * OnHeader and OnBody fill a per-hop Hop record that drives the onHead check, the body cap and
 * redirect detection. Get follows redirects itself, so every target passes the same checks.
 */
#include "platform/safe_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "base/strings.hpp"
#include "platform/tls_trust.hpp"

namespace vyn::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Refusals are built with kSafeHttpRefused next to the message, which sets them apart from plain
// transfer errors.
base::Error Refused(std::string msg) { return base::Error(std::move(msg), std::string(kSafeHttpRefused)); }

std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }

// Takes the four address bytes in network order; 127/8 is blocked unless allowLoopback is set.
bool BlockedV4(const uint8_t* a, bool allowLoopback) {
  if (a[0] == 127) return !allowLoopback;
  if (a[0] == 0) return true;                              // "this network", 0.0.0.0 included
  if (a[0] == 10) return true;                             // private
  // The mask keeps the top four bits of the second byte: 172.31 gives 16 and is blocked, while
  // 172.32 gives 32 and is not.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;     // private
  if (a[0] == 192 && a[1] == 168) return true;             // private
  // 100.127 masks to 64 and is blocked; 100.128 masks to 128 and passes.
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;     // shared address space (CGNAT)
  if (a[0] == 169 && a[1] == 254) return true;             // link-local
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return true;  // protocol assignments
  // Both 198.18 and 198.19 mask to 18.
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return true;     // benchmarking
  if (a[0] >= 224) return true;                            // multicast, reserved, broadcast
  return false;
}

// The IPv4 address an IPv6 address carries (mapped, compatible or NAT64), or null.
const uint8_t* EmbeddedV4(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr uint8_t kCompat[12] = {0};
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // In the mapped and NAT64 forms the IPv4 address sits in the last four bytes, and a pointer to
  // those bytes is returned.
  if (std::memcmp(b.data(), kMapped, 12) == 0 || std::memcmp(b.data(), kNat64, 12) == 0) return b.data() + 12;
  // ::/96 without :: and ::1 themselves, which are IPv6's own unspecified and loopback.
  if (std::memcmp(b.data(), kCompat, 12) == 0 && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1))
    return b.data() + 12;
  return nullptr;
}

bool IsLoopbackIP(std::string_view ip) {
  std::string s(ip);
  uint8_t v4[4];
  // Any 127.x.x.x counts, not only 127.0.0.1.
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return v4[0] == 127;
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return false;
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kLoop) return true;
  const uint8_t* e = EmbeddedV4(v6);
  return e && e[0] == 127;
}

std::string StripBrackets(std::string_view host) {
  // URL hosts write IPv6 in brackets ("[::1]"), but inet_pton and the resolver want the bare
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  // An absent part, such as no user or no port written, comes back as nullopt; curl's string is
  // copied and then freed with curl_free.
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

struct ParsedURL {
  std::string scheme, host, url;
  int port = 0;
  bool hasUser = false;
};

base::Result<ParsedURL> ParseURL(std::string_view text) {
  // libcurl reads "https:///x" as host "x"; the authority must be there as written.
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep + 3 >= text.size() || text.find_first_of("/?#", sep + 3) == sep + 3)
    return Refused("media url has no host");
  UrlPtr u(curl_url());
  if (!u) return base::Error("url: out of memory");
  std::string t(text);
  if (curl_url_set(u.get(), CURLUPART_URL, t.c_str(), 0) != CURLUE_OK) return Refused("media url does not parse");
  ParsedURL p;
  p.scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  p.host = UrlPart(u.get(), CURLUPART_HOST).value_or("");
  // Either a user or a password alone is enough for CheckPolicy to refuse the URL.
  p.hasUser = UrlPart(u.get(), CURLUPART_USER).has_value() || UrlPart(u.get(), CURLUPART_PASSWORD).has_value();
  p.port = std::atoi(UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str());
  // The normalized URL from curl is the one fetched, resolved against for redirects and reported
  // as head.url.
  p.url = UrlPart(u.get(), CURLUPART_URL).value_or("");
  return p;
}

base::Status CheckPolicy(const ParsedURL& p, bool allowLoopback) {
  if (p.host.empty()) return Refused("media url has no host");
  if (p.hasUser) return Refused("media url carries user information");
  bool loopback = IsLoopbackHost(p.host);
  if (p.scheme == "https" && (!loopback || allowLoopback)) return base::Ok();
  if (p.scheme == "http" && loopback && allowLoopback) return base::Ok();
  // http to a public host, https to loopback without allowLoopback and every other scheme end
  // here.
  return Refused(fmt::format("media url scheme {} not allowed for this host", p.scheme));
}

// Resolves a relative redirect target against the address that sent it.
base::Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return Refused("redirect target does not parse");
  auto out = UrlPart(u.get(), CURLUPART_URL);
  if (!out) return Refused("redirect target does not parse");
  return *out;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Succeeds only for literal IPv4 or IPv6 text; Get also uses this to tell a literal address from a
// name that needs the resolver.
std::optional<Endpoint> EndpointOf(const std::string& ip, int port) {
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    e.len = sizeof(sockaddr_in);
    return e;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  return std::nullopt;
}

bool SameEndpoint(const sockaddr* a, const Endpoint& e) {
  // Compares family, port and address in network order, the form both libcurl and EndpointOf
  // store.
  if (a->sa_family != e.addr.ss_family) return false;
  if (a->sa_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&e.addr);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  auto* x = reinterpret_cast<const sockaddr_in6*>(a);
  auto* y = reinterpret_cast<const sockaddr_in6*>(&e.addr);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

// A connected socket to e within timeout, ending early when ctx does.
base::Result<int> Dial(const base::Context& ctx, const Endpoint& e, const std::string& ip,
                       std::chrono::milliseconds timeout) {
  // Non-blocking so the wait below can run in slices and be cancelled.
  int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Errorf("dial {}: {}", ip, std::strerror(errno));
  auto fail = [&](std::string why) -> base::Result<int> {
    ::close(fd);
    return base::Errorf("dial {}: {}", ip, why);
  };
  // A non-blocking connect may still finish at once; otherwise only EINPROGRESS means the
  // connection is under way.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) return fd;
  if (errno != EINPROGRESS) return fail(std::strerror(errno));
  auto until = Clock::now() + timeout;
  for (;;) {
    if (ctx.Done()) {
      ::close(fd);
      return *ctx.Err();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return fail("connection timed out");
    pollfd p{fd, POLLOUT, 0};
    // Short slices so that a cancellation is seen promptly.
    int n = ::poll(&p, 1, int(std::min<long long>(left, 50)));
    // EINTR, and a slice that times out, both go round the loop again.
    if (n < 0 && errno != EINTR) return fail(std::strerror(errno));
    // Writability marks either a finished connection or a failed one; SO_ERROR below tells which.
    if (n > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // If getsockopt itself fails, its errno is taken as the connection error.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fail(std::strerror(err));
  return fd;
}

// Hands libcurl the socket dialled to the checked address, and only for that address.
struct Dialled {
  // Get owns fd until handed is set; after that libcurl owns it and closes it through CloseSocket.
  int fd = -1;
  Endpoint endpoint;
  bool handed = false;
};

curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* d = static_cast<Dialled*>(user);
  // A second socket, a socket for another purpose or one to another address gets CURL_SOCKET_BAD,
  // so libcurl cannot open a connection of its own.
  if (purpose != CURLSOCKTYPE_IPCXN || d->handed || !SameEndpoint(&address->addr, d->endpoint)) return CURL_SOCKET_BAD;
  d->handed = true;
  return d->fd;
}

// The socket is already connected, so libcurl skips its own connect.
int SocketAlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int CloseSocket(void*, curl_socket_t fd) { return ::close(fd); }

CURLcode AddExtraCAs(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  // user points at the client's caFile string.
  return AddPEMCertificates(static_cast<SSL_CTX*>(sslctx), *file) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool IsRedirect(int status) {
  // Only these codes count as redirects; 300 and 304 fall through and go to the caller like any
  // other status.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request/response exchange saw.
struct Hop {
  const base::Context* ctx = nullptr;
  const SafeHttpClient::HeadCheck* onHead = nullptr;
  size_t cap = 0;
  std::string url;
  int status = 0;
  std::string contentType, location;
  // -1 while the answer gives no usable Content-Length.
  int64_t contentLength = -1;
  // Set only once a final, non-redirect header block has passed every check; OnBody stores nothing
  // before then.
  bool headDone = false;
  std::optional<std::string> redirectTo;  // the raw Location of a redirect
  std::optional<base::Error> headError;
  SafeHttpResponse* res = nullptr;
};

int64_t ParseLength(std::string_view v) {
  // At most 18 digits keeps n below 10^18, so the int64 cannot overflow; an empty value, a sign or
  // a space gives -1.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response block (after a 1xx, the final one).
    h->status = 0;
    // Reset at each status line so values from a 100 Continue block do not carry into the final
    // one.
    h->contentType.clear();
    h->location.clear();
    h->contentLength = -1;
    auto sp = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 206 Partial" and "HTTP/2 206"
    // both give 206.
    if (sp != std::string_view::npos) h->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (!line.empty()) {
    auto colon = line.find(':');
    // A line with no colon is ignored but still accepted.
    if (colon == std::string_view::npos) return len;
    std::string name = Lower(line.substr(0, colon));
    std::string value = base::TrimSpace(std::string(line.substr(colon + 1)));
    if (name == "content-type") h->contentType = value;
    else if (name == "content-length") h->contentLength = ParseLength(value);
    else if (name == "location") h->location = value;
    return len;
  }
  // End of a header block.
  if (h->status >= 100 && h->status < 200) return len;
  // A redirect status without a Location is treated as a final answer and goes through the checks
  // below.
  if (IsRedirect(h->status) && !h->location.empty()) {
    h->redirectTo = h->location;
    return 0;  // its body is of no use
  }
  h->headDone = true;
  SafeHttpHead& head = h->res->head;
  head.status = h->status;
  head.contentType = h->contentType;
  head.contentLength = h->contentLength;
  head.url = h->url;
  if (h->onHead && *h->onHead) {
    // The caller's check sees the final head before any body is read; a failed Status stops the
    // transfer, and Get returns that error.
    if (auto st = (*h->onHead)(head); !st) {
      h->headError = st.error();
      return 0;
    }
  }
  // A declared length above the cap is refused before any body arrives: Content-Length 5000000
  // with a cap of 1000000 sets overLimit at once.
  if (h->contentLength >= 0 && uint64_t(h->contentLength) > h->cap) {
    h->res->overLimit = true;
    return 0;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  size_t len = size * n;
  // Returning 0 aborts, so a body that has no accepted head is never stored.
  if (!h->headDone) return 0;
  std::string& body = h->res->body;
  // This cannot wrap because body never grows past cap; an oversized chunk is dropped whole,
  // leaving only the earlier chunks.
  if (len > h->cap - body.size()) {
    h->res->overLimit = true;
    return 0;
  }
  body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Every hop uses the derived context, so a cancellation or the client timeout aborts the running
  // transfer.
  return static_cast<const Hop*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

bool BlockedAddress(std::string_view ip, bool allowLoopback) {
  std::string s(ip);
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return BlockedV4(v4, allowLoopback);
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return true;  // missing or not an address
  static constexpr std::array<uint8_t, 16> kZero{};
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // :: is the unspecified address and is blocked whatever allowLoopback says.
  if (b == kZero) return true;
  if (b == kLoop) return !allowLoopback;
  if (const uint8_t* e = EmbeddedV4(b)) return BlockedV4(e, allowLoopback);
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // old site-local fec0::/10
  if (b[0] == 0xFF) return true;                           // multicast
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  // Only the literal name "localhost", in any case, is a loopback name; other names that resolve
  // to loopback are caught later by BlockedAddress.
  if (Lower(host) == "localhost") return true;
  return IsLoopbackIP(StripBrackets(host));
}

base::Status ValidateURLPolicy(std::string_view url, bool allowLoopback) {
  // Runs the same parse and policy checks that Get applies to each hop, with no lookup or
  // connection.
  auto p = ParseURL(url);
  if (!p) return std::move(p).error();
  return CheckPolicy(*p, allowLoopback);
}

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Both IPv4 and IPv6 answers are wanted; SOCK_STREAM limits the answers to one entry per address
  // for that socket type.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("resolve {}: {}", host, gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    // The order from getaddrinfo is kept and repeats are dropped, and Get dials in that order.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

SafeHttpClient::SafeHttpClient(SafeHttpOptions options) : o_(std::move(options)) {
  // Unset options get defaults: the file from ExtraCACertsFile, where empty text means none, and
  // the system resolver.
  if (!o_.extraCAFile) o_.extraCAFile = ExtraCACertsFile();
  if (!o_.resolver) o_.resolver = SystemResolve;
  GlobalInit();
}

base::Result<SafeHttpResponse> SafeHttpClient::Get(const base::Context& parent, const std::string& url, size_t maxBodyBytes,
                                                   const HeadCheck& onHead) const {
  // o_.timeout bounds the whole fetch across redirects, and cancelAtEnd releases the derived
  // context on every return path.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, o_.timeout);
  struct CancelAtEnd {
    base::CancelFn& f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancel};

  std::string current = url;
  for (int redirects = 0;;) {
    auto parsed = ParseURL(current);
    if (!parsed) return std::move(parsed).error();
    VYN_TRY(CheckPolicy(*parsed, o_.allowLoopback));
    const ParsedURL& p = *parsed;

    // Resolve, then dial in order: a blocked address ends the attempt, a failed connection moves on.
    std::string host = StripBrackets(p.host);
    std::vector<std::string> addrs;
    // A literal IP host skips the resolver.
    if (EndpointOf(host, p.port)) {
      addrs.push_back(host);
    } else {
      auto r = o_.resolver(host);
      if (!r) return base::Wrap("media get", std::move(r).error());
      addrs = std::move(*r);
      if (addrs.empty()) return base::Errorf("media get: no address for {}", host);
    }
    Dialled d;
    std::string dialledIP;
    std::optional<base::Error> lastErr;
    // Addresses are checked only as they are reached: once one connects, the ones after it are
    // neither checked nor tried.
    for (const auto& ip : addrs) {
      if (BlockedAddress(ip, o_.allowLoopback)) return Refused(fmt::format("media host address {} is not allowed", ip));
      auto e = EndpointOf(ip, p.port);
      if (!e) return Refused(fmt::format("media host address {} is not allowed", ip));
      auto fd = Dial(ctx, *e, ip, o_.dialTimeout);
      if (fd) {
        d.fd = *fd;
        d.endpoint = *e;
        dialledIP = ip;
        break;
      }
      // A cancelled context ends the fetch instead of moving on to the next address.
      if (ctx.Done()) return *ctx.Err();
      lastErr = std::move(fd).error();
    }
    if (d.fd < 0) return base::Wrap("media get", lastErr ? *lastErr : base::Error("no address to dial"));

    SafeHttpResponse res;
    Hop hop;
    hop.ctx = &ctx;
    hop.onHead = &onHead;
    hop.cap = maxBodyBytes;
    hop.url = p.url;
    hop.res = &res;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
      ::close(d.fd);
      return base::Error("media get: cannot create a transfer");
    }
    CURL* c = curl.get();
    curl_slist* resolve = nullptr;
    // EndpointOf fails only for names, so the pin is added only when a lookup was made.
    if (!EndpointOf(host, p.port)) {
      // Curl's own lookup would ask DNS again: give it the address already checked and dialled.
      std::string ipText = dialledIP.find(':') != std::string::npos ? "[" + dialledIP + "]" : dialledIP;
      // The entry reads host:port:address, for example "h:443:[2001:db8::1]"; the URL keeps the
      // name, so the certificate is still checked against it.
      resolve = curl_slist_append(nullptr, fmt::format("{}:{}:{}", host, p.port, ipText).c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolveList(resolve, curl_slist_free_all);
    const std::string& caFile = *o_.extraCAFile;
    curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy and NOPROXY "*" keep proxy settings from the environment from sending the
    // request anywhere but the dialled socket.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &d);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, SocketAlreadyConnected);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    // The connection is closed after the transfer instead of being kept for reuse.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // With an empty file name, the system store is the only trust.
    if (!caFile.empty()) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddExtraCAs);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count();
      // Each hop gets whatever is left of the shared deadline, at least 1 ms so that 0 never means
      // no limit.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<long long>(left, 1)));
    }
    CURLcode rc = curl_easy_perform(c);
    curl.reset();  // closes the socket it was handed
    // If libcurl never asked for the socket, Get still owns it, so each fd is closed exactly once.
    if (!d.handed) ::close(d.fd);

    // A vetoed head is checked first, since the veto is what aborted the transfer.
    if (hop.headError) return *hop.headError;
    if (hop.redirectTo) {
      // With maxRedirects 3, the fourth redirect is refused.
      if (++redirects > o_.maxRedirects) return Refused(fmt::format("stopped after {} redirects", o_.maxRedirects));
      auto next = ResolveLocation(p.url, *hop.redirectTo);
      if (!next) return std::move(next).error();
      current = *next;
      continue;
    }
    // An answer over the cap is returned as a result with overLimit set, not as an error; its body
    // holds only what arrived before the cut.
    if (res.overLimit) return res;
    if (ctx.Done()) return *ctx.Err();
    if (rc != CURLE_OK) return base::Errorf("media get: {}", curl_easy_strerror(rc));
    // A transfer that ends without an accepted final head is an error of its own.
    if (!hop.headDone) return base::Error("media get: no response");
    return res;
  }
}

}  // namespace vyn::platform
