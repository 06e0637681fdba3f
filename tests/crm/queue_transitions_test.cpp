// Item statuses in the outbound queue: what every operation does to every status, and how the
// counts group them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "queue_fixture.hpp"

namespace vyn::crm {
namespace {

using namespace testing;

// Every operation against every item status: which statuses it moves, and where to. Statuses
// not listed for an operation must stay as they are.
TEST_F(QueueTest, ItemTransitions) {
  // Each of the twelve rows runs once for each of these eleven statuses. That makes 132 cases, and
  // every case runs on a reopened, emptied database with a single item "m".
  const std::vector<std::string> all = {"received", "unsupported", "confirmed", "sending", "sent_unacked", "failed_unacked",
                                        "sent", "failed", "cancelled", "expired", "retry_wait"};
  using Op = std::function<void(QueueTest&, const OutboundItem&)>;
  // Declared outside the rows so the "record failed" lambda can capture it by reference. It lives
  // as long as the rows themselves.
  const base::Error sendErr("boom");
  struct Row {
    const char* op;
    Op run;
    std::map<std::string, std::string> moves;  // from -> to; everything else stays
  };
  // Cancel and reject share this map. Only the four pre-send statuses move to cancelled, and
  // sending, the unacked states and every final state are expected to stay put.
  const std::map<std::string, std::string> toCancelledPreSend = {
      {"received", "cancelled"}, {"unsupported", "cancelled"}, {"confirmed", "cancelled"}, {"retry_wait", "cancelled"}};
  const Row rows[] = {
      {"promote listed",
       [](QueueTest& t, const OutboundItem& it) {
         // Seeds a pending confirmation p1 that lists item "m". The result is discarded because,
         // for most starting statuses, promotion is not expected to move anything and may report a
         // failure.
         t.Exec("INSERT INTO crm_confirmations (desktop_confirmation_id, delivery_id, item_ids_json, status, requested_at) "
                "VALUES ('p1', 'd1', '[\"m\"]', 'pending', ?)",
                {QueueTime(base::Now())});
         (void)t.queue_->PromoteConfirmation(t.ctx_, "p1", it.DeliveryID, {"m"});
       },
       {{"received", "confirmed"}}},
      {"promote other item",
       [](QueueTest& t, const OutboundItem& it) {
         // A second item, "other", joins delivery d1 and is the only one the confirmation lists.
         // The row expects a received "m" that is left out of the promotion to become cancelled.
         t.Ingest(Batch("d1", {Item("other", "d1")}));
         t.Exec("INSERT INTO crm_confirmations (desktop_confirmation_id, delivery_id, item_ids_json, status, requested_at) "
                "VALUES ('p1', 'd1', '[\"other\"]', 'pending', ?)",
                {QueueTime(base::Now())});
         // This row asserts success, unlike "promote listed": promoting "other" must succeed
         // whatever status "m" was given.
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
  for (const auto& row : rows) {
    for (const auto& from : all) {
      SCOPED_TRACE(std::string(row.op) + " from " + from);
      // Reopening and then deleting every row from the four tables keeps each case from seeing
      // rows left behind by the previous one.
      Open();
      Exec("DELETE FROM crm_send_journal");
      Exec("DELETE FROM crm_confirmations");
      Exec("DELETE FROM crm_queue_items");
      Exec("DELETE FROM crm_queue_batches");
      Ingest(Batch("d1", {Item("m", "d1")}));
      // The rows an item in this status has beside it: its confirmation and journal entry.
      const bool confirmedBefore = from != "received" && from != "unsupported";
      // Every status past received and unsupported gets confirmation c1, including the cancelled,
      // expired and retry_wait statuses. This matches the item's desktop_confirmation_id.
      if (confirmedBefore) {
        Exec("INSERT INTO crm_confirmations (desktop_confirmation_id, delivery_id, item_ids_json, status, requested_at) "
             "VALUES ('c1', 'd1', '[\"m\"]', 'confirmed', ?)",
             {QueueTime(base::Now())});
        Exec("UPDATE crm_queue_items SET desktop_confirmation_id = 'c1'");
      }
      // Only these five statuses get a journal row. ack_status is "acked" for sent and failed and
      // "pending" otherwise. For example, sent_unacked gives wire_status "sent" with ack_status
      // "pending".
      const std::map<std::string, std::string> wire = {{"sending", "prepared"}, {"sent_unacked", "sent"},
                                                       {"failed_unacked", "failed"}, {"sent", "sent"}, {"failed", "failed"}};
      if (auto w = wire.find(from); w != wire.end())
        Exec("INSERT INTO crm_send_journal (client_message_id, desktop_confirmation_id, stable_message_id, wire_status, "
             "ack_status, updated_at) VALUES ('m', 'c1', 'S', ?, ?, 'now')",
             {w->second, (from == "sent" || from == "failed") ? "acked" : "pending"});
      // The status is forced with SQL rather than reached through queue operations, so every
      // status can be a starting point.
      Exec("UPDATE crm_queue_items SET status = ?", {from});
      OutboundItem it = Item("m", "d1");
      // The item handed to the operation carries the same confirmation id as the seeded rows, or
      // an empty one when nothing was seeded.
      it.ConfirmationID = confirmedBefore ? "c1" : "";
      row.run(*this, it);
      // For example, "recover" from "sending" expects "failed_unacked", while "recover" from
      // "sent" expects "sent".
      auto want = row.moves.contains(from) ? row.moves.at(from) : from;
      EXPECT_EQ(Status("m"), want);
    }
  }
}

// Each status name doubles as its item's client message id, which gives one item per status in a
// single batch.
TEST_F(QueueTest, CountsGroupStatuses) {
  const std::vector<std::string> statuses = {"received", "unsupported", "confirmed", "sending", "sent_unacked", "failed_unacked",
                                             "sent", "failed", "cancelled", "expired", "retry_wait"};
  std::vector<OutboundItem> items;
  for (const auto& s : statuses) items.push_back(Item(s, "d1"));
  Ingest(Batch("d1", items));
  // ?1 appears twice, so the one bound value both sets the status and selects the item whose id
  // matches it.
  for (const auto& s : statuses) Exec("UPDATE crm_queue_items SET status = ?1 WHERE client_message_id = ?1", {s});
  auto c = queue_->Counts(ctx_);
  ASSERT_TRUE(c);
  // The named groups total 9 of the 11 items. Any QueueCounts field not named here is expected to
  // keep its default.
  EXPECT_EQ(*c, (QueueCounts{.Waiting = 2, .Confirmed = 1, .Sending = 3, .Sent = 1, .Failed = 2}));
}

}  // namespace
}  // namespace vyn::crm
