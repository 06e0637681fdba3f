// The hardened media GET: the address and URL policies as tables, then real transfers against
// the media peer (HTTPS with a throwaway CA on 127.0.0.1, loopback let through by the test-only
// option) and, with the option off, a bare listening socket that must never see a connection.
#include "platform/safe_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "media_peer.hpp"

namespace vyn::platform {
namespace {

using testutil::MediaPeer;

TEST(SafeHttpPolicy, BlockedAddresses) {
  struct Case {
    const char* ip;
    bool blockedWithoutLoopback;
    bool blockedWithLoopback;
  };
  const Case cases[] = {
      // loopback: only the test option lets it through
      {"127.0.0.1", true, false},
      {"127.8.9.10", true, false},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"::7f00:1", true, false},
      // private
      {"10.0.0.5", true, true},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"192.168.1.1", true, true},
      {"fc00::1", true, true},
      {"fd12:3456::1", true, true},
      {"::ffff:10.0.0.5", true, true},
      {"64:ff9b::a00:5", true, true},
      // link-local, unspecified, multicast and other ranges no media host lives in
      {"169.254.169.254", true, true},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"fec0::1", true, true},
      {"0.0.0.0", true, true},
      {"0.1.2.3", true, true},
      {"::", true, true},
      {"224.0.0.1", true, true},
      {"239.255.255.250", true, true},
      {"255.255.255.255", true, true},
      {"ff02::1", true, true},
      {"ff0e::1", true, true},
      {"100.64.0.1", true, true},
      {"100.127.255.255", true, true},
      {"198.18.0.1", true, true},
      {"192.0.0.8", true, true},
      {"::ffff:169.254.1.1", true, true},
      // not an address at all
      {"", true, true},
      {"media.example", true, true},
      {"1.2.3", true, true},
      {"fe80::1%eth0", true, true},
      // public
      {"8.8.8.8", false, false},
      {"93.184.216.34", false, false},
      {"172.32.0.1", false, false},
      {"100.128.0.1", false, false},
      {"169.255.0.1", false, false},
      {"::ffff:8.8.8.8", false, false},
      {"64:ff9b::808:808", false, false},
      {"2001:4860:4860::8888", false, false},
      {"2606:4700::1111", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlockedAddress(c.ip, false), c.blockedWithoutLoopback) << c.ip;
    EXPECT_EQ(BlockedAddress(c.ip, true), c.blockedWithLoopback) << c.ip << " (loopback allowed)";
  }
}

TEST(SafeHttpPolicy, URLs) {
  struct Case {
    const char* url;
    bool okWithoutLoopback;
    bool okWithLoopback;
  };
  const Case cases[] = {
      {"https://media.example/a.jpg", true, true},
      {"https://media.example:8443/a.jpg?sig=1", true, true},
      {"https://8.8.8.8/a.jpg", true, true},
      {"http://media.example/a.jpg", false, false},  // plain http only to loopback
      {"https://localhost/a.jpg", false, true},
      {"https://LocalHost/a.jpg", false, true},
      {"http://localhost:8080/a.jpg", false, true},
      {"http://127.0.0.1/a.jpg", false, true},
      {"https://127.0.0.1/a.jpg", false, true},
      {"https://[::1]/a.jpg", false, true},
      {"https://[::ffff:127.0.0.1]/a.jpg", false, true},
      {"https://user:pw@media.example/a.jpg", false, false},
      {"https://user@media.example/a.jpg", false, false},
      {"https://user@localhost/a.jpg", false, false},
      {"ftp://media.example/a.jpg", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"https:///a.jpg", false, false},
      {"media.example/a.jpg", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    for (bool loop : {false, true}) {
      auto st = ValidateURLPolicy(c.url, loop);
      EXPECT_EQ(st.has_value(), loop ? c.okWithLoopback : c.okWithoutLoopback) << c.url << " loopback=" << loop;
      if (!st) {
        EXPECT_TRUE(st.error().Is(kSafeHttpRefused)) << c.url;
      }
    }
  }
}

// A bound, listening socket on 127.0.0.1 that nobody accepts from: a finished TCP handshake shows
// as a readable socket, so "no connection was made" can be checked without waiting.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  bool Connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(SafeHttpDial, LoopbackRefusedBeforeAnyConnectionByDefault) {
  Listener l;
  std::string port = std::to_string(l.Port());
  SafeHttpOptions o;  // loopback not allowed, as in the program
  o.resolver = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "media.example") return std::vector<std::string>{"127.0.0.1"};
    if (host == "mapped.example") return std::vector<std::string>{"::ffff:127.0.0.1"};
    return base::Error("no such host");
  };
  SafeHttpClient client(o);
  for (std::string url : {"https://127.0.0.1:" + port + "/a", "https://localhost:" + port + "/a", "http://127.0.0.1:" + port + "/a",
                          "https://[::ffff:127.0.0.1]:" + port + "/a", "https://media.example:" + port + "/a",
                          "https://mapped.example:" + port + "/a"}) {
    auto r = client.Get(base::Context::Background(), url, 1024);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Is(kSafeHttpRefused)) << url << ": " << r.error().Message();
    EXPECT_FALSE(l.Connected()) << url;
  }
}

class SafeHttpPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = MediaPeer::Start().release(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    peer_->Put("a.bin", payload_);
  }
  SafeHttpOptions Options() const {
    SafeHttpOptions o;
    o.allowLoopback = true;
    o.extraCAFile = peer_->CAFile();
    return o;
  }
  static MediaPeer* peer_;
  const std::string payload_ = std::string(1000, 'a') + "tail";
};
MediaPeer* SafeHttpPeer::peer_ = nullptr;

TEST_F(SafeHttpPeer, GetsAFileWithItsHead) {
  SafeHttpClient client(Options());
  int heads = 0;
  SafeHttpHead seen;
  auto r = client.Get(base::Context::Background(), peer_->Https("/file/a.bin?ct=image/png"), 1 << 20,
                      [&](const SafeHttpHead& h) {
                        ++heads;
                        seen = h;
                        return base::Ok();
                      });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.contentType, "image/png");
  EXPECT_EQ(r->head.contentLength, int64_t(payload_.size()));
  EXPECT_EQ(r->body, payload_);
  EXPECT_FALSE(r->overLimit);
}

TEST_F(SafeHttpPeer, Redirects) {
  const std::string https = std::to_string(peer_->HttpsPort());
  enum Outcome { kOk, kRefused };
  struct Case {
    std::string path;
    Outcome want;
  };
  const Case cases[] = {
      {"/hops/0/file/a.bin", kOk},
      {"/hops/3/file/a.bin", kOk},  // four redirects in all: the last one allowed
      {"/hops/4/file/a.bin", kRefused},
      {"/hops/9/file/a.bin", kRefused},
      {"/goto?url=/file/a.bin", kOk},  // relative target
      {"/goto?url=" + peer_->Http("/file/a.bin"), kOk},  // http to loopback, allowed with loopback
      {"/goto?url=https://10.0.0.5/a.bin", kRefused},
      {"/goto?url=https://169.254.169.254/latest", kRefused},
      {"/goto?url=https://[fe80::1]/a.bin", kRefused},
      {"/goto?url=https://0.0.0.0:" + https + "/file/a.bin", kRefused},
      {"/goto?url=http://other.example:" + https + "/file/a.bin", kRefused},  // https -> http elsewhere
      {"/goto?url=https://u:p@localhost:" + https + "/file/a.bin", kRefused},
      {"/goto?url=ftp://localhost/a.bin", kRefused},
  };
  SafeHttpClient client(Options());
  for (const auto& c : cases) {
    auto r = client.Get(base::Context::Background(), peer_->Https(c.path), 1 << 20);
    if (c.want == kOk) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(r->head.status, 200) << c.path;
      EXPECT_EQ(r->body, payload_) << c.path;
      EXPECT_TRUE(r->head.url.ends_with("/file/a.bin")) << r->head.url;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().Is(kSafeHttpRefused)) << c.path << ": " << r.error().Message();
    }
  }
}

TEST_F(SafeHttpPeer, BodyCap) {
  struct Case {
    std::string path;
    size_t cap;
    bool overLimit;
    size_t bodySize;  // when not over
  };
  const size_t n = payload_.size();
  const Case cases[] = {
      {"/file/a.bin", n, false, n},          // exactly the cap
      {"/file/a.bin", n - 1, true, 0},       // announced above the cap: not read at all
      {"/stream?len=70000", 70000, false, 70000},
      {"/stream?len=70001", 70000, true, 0},  // no announcement: stopped past the cap
      {"/stream?len=5000000", 100000, true, 0},
      {"/stream?len=0", 0, false, 0},
  };
  SafeHttpClient client(Options());
  for (const auto& c : cases) {
    auto r = client.Get(base::Context::Background(), peer_->Https(c.path), c.cap);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->overLimit, c.overLimit) << c.path << " cap " << c.cap;
    EXPECT_LE(r->body.size(), c.cap) << c.path;
    if (!c.overLimit) {
      EXPECT_EQ(r->body.size(), c.bodySize) << c.path;
    }
  }
}

TEST_F(SafeHttpPeer, StatusesAndHeadCheck) {
  SafeHttpClient client(Options());
  for (int status : {404, 410, 500, 503}) {
    auto r = client.Get(base::Context::Background(), peer_->Https("/status/" + std::to_string(status)), 1024);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->head.status, status);
  }
  // An error from the head check ends the transfer before the body and comes back unchanged.
  auto r = client.Get(base::Context::Background(), peer_->Https("/file/a.bin"), 1 << 20,
                      [](const SafeHttpHead&) -> base::Status { return base::Error("refused by caller", "caller_kind"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused by caller");
  EXPECT_TRUE(r.error().Is("caller_kind"));
  // A short body (fewer bytes than announced) is a failure, not a success with less data.
  auto shortBody = client.Get(base::Context::Background(), peer_->Https("/announce?len=5000&send=100"), 1 << 20);
  ASSERT_FALSE(shortBody);
  EXPECT_FALSE(shortBody.error().Is(kSafeHttpRefused));
}

TEST_F(SafeHttpPeer, CancellationAndTimeout) {
  {
    SafeHttpClient client(Options());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The peer sends the head and one byte, then stalls: cancel once the head is in.
    auto r = client.Get(ctx, peer_->Https("/stall"), 1 << 20, [&, cancel = cancel](const SafeHttpHead&) {
      cancel();
      return base::Ok();
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().Message();
  }
  {
    SafeHttpOptions o = Options();
    o.timeout = std::chrono::milliseconds(500);
    SafeHttpClient client(o);
    auto r = client.Get(base::Context::Background(), peer_->Https("/stall"), 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(kSafeHttpRefused)) << r.error().Message();
  }
}

TEST_F(SafeHttpPeer, ResolvedAddressesInOrder) {
  const std::string port = std::to_string(peer_->HttpsPort());
  enum Outcome { kOk, kRefused, kFailed };
  struct Case {
    std::vector<std::string> answers;
    bool resolveFails;
    Outcome want;
  };
  const Case cases[] = {
      // The host name only our resolver knows: the TLS name check passes for it, so libcurl
      // used the address we checked and dialled, not a lookup of its own.
      {{"127.0.0.1"}, false, kOk},
      {{"10.0.0.5", "127.0.0.1"}, false, kRefused},  // a blocked first answer ends the attempt
      {{"169.254.1.1"}, false, kRefused},
      {{"127.0.0.2", "127.0.0.1"}, false, kOk},  // nothing listens on .2: the next one is tried
      {{"127.0.0.2"}, false, kFailed},
      {{}, false, kFailed},
      {{}, true, kFailed},
  };
  for (const auto& c : cases) {
    SafeHttpOptions o = Options();
    int calls = 0;
    o.resolver = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
      ++calls;
      EXPECT_EQ(host, "other.example");
      if (c.resolveFails) return base::Error("no such host");
      return c.answers;
    };
    SafeHttpClient client(o);
    auto r = client.Get(base::Context::Background(), peer_->Https("/file/a.bin", "other.example"), 1 << 20);
    std::string label = ::testing::PrintToString(c.answers);
    EXPECT_EQ(calls, 1) << label;
    switch (c.want) {
      case kOk:
        ASSERT_TRUE(r) << label << ": " << r.error().Message();
        EXPECT_EQ(r->body, payload_);
        break;
      case kRefused:
        ASSERT_FALSE(r) << label;
        EXPECT_TRUE(r.error().Is(kSafeHttpRefused)) << label << ": " << r.error().Message();
        break;
      case kFailed:
        ASSERT_FALSE(r) << label;
        EXPECT_FALSE(r.error().Is(kSafeHttpRefused)) << label << ": " << r.error().Message();
        break;
    }
  }
}

TEST_F(SafeHttpPeer, ProxyVariablesAreIgnored) {
  // A proxy that would refuse every connection: had it been used, the download would fail.
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) setenv(n, "http://127.0.0.1:9", 1);
  SafeHttpClient client(Options());
  auto r = client.Get(base::Context::Background(), peer_->Https("/file/a.bin"), 1 << 20);
  auto plain = client.Get(base::Context::Background(), peer_->Http("/file/a.bin"), 1 << 20);
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, payload_);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->body, payload_);
}

TEST_F(SafeHttpPeer, TrustComesFromTheExtraCAVariable) {
  SafeHttpOptions o = Options();
  o.extraCAFile = "";  // the system store alone does not know the throwaway CA
  auto untrusted = SafeHttpClient(o).Get(base::Context::Background(), peer_->Https("/file/a.bin"), 1 << 20);
  ASSERT_FALSE(untrusted);
  EXPECT_FALSE(untrusted.error().Is(kSafeHttpRefused));

  o.extraCAFile.reset();  // read from VYN_EXTRA_CA_CERTS when the client is made
  setenv("VYN_EXTRA_CA_CERTS", peer_->CAFile().c_str(), 1);
  SafeHttpClient fromEnv(o);
  unsetenv("VYN_EXTRA_CA_CERTS");
  auto r = fromEnv.Get(base::Context::Background(), peer_->Https("/file/a.bin"), 1 << 20);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, payload_);

  o.extraCAFile = "/nonexistent/ca.pem";  // a named file that cannot be read trusts nothing extra
  auto missing = SafeHttpClient(o).Get(base::Context::Background(), peer_->Https("/file/a.bin"), 1 << 20);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace vyn::platform
