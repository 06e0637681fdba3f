// The enrollment exchange over real HTTPS against the test peer (tests/peers/relay_peer.js),
// whose certificates come from a throwaway CA trusted only through VYN_EXTRA_CA_CERTS; and the
// relay's Socket.IO transport honouring the same variable.
#include <cstdlib>

#include <gtest/gtest.h>

#include "crm/enrollment.hpp"
#include "crm/errors.hpp"
#include "crm/socketio_transport.hpp"
#include "peer.hpp"
#include "platform/tls_trust.hpp"

namespace vyn::crm {
namespace {

using base::Json;
using testutil::Peer;
using testutil::PeerOptions;

// A code in the nine-group form the parser accepts.
constexpr const char* kCode = "VYD1-ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789";

// A valid enrollment answer. Tests set it as the peer's reply and compare the client's parsed
// fields with it.
Json GoodAnswer() {
  return Json{{"token", "vdt_from_peer"},
              {"deviceUuid", "dev-peer"},
              {"tenant", {{"id", 3}, {"name", "Loja"}}},
              {"instance", {{"id", 4}, {"name", "Vendas"}, {"phone", "+55 11 98888-7777"}, {"provider", "vyn-desktop"}}},
              {"relay", {{"namespace", "/desktop-relay"}, {"protocolVersion", 2}}}};
}

// Sets VYN_EXTRA_CA_CERTS for one scope; the tests of this program run one at a time.
class ExtraCA {
 public:
  // Saves the current value so the destructor can restore it. An empty file name unsets the
  // variable, meaning no extra CA.
  explicit ExtraCA(const std::string& file) {
    if (const char* v = std::getenv("VYN_EXTRA_CA_CERTS")) old_ = v;
    if (file.empty()) {
      unsetenv("VYN_EXTRA_CA_CERTS");
    } else {
      setenv("VYN_EXTRA_CA_CERTS", file.c_str(), 1);
    }
  }
  // Restores the saved value, or unsets the variable if it was unset at construction.
  ~ExtraCA() {
    if (old_) {
      setenv("VYN_EXTRA_CA_CERTS", old_->c_str(), 1);
    } else {
      unsetenv("VYN_EXTRA_CA_CERTS");
    }
  }

 private:
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

class EnrollmentPeerTest : public testutil::PeerTest {
 protected:
  // otherHostCert is passed to LocalhostPeer for the TLS-failure cases. A failed start is recorded
  // as a test failure with the peer's stderr, but the peer is still returned.
  std::unique_ptr<Peer> StartPeer(bool otherHostCert = false) {
    auto p = std::make_unique<Peer>(LocalhostPeer(0, otherHostCert));
    EXPECT_TRUE(p->Started()) << p->Stderr();
    return p;
  }

  // Queues the peer's next enroll answer: status, body, extra headers and pad. The body-cap test
  // uses pad to lengthen the body by that many bytes.
  static void Answer(Peer& p, int status, Json body, Json headers = Json::object(), int pad = 0) {
    p.Command({{"cmd", "enroll"}, {"answer", {{"status", status}, {"body", std::move(body)}, {"headers", std::move(headers)}, {"pad", pad}}}});
  }

  // Returns what the peer recorded: the enroll requests it saw and a count of hits on the redirect
  // target.
  static Json Enrolls(Peer& p) { return p.Command({{"cmd", "enrolls"}}); }

  // The origin carries a path, which the client drops in favour of its fixed enroll path.
  static base::Result<EnrollmentResult> Enroll(Peer& p) {
    HTTPEnrollmentClient client;
    return client.Exchange(base::Context::Background(), p.Url() + "/ignored/path", kCode, {"Balcão", "linux", "1.0.0"},
                           {"5511988887777@s.whatsapp.net", "5511988887777", "Ana"});
  }
};

TEST_F(EnrollmentPeerTest, ExchangeOverHTTPSWithTheExtraCA) {
  auto peer = StartPeer();
  ExtraCA ca(certs_->caCert);
  Answer(*peer, 200, GoodAnswer());
  auto r = Enroll(*peer);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Token, "vdt_from_peer");
  EXPECT_EQ(r->DeviceUUID, "dev-peer");
  EXPECT_EQ(r->Tenant.ID, 3);
  EXPECT_EQ(r->Instance.Phone, "+55 11 98888-7777");

  // Checks the wire request: one POST with JSON content type and accept headers, and a body
  // holding the code, the device and the identity.
  Json seen = Enrolls(*peer)["enrolls"];
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["accept"], "application/json");
  Json body = Json::parse(seen[0]["body"].get<std::string>());
  EXPECT_EQ(body["authorizationCode"], kCode);
  EXPECT_EQ(body["device"], Json({{"name", "Balcão"}, {"platform", "linux"}, {"appVersion", "1.0.0"}}));
  EXPECT_EQ(body["whatsapp"], Json({{"jid", "5511988887777@s.whatsapp.net"}, {"phone", "5511988887777"}, {"displayName", "Ana"}}));
}

TEST_F(EnrollmentPeerTest, StatusesMapToFixedErrorsAndRedirectsAreNotFollowed) {
  auto peer = StartPeer();
  ExtraCA ca(certs_->caCert);
  struct Case {
    int status;
    Json headers;
    std::string_view want;
  };
  // Only 2xx succeeds. Both 302 and 307 map to kErrUnavailable even with a Location header.
  const Case cases[] = {
      {400, Json::object(), kErrInvalidRequest},
      {401, Json::object(), kErrInvalidCode},
      {409, Json::object(), kErrPhoneMismatch},
      {429, Json::object(), kErrTooManyAttempts},
      {500, Json::object(), kErrUnavailable},
      {302, Json{{"location", "/redirected"}}, kErrUnavailable},
      {307, Json{{"location", "/redirected"}}, kErrUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body is a valid answer: only the status decides.
    Answer(*peer, c.status, GoodAnswer(), c.headers);
    auto r = Enroll(*peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  Json seen = Enrolls(*peer);
  // One recorded request per case, and redirectedHits of 0 shows the client never followed a
  // Location.
  EXPECT_EQ(seen["enrolls"].size(), std::size(cases));
  EXPECT_EQ(seen["redirectedHits"], 0);
}

TEST_F(EnrollmentPeerTest, BodyCaps) {
  auto peer = StartPeer();
  ExtraCA ca(certs_->caCert);
  const std::string good = GoodAnswer().dump();
  // A 2xx answer is looked at up to 64 KiB: a document that ends past it does not decode.
  Answer(*peer, 200, GoodAnswer(), Json::object(), int(kEnrollBodyCap - good.size()));
  // A pad of the cap minus the answer's size makes the body exactly kEnrollBodyCap bytes, which
  // still decodes; one byte more fails.
  EXPECT_TRUE(Enroll(*peer));
  Answer(*peer, 200, GoodAnswer(), Json::object(), int(kEnrollBodyCap - good.size() + 1));
  auto r = Enroll(*peer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrInvalidResponse);

  // The POST itself keeps at most the cap for the answer's status class.
  platform::HttpPostRequest req;
  req.url = peer->Url() + std::string(kEnrollPath);
  // Separate caps per status class: 100 bytes for 2xx answers, 10 for all others.
  req.maxBytes = 100;
  req.maxBytesNon2xx = 10;
  // 5000 bytes at status 500 come back cut to the 10-byte non-2xx cap, with no error.
  Answer(*peer, 500, std::string(5000, 'x'));
  auto big = platform::HttpPost(base::Context::Background(), req);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->status, 500);
  EXPECT_EQ(big->body, std::string(10, 'x'));
  // At 200 the same size of body is cut to the 100-byte cap.
  Answer(*peer, 200, std::string(5000, 'y'));
  big = platform::HttpPost(base::Context::Background(), req);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, std::string(100, 'y'));
}

TEST_F(EnrollmentPeerTest, TLSFailuresAreUnavailableAndReachNothing) {
  struct Case {
    std::string name;
    bool otherHostCert;
    bool trustCA;
  };
  // One case does not trust the CA; the other trusts it but gets a certificate for another host.
  // Both must fail before any request is sent.
  const Case cases[] = {
      {"without the extra CA", false, false},
      {"certificate for another host", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer(c.otherHostCert);
    // An empty name unsets the variable, leaving only the system store.
    ExtraCA ca(c.trustCA ? certs_->caCert : "");
    Answer(*peer, 200, GoodAnswer());
    auto r = Enroll(*peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kErrUnavailable);
    // The bare POST says why, and the peer never saw a request.
    platform::HttpPostRequest req;
    req.url = peer->Url() + std::string(kEnrollPath);
    // The same URL through the bare POST, to read the transport's own error text instead of the
    // mapped kErrUnavailable.
    auto raw = platform::HttpPost(base::Context::Background(), req);
    ASSERT_FALSE(raw);
    EXPECT_NE(raw.error().Message().find("certificate"), std::string::npos) << raw.error().Message();
    EXPECT_EQ(Enrolls(*peer)["enrolls"].size(), 0u);
  }
}

TEST_F(EnrollmentPeerTest, UnreadableExtraCAFileFailsTheConnection) {
  auto peer = StartPeer();
  // Points at a file that does not exist. The connection fails instead of going ahead without the
  // extra CA.
  ExtraCA ca(certs_->dir.Join("missing.pem"));
  Answer(*peer, 200, GoodAnswer());
  auto r = Enroll(*peer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrUnavailable);
  EXPECT_EQ(Enrolls(*peer)["enrolls"].size(), 0u);
}

TEST_F(EnrollmentPeerTest, CancelledContextEndsTheExchange) {
  auto peer = StartPeer();
  ExtraCA ca(certs_->caCert);
  Answer(*peer, 200, GoodAnswer());
  // The context is cancelled before Exchange is called, so no request reaches the peer.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  HTTPEnrollmentClient client;
  auto r = client.Exchange(ctx, peer->Url(), kCode, {"PC", "linux", ""}, {"1@s.whatsapp.net", "1", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrUnavailable);
  EXPECT_EQ(Enrolls(*peer)["enrolls"].size(), 0u);
}

// The relay's transport trusts the system store plus VYN_EXTRA_CA_CERTS, like the exchange.
TEST_F(EnrollmentPeerTest, RelayTransportHonoursTheExtraCA) {
  auto peer = StartPeer();
  // Runs once trusting the CA and once not. Only the first should connect, and only the second
  // should report an error.
  for (bool trust : {true, false}) {
    SCOPED_TRACE(trust ? "with the extra CA" : "without it");
    ExtraCA ca(trust ? certs_->caCert : "");
    std::mutex mu;
    std::condition_variable cv;
    int connected = 0, errors = 0;
    SocketIOTransportOptions o;  // system store, no caFile
    // A short backoff keeps reconnect attempts within the test's wait.
    o.backoff = socketio::BackoffPolicy{std::chrono::milliseconds(100), std::chrono::milliseconds(500), 0.5};
    SocketIOTransport transport(o);
    RelayConfig cfg;
    cfg.Origin = peer->Url();
    cfg.Token = "good-token";
    RelayHandlers h;
    // Handlers may run on another thread, so the counters are guarded by mu and cv wakes the
    // waiting test.
    h.OnConnected = [&] {
      std::lock_guard lk(mu);
      ++connected;
      cv.notify_all();
    };
    h.OnError = [&] {
      std::lock_guard lk(mu);
      ++errors;
      cv.notify_all();
    };
    ASSERT_TRUE(transport.Connect(base::Context::Background(), cfg, h));
    {
      std::unique_lock lk(mu);
      // Waits up to 60 s for the first connect or error. Which one arrived shows whether the extra
      // CA was honoured.
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return connected > 0 || errors > 0; }));
      EXPECT_EQ(connected > 0, trust);
      EXPECT_EQ(errors > 0, !trust);
    }
    // Closed inside the loop, so the next pass starts with a fresh transport under a different
    // environment.
    ASSERT_TRUE(transport.Close());
  }
}

}  // namespace
}  // namespace vyn::crm
