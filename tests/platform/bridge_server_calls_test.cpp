// Calls from a page and their answers: errors, malformed frames, and calls that wait for a worker
// or need none, without one slow call or one busy page holding up the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge_server_fixture.hpp"

namespace vyn::platform {
namespace {

using testing::Fixture;

// The same answers whether a call runs on a worker or on the connection's thread.
TEST(BridgeServer, CallsAndTheirAnswers) {
  for (bool on_worker : {true, false}) {
    SCOPED_TRACE(on_worker ? "on a worker" : "needs no worker");
    BridgeOptions opts;
    if (!on_worker) opts.needs_no_worker = [](std::string_view) { return true; };
    Fixture f(std::move(opts));
    auto page = f.Page();
    auto r = page->Call(1, "test.Echo", base::Json::array({"a", 2, true}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->dump(), R"({"id":1,"result":["a",2,true]})");

    r = page->Call("s-2", "test.Fail", base::Json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"id":"s-2","error":"it failed"})");

    r = page->Call(3, "test.Throw", base::Json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"id":3,"error":"internal error"})");

    r = page->Call(4, "nope.Service.X", base::Json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"], "unknown method nope.Service.X");
  }
}

// A call that needs no worker is answered even while the page's share of the workers is taken
// and its later worker calls wait; the waiting ones then run in order.
TEST(BridgeServer, CallsThatNeedNoWorkerPassCallsWaitingForOne) {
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
  slow_started.get_future().wait();
  ASSERT_TRUE(page->SendText(R"({"id":"waits","method":"test.Echo","args":[1]})"));
  for (int i = 0; i < 3; i++) {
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
    std::string shown = c.frame.substr(0, 80);
    ASSERT_TRUE(page->SendText(c.frame));
    auto j = page->ReadJson();
    ASSERT_TRUE(j) << shown << ": " << j.error().Message();
    EXPECT_EQ((*j)["id"], c.id) << shown;
    ASSERT_TRUE((*j)["error"].is_string()) << shown;
    EXPECT_TRUE((*j)["error"].get<std::string>().starts_with(c.error_prefix)) << shown << " -> " << *j;
  }
  ASSERT_TRUE(page->SendBinary(R"({"id":11,"method":"test.Echo"})"));
  auto j = page->ReadJson();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["error"], "malformed call: binary frame");

  // Nesting up to the limit is fine; brackets inside strings do not count.
  std::string deepest = std::string(63, '[') + "\"[[{{\\\"\"" + std::string(63, ']');
  ASSERT_TRUE(page->SendText(R"({"id":13,"method":"test.Echo","args":)" + deepest + "}"));
  j = page->ReadJson();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["result"].dump(), deepest);

  // Missing args count as none; the connection still works after all of the above.
  ASSERT_TRUE(page->SendText(R"({"id":12,"method":"test.Echo"})"));
  j = page->ReadJson();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"id":12,"result":[]})");

  // A text frame that is not UTF-8 breaks the WebSocket protocol: that page is closed, the server
  // goes on serving the others.
  ASSERT_TRUE(page->SendText("{\"id\":15,\"method\":\"test.Echo\",\"args\":[\"\xff\"]}"));
  EXPECT_FALSE(page->Read());
  auto again = f.Page();
  EXPECT_TRUE(again->Call(16, "test.Echo", base::Json::array()));
}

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
  f.server->Broadcast("wa:message", base::Json{{"instance", "default"}, {"payload", {{"id", "m1"}}}});
  auto ev = page->ReadJson();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), R"({"event":"wa:message","data":{"instance":"default","payload":{"id":"m1"}}})");

  release.set_value();
  auto slow = page->ReadJson();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->dump(), R"({"id":"slow","result":"slow done"})");
}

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
    auto& p = i % 2 ? a : b;
    ASSERT_TRUE(p->SendText(base::Json{{"id", i}, {"method", "test.Wait"}, {"args", {i}}}.dump()));
  }
  std::set<int> answered;
  for (int i = 0; i < kCalls; i++) {
    auto& p = i % 2 ? a : b;
    auto j = p->ReadJson();
    ASSERT_TRUE(j) << j.error().Message();
    ASSERT_TRUE(j->contains("result")) << *j;
    EXPECT_EQ((*j)["result"][0], (*j)["id"]);
    answered.insert((*j)["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), size_t(kCalls));
}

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
  EXPECT_EQ(most_running, 2);
}

}  // namespace
}  // namespace vyn::platform
