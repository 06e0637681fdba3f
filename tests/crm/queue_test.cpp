/*
 * Exercises the outbound CRM queue over a real SQLite file. The areas covered are schema setup,
 * relay ingest and its validation, and the two-step confirmation (CreatePendingConfirmation, then
 * PromoteConfirmation). They also include the send path with its journal and acks, and upkeep:
 * revocation, recovery, expiry and audit pruning. Tests call Queue methods through the fixture and
 * check results by reading tables with plain SQL. They often force an item's status with UPDATE to
 * reach a state without the calls that would produce it. ItemTransitions tries each operation from
 * each status, and other tests cover previews, recipient masking and stored time text. Cases that
 * need a clean start inside one test call Open() and empty the tables.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "queue_fixture.hpp"

namespace vyn::crm {
namespace {

using testing::Batch;
using testing::Item;
using testing::Numbered;
using testing::QueueFixture;
using testing::TextContent;

// Declared in this file's anonymous namespace; the using-declarations above import helpers by name
// only, so this QueueTest is the fixture type these tests see.
class QueueTest : public QueueFixture {};

// SetUp already ran Init, so this call checks that Init runs again on an existing schema; in LIKE
// the underscore matches any one character.
TEST_F(QueueTest, InitIsIdempotentAndReportsFailures) {
  ASSERT_TRUE(queue_->Init(ctx_));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'crm_%'"), 6);

  // An object in the way of the index makes the schema fail with the wrapped cause.
  testutil::TempDir other;
  auto db = base::sqlite::Db::Open(other.Join("contacts.db"));
  ASSERT_TRUE(db);
  // The view takes the name crm_queue_items in a second file, so schema creation there has to
  // fail.
  ASSERT_TRUE((*db)->ExecScript("CREATE VIEW crm_queue_items AS SELECT 1 AS x"));
  auto st = InitQueueSchema(**db);
  ASSERT_FALSE(st);
  // Only the prefix is fixed; the wrapped SQLite message after it may vary.
  EXPECT_TRUE(st.error().Message().starts_with("initialize CRM queue: ")) << st.error().Message();
}

// Ten single-field breakages of a valid batch. Batch faults, item faults and ids repeated within
// the batch each have one fixed message, and every case must fail before any row is written or the
// callback runs.
TEST_F(QueueTest, IngestRefusesInvalidBatches) {
  auto valid = [] { return Batch("d1", {Item("a", "d1"), Item("b", "d1")}); };
  struct Case {
    const char* name;
    std::function<void(OutboundBatch&)> edit;
    const char* error;
  };
  // A whitespace-only delivery id is refused like an empty one; an item naming a different
  // delivery than its batch is an item fault, not a batch fault.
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
    // The callback is passed only to prove it is never called on a refused batch.
    auto st = queue_->Ingest(ctx_, b, [&] { called = true; });
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_FALSE(called) << c.name;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_batches"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_items"), 0);
}

// Kind matching is exact and case-sensitive; "media" needs a mediaType the queue supports; arrays,
// bare strings and unparsable text yield false, not an error.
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
  // The campaign id is given only on this first event; later events of the delivery carry none,
  // and the batch still reads "c1".
  auto first = Batch("campaign:3:7:c1", {Item("a", "campaign:3:7:c1"), Item("b", "campaign:3:7:c1")});
  first.CampaignID = "c1";
  int callbacks = 0;
  ASSERT_TRUE(queue_->Ingest(ctx_, first, [&] { ++callbacks; }));
  Confirm("campaign:3:7:c1", {"a", "b"});
  ASSERT_EQ(Status("a"), "confirmed");

  // The same event again: nothing changes, the callback still runs.
  ASSERT_TRUE(queue_->Ingest(ctx_, first, [&] { ++callbacks; }));
  // Both Ingest calls ran the callback, although the second stored nothing new.
  EXPECT_EQ(callbacks, 2);
  // total counts the delivery's distinct items, so the repeat leaves it at 2.
  EXPECT_EQ(Int("SELECT total FROM crm_queue_batches"), 2);
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirmed");

  // A later event repeats "a" with other content and adds "c": "a" keeps its row.
  auto second = Batch("campaign:3:7:c1", {Item("a", "campaign:3:7:c1", TextContent("changed")), Item("c", "campaign:3:7:c1")});
  Ingest(second);
  EXPECT_EQ(Status("a"), "confirmed");
  // A known id keeps its first content; the changed text in this event is ignored.
  EXPECT_EQ(Text("SELECT content_json FROM crm_queue_items WHERE client_message_id = 'a'"), TextContent("oi"));
  EXPECT_EQ(Status("c"), "received");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_batches"), 1);
  EXPECT_EQ(Int("SELECT total FROM crm_queue_batches"), 3);
  EXPECT_EQ(Text("SELECT campaign_id FROM crm_queue_batches"), "c1");
  // Adding the received item "c" does not move the batch out of confirmed.
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirmed");
  // An event carrying only a new item still counts every item of the delivery.
  Ingest(Batch("campaign:3:7:c1", {Item("d", "campaign:3:7:c1")}));
  // Recounted from the stored rows a, b, c and d rather than from the single item this event
  // carried.
  EXPECT_EQ(Int("SELECT total FROM crm_queue_batches"), 4);
  // One audit row per call and one per new item both give four here (2, 0, 1 and 1 new items over
  // four calls), so this check does not separate the two.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_audit_events WHERE event_type = 'relay_received'"), 4);
}

// The trigger aborts only the insert of "boom", the second item; "a", the batch row and the audit
// row written earlier in the same call must all vanish with it, and the callback must not run.
TEST_F(QueueTest, IngestIsOneTransaction) {
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON crm_queue_items WHEN NEW.client_message_id = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  bool called = false;
  auto st = queue_->Ingest(ctx_, Batch("d1", {Item("a", "d1"), Item("boom", "d1")}), [&] { called = true; });
  ASSERT_FALSE(st);
  // The trigger's failure comes back wrapped under the "persist relay item: " prefix.
  EXPECT_TRUE(st.error().Message().starts_with("persist relay item: ")) << st.error().Message();
  EXPECT_FALSE(called);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_batches"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_items"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_audit_events"), 0);
}

TEST_F(QueueTest, IngestStoresItemFields) {
  auto b = Batch("d1", {Item("a", "d1"), Item("loc", "d1", R"({"kind":"location"})")});
  // A name of two spaces must be stored as NULL.
  b.Items[0].RecipientName = "  ";
  // "loc" gets its own expiry two hours out; Item sets none for "a", which then receives 24 hours
  // from ingest, checked between "before" and the time right after.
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
  EXPECT_EQ(Text("SELECT reservation_expires_at FROM crm_queue_items WHERE client_message_id = 'loc'"),
            QueueTime(b.Items[1].ReservationExpiresAt));
}

// Every operation against every item status: which statuses it moves, and where to. Statuses
// not listed for an operation must stay as they are.
TEST_F(QueueTest, ItemTransitions) {
  // All eleven item statuses; each operation below is tried from every one of them.
  const std::vector<std::string> all = {"received", "unsupported", "confirmed", "sending", "sent_unacked", "failed_unacked",
                                        "sent", "failed", "cancelled", "expired", "retry_wait"};
  using Op = std::function<void(QueueTest&, const OutboundItem&)>;
  // Declared outside the lambdas so "record failed" can capture it by reference.
  const base::Error sendErr("boom");
  struct Row {
    const char* op;
    Op run;
    std::map<std::string, std::string> moves;  // from -> to; everything else stays
  };
  // Cancel and reject share these moves: only statuses before sending become cancelled; sending
  // and everything after are left alone.
  const std::map<std::string, std::string> toCancelledPreSend = {
      {"received", "cancelled"}, {"unsupported", "cancelled"}, {"confirmed", "cancelled"}, {"retry_wait", "cancelled"}};
  const Row rows[] = {
      {"promote listed",
       [](QueueTest& t, const OutboundItem& it) {
         // A pending confirmation p1 listing "m" is inserted directly; only a received "m" is
         // promoted, and the result is discarded since only the status is checked.
         t.Exec("INSERT INTO crm_confirmations (desktop_confirmation_id, delivery_id, item_ids_json, status, requested_at) "
                "VALUES ('p1', 'd1', '[\"m\"]', 'pending', ?)",
                {QueueTime(base::Now())});
         (void)t.queue_->PromoteConfirmation(t.ctx_, "p1", it.DeliveryID, {"m"});
       },
       {{"received", "confirmed"}}},
      {"promote other item",
       [](QueueTest& t, const OutboundItem& it) {
         // p1 lists only the new item "other", so the promotion succeeds from every start, and
         // "m", if still received, is dropped as unpicked.
         t.Ingest(Batch("d1", {Item("other", "d1")}));
         t.Exec("INSERT INTO crm_confirmations (desktop_confirmation_id, delivery_id, item_ids_json, status, requested_at) "
                "VALUES ('p1', 'd1', '[\"other\"]', 'pending', ?)",
                {QueueTime(base::Now())});
         ASSERT_TRUE(t.queue_->PromoteConfirmation(t.ctx_, "p1", it.DeliveryID, {"other"}));
       },
       {{"received", "cancelled"}}},
      {"prepare send", [](QueueTest& t, const OutboundItem& it) { (void)t.queue_->PrepareSend(t.ctx_, it, "STABLE"); },
       {{"confirmed", "sending"}}},
      {"record sent", [](QueueTest& t, const OutboundItem& it) { ASSERT_TRUE(t.queue_->RecordWireResult(t.ctx_, it, "P1", nullptr)); },
       {{"sending", "sent_unacked"}}},
      {"record failed",
       [&sendErr](QueueTest& t, const OutboundItem& it) { ASSERT_TRUE(t.queue_->RecordWireResult(t.ctx_, it, "", &sendErr)); },
       {{"sending", "failed_unacked"}}},
      {"ack sent", [](QueueTest& t, const OutboundItem& it) { (void)t.queue_->MarkAcked(t.ctx_, it.ClientMessageID, true); },
       {{"sent_unacked", "sent"}}},
      {"ack failed", [](QueueTest& t, const OutboundItem& it) { (void)t.queue_->MarkAcked(t.ctx_, it.ClientMessageID, false); },
       {{"failed_unacked", "failed"}}},
      {"cancel", [](QueueTest& t, const OutboundItem& it) { ASSERT_TRUE(t.queue_->Cancel(t.ctx_, {it.ClientMessageID})); },
       toCancelledPreSend},
      {"reject", [](QueueTest& t, const OutboundItem& it) { ASSERT_TRUE(t.queue_->RejectDelivery(t.ctx_, it.DeliveryID)); },
       toCancelledPreSend},
      {"revoke", [](QueueTest& t, const OutboundItem&) { ASSERT_TRUE(t.queue_->LockRevoked(t.ctx_)); },
       {{"received", "cancelled"},
        {"unsupported", "cancelled"},
        {"confirmed", "cancelled"},
        {"sending", "cancelled"},
        {"sent_unacked", "cancelled"},
        {"failed_unacked", "cancelled"},
        {"retry_wait", "cancelled"}}},
      {"expire",
       [](QueueTest& t, const OutboundItem&) { ASSERT_TRUE(t.queue_->Expire(t.ctx_, base::Now() + std::chrono::hours(48))); },
       {{"received", "expired"}, {"unsupported", "expired"}, {"confirmed", "expired"}, {"retry_wait", "expired"}}},
      {"recover", [](QueueTest& t, const OutboundItem&) { ASSERT_TRUE(t.queue_->Recover(t.ctx_)); },
       {{"sending", "failed_unacked"}}},
  };
  // 12 operations times 11 statuses make 132 scenarios, each on a reopened, emptied database.
  for (const auto& row : rows) {
    for (const auto& from : all) {
      SCOPED_TRACE(std::string(row.op) + " from " + from);
      Open();
      Exec("DELETE FROM crm_send_journal");
      Exec("DELETE FROM crm_confirmations");
      Exec("DELETE FROM crm_queue_items");
      Exec("DELETE FROM crm_queue_batches");
      Ingest(Batch("d1", {Item("m", "d1")}));
      // The rows an item in this status has beside it: its confirmation and journal entry.
      const bool confirmedBefore = from != "received" && from != "unsupported";
      if (confirmedBefore) {
        Exec("INSERT INTO crm_confirmations (desktop_confirmation_id, delivery_id, item_ids_json, status, requested_at) "
             "VALUES ('c1', 'd1', '[\"m\"]', 'confirmed', ?)",
             {QueueTime(base::Now())});
        Exec("UPDATE crm_queue_items SET desktop_confirmation_id = 'c1'");
      }
      // The journal row each status would have: prepared while sending, the wire result once
      // known, and acked for final sent and failed.
      const std::map<std::string, std::string> wire = {{"sending", "prepared"}, {"sent_unacked", "sent"},
                                                       {"failed_unacked", "failed"}, {"sent", "sent"}, {"failed", "failed"}};
      if (auto w = wire.find(from); w != wire.end())
        Exec("INSERT INTO crm_send_journal (client_message_id, desktop_confirmation_id, stable_message_id, wire_status, "
             "ack_status, updated_at) VALUES ('m', 'c1', 'S', ?, ?, 'now')",
             {w->second, (from == "sent" || from == "failed") ? "acked" : "pending"});
      // Written last so it overrides the status Ingest gave "m", once the rows that status needs
      // exist.
      Exec("UPDATE crm_queue_items SET status = ?", {from});
      // The in-memory item matches the stored row, with a confirmation id only where one was
      // inserted.
      OutboundItem it = Item("m", "d1");
      it.ConfirmationID = confirmedBefore ? "c1" : "";
      row.run(*this, it);
      // A status absent from the row's moves must come out unchanged.
      auto want = row.moves.contains(from) ? row.moves.at(from) : from;
      EXPECT_EQ(Status("m"), want);
    }
  }
}

TEST_F(QueueTest, CountsGroupStatuses) {
  const std::vector<std::string> statuses = {"received", "unsupported", "confirmed", "sending", "sent_unacked", "failed_unacked",
                                             "sent", "failed", "cancelled", "expired", "retry_wait"};
  std::vector<OutboundItem> items;
  for (const auto& s : statuses) items.push_back(Item(s, "d1"));
  Ingest(Batch("d1", items));
  // Each item's id is its own status name, so ?1 binds both the new status and the row to update.
  for (const auto& s : statuses) Exec("UPDATE crm_queue_items SET status = ?1 WHERE client_message_id = ?1", {s});
  auto c = queue_->Counts(ctx_);
  ASSERT_TRUE(c);
  // The five groups add up to 9 of the 11 items, so two statuses count in none; the recovery test
  // shows failed_unacked falls under Failed.
  EXPECT_EQ(*c, (QueueCounts{.Waiting = 2, .Confirmed = 1, .Sending = 3, .Sent = 1, .Failed = 2}));
}

// The preview lists every item a confirmation can take (all `received` items with a live
// reservation, beyond the first hundred) and nothing it would refuse.
TEST_F(QueueTest, PreviewListsEveryConfirmableItem) {
  // 150 numbered items, then "loc" with unsupported content and "gone" whose reservation ended a
  // second ago: 152 in all, well over a hundred listable.
  auto b = Numbered("d1", 150);
  b.Items.push_back(Item("loc", "d1", R"({"kind":"location"})"));
  b.Items.push_back(Item("gone", "d1"));
  b.Items.back().ReservationExpiresAt = base::Now() - std::chrono::seconds(1);
  Ingest(b);
  // A confirmed item in another delivery, which must not appear in this preview.
  Ingest(Batch("d2", {Item("x", "d2")}));
  Confirm("d2", {"x"});
  // Forced to confirmed, m-149 is no longer confirmable and drops out of the list.
  Exec("UPDATE crm_queue_items SET status = 'confirmed' WHERE client_message_id = 'm-149'");

  TenantIdentity tenant{3, "Loja"};
  InstanceIdentity instance{7, "Centro", "*****0000"};
  auto p = queue_->GetDeliveryPreview(ctx_, "d1", tenant, instance);
  ASSERT_TRUE(p) << p.error().Message();
  // Total counts every item of the delivery, listed or not: 150 + 2 = 152.
  EXPECT_EQ(p->Total, 152);
  ASSERT_EQ(p->Items.size(), 149u);
  // The order is m-0, m-1 … m-10, not text order, where "m-10" would sort before "m-2"; this
  // matches ingest order.
  for (int i = 0; i < 149; ++i) EXPECT_EQ(p->Items[i].ClientMessageID, "m-" + std::to_string(i));

  auto missing = queue_->GetDeliveryPreview(ctx_, "nope", tenant, instance);
  ASSERT_FALSE(missing);
  // An unknown delivery fails with kNoRows rather than giving an empty preview.
  EXPECT_TRUE(missing.error().Is(base::sqlite::kNoRows));
}

TEST_F(QueueTest, PreviewItemsAndJSON) {
  // One character over the 160 limit, so it is cut to 160 and an ellipsis added; exactly 160
  // passes untouched.
  const std::string long161(161, 'a');
  const std::string accents = std::string(159, 'x') + "çãé";  // 162 code points, 165 bytes
  struct Case {
    std::string destination, name, content;
    PreviewItem want;
  };
  // Each want holds the masked recipient, name, kind and preview; the client id is filled in the
  // loop. The JID keeps only its digits and masks to *****1234; for media the kind comes from
  // mediaType; an empty or missing body falls back to the caption, and a numeric body gives an
  // empty preview.
  const Case cases[] = {
      {"+55 (11) 98888-1234", "Ana", TextContent("Olá"), {"", "*****1234", "Ana", "text", "Olá"}},
      {"1234", "", TextContent("curto"), {"", "1234", "", "text", "curto"}},
      {"5511988881234@s.whatsapp.net", "", R"({"kind":"media","mediaType":"image","caption":"foto"})",
       {"", "*****1234", "", "image", "foto"}},
      {"12345", "", R"({"kind":"document","body":"","caption":"nota"})", {"", "*****2345", "", "document", "nota"}},
      {"99", "", TextContent(long161), {"", "99", "", "text", std::string(160, 'a') + "…"}},
      {"99", "", TextContent(std::string(160, 'a')), {"", "99", "", "text", std::string(160, 'a')}},
      {"99", "", TextContent(accents), {"", "99", "", "text", std::string(159, 'x') + "ç…"}},
      {"99", "", R"({"kind":"video","body":5})", {"", "99", "", "video", ""}},
  };
  // The accented case shows the cut counts code points, not bytes: 159 x plus ç reach 160, so ã
  // and é are dropped before the ellipsis, while a 160-byte cut would split ç.
  std::vector<OutboundItem> items;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto it = Item("p" + std::to_string(i), "d1", cases[i].content);
    it.Destination = cases[i].destination;
    it.RecipientName = cases[i].name;
    items.push_back(it);
  }
  Ingest(Batch("d1", items));
  // The instance's third field is empty here; the JSON checked below never carries it.
  auto p = queue_->GetDeliveryPreview(ctx_, "d1", {3, "Loja"}, {7, "Centro", ""});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Items.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto want = cases[i].want;
    want.ClientMessageID = "p" + std::to_string(i);
    EXPECT_EQ(p->Items[i], want) << i;
  }

  // Conversion to JSON uses camelCase keys; tenant and instance come out as id and name only.
  base::Json j = *p;
  EXPECT_EQ(j["deliveryId"], "d1");
  EXPECT_EQ(j["tenant"], (base::Json{{"id", 3}, {"name", "Loja"}}));
  EXPECT_EQ(j["instance"], (base::Json{{"id", 7}, {"name", "Centro"}}));
  EXPECT_EQ(j["total"], 8);
  EXPECT_EQ(j["items"][0].dump(),
            R"({"clientMessageId":"p0","recipient":"*****1234","recipientName":"Ana","kind":"text","preview":"Olá"})");
  // An empty recipient name is left out of the item's JSON rather than written as an empty string.
  EXPECT_FALSE(j["items"][1].contains("recipientName"));

  // Nothing to list is an empty list, not null.
  ASSERT_TRUE(queue_->Cancel(ctx_, {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}));
  // With all eight cancelled the delivery still exists, so the preview succeeds even with empty
  // identities, and its items serialize as [] rather than null.
  base::Json empty = *queue_->GetDeliveryPreview(ctx_, "d1", {}, {});
  EXPECT_TRUE(empty["items"].is_array());
  EXPECT_TRUE(empty["items"].empty());
}

// NextPendingDeliveryID returns an empty string without error when no batch has a received item
// with a live reservation; an unsupported-only batch, a confirmed one and one whose only item
// expired are all skipped.
TEST_F(QueueTest, NextPendingDeliverySkipsBatchesWithoutReceivedItems) {
  auto next = [&] {
    auto r = queue_->NextPendingDeliveryID(ctx_);
    EXPECT_TRUE(r);
    return r ? *r : "<error>";
  };
  EXPECT_EQ(next(), "");
  Ingest(Batch("only-unsupported", {Item("u", "only-unsupported", R"({"kind":"location"})")}));
  Ingest(Batch("confirmed", {Item("c", "confirmed")}));
  Confirm("confirmed", {"c"});
  auto expired = Item("e", "expired");
  expired.ReservationExpiresAt = base::Now() - std::chrono::seconds(1);
  Ingest(Batch("expired", {expired}));
  EXPECT_EQ(next(), "");
  Ingest(Batch("second", {Item("s", "second")}));
  Ingest(Batch("third", {Item("t", "third")}));
  // Of two eligible batches the earlier ingested comes first; once it is rejected, the next takes
  // its place.
  EXPECT_EQ(next(), "second");
  ASSERT_TRUE(queue_->RejectDelivery(ctx_, "second"));
  EXPECT_EQ(next(), "third");
}

// A stale confirmation fails with the fixed text and writes nothing.
TEST_F(QueueTest, StaleConfirmationsWriteNothing) {
  // "late" expired a millisecond ago; "done" is forced to sent just below.
  auto b = Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("late", "d1"), Item("done", "d1")});
  b.Items[2].ReservationExpiresAt = base::Now() - std::chrono::milliseconds(1);
  Ingest(b);
  Ingest(Batch("d2", {Item("other", "d2")}));
  Exec("UPDATE crm_queue_items SET status = 'sent' WHERE client_message_id = 'done'");
  struct Case {
    const char* name;
    std::string confirmation, delivery;
    std::vector<std::string> ids;
  };
  // Each case pairs the valid "a" with one bad id or breaks a single argument; the whole request
  // fails, so "a" is not confirmed either.
  const Case cases[] = {
      {"expired reservation", "c1", "d1", {"a", "late"}},
      {"item of another delivery", "c1", "d1", {"a", "other"}},
      {"unknown item", "c1", "d1", {"a", "zzz"}},
      {"item already sent", "c1", "d1", {"done"}},
      {"id twice", "c1", "d1", {"a", "a"}},
      {"no items", "c1", "d1", {}},
      {"no confirmation id", "", "d1", {"a"}},
      {"no delivery", "c1", "", {"a"}},
  };
  for (const auto& c : cases) {
    auto st = queue_->CreatePendingConfirmation(ctx_, c.confirmation, c.delivery, c.ids);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), kErrStaleConfirmation) << c.name;
    // The error carries the fixed text and also compares equal to kErrStaleConfirmation through
    // Is.
    EXPECT_TRUE(st.error().Is(kErrStaleConfirmation)) << c.name;
  }
  // Across all eight failures nothing was written: no confirmation row, batch still
  // awaiting_confirmation, "a" still received.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_confirmations"), 0);
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches WHERE delivery_id = 'd1'"), "awaiting_confirmation");
  EXPECT_EQ(Status("a"), "received");
}

TEST_F(QueueTest, PromotionMatchesTheRecordedIds) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("c", "d1")}));
  // A pending confirmation moves the batch to confirming and records the ids as JSON in the order
  // given.
  ASSERT_TRUE(queue_->CreatePendingConfirmation(ctx_, "c1", "d1", {"a", "b"}));
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirming");
  EXPECT_EQ(Text("SELECT item_ids_json FROM crm_confirmations"), R"(["a","b"])");

  // The promoted ids must be exactly the recorded set: a subset, a superset, a duplicate or none
  // are all stale.
  const std::vector<std::string> refused[] = {{"a"}, {"a", "b", "c"}, {"a", "a"}, {"a", "b", "b"}, {}};
  for (const auto& ids : refused) {
    auto st = queue_->PromoteConfirmation(ctx_, "c1", "d1", ids);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kErrStaleConfirmation);
  }
  // The right ids under another delivery are refused too, and no item moves.
  auto st = queue_->PromoteConfirmation(ctx_, "c1", "other", {"a", "b"});
  EXPECT_FALSE(st);
  EXPECT_EQ(Status("a"), "received");
  EXPECT_EQ(Status("c"), "received");

  // Another order is the same set; the unpicked item is dropped.
  ASSERT_TRUE(queue_->PromoteConfirmation(ctx_, "c1", "d1", {"b", "a"}));
  EXPECT_EQ(Status("a"), "confirmed");
  EXPECT_EQ(Status("b"), "confirmed");
  EXPECT_EQ(Status("c"), "cancelled");
  // Promotion links each picked item to its confirmation id.
  EXPECT_EQ(Text("SELECT desktop_confirmation_id FROM crm_queue_items WHERE client_message_id = 'a'"), "c1");
  EXPECT_EQ(Text("SELECT status FROM crm_confirmations"), "confirmed");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirmed");
  // confirmed_count counts the two picked items.
  EXPECT_EQ(Int("SELECT confirmed_count FROM crm_queue_batches"), 2);
  // Once promoted, the same confirmation cannot be promoted again.
  EXPECT_FALSE(queue_->PromoteConfirmation(ctx_, "c1", "d1", {"a", "b"}));
}

// Items of the same delivery that arrive after the user asked for the confirmation were never
// shown, so the promotion does not drop them.
TEST_F(QueueTest, PromotionKeepsItemsThatArrivedAfterTheRequest) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  ASSERT_TRUE(queue_->CreatePendingConfirmation(ctx_, "c1", "d1", {"a"}));
  // "new" arrives while c1 is still pending.
  Ingest(Batch("d1", {Item("new", "d1")}));
  ASSERT_TRUE(queue_->PromoteConfirmation(ctx_, "c1", "d1", {"a"}));
  EXPECT_EQ(Status("b"), "cancelled");
  // "b" existed when the request was made, so it is dropped; "new" did not, so it stays received.
  EXPECT_EQ(Status("new"), "received");
}

TEST_F(QueueTest, RejectCancelsOpenItemsBatchAndPendingConfirmations) {
  // "a" is listed in a pending confirmation, "b" is unlisted, "c" is forced to sent.
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("c", "d1")}));
  ASSERT_TRUE(queue_->CreatePendingConfirmation(ctx_, "c1", "d1", {"a"}));
  Exec("UPDATE crm_queue_items SET status = 'sent' WHERE client_message_id = 'c'");
  ASSERT_TRUE(queue_->RejectDelivery(ctx_, "d1"));
  EXPECT_EQ(Status("a"), "cancelled");
  EXPECT_EQ(Status("b"), "cancelled");
  // Reject cancels every open item, listed or not, and leaves the sent one; the batch becomes
  // cancelled and the pending confirmation rejected.
  EXPECT_EQ(Status("c"), "sent");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "cancelled");
  EXPECT_EQ(Text("SELECT status FROM crm_confirmations"), "rejected");
  // A pending confirmation that was rejected can no longer be promoted.
  EXPECT_FALSE(queue_->PromoteConfirmation(ctx_, "c1", "d1", {"a"}));
}

// The whole path for two items: list the confirmed ones, claim each, record a wire success for "a"
// and a failure for "b", list what the CRM is owed, then ack both.
TEST_F(QueueTest, SendPathAndAcks) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"}, "c1");
  auto items = queue_->SendableItems(ctx_, "d1");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  const OutboundItem& a = (*items)[0];
  EXPECT_EQ(a.ClientMessageID, "a");
  EXPECT_EQ(a.ConfirmationID, "c1");
  EXPECT_EQ(a.Status, "confirmed");
  EXPECT_EQ(a.Destination, Item("a", "d1").Destination);
  EXPECT_EQ(a.Content, TextContent("oi"));
  EXPECT_GT(a.ReservationExpiresAt, base::Now());

  // True means this call claimed the item; attempt_count rises and a journal row appears, prepared
  // with its ack pending.
  auto took = queue_->PrepareSend(ctx_, a, "STABLE-A");
  ASSERT_TRUE(took);
  EXPECT_TRUE(*took);
  EXPECT_FALSE(*queue_->PrepareSend(ctx_, a, "STABLE-A"));  // already taken
  EXPECT_EQ(Int("SELECT attempt_count FROM crm_queue_items WHERE client_message_id = 'a'"), 1);
  EXPECT_EQ(Text("SELECT stable_message_id || '/' || wire_status || '/' || ack_status FROM crm_send_journal"),
            "STABLE-A/prepared/pending");

  // On success the provider id is kept and the journal's wire_status becomes sent.
  ASSERT_TRUE(queue_->RecordWireResult(ctx_, a, "WAMID", nullptr));
  EXPECT_EQ(Text("SELECT provider_message_id FROM crm_queue_items WHERE client_message_id = 'a'"), "WAMID");
  EXPECT_EQ(Text("SELECT wire_status FROM crm_send_journal WHERE client_message_id = 'a'"), "sent");

  const OutboundItem& b = (*items)[1];
  ASSERT_TRUE(*queue_->PrepareSend(ctx_, b, "STABLE-B"));
  const base::Error err("CRM WhatsApp send failed: wire_error");
  // On failure the provider id passed in is not stored and failure_category becomes send_failed.
  ASSERT_TRUE(queue_->RecordWireResult(ctx_, b, "ignored", &err));
  EXPECT_EQ(Text("SELECT provider_message_id FROM crm_queue_items WHERE client_message_id = 'b'"), "<null>");
  EXPECT_EQ(Text("SELECT failure_category FROM crm_queue_items WHERE client_message_id = 'b'"), "send_failed");

  auto pending = queue_->PendingAcks(ctx_);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].ProviderMessageID, "WAMID");
  EXPECT_EQ((*pending)[1].Status, "failed_unacked");

  // Each ack is one-shot: the same call again finds the item already moved on and fails with
  // kErrAckStateChanged.
  ASSERT_TRUE(queue_->MarkAcked(ctx_, "a", true));
  auto again = queue_->MarkAcked(ctx_, "a", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kErrAckStateChanged);
  EXPECT_FALSE(queue_->MarkAcked(ctx_, "b", true));  // b failed: acking it as sent is refused
  ASSERT_TRUE(queue_->MarkAcked(ctx_, "b", false));
  // After both acks the batch counts one sent and one failed.
  EXPECT_EQ(Int("SELECT sent_count FROM crm_queue_batches"), 1);
  EXPECT_EQ(Int("SELECT failed_count FROM crm_queue_batches"), 1);
  EXPECT_EQ(Text("SELECT group_concat(ack_status) FROM crm_send_journal"), "acked,acked");
  EXPECT_TRUE(queue_->PendingAcks(ctx_)->empty());
}

// Each case must make PrepareSend decline with a false value, no error, no journal row and
// attempt_count still 0. Three edits change only the in-memory item, so the claim must check the
// passed confirmation and delivery against the stored rows.
TEST_F(QueueTest, PrepareSendGuards) {
  struct Case {
    const char* name;
    std::function<void(QueueTest&, OutboundItem&)> edit;
  };
  const Case cases[] = {
      {"cancelled meanwhile", [](QueueTest& t, OutboundItem& it) { ASSERT_TRUE(t.queue_->Cancel(t.ctx_, {it.ClientMessageID})); }},
      {"reservation ran out",
       [](QueueTest& t, OutboundItem&) { t.Exec("UPDATE crm_queue_items SET reservation_expires_at = '2000-01-01T00:00:00.000000000Z'"); }},
      {"other confirmation id", [](QueueTest&, OutboundItem& it) { it.ConfirmationID = "c2"; }},
      {"no confirmation id", [](QueueTest&, OutboundItem& it) { it.ConfirmationID = ""; }},
      {"confirmation not confirmed", [](QueueTest& t, OutboundItem&) { t.Exec("UPDATE crm_confirmations SET status = 'pending'"); }},
      {"other delivery", [](QueueTest&, OutboundItem& it) { it.DeliveryID = "d2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh connection and empty tables per case, then one item "a" confirmed under c1.
    Open();
    Exec("DELETE FROM crm_send_journal");
    Exec("DELETE FROM crm_confirmations");
    Exec("DELETE FROM crm_queue_items");
    Exec("DELETE FROM crm_queue_batches");
    Ingest(Batch("d1", {Item("a", "d1")}));
    Confirm("d1", {"a"}, "c1");
    OutboundItem it = (*queue_->SendableItems(ctx_, "d1"))[0];
    c.edit(*this, it);
    auto took = queue_->PrepareSend(ctx_, it, "S");
    ASSERT_TRUE(took);
    EXPECT_FALSE(*took);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_send_journal"), 0);
    EXPECT_EQ(Int("SELECT attempt_count FROM crm_queue_items"), 0);
  }
}

// Revocation cancels "a" although it was sent and awaits its ack, so PendingAcks empties; d1
// becomes locked_revoked while the already expired d2 keeps its status.
TEST_F(QueueTest, RevocationDropsPendingAcks) {
  Ingest(Batch("d1", {Item("a", "d1")}));
  Ingest(Batch("d2", {Item("b", "d2")}));
  Confirm("d1", {"a"});
  OutboundItem a = (*queue_->SendableItems(ctx_, "d1"))[0];
  ASSERT_TRUE(*queue_->PrepareSend(ctx_, a, "S"));
  ASSERT_TRUE(queue_->RecordWireResult(ctx_, a, "P", nullptr));
  Exec("UPDATE crm_queue_batches SET status = 'expired' WHERE delivery_id = 'd2'");
  ASSERT_TRUE(queue_->LockRevoked(ctx_));
  EXPECT_EQ(Status("a"), "cancelled");
  EXPECT_TRUE(queue_->PendingAcks(ctx_)->empty());
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches WHERE delivery_id = 'd1'"), "locked_revoked");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches WHERE delivery_id = 'd2'"), "expired");
}

// An item the program was sending when it stopped is reported as failed, never sent again.
TEST_F(QueueTest, RecoverTurnsInterruptedSendsIntoFailedUnacked) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"});
  OutboundItem a = (*queue_->SendableItems(ctx_, "d1"))[0];
  // Claimed under the id StableMessageID gives, then the batch is forced to running as if
  // mid-send.
  ASSERT_TRUE(*queue_->PrepareSend(ctx_, a, StableMessageID("a")));
  Exec("UPDATE crm_queue_batches SET status = 'running'");

  Open();  // a new process over the same file
  // After reopening, the item stuck in sending becomes failed_unacked with category
  // send_interrupted, its journal row failed with the ack pending, and the batch paused_recovery.
  ASSERT_TRUE(queue_->Recover(ctx_));
  EXPECT_EQ(Status("a"), "failed_unacked");
  EXPECT_EQ(Status("b"), "confirmed");
  EXPECT_EQ(Text("SELECT failure_category FROM crm_queue_items WHERE client_message_id = 'a'"), "send_interrupted");
  EXPECT_EQ(Text("SELECT wire_status || '/' || ack_status || '/' || stable_message_id FROM crm_send_journal"),
            "failed/pending/" + StableMessageID("a"));
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "paused_recovery");
  auto pending = queue_->PendingAcks(ctx_);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ClientMessageID, "a");
  // "b" was never claimed, so it is still the one item left to send.
  auto sendable = queue_->SendableItems(ctx_, "d1");
  ASSERT_EQ(sendable->size(), 1u);
  EXPECT_EQ((*sendable)[0].ClientMessageID, "b");
  auto counts = queue_->Counts(ctx_);
  EXPECT_EQ(counts->Failed, 1);
  EXPECT_EQ(counts->Sending, 0);
}

// Past reservations expire only pre-send items; a batch is marked expired when none of its items
// still waits for an ack, so d1 (expired plus sent) is, while d2 (expired plus sent_unacked) is
// not.
TEST_F(QueueTest, ExpireLeavesHandedItemsAndMarksFinishedBatches) {
  auto past = base::Now() - std::chrono::hours(1);
  auto b1 = Batch("d1", {Item("a", "d1"), Item("b", "d1")});
  for (auto& it : b1.Items) it.ReservationExpiresAt = past;
  Ingest(b1);
  Exec("UPDATE crm_queue_items SET status = 'sent' WHERE client_message_id = 'b'");
  auto b2 = Batch("d2", {Item("c", "d2"), Item("d", "d2")});
  for (auto& it : b2.Items) it.ReservationExpiresAt = past;
  Ingest(b2);
  // d is sent but its ack is pending: expiring it would lose the result the CRM is owed.
  Exec("UPDATE crm_queue_items SET status = 'sent_unacked' WHERE client_message_id = 'd'");
  Ingest(Batch("d3", {Item("e", "d3")}));  // reservation 24 h ahead

  ASSERT_TRUE(queue_->Expire(ctx_, base::Now()));
  EXPECT_EQ(Status("a"), "expired");
  EXPECT_EQ(Status("c"), "expired");
  EXPECT_EQ(Status("d"), "sent_unacked");
  EXPECT_EQ(Status("e"), "received");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches WHERE delivery_id = 'd1'"), "expired");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches WHERE delivery_id = 'd2'"), "awaiting_confirmation");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches WHERE delivery_id = 'd3'"), "awaiting_confirmation");
}

// A 31-day-old row against a 30-day cutoff is deleted; the row Ingest just wrote is kept.
TEST_F(QueueTest, PruneAuditDeletesOnlyOlderEvents) {
  Ingest(Batch("d1", {Item("a", "d1")}));
  Exec("INSERT INTO crm_audit_events (event_type, delivery_id, item_count, created_at) VALUES ('relay_received', 'old', 1, ?)",
       {QueueTime(base::Now() - std::chrono::hours(24 * 31))});
  ASSERT_TRUE(queue_->PruneAudit(ctx_, base::Now() - std::chrono::hours(24 * 30)));
  EXPECT_EQ(Text("SELECT group_concat(delivery_id) FROM crm_audit_events"), "d1");
}

// A context cancelled before the calls makes Ingest, Counts and Cancel fail, and Ingest writes
// nothing.
TEST_F(QueueTest, CancelledContextStopsEveryOperation) {
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(queue_->Ingest(ctx, Batch("d1", {Item("a", "d1")}), nullptr));
  EXPECT_FALSE(queue_->Counts(ctx));
  EXPECT_FALSE(queue_->Cancel(ctx, {"a"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_items"), 0);
}

// Stored times sort as text in time order, whole seconds included.
TEST(QueueTimeTest, SortsAsText) {
  // 1,700,000,000 seconds after the Unix epoch, rendered below as 2023-11-14T22:13:20Z.
  const auto base = base::FromUnixSeconds(1'700'000'000);
  const std::vector<base::SysTime> times = {base, base + std::chrono::nanoseconds(1), base + std::chrono::milliseconds(100),
                                            base + std::chrono::seconds(1), base + std::chrono::seconds(1) + std::chrono::microseconds(5)};
  // Nine fixed fraction digits keep text order equal to time order: "20.000000001Z" <
  // "20.100000000Z" < "21.000000000Z"; trimmed, "20.1Z" would sort before "20Z", since '.' is
  // below 'Z'.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(QueueTime(times[i - 1]), QueueTime(times[i])) << i;
  EXPECT_EQ(QueueTime(base + std::chrono::milliseconds(100)), "2023-11-14T22:13:20.100000000Z");
  auto back = base::ParseRFC3339(QueueTime(times[1]));
  ASSERT_TRUE(back);
  // The round trip keeps the single nanosecond.
  EXPECT_EQ(*back, times[1]);
}

// Only digits count: five or more give five stars and the last four, so "12345" becomes *****2345;
// four or fewer are kept as they are, "+1-2" giving "12"; no digits give an empty string.
TEST(MaskRecipientTest, KeepsLastFourDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"+55 (11) 98888-1234", "*****1234"}, {"12345", "*****2345"}, {"1234", "1234"}, {"+1-2", "12"}, {"abc", ""}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskRecipient(in), want) << in;
}

}  // namespace
}  // namespace vyn::crm
