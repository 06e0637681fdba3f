// The queue's confirmation and send path: the two-phase confirmation, rejection, the sendable
// items, the send journal and the CRM's acknowledgements.
#include "crm/queue.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/timefmt.hpp"
#include "crm/queue_internal.hpp"

namespace vyn::crm {
namespace {

using namespace internal;
using base::sqlite::Row;
using base::sqlite::Tx;
using base::sqlite::Value;

// The column order fixes the indices ReadItem reads, 0 through 10; adding or moving a column means
// changing both.
constexpr const char* kItemColumns =
    "i.client_message_id, i.queue_row_id, i.delivery_id, i.destination, i.recipient_name, i.content_json, "
    "i.not_before, i.reservation_expires_at, i.status, i.desktop_confirmation_id, i.provider_message_id";

// An empty or unparsable stored time reads as the default SysTime instead of failing the whole
// load.
base::SysTime ParseStoredTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::SysTime{};
}

OutboundItem ReadItem(const Row& r) {
  OutboundItem it;
  it.ClientMessageID = r.Text(0);
  it.QueueRowID = r.Int(1);
  it.DeliveryID = r.Text(2);
  it.Destination = r.Text(3);
  it.RecipientName = r.Text(4);
  it.Content = r.Text(5);
  it.NotBefore = ParseStoredTime(r.TextView(6));
  it.ReservationExpiresAt = ParseStoredTime(r.TextView(7));
  it.Status = r.Text(8);
  it.ConfirmationID = r.Text(9);
  it.ProviderMessageID = r.Text(10);
  return it;
}

base::Error Stale() { return CRMError(kErrStaleConfirmation); }

}  // namespace

base::Status Queue::CreatePendingConfirmation(const base::Context& ctx, const std::string& confirmationId,
                                              const std::string& deliveryId, const std::vector<std::string>& itemIds) {
  VYN_TRY(CtxErr(ctx));
  // Empty ids or an empty list can never name live items, so they are reported as stale like any
  // other mismatch.
  if (confirmationId.empty() || deliveryId.empty() || itemIds.empty()) return Stale();
  // A repeated id shrinks the set: {"a", "a"} gives a set of one against a list of two.
  if (std::set<std::string>(itemIds.begin(), itemIds.end()).size() != itemIds.size()) return Stale();
  const std::string now = QueueTime(base::Now());
  auto tx = db_->Begin();
  if (!tx) return std::move(tx).error();
  for (const auto& id : itemIds) {
    int64_t n = 0;
    // Each id must match exactly one item of this delivery that is still received with a live
    // reservation; the first miss returns before Commit.
    VYN_TRY(tx->QueryRow(
        "SELECT COUNT(*) FROM crm_queue_items WHERE client_message_id = ? AND delivery_id = ? AND status = 'received' "
        "AND reservation_expires_at > ?",
        {id, deliveryId, now}, [&](const Row& r) { n = r.Int(0); }));
    if (n != 1) return Stale();
  }
  // The ids are kept in the caller's order; PromoteConfirmation compares them sorted, and
  // requested_at bounds which unpicked items it cancels.
  auto r = tx->Exec(
      "INSERT INTO crm_confirmations (desktop_confirmation_id, delivery_id, item_ids_json, status, requested_at) "
      "VALUES (?, ?, ?, 'pending', ?)",
      {confirmationId, deliveryId, base::Json(itemIds).dump(), now});
  if (!r) return base::Wrap("persist pending confirmation", std::move(r).error());
  // Only a batch still awaiting confirmation moves to confirming; a batch in any other state is
  // left as it is and the statement still succeeds.
  VYN_TRY(tx->Exec("UPDATE crm_queue_batches SET status = 'confirming' WHERE delivery_id = ? AND status = "
                   "'awaiting_confirmation'",
                   {deliveryId}));
  return tx->Commit();
}

base::Status Queue::PromoteConfirmation(const base::Context& ctx, const std::string& confirmationId,
                                        const std::string& deliveryId, const std::vector<std::string>& itemIds) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  auto tx = db_->Begin();
  if (!tx) return std::move(tx).error();
  std::optional<std::string> storedIds;
  std::string requestedAt;
  VYN_TRY(tx->Query(
      "SELECT item_ids_json, requested_at FROM crm_confirmations WHERE desktop_confirmation_id = ? AND delivery_id = ? "
      "AND status = 'pending'",
      {confirmationId, deliveryId}, [&](const Row& r) {
        storedIds = r.Text(0);
        requestedAt = r.Text(1);
      }));
  // No pending row for this id and delivery: it was already promoted or rejected, or it belongs to
  // another delivery.
  if (!storedIds) return Stale();
  std::vector<std::string> stored;
  {
    auto j = base::ParseJson(*storedIds);
    // A stored list that is not a JSON array of strings counts as stale, not as a database error.
    if (!j || !j->is_array()) return Stale();
    for (const auto& v : *j) {
      if (!v.is_string()) return Stale();
      stored.push_back(v.get<std::string>());
    }
  }
  // Sorted copies make the match order-insensitive: stored ["b", "a"] equals given ["a", "b"].
  // Stored lists hold no duplicates, so a given list with one never matches.
  std::vector<std::string> given = itemIds;
  std::sort(stored.begin(), stored.end());
  std::sort(given.begin(), given.end());
  if (stored != given) return Stale();
  // Each item is checked again at promotion: one cancelled or expired since the request changes no
  // row, and the promotion returns stale before Commit.
  for (const auto& id : itemIds) {
    auto n = tx->Exec(
        "UPDATE crm_queue_items SET status = 'confirmed', desktop_confirmation_id = ?, updated_at = ? "
        "WHERE client_message_id = ? AND delivery_id = ? AND status = 'received' AND reservation_expires_at > ?",
        {confirmationId, now, id, deliveryId, now});
    if (!n) return std::move(n).error();
    if (*n != 1) return Stale();
  }
  // What the user did not pick is dropped; items that arrived after the request were never shown.
  VYN_TRY(tx->Exec(
      "UPDATE crm_queue_items SET status = 'cancelled', updated_at = ? WHERE delivery_id = ? AND status = 'received' "
      "AND COALESCE(desktop_confirmation_id, '') = '' AND received_at <= ?",
      {now, deliveryId, requestedAt}));
  VYN_TRY(tx->Exec("UPDATE crm_confirmations SET status = 'confirmed', confirmed_at = ? "
                   "WHERE desktop_confirmation_id = ? AND status = 'pending'",
                   {now, confirmationId}));
  // The batch becomes confirmed whatever its current status, and confirmed_count grows by the
  // number of listed items.
  VYN_TRY(tx->Exec("UPDATE crm_queue_batches SET status = 'confirmed', confirmed_count = confirmed_count + ?, "
                   "confirmed_at = ? WHERE delivery_id = ?",
                   {static_cast<int64_t>(itemIds.size()), now, deliveryId}));
  return tx->Commit();
}

base::Status Queue::RejectDelivery(const base::Context& ctx, const std::string& deliveryId) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  // All three updates commit together, so no reader sees the batch cancelled while its items are
  // still open.
  return db_->InTx([&](Tx& tx) -> base::Status {
    // An item already in sending is left alone, so RecordWireResult and MarkAcked can still finish
    // it.
    VYN_TRY(tx.Exec(fmt::format("UPDATE crm_queue_items SET status = 'cancelled', updated_at = ? "
                                "WHERE delivery_id = ? AND status IN {}",
                                kPreSend),
                    {now, deliveryId}));
    VYN_TRY(tx.Exec("UPDATE crm_queue_batches SET status = 'cancelled' WHERE delivery_id = ?", {deliveryId}));
    // A confirmation already confirmed stays so, but its items are now cancelled and SendableItems
    // no longer yields them.
    VYN_TRY(tx.Exec("UPDATE crm_confirmations SET status = 'rejected' WHERE delivery_id = ? AND status = 'pending'",
                    {deliveryId}));
    return base::Ok();
  });
}

base::Result<std::vector<OutboundItem>> Queue::SendableItems(const base::Context& ctx, const std::string& deliveryId) {
  VYN_TRY(CtxErr(ctx));
  std::vector<OutboundItem> out;
  // Unlike DeliveriesWithSendableItems this does not filter on the reservation; PrepareSend checks
  // it before anything is sent.
  auto st = db_->Query(fmt::format("SELECT {} FROM crm_queue_items i JOIN crm_confirmations c "
                                   "ON c.desktop_confirmation_id = i.desktop_confirmation_id AND c.delivery_id = i.delivery_id "
                                   "WHERE i.delivery_id = ? AND i.status = 'confirmed' AND c.status = 'confirmed' "
                                   "ORDER BY i.rowid",
                                   kItemColumns),
                       {deliveryId}, [&](const Row& r) { out.push_back(ReadItem(r)); });
  if (!st) return base::Wrap("load sendable CRM items", st.error());
  return out;
}

base::Result<std::vector<std::string>> Queue::DeliveriesWithSendableItems(const base::Context& ctx) {
  VYN_TRY(CtxErr(ctx));
  std::vector<std::string> out;
  auto st = db_->Query(
      "SELECT b.delivery_id FROM crm_queue_batches b WHERE EXISTS (SELECT 1 FROM crm_queue_items i "
      "JOIN crm_confirmations c ON c.desktop_confirmation_id = i.desktop_confirmation_id AND c.delivery_id = i.delivery_id "
      "WHERE i.delivery_id = b.delivery_id AND i.status = 'confirmed' AND c.status = 'confirmed' "
      "AND i.reservation_expires_at > ?) ORDER BY b.rowid",
      {QueueTime(base::Now())}, [&](const Row& r) { out.push_back(r.Text(0)); });
  if (!st) return base::Wrap("load sendable CRM deliveries", st.error());
  return out;
}

base::Result<ItemStatus> Queue::GetItemStatus(const base::Context& ctx, const std::string& clientMessageId) {
  VYN_TRY(CtxErr(ctx));
  // An unknown id leaves s empty instead of failing.
  ItemStatus s;
  VYN_TRY(db_->Query("SELECT status FROM crm_queue_items WHERE client_message_id = ?", {clientMessageId},
                     [&](const Row& r) { s = r.Text(0); }));
  return s;
}

base::Result<bool> Queue::PrepareSend(const base::Context& ctx, const OutboundItem& item, const std::string& stableMessageId) {
  VYN_TRY(CtxErr(ctx));
  // An item without a confirmation could never match the guard below, so it is refused before a
  // transaction opens.
  if (item.ConfirmationID.empty()) return false;
  const std::string now = QueueTime(base::Now());
  auto tx = db_->Begin();
  if (!tx) return std::move(tx).error();
  // ?1 is both the update time and the reservation bound; the EXISTS checks again that the
  // confirmation is still confirmed, so an outdated OutboundItem cannot be taken.
  auto n = tx->Exec(
      "UPDATE crm_queue_items SET status = 'sending', attempt_count = attempt_count + 1, updated_at = ?1 "
      "WHERE client_message_id = ?2 AND delivery_id = ?3 AND status = 'confirmed' AND desktop_confirmation_id = ?4 "
      "AND reservation_expires_at > ?1 AND EXISTS (SELECT 1 FROM crm_confirmations c "
      "WHERE c.desktop_confirmation_id = ?4 AND c.delivery_id = ?3 AND c.status = 'confirmed')",
      {now, item.ClientMessageID, item.DeliveryID, item.ConfirmationID});
  if (!n) return std::move(n).error();
  // Someone else took the item or it is no longer sendable: the transaction is committed with no
  // change and false is returned, not an error.
  if (*n != 1) {
    VYN_TRY(tx->Commit());
    return false;
  }
  // On a repeat for the same item only updated_at changes, so the first stable_message_id and the
  // journal's wire and ack status are kept.
  VYN_TRY(tx->Exec(
      "INSERT INTO crm_send_journal (client_message_id, desktop_confirmation_id, stable_message_id, wire_status, "
      "ack_status, updated_at) VALUES (?, ?, ?, 'prepared', 'pending', ?) "
      "ON CONFLICT(client_message_id) DO UPDATE SET updated_at = excluded.updated_at",
      {item.ClientMessageID, item.ConfirmationID, stableMessageId, now}));
  VYN_TRY(tx->Commit());
  return true;
}

base::Status Queue::RecordWireResult(const base::Context& ctx, const OutboundItem& item, const std::string& providerMessageId,
                                     const base::Error* sendError) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  const bool sent = sendError == nullptr;
  // The provider id is stored only on success and only when not blank; a failure stores NULL.
  const Value provider = sent ? NullIfBlank(providerMessageId) : Value(nullptr);
  return db_->InTx([&](Tx& tx) -> base::Status {
    // Guarded on sending: if Recover already moved the item to failed_unacked, no row changes and
    // that is not an error.
    VYN_TRY(tx.Exec("UPDATE crm_queue_items SET status = ?, provider_message_id = ?, failure_category = ?, updated_at = ? "
                    "WHERE client_message_id = ? AND status = 'sending'",
                    {sent ? kItemSentUnacked : kItemFailedUnacked, provider,
                     sent ? Value(nullptr) : Value(kFailureSendFailed), now, item.ClientMessageID}));
    // The journal keeps what happened on the wire even when the item was revoked meanwhile.
    VYN_TRY(tx.Exec("UPDATE crm_send_journal SET provider_message_id = ?, wire_status = ?, wire_completed_at = ?, "
                    "updated_at = ? WHERE client_message_id = ?",
                    {provider, sent ? "sent" : "failed", now, now, item.ClientMessageID}));
    return base::Ok();
  });
}

base::Result<std::vector<OutboundItem>> Queue::PendingAcks(const base::Context& ctx) {
  VYN_TRY(CtxErr(ctx));
  std::vector<OutboundItem> out;
  // The journal must hold a wire outcome still awaiting its ack and the item must be in an unacked
  // status, so items already acked or never sent are left out.
  VYN_TRY(db_->Query(fmt::format("SELECT {} FROM crm_queue_items i JOIN crm_send_journal j "
                                 "ON j.client_message_id = i.client_message_id "
                                 "WHERE j.ack_status = 'pending' AND j.wire_status IN ('sent', 'failed') "
                                 "AND i.status IN ('sent_unacked', 'failed_unacked') ORDER BY i.rowid",
                                 kItemColumns),
                     {}, [&](const Row& r) { out.push_back(ReadItem(r)); }));
  return out;
}

base::Status Queue::MarkAcked(const base::Context& ctx, const std::string& clientMessageId, bool sent) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  auto tx = db_->Begin();
  if (!tx) return std::move(tx).error();
  // The expected status follows the flag: sent=true needs sent_unacked, so reporting sent for a
  // failed_unacked item changes no row.
  auto n = tx->Exec("UPDATE crm_queue_items SET status = ?, updated_at = ? WHERE client_message_id = ? AND status = ?",
                    {sent ? kItemSent : kItemFailed, now, clientMessageId, sent ? kItemSentUnacked : kItemFailedUnacked});
  if (!n) return std::move(n).error();
  // Returning here comes before the journal and counter updates run and before Commit.
  if (*n != 1) return CRMError(kErrAckStateChanged);
  // Guarded on pending: a journal row already acked is left as it is.
  VYN_TRY(tx->Exec("UPDATE crm_send_journal SET ack_status = 'acked', updated_at = ? "
                   "WHERE client_message_id = ? AND ack_status = 'pending'",
                   {now, clientMessageId}));
  // The counter column is one of two fixed names picked by the flag; the subquery finds the item's
  // delivery to name the batch.
  VYN_TRY(tx->Exec(fmt::format("UPDATE crm_queue_batches SET {0} = {0} + 1 WHERE delivery_id = "
                               "(SELECT delivery_id FROM crm_queue_items WHERE client_message_id = ?)",
                               sent ? "sent_count" : "failed_count"),
                   {clientMessageId}));
  return tx->Commit();
}

}  // namespace vyn::crm
