// Sending from the outbound queue and the acknowledgements owed to the CRM, then the upkeep:
// revocation, recovery after a stop, expiry, audit pruning and cancelled contexts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "queue_fixture.hpp"

namespace vyn::crm {
namespace {

using namespace testing;

// The full path for two items: SendableItems lists confirmed items, PrepareSend claims one and
// journals it, RecordWireResult stores the outcome, PendingAcks lists what the CRM is still owed,
// and MarkAcked closes each and moves the batch's counters.
TEST_F(QueueTest, SendPathAndAcks) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"}, "c1");
  auto items = queue_->SendableItems(ctx_, "d1");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  const OutboundItem& a = (*items)[0];
  EXPECT_EQ(a.ClientMessageID, "a");
  // ConfirmationID comes from the stored confirmation, "c1" as passed to Confirm.
  EXPECT_EQ(a.ConfirmationID, "c1");
  EXPECT_EQ(a.Status, "confirmed");
  EXPECT_EQ(a.Destination, Item("a", "d1").Destination);
  EXPECT_EQ(a.Content, TextContent("oi"));
  EXPECT_GT(a.ReservationExpiresAt, base::Now());

  // PrepareSend reports in a bool whether it took the item; taking it raises attempt_count and
  // writes a journal row in state prepared with the ack pending.
  auto took = queue_->PrepareSend(ctx_, a, "STABLE-A");
  ASSERT_TRUE(took);
  EXPECT_TRUE(*took);
  // A second claim gives false rather than an error, and attempt_count stays 1.
  EXPECT_FALSE(*queue_->PrepareSend(ctx_, a, "STABLE-A"));  // already taken
  EXPECT_EQ(Int("SELECT attempt_count FROM crm_queue_items WHERE client_message_id = 'a'"), 1);
  EXPECT_EQ(Text("SELECT stable_message_id || '/' || wire_status || '/' || ack_status FROM crm_send_journal"),
            "STABLE-A/prepared/pending");

  // A null error means the wire accepted the message: the provider id is stored and the journal
  // moves to sent.
  ASSERT_TRUE(queue_->RecordWireResult(ctx_, a, "WAMID", nullptr));
  EXPECT_EQ(Text("SELECT provider_message_id FROM crm_queue_items WHERE client_message_id = 'a'"), "WAMID");
  EXPECT_EQ(Text("SELECT wire_status FROM crm_send_journal WHERE client_message_id = 'a'"), "sent");

  const OutboundItem& b = (*items)[1];
  ASSERT_TRUE(*queue_->PrepareSend(ctx_, b, "STABLE-B"));
  const base::Error err("CRM WhatsApp send failed: wire_error");
  // With an error, the provider id passed in is dropped and the item gets failure_category
  // send_failed.
  ASSERT_TRUE(queue_->RecordWireResult(ctx_, b, "ignored", &err));
  EXPECT_EQ(Text("SELECT provider_message_id FROM crm_queue_items WHERE client_message_id = 'b'"), "<null>");
  EXPECT_EQ(Text("SELECT failure_category FROM crm_queue_items WHERE client_message_id = 'b'"), "send_failed");

  // Both items are owed an ack, the sent one and the failed one, listed a then b.
  auto pending = queue_->PendingAcks(ctx_);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].ProviderMessageID, "WAMID");
  EXPECT_EQ((*pending)[1].Status, "failed_unacked");

  // An ack is taken once; the repeat finds the state moved and fails with kErrAckStateChanged. The
  // sent flag must match the outcome, so "b" is taken only as failed.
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

// Every case leaves PrepareSend declining: a false value, not an error, with no journal row and
// attempt_count unchanged. Some edits change stored rows, others only the in-memory item, so the
// claim checks the passed confirmation and delivery against the database.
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
    // Reopened and emptied per case so each starts from one freshly confirmed item "a" under c1.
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

// LockRevoked cancels even an item sent but not yet acked, which drops it from PendingAcks; the
// open batch d1 becomes locked_revoked while d2, already expired, keeps its status.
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
  ASSERT_TRUE(*queue_->PrepareSend(ctx_, a, StableMessageID("a")));
  // The batch is forced to running, as if the stop came mid-send.
  Exec("UPDATE crm_queue_batches SET status = 'running'");

  Open();  // a new process over the same file
  // Recover moves the item left in sending to failed_unacked with category send_interrupted and
  // its journal row from prepared to failed, ack still pending; the confirmed "b" stays sendable.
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
  auto sendable = queue_->SendableItems(ctx_, "d1");
  ASSERT_EQ(sendable->size(), 1u);
  EXPECT_EQ((*sendable)[0].ClientMessageID, "b");
  // The interrupted item counts as Failed, not Sending.
  auto counts = queue_->Counts(ctx_);
  EXPECT_EQ(counts->Failed, 1);
  EXPECT_EQ(counts->Sending, 0);
}

// Expire(now) moves items whose reservation has passed, but not sent or sent_unacked ones. A batch
// becomes expired only when none of its items still waits for an ack: d1 (expired plus sent) does,
// d2 (expired plus sent_unacked) stays awaiting_confirmation.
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

// The inserted event is 31 days old and the cutoff 30 days, both in QueueTime text, so it goes
// while the fresh relay_received row from Ingest stays.
TEST_F(QueueTest, PruneAuditDeletesOnlyOlderEvents) {
  Ingest(Batch("d1", {Item("a", "d1")}));
  Exec("INSERT INTO crm_audit_events (event_type, delivery_id, item_count, created_at) VALUES ('relay_received', 'old', 1, ?)",
       {QueueTime(base::Now() - std::chrono::hours(24 * 31))});
  ASSERT_TRUE(queue_->PruneAudit(ctx_, base::Now() - std::chrono::hours(24 * 30)));
  EXPECT_EQ(Text("SELECT group_concat(delivery_id) FROM crm_audit_events"), "d1");
}

TEST_F(QueueTest, CancelledContextStopsEveryOperation) {
  // The context is cancelled before any call, so each of the three operations must fail and none
  // may write.
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(queue_->Ingest(ctx, Batch("d1", {Item("a", "d1")}), nullptr));
  EXPECT_FALSE(queue_->Counts(ctx));
  EXPECT_FALSE(queue_->Cancel(ctx, {"a"}));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_items"), 0);
}

}  // namespace
}  // namespace vyn::crm
