// Who the bridge server lets in: addresses that work once, the cookie, host and origin checks on
// plain requests and WebSocket upgrades, and a secret that never reaches the log.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "bridge_server_fixture.hpp"
#include "platform/bridge_protocol.hpp"

namespace vyn::platform {
namespace {

using testclient::Headers;
using testclient::SendHttp;
using testclient::WsPage;
using testing::Fixture;

// Walks every page address through its life. The first URL and each token from NewPageURL set the
// cookie exactly once. A later open without the cookie gets a 403 page that says the address was
// used and names this process's pid. A browser that already holds the cookie is redirected from
// any address, spent or fresh, and does not use it up.
TEST(BridgeServer, SpentAddressesStayRefusedAndNewOnesWorkOnce) {
  Fixture f;
  // Sends only the path and query of a full URL (from "/?" on), with the loopback Host plus any
  // extra headers. A failed send is recorded and yields an empty reply, so the status checks fail
  // instead of reading a missing value.
  auto open = [&](const std::string& url, const Headers& extra = {}) {
    Headers h{{"Host", f.Host()}};
    h.insert(h.end(), extra.begin(), extra.end());
    auto r = SendHttp(f.Port(), "GET", url.substr(url.find("/?")), h);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : testclient::HttpReply{};
  };
  auto expect_opened = [&](const std::string& url) {
    auto r = open(url);
    EXPECT_EQ(r.status, 303) << url;
    // Every address, not just the first, must set the same cookie, so all of them lead into one
    // session secret.
    EXPECT_EQ(r.headers["set-cookie"], f.Cookie() + "; Path=/; HttpOnly; SameSite=Strict") << url;
  };
  auto expect_spent = [&](const std::string& url) {
    auto r = open(url);
    EXPECT_EQ(r.status, 403) << url;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << url;
    // Unlike the bare 403 that refused requests get, a spent address gets an HTML page with
    // no-store, which keeps the refusal from being cached. The server runs inside this test
    // process, so getpid() is the pid the page should name.
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8") << url;
    EXPECT_EQ(r.headers["cache-control"], "no-store") << url;
    EXPECT_NE(r.body.find("Este endereço já foi usado."), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("kill -USR1 " + std::to_string(getpid())), std::string::npos) << r.body;
  };

  const std::string first = f.server->FirstURL();
  expect_opened(first);
  expect_spent(first);

  // New addresses: each with a token of its own, each working once, in any order.
  std::string second = f.server->NewPageURL(), third = f.server->NewPageURL();
  for (const auto& url : {second, third}) {
    // The size check means each new token is as long as the first secret.
    EXPECT_TRUE(url.starts_with(f.server->Origin() + "/?session=")) << url;
    EXPECT_EQ(url.size(), first.size()) << url;
    EXPECT_EQ(url.find(f.secret), std::string::npos) << "a new address must not carry the cookie's secret";
  }
  EXPECT_NE(second, third);
  // Opened in reverse order of creation to show that tokens do not depend on each other.
  expect_opened(third);
  expect_opened(second);
  for (const auto& url : {first, second, third}) expect_spent(url);

  // A browser holding the cookie goes on to the page from any address, without using it up.
  std::string fourth = f.server->NewPageURL();
  // With the cookie, the spent first URL and the fresh fourth one both redirect. The next line
  // shows that the fourth was not used up by this.
  for (const auto& url : {first, fourth}) EXPECT_EQ(open(url, {{"Cookie", f.Cookie()}}).status, 303) << url;
  expect_opened(fourth);

  // Pages that hold the cookie keep working; a token never made is refused without a page.
  auto r = SendHttp(f.Port(), "GET", "/", {{"Host", f.Host()}, {"Cookie", f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(f.Page()->Call(1, "test.Echo", base::Json::array()));
  // A token of the right length that was never issued is refused with an empty body, not with the
  // spent-address page.
  auto unknown = open(f.server->Origin() + "/?session=" + std::string(f.secret.size(), 'A'));
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, "");
}

TEST(BridgeServer, RefusesRequestsThatFailTheChecks) {
  BridgeOptions opts;
  bool media_called = false;
  opts.media = [&](const HttpRequest&) {
    media_called = true;
    return HttpResponse{};
  };
  Fixture f(std::move(opts));
  std::string port = std::to_string(f.Port());
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
  };
  // The last case is the valid first URL under a foreign Host; the check after the loop shows it
  // was not used up.
  std::vector<Case> cases = {
      {"no cookie", "/", {{"Host", f.Host()}}},
      {"no cookie asset", "/assets/app.js", {{"Host", f.Host()}}},
      {"no cookie media", "/media/x", {{"Host", f.Host()}}},
      {"wrong cookie", "/", {{"Host", f.Host()}, {"Cookie", f.server->CookieName() + "=nope"}}},
      {"cookie of another port", "/", {{"Host", f.Host()}, {"Cookie", "vyn_session_1=" + f.secret}}},
      {"secret prefix", "/", {{"Host", f.Host()}, {"Cookie", f.server->CookieName() + "=" + f.secret.substr(0, 10)}}},
      {"wrong secret in URL", "/?session=abc", {{"Host", f.Host()}}},
      {"wrong host name", "/", {{"Host", "localhost:" + port}, {"Cookie", f.Cookie()}}},
      {"rebinding host", "/", {{"Host", "evil.example:" + port}, {"Cookie", f.Cookie()}}},
      {"wrong port", "/", {{"Host", "127.0.0.1:1"}, {"Cookie", f.Cookie()}}},
      {"host without port", "/", {{"Host", "127.0.0.1"}, {"Cookie", f.Cookie()}}},
      {"no host", "/", {{"Cookie", f.Cookie()}}},
      {"first URL on foreign host", "/?session=" + f.secret, {{"Host", "evil.example:" + port}}},
  };
  for (const auto& c : cases) {
    auto r = SendHttp(f.Port(), "GET", c.target, c.headers);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, 403) << c.name;
    EXPECT_EQ(r->body, "") << c.name;
    EXPECT_EQ(r->headers.count("set-cookie"), 0u) << c.name;
  }
  // /media/x was refused before dispatch, so the handler never ran.
  EXPECT_FALSE(media_called);
  // Refused attempts did not use up the first URL.
  auto first = SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);

  struct WsCase {
    std::string name;
    Headers headers;
  };
  // Only server->Origin() passes as Origin. An absent Origin, "null", another port and a localhost
  // name for the same port are all refused.
  std::vector<WsCase> ws_cases = {
      {"no cookie", {{"Host", f.Host()}, {"Origin", f.server->Origin()}}},
      {"wrong cookie", {{"Host", f.Host()}, {"Cookie", f.server->CookieName() + "=x"}, {"Origin", f.server->Origin()}}},
      {"no origin", {{"Host", f.Host()}, {"Cookie", f.Cookie()}}},
      {"foreign origin", {{"Host", f.Host()}, {"Cookie", f.Cookie()}, {"Origin", "http://evil.example"}}},
      {"null origin", {{"Host", f.Host()}, {"Cookie", f.Cookie()}, {"Origin", "null"}}},
      {"origin of another port", {{"Host", f.Host()}, {"Cookie", f.Cookie()}, {"Origin", "http://127.0.0.1:1"}}},
      {"localhost origin", {{"Host", f.Host()}, {"Cookie", f.Cookie()}, {"Origin", "http://localhost:" + port}}},
      {"wrong host", {{"Host", "localhost:" + port}, {"Cookie", f.Cookie()}, {"Origin", f.server->Origin()}}},
  };
  for (const auto& c : ws_cases) {
    // The client library only reports failure. The raw request below repeats the handshake, with a
    // fixed key, to read the status and body.
    EXPECT_FALSE(WsPage::Connect(f.Port(), c.headers)) << c.name;
    // The same upgrade as plain HTTP, to see the answer itself.
    Headers h = c.headers;
    h.insert(h.end(), {{"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    auto r = SendHttp(f.Port(), "GET", "/bridge", h);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
    EXPECT_EQ(r->body, "") << c.name;
  }
  // Zero shows that none of the refused upgrades was counted as a page.
  EXPECT_EQ(f.server->PageCount(), 0u);
}

// Captures every log line while a secret is redeemed, a bad token is tried, a new token is used
// twice, a call throws and the server stops. Then it checks that neither the secret nor the token
// appears in any line.
TEST(BridgeServer, SecretNeverLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  {
    Fixture f;
    (void)SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}});
    (void)SendHttp(f.Port(), "GET", "/?session=bad", {{"Host", f.Host()}});
    std::string second = f.server->NewPageURL();
    std::string token = second.substr(second.find("session=") + 8);
    for (int i = 0; i < 2; i++) (void)SendHttp(f.Port(), "GET", "/?session=" + token, {{"Host", f.Host()}});
    auto page = f.Page();
    (void)page->Call(1, "test.Throw", base::Json::array());
    // The server is stopped and the sink removed before `lines` is read below without the mutex.
    f.server->Stop();
    base::SetLogSink(nullptr);
    // A non-empty log keeps the checks below from passing on nothing.
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
      EXPECT_EQ(l.find(f.secret), std::string::npos) << l;
      EXPECT_EQ(l.find(token), std::string::npos) << l;
    }
  }
}

// Cookie lookup matches the exact name, so "vyn_x" is not "vyn", and it strips surrounding quotes.
// A query key without "=" yields an empty value, not nullopt. SecretEquals is false on different
// content and on different length.
TEST(BridgeProtocol, CookieAndQueryParsing) {
  using bridge::CookieValue;
  using bridge::QueryParam;
  EXPECT_EQ(CookieValue("a=1; vyn=xyz; b=2", "vyn"), "xyz");
  EXPECT_EQ(CookieValue("vyn=\"q\"", "vyn"), "q");
  EXPECT_EQ(CookieValue("vyn_x=1", "vyn"), std::nullopt);
  EXPECT_EQ(CookieValue("", "vyn"), std::nullopt);
  EXPECT_EQ(QueryParam("a=1&session=abc", "session"), "abc");
  EXPECT_EQ(QueryParam("sessionx=abc", "session"), std::nullopt);
  EXPECT_EQ(QueryParam("session", "session"), "");
  EXPECT_TRUE(bridge::SecretEquals("abc", "abc"));
  EXPECT_FALSE(bridge::SecretEquals("abc", "abd"));
  EXPECT_FALSE(bridge::SecretEquals("abc", "ab"));
}

}  // namespace
}  // namespace vyn::platform
