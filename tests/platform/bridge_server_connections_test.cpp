// Pages' connections: events to every page, the bounded queue that drops a page that stops
// reading, idle and frame-size limits, the sockets' options and Stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "bridge_server_fixture.hpp"

namespace vyn::platform {
namespace {

using testing::Fixture;

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  // Waits (a generous deadline, against a hang) for a line containing text.
  bool WaitFor(std::string_view text) {
    std::unique_lock lk(mu_);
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(BridgeServer, EventsReachEveryPage) {
  Fixture f;
  auto a = f.Page();
  auto b = f.Page();
  // An answered call proves the page has joined.
  ASSERT_TRUE(a->Call(1, "test.Echo", base::Json::array()));
  ASSERT_TRUE(b->Call(1, "test.Echo", base::Json::array()));
  EXPECT_EQ(f.server->PageCount(), 2u);

  f.server->Broadcast("manager:instances", base::Json::array({{{"name", "default"}}}));
  // Text that is not UTF-8 is replaced, not a reason to fail the whole broadcast.
  f.server->Broadcast("wa:chat-list-update", base::Json{{"instance", "bad\xff"}, {"payload", nullptr}});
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
  f.server->Broadcast("x", 1);
  auto e = b->ReadJson();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "x");
}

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
  LogCapture log;
  BridgeOptions opts;
  opts.idle_timeout = std::chrono::seconds(1);
  Fixture f(std::move(opts));
  auto alive = f.Page();
  ASSERT_TRUE(alive->Call(1, "test.Echo", base::Json::array()));
  auto silent = f.Page();  // never reads
  ASSERT_TRUE(Eventually([&] { return f.server->PageCount() == 2; }));

  bool silent_dropped = false;
  std::thread server_side([&] {
    silent_dropped = Eventually([&] { return f.server->PageCount() == 1; });
    // Time for two more idle checks of the reading page, each answered with a pong.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    f.server->Broadcast("still-there", 1);
  });
  auto ev = alive->ReadJson();
  server_side.join();
  EXPECT_TRUE(silent_dropped);
  EXPECT_TRUE(log.WaitFor("silent for 1000 ms"));
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ((*ev)["event"], "still-there");
  EXPECT_EQ(f.server->PageCount(), 1u);
  EXPECT_FALSE(silent->Read());
}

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

  EXPECT_GT(f.server->PeakQueuedBytes(), kAnswer);
  EXPECT_LE(f.server->PeakQueuedBytes(), kCap);
  // What was written before the drop can still be read; then the connection ends.
  int read = 0;
  while (read < kCalls && slow->Read()) read++;
  EXPECT_LT(read, kCalls);
  // Nothing stays queued for the page that left.
  EXPECT_TRUE(Eventually([&] { return f.server->QueuedBytes() == 0; })) << f.server->QueuedBytes();
}

TEST(BridgeServer, FrameOverTheReadLimitClosesWith1009) {
  constexpr size_t kLimit = 64 * 1024;
  BridgeOptions opts;
  opts.max_message_bytes = kLimit;
  LogCapture log;
  Fixture f(std::move(opts));
  // A call of exactly `size` bytes.
  auto call_of = [](size_t size) {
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
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_NE(flags[0], 0) << "Nagle's algorithm delays answers written in pieces";
}

TEST(BridgeServer, StopEndsPagesAndDropsLaterEvents) {
  Fixture f;
  auto page = f.Page();
  ASSERT_TRUE(page->Call(1, "test.Echo", base::Json::array()));
  f.server->Stop();
  f.server->Broadcast("late", nullptr);
  f.server->Stop();
  // The connection ends: no frame, and not a wait that merely ran out.
  auto r = page->Read();
  ASSERT_FALSE(r) << *r;
  EXPECT_NE(r.error().Message(), "read: timed out");
}

}  // namespace
}  // namespace vyn::platform
