// The message-sync outbox drained by the relay: a CRM that refuses some of it, and versions written
// while batches are out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crm/relay.hpp"
#include "fakes.hpp"
#include "sync_store_fixture.hpp"

namespace vyn::crm {
namespace {

using base::Json;
using namespace testing;

// Drained through the relay over a fake transport: a CRM that refuses one message, or a whole
// batch, does not stop the others; only what was really acknowledged is reported.
class SyncDrainTest : public SyncStoreTest {
 protected:
  void SetUp() override {
    SyncStoreTest::SetUp();
    store_.reset();
    MessageSyncStoreOptions o;  // the real clock: deferred rows stay out for the whole test
    shared_ = std::make_shared<SQLiteMessageSyncStore>(db_.get(), o);
    transport_ = std::make_shared<FakeTransport>();
    RelayOptions ro;
    ro.PullInterval = std::chrono::hours(1);
    ro.MessageSyncStore = shared_;
    seen_.Hook(ro);
    relay_ = std::make_unique<Relay>(std::make_shared<FakeQueue>(), transport_, ro);
  }
  void TearDown() override { relay_.reset(); }

  bool Reported(const std::string& id) {
    for (const auto& a : seen_.acknowledged)
      if (std::find(a.second.begin(), a.second.end(), id) != a.second.end()) return true;
    return false;
  }

  std::shared_ptr<SQLiteMessageSyncStore> shared_;
  std::shared_ptr<FakeTransport> transport_;
  Observed seen_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(SyncDrainTest, RefusedMessagesDoNotStopTheDrain) {
  // The CRM refuses whole every batch that holds "bad" (the oldest message), and names an id it was
  // never sent in every answer.
  transport_->answers["vyn:message-sync"] = [](const Json& p) {
    Json ids = Json::array();
    bool poisoned = false;
    for (const auto& m : p["messages"]) poisoned = poisoned || m["id"] == "bad";
    if (!poisoned) {
      for (const auto& m : p["messages"]) ids.push_back(m["id"]);
      ids.push_back("ghost");
    }
    return std::optional<base::Result<Json>>(Json::array({Json{{"ok", true}, {"acceptedMessageIds", ids}}}));
  };
  std::vector<SyncMessage> backlog{Msg("bad", 1)};
  for (int i = 0; i < 150; ++i) backlog.push_back(Msg("m" + std::to_string(1000 + i), 100 + i));
  ASSERT_TRUE(relay_->Start(base::Context::Background(), testing::TestEnrollment(), "tok"));
  transport_->Handlers().OnConnected();
  ASSERT_TRUE(relay_->EnqueueSyncBackfill(base::Context::Background(), 7, backlog));
  // The batches holding "bad" are refused and deferred; newer messages still go out.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, Msg("late" + std::to_string(i), 900 + i)));
  ASSERT_TRUE(seen_.Wait([&] { return Reported("late2"); }));
  relay_.reset();  // joins the drains
  EXPECT_FALSE(Reported("ghost"));
  EXPECT_FALSE(Reported("bad"));
  auto c = shared_->Counts(ctx_, 7);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Pending + c->Acknowledged, 154);
  EXPECT_GE(c->Acknowledged, 3);
  EXPECT_EQ(Row("bad")->state, "pending");
  for (const auto& e : transport_->Emits("vyn:message-sync")) EXPECT_LE(e.payload["messages"].size(), 100u);
}

// Versions written while batches are in flight: the CRM ends up with the last one, whatever the
// interleaving, and nothing stays pending.
TEST_F(SyncDrainTest, TheLastVersionWrittenDuringDrainsReachesTheCRM) {
  std::mutex mu;
  std::string lastSeen;
  transport_->answers["vyn:message-sync"] = [&](const Json& p) {
    Json ids = Json::array();
    for (const auto& m : p["messages"]) {
      ids.push_back(m["id"]);
      std::lock_guard lk(mu);
      if (m["id"] == "x") lastSeen = m["content"].get<std::string>();
    }
    return std::optional<base::Result<Json>>(Json::array({Json{{"ok", true}, {"acceptedMessageIds", ids}}}));
  };
  ASSERT_TRUE(relay_->Start(base::Context::Background(), testing::TestEnrollment(), "tok"));
  transport_->Handlers().OnConnected();
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      SyncMessage m = Msg("x", 10);
      m.Content = "v" + std::to_string(i);
      EXPECT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, m));
      if (i % 10 == 0) EXPECT_TRUE(relay_->EnqueueSyncMessage(base::Context::Background(), 7, Msg("n" + std::to_string(i), 20 + i)));
    }
  });
  writer.join();
  ASSERT_TRUE(seen_.Wait([&] {
    auto c = shared_->Counts(ctx_, 7);
    std::lock_guard lk(mu);
    return c && c->Pending == 0 && lastSeen == "v199";
  }));
  relay_.reset();
  EXPECT_EQ(Row("x")->state, "acknowledged");
  EXPECT_EQ(shared_->Counts(ctx_, 7).value(), (MessageSyncCounts{0, 21}));
}

}  // namespace
}  // namespace vyn::crm
