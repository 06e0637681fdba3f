// The application behind the bridge server, as the window and --serve wire them.
#include <gtest/gtest.h>
#include <algorithm>

#include "app.hpp"
#include "bridge_client.hpp"
#include "platform/bridge_server.hpp"
#include "testutil/tempdir.hpp"

namespace vyn {
namespace {

using testclient::WsPage;

// Wires the App to a started BridgeServer the way the window and --serve do. Page calls go to the
// app's method registry, methods the registry marks NeedsNoWorker are flagged to the bridge,
// /media requests go to MediaHandler, and every app event is broadcast to connected pages. The
// lambdas capture this, so a Wired must stay where it was built.
struct Wired {
  explicit Wired(const std::string& dir) : app("default", dir) {
    platform::BridgeOptions o;
    o.call = [this](const std::string& m, const base::Json& a) { return app.Methods().Call(m, a); };
    o.needs_no_worker = [this](std::string_view m) { return app.Methods().NeedsNoWorker(m); };
    o.media = [this](const platform::HttpRequest& r) { return app.MediaHandler(r); };
    auto s = platform::BridgeServer::Start(std::move(o));
    EXPECT_TRUE(s);
    server = std::move(*s);
    // The sink is set only once the server exists, so every broadcast has a target.
    app.SetEventSink([this](const std::string& e, const base::Json& p) { server->Broadcast(e, p); });
  }
  // The server stops first, so no page call reaches an app that is shutting down.
  ~Wired() {
    server->Stop();
    app.Shutdown();
  }
  std::unique_ptr<WsPage> Page() {
    std::string url = server->FirstURL();
    // The session token is everything after "session=" (8 characters) in FirstURL, sent back as a
    // cookie. For example, "...?session=abc" gives "<CookieName>=abc".
    std::string cookie = server->CookieName() + "=" + url.substr(url.find("session=") + 8);
    // Host, Cookie and Origin are the headers a page served by this bridge would send.
    auto p = WsPage::Connect(server->Port(), {{"Host", "127.0.0.1:" + std::to_string(server->Port())},
                                              {"Cookie", cookie},
                                              {"Origin", server->Origin()}});
    EXPECT_TRUE(p);
    // A failed connect yields null, which the test's ASSERT_TRUE on the page catches.
    return p ? std::move(*p) : nullptr;
  }

  App app;
  std::unique_ptr<platform::BridgeServer> server;
};

TEST(AppBridge, EventsBeforeStartupDroppedThenDeliveredBareOrWrapped) {
  testutil::TempDir tmp;
  Wired w(tmp.Path());
  auto page = w.Page();
  ASSERT_TRUE(page);
  // Answered: the page is connected. Nothing is registered before start-up.
  auto list = page->Call(1, "manager.Service.List", base::Json::array());
  ASSERT_TRUE(list);
  // Before Startup the registry answers, but the list of instances is empty.
  EXPECT_EQ((*list)["result"], base::Json::array());

  // This event is emitted before start-up, and the loop below fails if it ever arrives.
  w.app.Emit("wa:message", base::Json{{"id", "early"}});
  w.app.Startup(base::Context::Background());
  // After start-up the manager announces its list (the started instance may announce its own
  // state around it); the early event never came.
  auto ev = page->ReadJson();
  // Events are read until the manager's list arrives. Any other event on the way must be an
  // instance announcement carrying "instance", and any wa:message fails the test.
  for (;; ev = page->ReadJson()) {
    ASSERT_TRUE(ev);
    ASSERT_NE((*ev)["event"], "wa:message");
    if ((*ev)["event"] == "manager:instances") break;
    EXPECT_TRUE((*ev)["data"].contains("instance")) << ev->dump();
  }
  ASSERT_TRUE((*ev)["data"].is_array());
  EXPECT_EQ((*ev)["data"][0]["name"], "default");

  // Instance events arrive in their envelope.
  w.app.Manager().Lookup("default")->Emit("wa:chat-list-update", nullptr);
  ev = page->ReadJson();
  ASSERT_TRUE(ev);
  // An instance event is wrapped as {"instance", "payload"}, and a null payload stays null.
  EXPECT_EQ(ev->dump(), R"({"event":"wa:chat-list-update","data":{"instance":"default","payload":null}})");

  // A call that changes the list answers and announces the new list.
  auto created = page->Call(2, "manager.Service.Create", base::Json::array({"sales"}));
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["result"]["name"], "sales");
  // The announcement is searched among the events the page collected, starting from the newest.
  auto announced = std::find_if(page->events.rbegin(), page->events.rend(),
                                [](const base::Json& e) { return e["event"] == "manager:instances"; });
  ASSERT_NE(announced, page->events.rend());
  // The list holds two entries, default and sales.
  EXPECT_EQ((*announced)["data"].size(), 2u);

  // The calls answered on the bridge's own thread see the same state as the others.
  struct Quick {
    const char* method;
    base::Json want;
  };
  for (const auto& q : {Quick{"manager.Service.ActiveName", "default"}, Quick{"manager.Service.SingleMode", false},
                        Quick{"whatsapp.Service.GetConnectionStatus", base::Json{{"status", "disconnected"}}}}) {
    // The method name doubles as the call id, so here the id is a string.
    auto r = page->Call(q.method, q.method, base::Json::array());
    ASSERT_TRUE(r) << q.method;
    EXPECT_EQ((*r)["result"], q.want) << r->dump();
  }

  auto unknown = page->Call(3, "crm.Service.NoSuchMethod", base::Json::array());
  ASSERT_TRUE(unknown);
  // An unregistered method comes back as an error answer, not a dropped call.
  EXPECT_EQ((*unknown)["error"], "unknown method \"crm.Service.NoSuchMethod\"");
}

TEST(AppBridge, MediaRouteAnswersNotFoundForUnknownIdentifiers) {
  testutil::TempDir tmp;
  Wired w(tmp.Path());
  std::string url = w.server->FirstURL();
  std::string cookie = w.server->CookieName() + "=" + url.substr(url.find("session=") + 8);
  auto r = testclient::SendHttp(w.server->Port(), "GET", "/media/abc",
                                {{"Host", "127.0.0.1:" + std::to_string(w.server->Port())}, {"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // An unknown media id gets a plain-text 404, with a fixed body and content type.
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vyn
