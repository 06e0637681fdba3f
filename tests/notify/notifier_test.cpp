#include "notify/notifier.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace vyn::notify {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::mutex mu;
  Clock::time_point t{};  // the clock's epoch: a first message at zero must still pass
  Clock::time_point Now() {
    std::lock_guard lock(mu);
    return t;
  }
  void set(Clock::duration d) {
    std::lock_guard lock(mu);
    t = Clock::time_point{} + d;
  }
};

// Records what would have been shown.
struct Shown {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> items;
  base::Status Add(const std::string& title, const std::string& body) {
    std::lock_guard lock(mu);
    items.emplace_back(title, body);
    return base::Ok();
  }
  std::vector<std::pair<std::string, std::string>> Sorted() {
    std::lock_guard lock(mu);
    auto out = items;
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct Fixture {
  FakeClock clock;
  Shown shown;
  Notifier n{[this] { return clock.Now(); }, [this](const std::string& t, const std::string& b) { return shown.Add(t, b); }};
};

TEST(Notifier, CooldownDropsBurstsWithoutQueueing) {
  Fixture f;
  struct Step {
    Clock::duration at;
    const char* body;
  } steps[] = {
      {0ms, "a"},        // first one passes
      {300ms, "b"},      // three within one second: one shown
      {900ms, "c"},
      {2000ms, "d"},     // exactly 2 s after the last shown one
      {3500ms, "e"},     // 1.5 s after "d": dropped even though 2.6 s after "c"
      {3999ms, "f"},
      {4000ms, "g"},
  };
  for (const auto& s : steps) {
    f.clock.set(s.at);
    f.n.Send("Ana", s.body);
  }
  f.n.Shutdown();
  using Item = std::pair<std::string, std::string>;
  EXPECT_EQ(f.shown.Sorted(), (std::vector<Item>{{"Ana", "a"}, {"Ana", "d"}, {"Ana", "g"}}));
}

TEST(Notifier, PrefixEnabledAndShutdown) {
  Fixture f;
  f.n.Send("Ana", "1");
  f.n.SetPrefix("[sales] ");
  f.clock.set(2s);
  f.n.Send("Ana", "2");
  f.n.SetEnabled(false);
  f.clock.set(10s);
  f.n.Send("Ana", "dropped while disabled");
  f.n.SetEnabled(true);
  f.n.Send("Bia", "3");  // disabled requests did not start a cooldown
  f.n.Shutdown();
  f.clock.set(20s);
  f.n.Send("Ana", "after shutdown");
  using Item = std::pair<std::string, std::string>;
  EXPECT_EQ(f.shown.Sorted(), (std::vector<Item>{{"Ana", "1"}, {"[sales] Ana", "2"}, {"[sales] Bia", "3"}}));
}

TEST(Notifier, SendDoesNotWaitForTheDisplay) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, started = false, sawRelease = false;
  {
    Notifier n([] { return Clock::time_point{}; }, [&](const std::string&, const std::string&) {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      sawRelease = cv.wait_for(lock, 30s, [&] { return released; });
      return base::Status(base::Error("display failed"));
    });
    n.Send("t", "b");  // must return while the display is still held up
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
      released = true;
    }
    cv.notify_all();
  }  // the destructor joins the display task
  EXPECT_TRUE(sawRelease);
}

// One worker, first in first out: what was requested first is shown first, a failure in between
// included; with the display held up, the queue keeps only the newest kMaxQueued.
TEST(Notifier, ShowsInRequestOrderAndBoundsTheQueue) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true, started = false;
  std::vector<std::string> shown;
  FakeClock clock;
  {
    Notifier n([&] { return clock.Now(); }, [&](const std::string&, const std::string& body) {
      std::unique_lock lock(mu);
      if (body == "first") {
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
      }
      shown.push_back(body);
      return body == "fails" ? base::Status(base::Error("display failed")) : base::Ok();
    });
    n.Send("t", "first");
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return started; }));
    }
    std::vector<std::string> expected{"first"};
    const size_t extra = 5;
    for (size_t i = 0; i < kMaxQueued + extra; ++i) {
      clock.set(std::chrono::seconds(3 * (i + 1)));
      std::string body = i == extra + 1 ? "fails" : "m" + std::to_string(i);
      n.Send("t", body);
      if (i >= extra) expected.push_back(body);
    }
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
    n.Shutdown();  // shows what is queued before returning
    std::lock_guard lock(mu);
    EXPECT_EQ(shown, expected);
  }
}

TEST(Notifier, EscapeXML) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it's"},
      {"$(rm -rf ~) `x` $env:PATH", "$(rm -rf ~) `x` $env:PATH"},
      {"ação ✓", "ação ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXML(c.in), c.out) << c.in;
}

TEST(Notifier, ToastDocument) {
  EXPECT_EQ(ToastDocument("[sales] Ana", "1 < 2 & \"ok\""),
            "<toast><visual><binding template=\"ToastGeneric\"><text>[sales] Ana</text>"
            "<text>1 &lt; 2 &amp; &quot;ok&quot;</text></binding></visual></toast>");
}

// Without a session bus the display fails at once; the notifier logs that once and goes on.
TEST(Notifier, MissingNotificationServiceIsLoggedOnce) {
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vyn-test-bus", 1), 0);
  ::unsetenv("DISPLAY");
  auto direct = SendLinux("title", "body");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Message().starts_with("show notification: ")) << direct.error().Message();

  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    FakeClock clock;
    Notifier n([&] { return clock.Now(); }, SendLinux);
    n.Send("a", "1");
    clock.set(5s);
    n.Send("b", "2");
    clock.set(10s);
    n.Send("c", "3");
  }
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[NOTIFY] desktop notifications unavailable: show notification: "), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vyn::notify
