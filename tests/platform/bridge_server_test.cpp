/*
 * Tests the loopback bridge server end to end, each test starting its own server through Fixture
 * and talking to it through the test client's SendHttp and WsPage. Fixture fills in page files and
 * a call handler that echoes, fails or throws by method name, and it reads the session secret back
 * out of FirstURL. LogCapture installs a process-wide log sink for the life of one test. Both
 * LogCapture::WaitFor and Eventually wait on server-side effects with a 30-second deadline that
 * only guards against a hang. The tests cover routing, access checks, how calls are dispatched to
 * workers, per-page send queues, idle and size limits, socket options and Stop.
 */
#include "platform/bridge_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "bridge_client.hpp"
#include "platform/bridge_protocol.hpp"

namespace vyn::platform {
namespace {

using testclient::Headers;
using testclient::SendHttp;
using testclient::WsPage;

// The tests compare bodies and content-length with these bytes.
constexpr std::string_view kIndex = "<!doctype html><title>Vyn Desktop</title><div id=\"root\"></div>";
constexpr std::string_view kScript = "console.log('app')";

// Only these two exact paths exist. Anything else, such as "/index.htm", is nullopt, which the
// server answers with 404.
std::optional<StaticFile> TestFiles(std::string_view path) {
  if (path == "/index.html") return StaticFile{"text/html; charset=utf-8", kIndex};
  if (path == "/assets/app.js") return StaticFile{"text/javascript; charset=utf-8", kScript};
  return std::nullopt;
}

// A server with the test's page files and a call handler; the secret is read back from the
// first URL as the window would receive it.
struct Fixture {
  // Only handlers the test left empty are filled in, so a test that sets opts.call or opts.files
  // keeps its own.
  explicit Fixture(BridgeOptions opts = {}) {
    if (!opts.files) opts.files = TestFiles;
    if (!opts.call) {
      // test.Echo returns args unchanged and test.Fail returns an error. test.Throw throws, which
      // the server answers as "internal error". Any other name gets "unknown method <name>".
      opts.call = [](const std::string& method, const base::Json& args) -> base::Result<base::Json> {
        if (method == "test.Echo") return args;
        if (method == "test.Fail") return base::Error("it failed");
        if (method == "test.Throw") throw std::runtime_error("boom");
        return base::Errorf("unknown method {}", method);
      };
    }
    auto s = BridgeServer::Start(std::move(opts));
    // A failed start becomes an exception, so the test fails at construction rather than using a
    // null server.
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    std::string url = server->FirstURL();
    secret = url.substr(url.find("session=") + 8);
  }
  uint16_t Port() const { return server->Port(); }
  // The server accepts only this exact form; "localhost:P" or a Host without the port is refused.
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Cookie() const { return server->CookieName() + "=" + secret; }
  // The three headers a WebSocket upgrade needs; RefusesRequestsThatFailTheChecks shows that
  // missing or changing any one is refused.
  Headers PageHeaders() const { return {{"Host", Host()}, {"Cookie", Cookie()}, {"Origin", server->Origin()}}; }
  // Throws when the upgrade fails, so callers can use the page without checking.
  std::unique_ptr<WsPage> Page() const {
    auto p = WsPage::Connect(Port(), PageHeaders());
    if (!p) throw std::runtime_error(p.error().Message());
    return std::move(*p);
  }

  std::unique_ptr<BridgeServer> server;
  std::string secret;
};

// Collects log lines while it lives.
class LogCapture {
 public:
  // The sink is global, so only one LogCapture should live at a time. The destructor removes it,
  // and the server may still be logging until then.
  LogCapture() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
      // Wakes WaitFor so it checks the new line.
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  // Waits (a generous deadline, against a hang) for a line containing text.
  bool WaitFor(std::string_view text) {
    std::unique_lock lk(mu_);
    // The predicate rescans every line captured so far on each wake. It returns false only when 30
    // seconds pass without a match.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Waits for cond with a deadline that only bounds a hang.
template <typename F>
bool Eventually(F cond) {
  // Polls every 5 ms. It returns true as soon as cond holds and false once the deadline has
  // passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(BridgeServer, FirstURLTradesSecretForCookie) {
  Fixture f;
  EXPECT_TRUE(f.server->FirstURL().starts_with("http://127.0.0.1:" + std::to_string(f.Port()) + "/?session="));
  EXPECT_GE(f.secret.size(), 43u);  // 256 bits in base64url

  // Redeeming the secret answers 303 to "/" with an HttpOnly, SameSite=Strict cookie scoped to the
  // whole path.
  auto r = SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers["location"], "/");
  EXPECT_EQ(r->headers["set-cookie"], f.Cookie() + "; Path=/; HttpOnly; SameSite=Strict");

  // The address works once: opened again it refuses a browser without the cookie (see
  // SpentAddressesStayRefusedAndNewOnesWorkOnce), and sends the one holding it on to the page.
  r = SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->headers.count("set-cookie"), 0u);
  // The spent URL still redirects a browser that already holds the cookie, without setting it
  // again.
  r = SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}, {"Cookie", f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers["location"], "/");

  // With the cookie the page and its assets are served; the secret is no longer needed.
  r = SendHttp(f.Port(), "GET", "/", {{"Host", f.Host()}, {"Cookie", "other=1; " + f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kIndex);
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=utf-8");

  r = SendHttp(f.Port(), "GET", "/assets/app.js", {{"Host", f.Host()}, {"Cookie", f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kScript);

  // HEAD reports the full length of the index in content-length.
  r = SendHttp(f.Port(), "HEAD", "/index.html", {{"Host", f.Host()}, {"Cookie", f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-length"], std::to_string(kIndex.size()));
}

// The first URL and each new token set the shared cookie exactly once. A spent address then shows
// an HTML 403 naming this process's pid, while a cookie holder is redirected from any address
// without spending it.
TEST(BridgeServer, SpentAddressesStayRefusedAndNewOnesWorkOnce) {
  Fixture f;
  auto open = [&](const std::string& url, const Headers& extra = {}) {
    Headers h{{"Host", f.Host()}};
    h.insert(h.end(), extra.begin(), extra.end());
    // The path and query are cut from the full URL at "/?". A failed send gives an empty reply so
    // the checks fail cleanly.
    auto r = SendHttp(f.Port(), "GET", url.substr(url.find("/?")), h);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : testclient::HttpReply{};
  };
  auto expect_opened = [&](const std::string& url) {
    auto r = open(url);
    EXPECT_EQ(r.status, 303) << url;
    EXPECT_EQ(r.headers["set-cookie"], f.Cookie() + "; Path=/; HttpOnly; SameSite=Strict") << url;
  };
  auto expect_spent = [&](const std::string& url) {
    auto r = open(url);
    EXPECT_EQ(r.status, 403) << url;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << url;
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8") << url;
    EXPECT_EQ(r.headers["cache-control"], "no-store") << url;
    // getpid() is the pid the page must name, because the server runs in this test process.
    EXPECT_NE(r.body.find("Este endereço já foi usado."), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("kill -USR1 " + std::to_string(getpid())), std::string::npos) << r.body;
  };

  const std::string first = f.server->FirstURL();
  expect_opened(first);
  expect_spent(first);

  // New addresses: each with a token of its own, each working once, in any order.
  std::string second = f.server->NewPageURL(), third = f.server->NewPageURL();
  for (const auto& url : {second, third}) {
    EXPECT_TRUE(url.starts_with(f.server->Origin() + "/?session=")) << url;
    // Equal URL length means each new token is as long as the first secret.
    EXPECT_EQ(url.size(), first.size()) << url;
    EXPECT_EQ(url.find(f.secret), std::string::npos) << "a new address must not carry the cookie's secret";
  }
  EXPECT_NE(second, third);
  // Reverse order shows that tokens are independent of each other.
  expect_opened(third);
  expect_opened(second);
  for (const auto& url : {first, second, third}) expect_spent(url);

  // A browser holding the cookie goes on to the page from any address, without using it up.
  std::string fourth = f.server->NewPageURL();
  // Redirecting a cookie holder does not spend the fresh fourth address; the next line proves it
  // still works.
  for (const auto& url : {first, fourth}) EXPECT_EQ(open(url, {{"Cookie", f.Cookie()}}).status, 303) << url;
  expect_opened(fourth);

  // Pages that hold the cookie keep working; a token never made is refused without a page.
  auto r = SendHttp(f.Port(), "GET", "/", {{"Host", f.Host()}, {"Cookie", f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(f.Page()->Call(1, "test.Echo", base::Json::array()));
  // A never-issued token of the right length gets a bare 403 with an empty body.
  auto unknown = open(f.server->Origin() + "/?session=" + std::string(f.secret.size(), 'A'));
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, "");
}

TEST(BridgeServer, NotFoundAndMediaFallback) {
  Fixture plain;
  Headers h{{"Host", plain.Host()}, {"Cookie", plain.Cookie()}};
  // Without a media handler, /media/ paths are 404 like any other unknown path.
  for (std::string target : {"/nope", "/assets/missing.js", "/media/abc", "/index.htm"}) {
    auto r = SendHttp(plain.Port(), "GET", target, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, "404 page not found") << target;
  }

  BridgeOptions opts;
  // Echoes what the handler received. The expected body at the end shows that req.path excludes
  // the query "?x=1" and that the Range header is passed through.
  opts.media = [](const HttpRequest& req) {
    HttpResponse r;
    r.content_type = "image/png";
    r.body = "media " + req.path + " range=" + req.Header("range");
    return r;
  };
  Fixture withMedia(std::move(opts));
  auto r = SendHttp(withMedia.Port(), "GET", "/media/abc?x=1",
                       {{"Host", withMedia.Host()}, {"Cookie", withMedia.Cookie()}, {"Range", "bytes=0-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "media /media/abc range=bytes=0-1");
  EXPECT_EQ(r->headers["content-type"], "image/png");
}

// Every request lacking the exact cookie or the exact Host gets a bare 403 without a cookie, never
// reaches the media handler, and leaves the first URL unspent. WebSocket upgrades additionally
// need the exact Origin, and none of the refused ones becomes a page.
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
  // The /media/x request was refused before dispatch.
  EXPECT_FALSE(media_called);
  // Refused attempts did not use up the first URL.
  auto first = SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);

  struct WsCase {
    std::string name;
    Headers headers;
  };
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
    // The client only reports failure; the raw request below repeats the handshake with a fixed
    // key to read the status and body.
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
  // No refused upgrade was counted as a page.
  EXPECT_EQ(f.server->PageCount(), 0u);
}

// Logs a redemption, a bad token, a token used twice, a throwing call and a stop, then checks that
// neither secret appears in any line.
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
    // Stopping the server and removing the sink come before `lines` is read without the mutex.
    f.server->Stop();
    base::SetLogSink(nullptr);
    // Guards against a vacuous pass on an empty log.
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
      EXPECT_EQ(l.find(f.secret), std::string::npos) << l;
      EXPECT_EQ(l.find(token), std::string::npos) << l;
    }
  }
}

// The same answers whether a call runs on a worker or on the connection's thread.
TEST(BridgeServer, CallsAndTheirAnswers) {
  // The false pass marks every method as needing no worker, so the same four calls run on the
  // connection's thread.
  for (bool on_worker : {true, false}) {
    SCOPED_TRACE(on_worker ? "on a worker" : "needs no worker");
    BridgeOptions opts;
    if (!on_worker) opts.needs_no_worker = [](std::string_view) { return true; };
    Fixture f(std::move(opts));
    auto page = f.Page();
    auto r = page->Call(1, "test.Echo", base::Json::array({"a", 2, true}));
    ASSERT_TRUE(r) << r.error().Message();
    // The answer carries the id exactly as sent, a number here and a string in the next call.
    EXPECT_EQ(r->dump(), R"({"id":1,"result":["a",2,true]})");

    r = page->Call("s-2", "test.Fail", base::Json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"id":"s-2","error":"it failed"})");

    r = page->Call(3, "test.Throw", base::Json::array());
    ASSERT_TRUE(r);
    // The exception's own message, "boom", does not reach the page; only "internal error" does.
    EXPECT_EQ(r->dump(), R"({"id":3,"error":"internal error"})");

    r = page->Call(4, "nope.Service.X", base::Json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], "unknown method nope.Service.X");
  }
}

// A call that needs no worker is answered even while the page's share of the workers is taken
// and its later worker calls wait; the waiting ones then run in order.
TEST(BridgeServer, CallsThatNeedNoWorkerPassCallsWaitingForOne) {
  // max_calls_per_page = 1, so test.Slow takes the page's only worker slot and the following
  // test.Echo must wait. test.Quick needs no worker, so its three calls are answered before either
  // of them. After release, the slow answer comes first and the waiting echo second.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slow_started;
  BridgeOptions opts;
  opts.max_calls_per_page = 1;
  opts.call = [&](const std::string& method, const base::Json& args) -> base::Result<base::Json> {
    if (method == "test.Slow") {
      slow_started.set_value();
      released.wait();
      return base::Json("slow done");
    }
    return args;
  };
  opts.needs_no_worker = [](std::string_view method) { return method == "test.Quick"; };
  Fixture f(std::move(opts));
  auto page = f.Page();
  ASSERT_TRUE(page->SendText(R"({"id":"slow","method":"test.Slow","args":[]})"));
  // Waiting until Slow runs makes sure the Echo sent next queues behind it rather than racing for
  // the slot.
  slow_started.get_future().wait();
  ASSERT_TRUE(page->SendText(R"({"id":"waits","method":"test.Echo","args":[1]})"));
  for (int i = 0; i < 3; i++) {
    // Call reads the next frame as its answer, so a matching answer for each Quick means nothing
    // else arrived first.
    auto r = page->Call(i, "test.Quick", base::Json::array({i}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->dump(), base::Json({{"id", i}, {"result", {i}}}).dump());
  }
  release.set_value();
  auto slow = page->ReadJson();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->dump(), R"({"id":"slow","result":"slow done"})");
  auto waited = page->ReadJson();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->dump(), R"({"id":"waits","result":[1]})");
}

TEST(BridgeServer, MalformedFramesGetErrorAnswers) {
  Fixture f;
  auto page = f.Page();
  struct Case {
    std::string frame;
    base::Json id;
    std::string error_prefix;
  };
  // The id is echoed when it can be read and is null otherwise. The 2^20-bracket case has a
  // readable id of 10 yet answers null, so the depth limit rejects the frame before its fields are
  // read.
  std::vector<Case> cases = {
      {"not json", nullptr, "malformed call"},
      {"", nullptr, "malformed call"},
      {"[1,2]", nullptr, "malformed call: not a JSON object"},
      {R"({"id":7})", 7, "malformed call: \"method\""},
      {R"({"id":8,"method":5})", 8, "malformed call: \"method\""},
      {R"({"id":9,"method":""})", 9, "malformed call: \"method\""},
      {R"({"id":"x","method":"test.Echo","args":{"a":1}})", "x", "malformed call: \"args\""},
      // Deep enough to overflow the stack when copied or written out.
      {R"({"id":10,"method":"test.Echo","args":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}",
       nullptr, "malformed call: nested deeper than 64 levels"},
      {R"({"id":)" + std::string(65, '[') + std::string(65, ']') + R"(,"method":"test.Echo"})", nullptr,
       "malformed call: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // Only the first 80 characters go into failure messages, because some frames are megabytes
    // long.
    std::string shown = c.frame.substr(0, 80);
    ASSERT_TRUE(page->SendText(c.frame));
    auto j = page->ReadJson();
    ASSERT_TRUE(j) << shown << ": " << j.error().Message();
    EXPECT_EQ((*j)["id"], c.id) << shown;
    ASSERT_TRUE((*j)["error"].is_string()) << shown;
    EXPECT_TRUE((*j)["error"].get<std::string>().starts_with(c.error_prefix)) << shown << " -> " << *j;
  }
  // A binary frame is answered with an error but does not close the connection; the calls that
  // follow still work.
  ASSERT_TRUE(page->SendBinary(R"({"id":11,"method":"test.Echo"})"));
  auto j = page->ReadJson();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["error"], "malformed call: binary frame");

  // Nesting up to the limit is fine; brackets inside strings do not count.
  std::string deepest = std::string(63, '[') + "\"[[{{\\\"\"" + std::string(63, ']');
  ASSERT_TRUE(page->SendText(R"({"id":13,"method":"test.Echo","args":)" + deepest + "}"));
  j = page->ReadJson();
  ASSERT_TRUE(j);
  // The deepest allowed value comes back unchanged.
  EXPECT_EQ((*j)["result"].dump(), deepest);

  // Missing args count as none; the connection still works after all of the above.
  ASSERT_TRUE(page->SendText(R"({"id":12,"method":"test.Echo"})"));
  j = page->ReadJson();
  ASSERT_TRUE(j);
  // A call without "args" is answered with an empty array as its result.
  EXPECT_EQ(j->dump(), R"({"id":12,"result":[]})");

  // A text frame that is not UTF-8 breaks the WebSocket protocol: that page is closed, the server
  // goes on serving the others.
  ASSERT_TRUE(page->SendText("{\"id\":15,\"method\":\"test.Echo\",\"args\":[\"\xff\"]}"));
  // Read fails because the server closed this page.
  EXPECT_FALSE(page->Read());
  auto again = f.Page();
  EXPECT_TRUE(again->Call(16, "test.Echo", base::Json::array()));
}

// Uses the default worker settings. One slow call holds a worker until released, while five echoes
// and a broadcast still arrive, and the slow answer comes last.
TEST(BridgeServer, SlowCallHoldsUpNeitherOtherCallsNorEvents) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slow_started;
  BridgeOptions opts;
  opts.call = [&](const std::string& method, const base::Json& args) -> base::Result<base::Json> {
    if (method == "test.Slow") {
      slow_started.set_value();
      released.wait();
      return base::Json("slow done");
    }
    return args;
  };
  Fixture f(std::move(opts));
  auto page = f.Page();
  ASSERT_TRUE(page->SendText(R"({"id":"slow","method":"test.Slow","args":[]})"));
  slow_started.get_future().wait();

  // While the slow call runs: several fast calls and an event all come through.
  for (int i = 0; i < 5; i++) {
    auto r = page->Call(i, "test.Echo", base::Json::array({i}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["result"][0], i);
  }
  // Events go out as {"event": name, "data": value}, which the check below shows byte for byte.
  f.server->Broadcast("wa:message", base::Json{{"instance", "default"}, {"payload", {{"id", "m1"}}}});
  auto ev = page->ReadJson();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), R"({"event":"wa:message","data":{"instance":"default","payload":{"id":"m1"}}})");

  release.set_value();
  auto slow = page->ReadJson();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->dump(), R"({"id":"slow","result":"slow done"})");
}

// Six calls over two pages meet at a barrier: each increments `started` and waits for all six. If
// the server ran them one after another, the first would give up after 60 seconds with an error,
// and the "result" check would fail.
TEST(BridgeServer, ConcurrentCallsFromTwoPagesRunTogether) {
  // Each call waits until all of them have started: this finishes only if they run at once.
  constexpr int kCalls = 6;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  BridgeOptions opts;
  opts.call = [&](const std::string&, const base::Json& args) -> base::Result<base::Json> {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return started >= kCalls; })) {
      return base::Error("calls did not run at once");
    }
    return args;
  };
  Fixture f(std::move(opts));
  auto a = f.Page();
  auto b = f.Page();
  for (int i = 0; i < kCalls; i++) {
    // Even calls go to b and odd ones to a, three each. The read loop uses the same split, so each
    // page reads exactly its own three answers.
    auto& p = i % 2 ? a : b;
    ASSERT_TRUE(p->SendText(base::Json{{"id", i}, {"method", "test.Wait"}, {"args", {i}}}.dump()));
  }
  std::set<int> answered;
  for (int i = 0; i < kCalls; i++) {
    auto& p = i % 2 ? a : b;
    auto j = p->ReadJson();
    ASSERT_TRUE(j) << j.error().Message();
    ASSERT_TRUE(j->contains("result")) << *j;
    // Answers on a page may come in any order, so each is matched to its call by result[0] == id
    // rather than by position.
    EXPECT_EQ((*j)["result"][0], (*j)["id"]);
    answered.insert((*j)["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), size_t(kCalls));
}

// One page sends ten blocking calls with 4 workers and at most 2 calls per page. The other page
// must still be answered while they block. most_running, which counts only test.Block calls, must
// peak at exactly 2.
TEST(BridgeServer, OnePageCannotHoldEveryWorker) {
  constexpr int kBlocked = 10;  // more than the workers
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most_running = 0;
  bool released = false;
  BridgeOptions opts;
  opts.call = [&](const std::string& method, const base::Json& args) -> base::Result<base::Json> {
    if (method != "test.Block") return args;
    std::unique_lock lk(mu);
    most_running = std::max(most_running, ++running);
    cv.notify_all();
    bool ok = cv.wait_for(lk, std::chrono::seconds(30), [&] { return released; });
    --running;
    if (!ok) return base::Error("never released");
    return args;
  };
  opts.max_workers = 4;
  opts.max_calls_per_page = 2;
  Fixture f(std::move(opts));
  auto busy = f.Page();
  auto other = f.Page();
  for (int i = 0; i < kBlocked; i++) {
    ASSERT_TRUE(busy->SendText(base::Json{{"id", i}, {"method", "test.Block"}, {"args", {i}}}.dump()));
  }
  {
    std::unique_lock lk(mu);
    // Waiting for two running calls ensures the busy page holds its full share before the other
    // page calls.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return running >= 2; }));
  }
  // While the busy page's calls block, the other page is still answered.
  auto r = other->Call("free", "test.Echo", base::Json::array({1}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["result"][0], 1);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  // The busy page's waiting calls ran too, once workers came free.
  std::set<int> answered;
  for (int i = 0; i < kBlocked; i++) {
    auto j = busy->ReadJson();
    ASSERT_TRUE(j) << j.error().Message();
    ASSERT_TRUE(j->contains("result")) << *j;
    answered.insert((*j)["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), size_t(kBlocked));
  std::lock_guard lk(mu);
  // A peak of exactly 2 shows the per-page cap held, with the other workers left idle for other
  // pages.
  EXPECT_EQ(most_running, 2);
}

TEST(BridgeServer, EventsReachEveryPage) {
  Fixture f;
  auto a = f.Page();
  auto b = f.Page();
  // An answered call proves the page has joined.
  ASSERT_TRUE(a->Call(1, "test.Echo", base::Json::array()));
  ASSERT_TRUE(b->Call(1, "test.Echo", base::Json::array()));
  // Two pages are counted only after each has had a call answered.
  EXPECT_EQ(f.server->PageCount(), 2u);

  f.server->Broadcast("manager:instances", base::Json::array({{{"name", "default"}}}));
  // Text that is not UTF-8 is replaced, not a reason to fail the whole broadcast.
  f.server->Broadcast("wa:chat-list-update", base::Json{{"instance", "bad\xff"}, {"payload", nullptr}});
  // Each page gets both events in the order they were broadcast.
  for (auto* p : {a.get(), b.get()}) {
    auto e1 = p->ReadJson();
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->dump(), R"({"event":"manager:instances","data":[{"name":"default"}]})");
    auto e2 = p->ReadJson();
    ASSERT_TRUE(e2);
    EXPECT_EQ((*e2)["event"], "wa:chat-list-update");
    EXPECT_TRUE((*e2)["data"]["payload"].is_null());
  }

  // A page that leaves stops counting; the other still gets events.
  a.reset();
  ASSERT_TRUE(b->Call(2, "test.Echo", base::Json::array()));
  // Event data may be any JSON value, here the number 1.
  f.server->Broadcast("x", 1);
  auto e = b->ReadJson();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "x");
}

// With at most 4 frames queued per page, 64 events of 256 KiB each (16 MiB in all) overflow the
// page's queue before it reads any of them. The server then disconnects it, so fewer than 64
// frames can be read, and a new page still gets answers.
TEST(BridgeServer, PageThatStopsReadingIsDisconnected) {
  BridgeOptions opts;
  opts.max_queued_frames = 4;
  Fixture f(std::move(opts));
  auto page = f.Page();
  ASSERT_TRUE(page->Call(1, "test.Echo", base::Json::array()));
  // Far more than the socket buffers hold (16 MB): the frames pile up in the page's queue.
  constexpr int kEvents = 64;
  std::string big(1 << 18, 'x');
  for (int i = 0; i < kEvents; i++) f.server->Broadcast("big", big);
  int read = 0;
  while (read < kEvents && page->Read()) read++;
  EXPECT_LT(read, kEvents) << read;
  // The server goes on serving new pages.
  auto again = f.Page();
  EXPECT_TRUE(again->Call(2, "test.Echo", base::Json::array()));
}

// A page that neither sends nor answers pings is disconnected, and the log says why; one that
// reads (answering pings as it does) stays through several idle times.
TEST(BridgeServer, SilentPageIsDroppedAndOneAnsweringPingsStays) {
  // Idle timeout is 1 s. The silent page never reads, so it never answers pings, and it is dropped
  // with "silent for 1000 ms" in the log. The reading page answers pings while blocked in ReadJson
  // and stays through two more idle checks until the broadcast reaches it.
  LogCapture log;
  BridgeOptions opts;
  opts.idle_timeout = std::chrono::seconds(1);
  Fixture f(std::move(opts));
  auto alive = f.Page();
  ASSERT_TRUE(alive->Call(1, "test.Echo", base::Json::array()));
  auto silent = f.Page();  // never reads
  // Both pages are waited for, so the drop seen later is the silent one and not a page that had
  // not yet joined.
  ASSERT_TRUE(Eventually([&] { return f.server->PageCount() == 2; }));

  bool silent_dropped = false;
  // Runs on another thread because the main thread is blocked in alive->ReadJson, and that read is
  // what answers the pings.
  std::thread server_side([&] {
    silent_dropped = Eventually([&] { return f.server->PageCount() == 1; });
    // Time for two more idle checks of the reading page, each answered with a pong.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    f.server->Broadcast("still-there", 1);
  });
  auto ev = alive->ReadJson();
  server_side.join();
  EXPECT_TRUE(silent_dropped);
  // 1000 ms is idle_timeout written in milliseconds.
  EXPECT_TRUE(log.WaitFor("silent for 1000 ms"));
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ((*ev)["event"], "still-there");
  EXPECT_EQ(f.server->PageCount(), 1u);
  // The silent page's connection is closed, so its read fails.
  EXPECT_FALSE(silent->Read());
}

// 64 calls each ask for a 1 MiB answer, 64 MiB in all, but only 4 MiB may queue. The page that
// never reads must be dropped, with the log line, while the other page is answered on every poll.
// The peak queue must stay at or below the cap, and nothing may remain queued once the slow page
// is gone.
TEST(BridgeServer, PageThatStopsReadingLargeAnswersIsDroppedAlone) {
  constexpr size_t kCap = 4 << 20;
  constexpr size_t kAnswer = 1 << 20;
  constexpr int kCalls = 64;  // far more than the cap and the socket buffers together
  BridgeOptions opts;
  opts.max_queued_bytes = kCap;
  opts.call = [](const std::string& method, const base::Json& args) -> base::Result<base::Json> {
    if (method == "test.Big") return std::string(args.at(0).get<size_t>(), 'x');
    return args;
  };
  LogCapture log;
  Fixture f(std::move(opts));
  auto slow = f.Page();
  auto other = f.Page();
  ASSERT_TRUE(slow->Call(0, "test.Echo", base::Json::array()));
  ASSERT_TRUE(other->Call(0, "test.Echo", base::Json::array()));

  for (int i = 1; i <= kCalls; i++) {
    ASSERT_TRUE(slow->SendText(base::Json{{"id", i}, {"method", "test.Big"}, {"args", {kAnswer}}}.dump()));
  }
  // The other page is answered all along, while the slow page's answers pile up and after it is gone.
  int id = 1;
  // Each poll also calls the other page and checks its answer, so the other page is shown to be
  // answered throughout, not just at the end.
  bool dropped = Eventually([&] {
    auto r = other->Call(id, "test.Echo", base::Json::array({id}));
    EXPECT_TRUE(r && (*r)["result"][0] == id) << (r ? r->dump() : r.error().Message());
    id++;
    return f.server->PageCount() == 1;
  });
  ASSERT_TRUE(dropped) << "the page that stopped reading was never disconnected";
  EXPECT_TRUE(log.WaitFor("Bridge page too slow to read"));
  auto r = other->Call("after", "test.Echo", base::Json::array({"still here"}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"][0], "still here");

  // One answer frame is already larger than kAnswer because of its JSON wrapper, so this shows at
  // least one answer was queued. The next line shows the queue never grew past the cap.
  EXPECT_GT(f.server->PeakQueuedBytes(), kAnswer);
  EXPECT_LE(f.server->PeakQueuedBytes(), kCap);
  // What was written before the drop can still be read; then the connection ends.
  int read = 0;
  while (read < kCalls && slow->Read()) read++;
  EXPECT_LT(read, kCalls);
  // Nothing stays queued for the page that left.
  EXPECT_TRUE(Eventually([&] { return f.server->QueuedBytes() == 0; })) << f.server->QueuedBytes();
}

// The 64 KiB limit allows a frame of exactly 65536 bytes and closes a 65537-byte one with
// WebSocket close code 1009 (message too big), while other pages go on.
TEST(BridgeServer, FrameOverTheReadLimitClosesWith1009) {
  constexpr size_t kLimit = 64 * 1024;
  BridgeOptions opts;
  opts.max_message_bytes = kLimit;
  LogCapture log;
  Fixture f(std::move(opts));
  // A call of exactly `size` bytes.
  auto call_of = [](size_t size) {
    // head is 38 characters and tail is 3, so call_of(65536) holds 65495 'x' characters. size must
    // be at least 41, or the size_t subtraction wraps around.
    std::string head = R"({"id":1,"method":"test.Echo","args":[")", tail = R"("]})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  auto page = f.Page();
  ASSERT_TRUE(page->SendText(call_of(kLimit)));
  auto j = page->ReadJson();
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_TRUE(j->contains("result")) << j->dump().substr(0, 100);

  ASSERT_TRUE(page->SendText(call_of(kLimit + 1)));
  EXPECT_FALSE(page->Read());
  // 1009 is the WebSocket close code for a message too big to process.
  EXPECT_EQ(page->CloseCode(), 1009);
  EXPECT_TRUE(log.WaitFor("Bridge page sent a frame over 65536 bytes; closing its connection"));
  // Other pages go on.
  EXPECT_TRUE(f.Page()->Call(2, "test.Echo", base::Json::array()));
}

// TCP_NODELAY of each connected socket in this process whose local port is `port`: the server's
// ends of its connections.
std::vector<int> NoDelayOfAcceptedSockets(uint16_t port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    // stoi throws on a name that is not a number; such entries are skipped.
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port) continue;
    n = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;  // the listener
    int v = -1;
    n = sizeof v;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &n) == 0) out.push_back(v);
  }
  return out;
}

TEST(BridgeServer, AcceptedSocketsSendWithoutDelay) {
  Fixture f;
  auto page = f.Page();
  ASSERT_TRUE(page->Call(1, "test.Echo", base::Json::array()));
  auto flags = NoDelayOfAcceptedSockets(f.Port());
  // Only the page's connection is open at this point, so exactly one accepted socket should be
  // found.
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_NE(flags[0], 0) << "Nagle's algorithm delays answers written in pieces";
}

// A Broadcast after Stop and a second Stop must both return without harm, and the open page must
// see its connection end.
TEST(BridgeServer, StopEndsPagesAndDropsLaterEvents) {
  Fixture f;
  auto page = f.Page();
  ASSERT_TRUE(page->Call(1, "test.Echo", base::Json::array()));
  f.server->Stop();
  f.server->Broadcast("late", nullptr);
  f.server->Stop();
  // The connection ends: no frame, and not a wait that merely ran out.
  auto r = page->Read();
  // A frame here would mean the page was still being served after Stop.
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().Message(), "read: timed out");
}

// Cookie lookup matches the exact name and strips surrounding quotes. A query key without "="
// yields an empty value, not nullopt. SecretEquals is false on any difference, whether in content
// or in length.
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
