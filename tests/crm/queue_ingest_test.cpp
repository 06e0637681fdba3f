// Batches from the relay into the outbound queue: the schema, what is refused, content kinds, a
// delivery ingested again, one transaction, the stored fields and times.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "queue_fixture.hpp"

namespace vyn::crm {
namespace {

using namespace testing;

// SetUp has already run Init on this file, so this second call checks Init on an existing schema.
// LIKE treats the underscore as a one-character wildcard, so the six counted are entries named
// "crm", any character, then anything.
TEST_F(QueueTest, InitIsIdempotentAndReportsFailures) {
  ASSERT_TRUE(queue_->Init(ctx_));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'crm_%'"), 6);

  // An object in the way of the index makes the schema fail with the wrapped cause.
  testutil::TempDir other;
  // A separate folder keeps the blocking view out of the fixture's database.
  auto db = base::sqlite::Db::Open(other.Join("contacts.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE VIEW crm_queue_items AS SELECT 1 AS x"));
  // InitQueueSchema runs directly on the Db, with no Queue; only the message prefix is checked, so
  // the SQLite text after it may vary.
  auto st = InitQueueSchema(**db);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("initialize CRM queue: ")) << st.error().Message();
}

// Each case breaks one field of a valid two-item batch. It must be refused before anything is
// written and before the callback runs, with one of three fixed messages: a fault of the batch, of
// one item, or an id repeated within the batch.
TEST_F(QueueTest, IngestRefusesInvalidBatches) {
  auto valid = [] { return Batch("d1", {Item("a", "d1"), Item("b", "d1")}); };
  struct Case {
    const char* name;
    std::function<void(OutboundBatch&)> edit;
    const char* error;
  };
  // A whitespace-only delivery id counts as missing; an item whose DeliveryID differs from the
  // batch's is an item fault, not a batch fault.
  const Case cases[] = {
      {"blank delivery", [](OutboundBatch& b) { b.DeliveryID = "  "; }, "invalid relay batch"},
      {"instance 0", [](OutboundBatch& b) { b.InstanceID = 0; }, "invalid relay batch"},
      {"tenant -1", [](OutboundBatch& b) { b.TenantID = -1; }, "invalid relay batch"},
      {"no items", [](OutboundBatch& b) { b.Items.clear(); }, "invalid relay batch"},
      {"empty id", [](OutboundBatch& b) { b.Items[1].ClientMessageID = ""; }, "invalid relay item"},
      {"row id 0", [](OutboundBatch& b) { b.Items[0].QueueRowID = 0; }, "invalid relay item"},
      {"no destination", [](OutboundBatch& b) { b.Items[0].Destination = ""; }, "invalid relay item"},
      {"no content", [](OutboundBatch& b) { b.Items[0].Content = ""; }, "invalid relay item"},
      {"other delivery", [](OutboundBatch& b) { b.Items[1].DeliveryID = "d2"; }, "invalid relay item"},
      {"same id twice", [](OutboundBatch& b) { b.Items[1].ClientMessageID = "a"; }, "duplicate relay item"},
  };
  for (const auto& c : cases) {
    auto b = valid();
    c.edit(b);
    bool called = false;
    auto st = queue_->Ingest(ctx_, b, [&] { called = true; });
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_FALSE(called) << c.name;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_batches"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_items"), 0);
}

// SupportedContent answers true or false and never errors: "kind" must match exactly and
// case-sensitively, "media" passes only with a supported mediaType, and arrays, bare strings and
// broken JSON are all false.
TEST_F(QueueTest, SupportedContentKinds) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"kind":"text","body":"oi"})", true},
      {R"({"kind":"image","url":"https://x/y.png"})", true},
      {R"({"kind":"video"})", true},
      {R"({"kind":"audio"})", true},
      {R"({"kind":"document"})", true},
      {R"({"kind":"media","mediaType":"document"})", true},
      {R"({"kind":"media","mediaType":"location"})", false},
      {R"({"kind":"media"})", false},
      {R"({"kind":"location"})", false},
      {R"({"kind":"Text"})", false},
      {R"({"body":"oi"})", false},
      {R"(["text"])", false},
      {R"("text")", false},
      {"{not json", false},
  };
  for (const auto& [content, want] : cases) EXPECT_EQ(SupportedContent(content), want) << content;
}

// Ingesting again skips the known items whatever their state, keeps the batch's status, and adds
// the new items of a later event of the same delivery.
TEST_F(QueueTest, IngestTwiceSkipsKnownIds) {
  // The campaign id is set only on this first event; later events carry none, yet the batch still
  // reads "c1" after them.
  auto first = Batch("campaign:3:7:c1", {Item("a", "campaign:3:7:c1"), Item("b", "campaign:3:7:c1")});
  first.CampaignID = "c1";
  int callbacks = 0;
  ASSERT_TRUE(queue_->Ingest(ctx_, first, [&] { ++callbacks; }));
  Confirm("campaign:3:7:c1", {"a", "b"});
  ASSERT_EQ(Status("a"), "confirmed");

  // The same event again: nothing changes, the callback still runs.
  ASSERT_TRUE(queue_->Ingest(ctx_, first, [&] { ++callbacks; }));
  // The callback ran for the repeat too, and total stays 2 because it counts the delivery's
  // distinct items, not items summed over events.
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(Int("SELECT total FROM crm_queue_batches"), 2);
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirmed");

  // A later event repeats "a" with other content and adds "c": "a" keeps its row.
  auto second = Batch("campaign:3:7:c1", {Item("a", "campaign:3:7:c1", TextContent("changed")), Item("c", "campaign:3:7:c1")});
  Ingest(second);
  EXPECT_EQ(Status("a"), "confirmed");
  // The repeated "a" came with new content, but its stored content_json is still the first
  // event's.
  EXPECT_EQ(Text("SELECT content_json FROM crm_queue_items WHERE client_message_id = 'a'"), TextContent("oi"));
  EXPECT_EQ(Status("c"), "received");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_batches"), 1);
  EXPECT_EQ(Int("SELECT total FROM crm_queue_batches"), 3);
  EXPECT_EQ(Text("SELECT campaign_id FROM crm_queue_batches"), "c1");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirmed");
  // An event carrying only a new item still counts every item of the delivery.
  Ingest(Batch("campaign:3:7:c1", {Item("d", "campaign:3:7:c1")}));
  // Total is recounted from the stored rows a, b, c and d, not taken from this event's single
  // item.
  EXPECT_EQ(Int("SELECT total FROM crm_queue_batches"), 4);
  // One audit row per Ingest call and one per newly stored item both give four here (2, 0, 1 and
  // 1), so this check does not tell them apart.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_audit_events WHERE event_type = 'relay_received'"), 4);
}

// The trigger aborts the second item's insert after "a" was written in the same call; the batch
// row, "a" and the audit row must roll back together, and the callback must not run.
TEST_F(QueueTest, IngestIsOneTransaction) {
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON crm_queue_items WHEN NEW.client_message_id = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  bool called = false;
  auto st = queue_->Ingest(ctx_, Batch("d1", {Item("a", "d1"), Item("boom", "d1")}), [&] { called = true; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("persist relay item: ")) << st.error().Message();
  EXPECT_FALSE(called);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_batches"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_items"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_audit_events"), 0);
}

TEST_F(QueueTest, IngestStoresItemFields) {
  auto b = Batch("d1", {Item("a", "d1"), Item("loc", "d1", R"({"kind":"location"})")});
  b.Items[0].RecipientName = "  ";
  // Only "loc" gets an explicit expiry; Item sets none for "a", which gets 24 hours from ingest,
  // bounded by "before" and the time right after.
  b.Items[1].ReservationExpiresAt = base::Now() + std::chrono::hours(2);
  const auto before = base::Now();
  Ingest(b);
  EXPECT_EQ(Text("SELECT recipient_name FROM crm_queue_items WHERE client_message_id = 'a'"), "<null>");
  EXPECT_EQ(Text("SELECT not_before FROM crm_queue_items WHERE client_message_id = 'a'"), "<null>");
  EXPECT_EQ(Text("SELECT campaign_id FROM crm_queue_batches"), "<null>");
  // Unsupported content is stored, not refused, with status unsupported.
  EXPECT_EQ(Status("loc"), "unsupported");
  auto expiry = base::ParseRFC3339(Text("SELECT reservation_expires_at FROM crm_queue_items WHERE client_message_id = 'a'"));
  ASSERT_TRUE(expiry);
  EXPECT_GE(*expiry, before + std::chrono::hours(24));
  EXPECT_LE(*expiry, base::Now() + std::chrono::hours(24));
  // A given expiry is stored exactly as QueueTime renders it.
  EXPECT_EQ(Text("SELECT reservation_expires_at FROM crm_queue_items WHERE client_message_id = 'loc'"),
            QueueTime(b.Items[1].ReservationExpiresAt));
}

// Stored times sort as text in time order, whole seconds included.
TEST(QueueTimeTest, SortsAsText) {
  const auto base = base::FromUnixSeconds(1'700'000'000);
  // The fraction always has nine digits, so "20.000000001Z" sorts before "20.100000000Z" and that
  // before "21.000000000Z"; trimmed, "20.1Z" would sort before "20Z", since '.' is below 'Z'.
  const std::vector<base::SysTime> times = {base, base + std::chrono::nanoseconds(1), base + std::chrono::milliseconds(100),
                                            base + std::chrono::seconds(1), base + std::chrono::seconds(1) + std::chrono::microseconds(5)};
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(QueueTime(times[i - 1]), QueueTime(times[i])) << i;
  EXPECT_EQ(QueueTime(base + std::chrono::milliseconds(100)), "2023-11-14T22:13:20.100000000Z");
  // Parsing the text back returns the exact time, down to the single nanosecond.
  auto back = base::ParseRFC3339(QueueTime(times[1]));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, times[1]);
}

}  // namespace
}  // namespace vyn::crm
