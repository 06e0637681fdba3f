// What the message-sync outbox keeps and the batches it hands out: eligibility, the upsert,
// backfills, order, limits and stable batch ids; failures that name the operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "sync_store_fixture.hpp"

namespace vyn::crm {
namespace {

using base::Json;
using namespace testing;

// Checks eligibility twice: through EligibleSyncMessage directly, then through Enqueue. Put
// asserts success, so ineligible messages and non-positive instances must be accepted without an
// error yet leave no row behind.
TEST_F(SyncStoreTest, OnlyEligibleMessagesAreStored) {
  struct Case {
    const char* name;
    std::function<void(SyncMessage&)> change;
    bool stored;
  };
  const Case cases[] = {
      {"plain text", [](SyncMessage&) {}, true},
      {"hidden-identity chat", [](SyncMessage& m) { m.ChatJID = "123456789@lid"; }, true},
      {"group chat", [](SyncMessage& m) { m.ChatJID = "120363000000@g.us"; }, false},
      {"status broadcast", [](SyncMessage& m) { m.ChatJID = "status@broadcast"; }, false},
      {"group ending hidden by suffix", [](SyncMessage& m) { m.ChatJID = "1@g.us@lid.x"; }, false},
      {"empty id", [](SyncMessage& m) { m.ID = ""; }, false},
      {"timestamp 0", [](SyncMessage& m) { m.Timestamp = 0; }, false},
      {"negative timestamp", [](SyncMessage& m) { m.Timestamp = -5; }, false},
      {"system", [](SyncMessage& m) { m.Type = "system"; }, false},
      {"reaction", [](SyncMessage& m) { m.Type = "reaction"; }, false},
      {"unknown type", [](SyncMessage& m) { m.Type = "revoked"; }, false},
  };
  for (const auto& c : cases) {
    // Tags any failed expectation with the case name, since every case shares one message id.
    SCOPED_TRACE(c.name);
    SyncMessage m = Msg("e", 10);
    c.change(m);
    EXPECT_EQ(EligibleSyncMessage(m), c.stored);
  }
  // Each type gets its own id "t-<type>", so the nine writes make nine rows instead of upserting
  // onto one.
  for (const char* type : {"text", "poll", "audio", "image", "video", "contact", "sticker", "document", "location"}) {
    SyncMessage m = Msg(std::string("t-") + type, 10);
    m.Type = type;
    Put(m);
    EXPECT_TRUE(Row(m.ID)) << type;
  }
  // These four writes must succeed yet store nothing: a group chat, timestamp 0, instance 0 and
  // instance -1. Counts {9, 0} then leaves only the nine typed messages pending and none
  // acknowledged.
  Put(Msg("g", 10, "live", "120363000000@g.us"));
  Put(Msg("z", 0));
  Put(Msg("x", 10), 0);   // no CRM instance
  Put(Msg("y", 10), -1);
  EXPECT_EQ(Counts(), (MessageSyncCounts{9, 0}));
  // Looks the rows up under instance 0 and -1 themselves, to show nothing was written under those
  // keys.
  EXPECT_FALSE(Row("x", kChat, 0));
  EXPECT_FALSE(Row("y", kChat, -1));
}

// For each pair of kinds, one id is written twice: first at timestamp 10, then at 11 with new
// content and status. The row must keep created_at, take the second payload and timestamp, and end
// up "live" if either write was live.
TEST_F(SyncStoreTest, UpsertMergesKindAndTakesTheNewerPendingVersion) {
  struct Case {
    const char* first;
    const char* second;
    const char* kind;
  };
  const Case cases[] = {
      {"live", "historical", "live"},
      {"historical", "live", "live"},
      {"historical", "historical", "historical"},
      {"weird", "", "historical"},  // anything but "live" is historical
      {"live", "live", "live"},
  };
  // Gives every case its own id, u0..u4, so one case never upserts onto another.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "+" + c.second);
    const std::string id = "u" + std::to_string(n++);
    SyncMessage a = Msg(id, 10, c.first);
    SyncMessage b = Msg(id, 11, c.second);
    b.Content = "editado";
    b.DeliveryStatus = "read";
    Put(a);
    auto before = Row(id);
    // Moving the test clock one second between the writes is what lets updated_at differ from
    // created_at; with both at the same instant the EXPECT_NE would fail.
    now_ += std::chrono::seconds(1);
    Put(b);
    auto row = Row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, c.kind);
    EXPECT_EQ(row->timestamp, 11);
    EXPECT_EQ(row->created, before->created);
    EXPECT_NE(row->updated, before->updated);
    // The merged kind must also appear inside the stored JSON as syncKind, not only in the
    // sync_kind column.
    auto j = Json::parse(row->payload);
    EXPECT_EQ(j["content"], "editado");
    EXPECT_EQ(j["deliveryStatus"], "read");
    EXPECT_EQ(j["syncKind"], c.kind);
  }
  // Five distinct ids give five rows, all still pending.
  EXPECT_EQ(Counts().Pending, int64_t(std::size(cases)));
}

TEST_F(SyncStoreTest, BackfillForcesHistoricalAndStopsAtTheFirstError) {
  // Both are sent as live; the backfill must store them as historical anyway.
  std::vector<SyncMessage> ms{Msg("a", 1, "live"), Msg("b", 2, "live")};
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, ms));
  EXPECT_EQ(Row("a")->kind, "historical");
  EXPECT_EQ(Row("b")->kind, "historical");

  // A payload that cannot be encoded (invalid UTF-8) fails; the one before stays queued.
  std::vector<SyncMessage> bad{Msg("c", 3), Msg("d", 4), Msg("e", 5)};
  // c is written, d fails to encode and e is never reached; the error prefix names the encode
  // step.
  bad[1].Content = std::string("\xff\xfe", 2);
  auto st = store_->EnqueueBackfill(ctx_, 7, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("encode CRM sync message: ")) << st.error().Message();
  EXPECT_TRUE(Row("c"));
  EXPECT_FALSE(Row("d"));
  EXPECT_FALSE(Row("e"));

  // A long history, with an ineligible message inside and a failure far into it.
  std::vector<SyncMessage> history;
  // Timestamps run 100..799. h10 is moved to a group chat, so it is skipped without an error. h600
  // holds an incomplete UTF-8 sequence and stops the call there: rows written before it stay, rows
  // after it are never written.
  for (int i = 0; i < 700; ++i) history.push_back(Msg("h" + std::to_string(i), 100 + i, "live"));
  history[10].ChatJID = "120363000000@g.us";
  history[600].Content = std::string("\xc3", 1);
  ASSERT_FALSE(store_->EnqueueBackfill(ctx_, 7, history));
  EXPECT_EQ(Counts().Pending, 2 + 1 + 599);  // a, b, c and h0..h599 but h10
  EXPECT_EQ(Row("h599")->kind, "historical");
  // Looks up h10 under its group JID, the chat it was actually sent with.
  EXPECT_FALSE(Row("h10", "120363000000@g.us"));
  EXPECT_FALSE(Row("h600"));
  EXPECT_FALSE(Row("h601"));
}

TEST_F(SyncStoreTest, BatchesFollowTimestampThenIdWithAStableBatchId) {
  std::vector<SyncMessage> ms;
  // With timestamp 1000 + i/2, m1000 and m1001 share second 1000, m1002 and m1003 share 1001, and
  // so on. The list is then reversed, so insertion order is the opposite of the expected batch
  // order.
  for (int i = 0; i < 250; ++i) ms.push_back(Msg("m" + std::to_string(1000 + i), 1000 + i / 2));  // pairs share a second
  std::reverse(ms.begin(), ms.end());
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, ms));
  // Instance 8 gets one row, which must never appear in instance 7's batches.
  Put(Msg("other-instance", 1), 8);

  // Next does not acknowledge anything, so the second call sees the same pending rows and must
  // return the same BatchID.
  auto first = Next();
  ASSERT_TRUE(first);
  auto again = Next();
  EXPECT_EQ(again->BatchID, first->BatchID);  // same pending set, same id
  EXPECT_EQ(first->InstanceID, "7");

  // Rebuilds the id as the SHA-256 hex of "7" followed, for each message in batch order, by NUL,
  // chat JID, NUL and message id. The first entry is "7\0<kChat>\0m1000".
  std::string expected = "7";
  for (const auto& m : first->Messages) expected += std::string(1, '\0') + m.ChatJID + std::string(1, '\0') + m.ID;
  EXPECT_EQ(first->BatchID, base::Sha256Hex(expected));
  EXPECT_EQ(first->BatchID.size(), 64u);

  std::vector<size_t> sizes;
  std::vector<std::string> order;
  std::set<std::string> batchIds;
  // Each batch is acknowledged in full so that the next call moves on; the loop ends when Next
  // returns nullopt. At the default limit of 100, the 250 rows come out as 100, 100 and 50, each
  // batch with its own id.
  while (auto b = Next()) {
    sizes.push_back(b->Messages.size());
    batchIds.insert(b->BatchID);
    for (const auto& m : b->Messages) order.push_back(m.ID);
    Ack(*b, Ids(*b));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(batchIds.size(), 3u);
  ASSERT_EQ(order.size(), 250u);
  // m1000 and m1001 share a second, and only the id tie-break puts m1000 first. Because ids grow
  // with timestamps here, a sorted id list shows the ordering by timestamp, then id.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));  // ids grow with time here
  EXPECT_EQ(Counts(), (MessageSyncCounts{0, 250}));
  EXPECT_EQ(Counts(8), (MessageSyncCounts{1, 0}));
}

// 120 rows stay pending throughout, because nothing is acknowledged. Each batch's size therefore
// equals the clamped limit: 0, -3, 101 and 1000 all give 100, while 1, 5 and 100 are kept as
// given.
TEST_F(SyncStoreTest, LimitsOutsideOneToHundredMeanHundred) {
  std::vector<SyncMessage> ms;
  for (int i = 0; i < 120; ++i) ms.push_back(Msg("l" + std::to_string(i), 10 + i));
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, ms));
  const std::pair<int, size_t> cases[] = {{1, 1}, {5, 5}, {100, 100}, {0, 100}, {-3, 100}, {101, 100}, {1000, 100}};
  for (auto [limit, size] : cases) {
    auto b = Next(limit);
    ASSERT_TRUE(b) << limit;
    EXPECT_EQ(b->Messages.size(), size) << limit;
  }
  // A non-positive instance yields a successful Result holding an empty batch, not an error.
  for (int64_t instance : {0, -7}) {
    auto b = store_->PendingBatch(ctx_, instance, 10);
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
  }
  EXPECT_FALSE(Next(100, 9));  // nothing pending for that instance
}

TEST_F(SyncStoreTest, BatchMessagesReadBackAsTheyWereWritten) {
  // Every optional field is set, so the equality check covers each one through encode and decode.
  SyncMessage m = Uploaded(Image("img", 50));
  m.PTT = true;
  m.Caption = "legenda";
  m.ReplyTo = "q1";
  m.FromMe = true;
  Put(m);
  auto b = Next();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Messages.size(), 1u);
  EXPECT_EQ(b->Messages[0], m);
  // On the wire: the always-present keys even when empty, the media keys only when set.
  Json wire = Json(*b)["messages"][0];
  // p (timestamp 51) sorts after img (timestamp 50), which is still unacknowledged, so the batch
  // holds both and back() is p.
  SyncMessage plain = Msg("p", 51);
  Put(plain);
  Json plainWire = Json(Next().value().Messages.back());
  EXPECT_EQ(plainWire["mediaMime"], "");
  EXPECT_EQ(plainWire["caption"], "");
  EXPECT_EQ(plainWire["replyTo"], "");
  for (const char* key : {"mediaUrl", "mediaFileName", "mediaSize", "mediaSha256", "mediaTransferStatus", "ptt"}) {
    EXPECT_FALSE(plainWire.contains(key)) << key;
    EXPECT_TRUE(wire.contains(key)) << key;
  }
}

// The payload is corrupted directly through SQL. One undecodable row fails the whole PendingBatch
// call, with the decode prefix.
TEST_F(SyncStoreTest, ARowThatDoesNotDecodeFailsTheBatch) {
  Put(Msg("a", 1));
  ASSERT_TRUE(db_->Exec("UPDATE crm_message_sync_outbox SET payload_json = '{not json'"));
  auto b = store_->PendingBatch(ctx_, 7, 100);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("decode CRM sync message: ")) << b.error().Message();
}

// The batch is taken before the database closes, so that Acknowledge has one to work on. After
// Close, every call must fail with the prefix of its own operation.
TEST_F(SyncStoreTest, FailuresNameTheOperation) {
  SyncMessage m = Msg("a", 1);
  Put(m);
  auto batch = Next();
  ASSERT_TRUE(db_->Close());
  struct Case {
    const char* prefix;
    std::function<std::optional<base::Error>()> run;
  };
  // Turns any Result into an optional error, nullopt on success, so calls with different result
  // types fit one Case signature.
  auto errOf = [](auto r) -> std::optional<base::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {"initialize CRM message sync: ", [&] { return errOf(store_->Init(ctx_)); }},
      {"enqueue CRM sync message: ", [&] { return errOf(store_->Enqueue(ctx_, 7, Msg("b", 2))); }},
      {"load CRM sync batch: ", [&] { return errOf(store_->PendingBatch(ctx_, 7, 10)); }},
      {"acknowledge CRM sync message: ", [&] { return errOf(store_->Acknowledge(ctx_, 7, *batch, {"a"})); }},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    ASSERT_TRUE(err) << c.prefix;
    EXPECT_TRUE(err->Message().starts_with(c.prefix)) << err->Message();
  }
  // A context that is already cancelled makes Enqueue fail even for an eligible message on an open
  // store.
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(store_->Enqueue(cancelled, 7, m));
}

TEST_F(SyncStoreTest, TheBatchQueryUsesThePendingIndex) {
  std::string plan;
  // Repeats the batch query text. Column 3 of SQLite's EXPLAIN QUERY PLAN is the detail text. The
  // plan must name the pending index and contain no TEMP B-TREE, meaning the ORDER BY is served by
  // the index without a separate sort.
  ASSERT_TRUE(db_->Query("EXPLAIN QUERY PLAN SELECT payload_json FROM crm_message_sync_outbox WHERE instance_id = ? AND "
                         "state = 'pending' AND next_attempt_at <= ? ORDER BY message_timestamp ASC, message_id ASC LIMIT ?",
                         {7, 0, 100}, [&](const base::sqlite::Row& r) { plan += r.Text(3) + "\n"; }));
  EXPECT_NE(plan.find("idx_crm_message_sync_pending"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
}  // namespace vyn::crm
