// vyn-desktop killed at chosen points while it takes in a history sync and a backlog from the
// simulated network: whatever the network counts as delivered (acknowledged, so never sent again)
// must be in chats.db, and a final run stores everything exactly once. Also: a normal stop in the
// middle of a backlog ends cleanly (the sanitizers of this build report any use after free).
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "desktop.hpp"
#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"
#include "simnet/phone.hpp"
#include "simnet/server.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using apptest::Desktop;

constexpr const char* kAccount = "5511955550000";
const std::vector<std::string> kFriends = {"5511955551111", "5511955552222", "5511955553333"};

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = simnet::Server::Start({.port = 0, .dataDir = tmp_.Join("network")});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    exe_ = apptest::CopyDesktop(tmp_);
    // The account exists before its first device links (a send from it creates it; the friend it
    // writes to does not exist yet, so nothing is sent).
    (void)simnet::PhoneRequest(Deadline(), server_->NetworkURL(), "phone.send",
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
      auto r = simnet::PhoneRequest(Deadline(), server_->NetworkURL(), "phone.send",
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
    return apptest::StartConnecting(exe_, server_->NetworkURL(), server_->NetworkURL(), kAccount, pair);
  }

  void Kill(Desktop& d) { EXPECT_EQ(d.Process().Stop(SIGKILL, 60s), 128 + SIGKILL); }

  testutil::TempDir tmp_;
  std::unique_ptr<simnet::Server> server_;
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
