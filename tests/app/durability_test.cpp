// vyn-desktop killed at chosen points while it takes in a history sync and a backlog from the
// simulated network: whatever the network counts as delivered (acknowledged, so never sent again)
// must be in chats.db, and a final run stores everything exactly once. Also: a normal stop in the
// middle of a backlog ends cleanly (the sanitizers of this build report any use after free).
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "bridge_client.hpp"
#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"
#include "wa/sim/phone.hpp"
#include "wa/sim/server.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "5511955550000";
const std::vector<std::string> kFriends = {"5511955551111", "5511955552222", "5511955553333"};

// One run of the program: its page connected to the bridge.
class Desktop {
 public:
  Desktop(const std::string& exe, const std::string& network)
      : child_(exe, {"--serve", "--wa-network", network},
               testutil::EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "VYN_DESKTOP_PROFILE"})) {}

  // Opens the page; false (with the reason recorded as a test failure) when it cannot.
  bool Open() {
    std::string line = child_.ReadLine(120s);
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(page http://127\.0\.0\.1:(\d+)/\?session=([A-Za-z0-9_-]{43}))"))) {
      ADD_FAILURE() << "no page address; stdout: " << line << "\nstderr: " << child_.Stderr();
      return false;
    }
    uint16_t port = uint16_t(std::stoi(m[1]));
    std::string host = "127.0.0.1:" + std::to_string(port);
    auto first = testclient::SendHttp(port, "GET", "/?session=" + m[2].str(), {{"Host", host}});
    if (!first || first->status != 303) {
      ADD_FAILURE() << "the page address was refused";
      return false;
    }
    std::string cookie = first->headers["set-cookie"].substr(0, first->headers["set-cookie"].find(';'));
    auto page = testclient::WsPage::Connect(port, {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://" + host}});
    if (!page) {
      ADD_FAILURE() << page.error().Message();
      return false;
    }
    page_ = std::move(*page);
    return true;
  }

  base::Json Call(const std::string& method) {
    auto r = page_->Call(++id_, method, base::Json::array());
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Message());
    if (!r) return nullptr;
    for (auto& e : page_->events) pending_.push_back(std::move(e));
    page_->events.clear();
    return *r;
  }

  // Reads events until one named name arrives whose payload satisfies pred; counts every
  // "wa:message" on the way. False after the deadline.
  template <typename Pred>
  bool WaitFor(const std::string& name, Pred pred, std::chrono::seconds timeout = 120s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      base::Json ev;
      if (!pending_.empty()) {
        ev = std::move(pending_.front());
        pending_.erase(pending_.begin());
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        auto r = page_->ReadJson(left);
        if (!r) return false;
        ev = std::move(*r);
      }
      if (!ev.contains("event")) continue;
      const base::Json payload = ev["data"].is_object() ? ev["data"].value("payload", base::Json()) : base::Json();
      if (ev["event"] == "wa:message") ++messages_;
      if (ev["event"] == name && pred(payload)) {
        last_ = payload;
        return true;
      }
    }
  }
  bool WaitFor(const std::string& name, std::chrono::seconds timeout = 120s) {
    return WaitFor(name, [](const base::Json&) { return true; }, timeout);
  }

  int Messages() const { return messages_; }
  const base::Json& Last() const { return last_; }
  testutil::Child& Process() { return child_; }

 private:
  testutil::Child child_;
  std::unique_ptr<testclient::WsPage> page_;
  std::vector<base::Json> pending_;
  base::Json last_;
  int id_ = 0;
  int messages_ = 0;
};

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = wa::sim::Server::Start({.port = 0, .dataDir = tmp_.Join("network")});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    exe_ = tmp_.Join("app/vyn-desktop");
    std::filesystem::create_directories(tmp_.Join("app"));
    std::filesystem::copy_file(VYN_DESKTOP_PATH, exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
    // The account exists before its first device links (a send from it creates it; the friend it
    // writes to does not exist yet, so nothing is sent).
    (void)wa::sim::PhoneRequest(Deadline(), server_->NetworkURL(), "phone.send",
                                base::Json{{"from", kAccount}, {"to", kFriends[0]}, {"text", "oi"}});
  }

  base::Context Deadline() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    cancels_.push_back(cancel);
    return ctx;
  }

  // n texts from the friends to the account, their IDs remembered.
  void SendBacklog(int n, const std::string& tag) {
    for (int i = 0; i < n; ++i) {
      const std::string& from = kFriends[size_t(i) % kFriends.size()];
      auto r = wa::sim::PhoneRequest(Deadline(), server_->NetworkURL(), "phone.send",
                                     base::Json{{"from", from}, {"to", kAccount}, {"text", tag + std::to_string(i)}});
      ASSERT_TRUE(r) << r.error().Message();
      sent_.insert((*r)["id"].get<std::string>());
    }
  }

  // IDs of messages the network still holds for the account's devices (not acknowledged).
  std::set<std::string> HeldByNetwork() {
    std::set<std::string> held;
    auto db = base::sqlite::Db::Open(tmp_.Join("network/network.db"));
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return held;
    auto st = (*db)->Query("SELECT name, data FROM pending WHERE phone = ?", {std::string(kAccount)},
                           [&](const base::sqlite::Row& r) {
                             auto data = base::ParseJson(r.TextView(1));
                             if (!data) return;
                             if (r.Text(0) == "message") held.insert((*data)["info"].value("id", ""));
                             if (r.Text(0) != "history") return;
                             for (const auto& c : (*data)["conversations"])
                               for (const auto& m : c["messages"]) held.insert(m["key"].value("id", ""));
                           });
    EXPECT_TRUE(st) << st.error().Message();
    (void)(*db)->Close();
    return held;
  }

  // IDs in the program's chats.db, and how many rows.
  std::pair<std::set<std::string>, int64_t> Stored() {
    std::set<std::string> ids;
    int64_t rows = 0;
    std::string path = tmp_.Join("app/data/chats.db");
    if (!std::filesystem::exists(path)) return {ids, 0};
    auto db = base::sqlite::Db::Open(path);
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return {ids, 0};
    auto st = (*db)->Query("SELECT id FROM messages", {}, [&](const base::sqlite::Row& r) {
      ids.insert(r.Text(0));
      ++rows;
    });
    EXPECT_TRUE(st) << st.error().Message();
    (void)(*db)->Close();
    return {ids, rows};
  }

  // After a kill: everything sent that the network no longer holds is stored.
  void ExpectNothingLost(const std::string& point) {
    auto held = HeldByNetwork();
    auto [stored, rows] = Stored();
    int lost = 0, delivered = 0;
    for (const auto& id : sent_) {
      if (held.contains(id)) continue;
      ++delivered;
      if (!stored.contains(id)) ++lost;
    }
    std::printf("%s: %d of %zu acknowledged, %zu stored\n", point.c_str(), delivered, sent_.size(), stored.size());
    EXPECT_EQ(lost, 0) << point << ": " << lost << " of " << delivered
                       << " messages acknowledged to the network are not stored";
    EXPECT_EQ(rows, int64_t(stored.size())) << point;
  }

  // Starts the program and connects its account; pairs it the first time.
  std::unique_ptr<Desktop> StartConnecting(bool pair) {
    auto d = std::make_unique<Desktop>(exe_, server_->NetworkURL());
    if (!d->Open()) return nullptr;
    d->Call("whatsapp.Service.Connect");
    if (pair) {
      if (!d->WaitFor("wa:qr-code", [](const base::Json& p) { return p.contains("code"); })) {
        ADD_FAILURE() << "no QR code";
        return nullptr;
      }
      auto r = wa::sim::PhoneRequest(Deadline(), server_->NetworkURL(), "phone.scan",
                                     base::Json{{"phone", kAccount}, {"code", d->Last()["code"]}});
      EXPECT_TRUE(r) << r.error().Message();
    }
    return d;
  }

  void Kill(Desktop& d) { EXPECT_EQ(d.Process().Stop(SIGKILL, 60s), 128 + SIGKILL); }

  testutil::TempDir tmp_;
  std::unique_ptr<wa::sim::Server> server_;
  std::string exe_;
  std::set<std::string> sent_;
  std::vector<base::CancelFn> cancels_;
};

TEST_F(DurabilityTest, KilledAnywhereLosesNothingTheNetworkCountsAsDelivered) {
  // A history the account's new device receives at pairing, in several chunks.
  SendBacklog(2400, "h");

  // Killed while the history comes in: at once, then after some of it.
  {
    auto d = StartConnecting(true);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->WaitFor("wa:connected"));
    Kill(*d);
    ExpectNothingLost("history, at connection");
  }
  {
    auto d = StartConnecting(false);
    ASSERT_TRUE(d);
    // The first chunk is stored; the next ones are on their way or being stored.
    ASSERT_TRUE(d->Process().WaitStderr("[HISTORY-SYNC] Done", 120s));
    Kill(*d);
    ExpectNothingLost("history, after its first chunk");
  }

  // A backlog queued while the program was closed, then kills at several depths of it.
  SendBacklog(900, "b");
  for (int depth : {0, 40, 400}) {
    auto d = StartConnecting(false);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->WaitFor("wa:connected"));
    if (depth > 0) {
      ASSERT_TRUE(d->WaitFor("wa:message", [&](const base::Json&) { return d->Messages() >= depth; }));
    }
    Kill(*d);
    ExpectNothingLost("backlog, after " + std::to_string(depth) + " messages");
  }

  // A normal stop in the middle of the backlog: clean exit, nothing reaches a closed database.
  {
    SendBacklog(300, "t");
    auto d = StartConnecting(false);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->WaitFor("wa:connected"));
    ASSERT_TRUE(d->WaitFor("wa:message"));
    EXPECT_EQ(d->Process().Stop(SIGTERM, 120s), 0);
    std::string log = d->Process().Stderr();
    EXPECT_EQ(log.find("database is closed"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    ExpectNothingLost("stopped with SIGTERM");
  }

  // A last run takes in the rest: every message stored, once.
  auto d = StartConnecting(false);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->WaitFor("wa:connected"));
  auto deadline = Clock::now() + 300s;
  while (!HeldByNetwork().empty() && Clock::now() < deadline) {
    // Each acknowledged message is announced first, so reading the page paces this without sleeping.
    (void)d->WaitFor("wa:chat-list-update", 5s);
  }
  EXPECT_TRUE(HeldByNetwork().empty());
  EXPECT_EQ(d->Process().Stop(SIGTERM, 120s), 0);
  auto [stored, rows] = Stored();
  for (const auto& id : sent_) EXPECT_TRUE(stored.contains(id)) << id;
  EXPECT_EQ(rows, int64_t(stored.size()));
  EXPECT_EQ(stored.size(), sent_.size());
}

}  // namespace
}  // namespace vyn
