// The queue's schema and stored time form, and what happens to items outside the user's
// confirmation: arrival, cancellation, revocation, counts, recovery at start, audit pruning and
// expiry. What the page sees is in queue_preview.cpp; confirmation and sending in queue_send.cpp.
#include "crm/queue.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "crm/queue_internal.hpp"

namespace vyn::crm {
namespace internal {

using base::sqlite::Value;

// Whitespace-only text is stored as NULL, so the COALESCE in Ingest still fills a campaign_id that
// was blank before.
Value NullIfBlank(const std::string& s) {
  if (base::TrimSpace(s).empty()) return nullptr;
  return s;
}

// Each Queue method checks this once at entry, so a cancelled context stops a method before it
// opens a transaction.
base::Status CtxErr(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

// A missing or non-string field gives "", which matches no kind in SupportedContent.
std::string StringField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace internal

using namespace internal;

namespace {

using base::sqlite::Row;
using base::sqlite::Tx;
using base::sqlite::Value;

// Run in order by InitQueueSchema, with referenced tables created first. IF NOT EXISTS makes a
// rerun at every start harmless, but it never changes a table that already exists.
constexpr const char* kSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS crm_queue_batches (
  delivery_id TEXT PRIMARY KEY,
  campaign_id TEXT,
  instance_id INTEGER NOT NULL,
  tenant_id INTEGER NOT NULL,
  status TEXT NOT NULL,
  total INTEGER NOT NULL,
  confirmed_count INTEGER NOT NULL DEFAULT 0,
  sent_count INTEGER NOT NULL DEFAULT 0,
  failed_count INTEGER NOT NULL DEFAULT 0,
  received_at TEXT NOT NULL,
  confirmed_at TEXT,
  completed_at TEXT,
  last_error_code TEXT))sql",
    R"sql(CREATE TABLE IF NOT EXISTS crm_queue_items (
  client_message_id TEXT PRIMARY KEY,
  delivery_id TEXT NOT NULL REFERENCES crm_queue_batches(delivery_id),
  queue_row_id INTEGER NOT NULL,
  destination TEXT NOT NULL,
  recipient_name TEXT,
  content_json TEXT NOT NULL,
  status TEXT NOT NULL,
  reservation_expires_at TEXT NOT NULL,
  not_before TEXT,
  desktop_confirmation_id TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  provider_message_id TEXT,
  failure_category TEXT,
  failure_detail_redacted TEXT,
  received_at TEXT NOT NULL,
  updated_at TEXT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS crm_queue_items_delivery_status_idx ON crm_queue_items(delivery_id, status)",
    R"sql(CREATE TABLE IF NOT EXISTS crm_confirmations (
  desktop_confirmation_id TEXT PRIMARY KEY,
  delivery_id TEXT NOT NULL REFERENCES crm_queue_batches(delivery_id),
  item_ids_json TEXT NOT NULL,
  status TEXT NOT NULL,
  requested_at TEXT NOT NULL,
  confirmed_at TEXT))sql",
    R"sql(CREATE TABLE IF NOT EXISTS crm_send_journal (
  client_message_id TEXT PRIMARY KEY REFERENCES crm_queue_items(client_message_id),
  desktop_confirmation_id TEXT NOT NULL,
  stable_message_id TEXT NOT NULL,
  provider_message_id TEXT,
  wire_status TEXT NOT NULL,
  wire_completed_at TEXT,
  ack_status TEXT NOT NULL DEFAULT 'pending',
  updated_at TEXT NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS crm_audit_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type TEXT NOT NULL,
  delivery_id TEXT,
  item_count INTEGER NOT NULL DEFAULT 0,
  safe_category TEXT,
  created_at TEXT NOT NULL))sql",
};

// The whole batch is refused at the first bad item. Duplicate ids within a batch give
// kErrDuplicateItem; ids already stored from an earlier batch are left to ON CONFLICT in Ingest.
base::Status Validate(const OutboundBatch& b) {
  if (base::TrimSpace(b.DeliveryID).empty() || b.InstanceID <= 0 || b.TenantID <= 0 || b.Items.empty())
    return CRMError(kErrInvalidBatch);
  // Holds views into b.Items, which stay valid for the loop.
  std::set<std::string_view> seen;
  for (const auto& it : b.Items) {
    if (it.ClientMessageID.empty() || it.QueueRowID <= 0 || it.Destination.empty() || it.Content.empty() ||
        it.DeliveryID != b.DeliveryID)
      return CRMError(kErrInvalidItem);
    if (!seen.insert(it.ClientMessageID).second) return CRMError(kErrDuplicateItem);
  }
  return base::Ok();
}

}  // namespace

// The fraction always has nine digits, so stored times that share the seconds format compare
// correctly as text in the SQL below. Example: 12:00:01.5 gives a seconds part ending in
// "12:00:01" followed by ".500000000Z".
std::string QueueTime(base::SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  std::string whole = base::FormatRFC3339(secs);  // ends in "Z"
  // Removes the "Z" so that the fraction can go before it.
  whole.pop_back();
  return fmt::format("{}.{:09d}Z", whole, nanos);
}

// Examples: {"kind":"text"} and {"kind":"media","mediaType":"video"} are supported;
// {"kind":"media","mediaType":"sticker"}, non-JSON and non-object content are not. Ingest still
// stores such items, with status kItemUnsupported.
bool SupportedContent(std::string_view content) {
  auto j = base::ParseJson(content);
  if (!j || !j->is_object()) return false;
  static const std::set<std::string> kKinds{"text", "image", "video", "audio", "document"};
  static const std::set<std::string> kMedia{"image", "video", "audio", "document"};
  std::string kind = StringField(*j, "kind");
  if (kKinds.contains(kind)) return true;
  return kind == "media" && kMedia.contains(StringField(*j, "mediaType"));
}

// Stops at the first failing statement; statements that ran before it stay applied.
base::Status InitQueueSchema(base::sqlite::Db& db) {
  for (const char* stmt : kSchema)
    if (auto st = db.ExecScript(stmt); !st) return base::Wrap("initialize CRM queue", st.error());
  return base::Ok();
}

Queue::Queue(base::sqlite::Db* db) : db_(db) {}

base::Status Queue::Init(const base::Context& ctx) {
  VYN_TRY(CtxErr(ctx));
  return InitQueueSchema(*db_);
}

// Ingests the whole batch in one transaction, so a replay is idempotent. The batch row keeps its
// status, instance, tenant and received_at, gains a campaign only if it had none, and its total
// never shrinks.
base::Status Queue::Ingest(const base::Context& ctx, const OutboundBatch& batch, std::function<void()> afterCommit) {
  VYN_TRY(CtxErr(ctx));
  VYN_TRY(Validate(batch));
  const base::SysTime now = base::Now();
  const std::string nowText = QueueTime(now);
  // Items that arrive without an expiry are reserved for 24 hours from receipt.
  const std::string defaultExpiry = QueueTime(now + std::chrono::hours(24));
  {
    auto tx = db_->Begin();
    if (!tx) return base::Wrap("begin queue ingestion", std::move(tx).error());
    auto r = tx->Exec(
        "INSERT INTO crm_queue_batches (delivery_id, campaign_id, instance_id, tenant_id, status, total, received_at) "
        "VALUES (?, ?, ?, ?, 'awaiting_confirmation', ?, ?) "
        "ON CONFLICT(delivery_id) DO UPDATE SET "
        "campaign_id = COALESCE(crm_queue_batches.campaign_id, excluded.campaign_id), "
        "total = MAX(crm_queue_batches.total, excluded.total)",
        {batch.DeliveryID, NullIfBlank(batch.CampaignID), batch.InstanceID, batch.TenantID,
         static_cast<int64_t>(batch.Items.size()), nowText});
    if (!r) return base::Wrap("persist relay batch", std::move(r).error());
    for (const auto& it : batch.Items) {
      // A default-constructed SysTime means the relay sent no value.
      const bool zeroExpiry = it.ReservationExpiresAt == base::SysTime{};
      const bool zeroNotBefore = it.NotBefore == base::SysTime{};
      // DO NOTHING keeps an already known item as it is, so a replayed item cannot reset one that
      // is sent or cancelled.
      r = tx->Exec(
          "INSERT INTO crm_queue_items (client_message_id, delivery_id, queue_row_id, destination, recipient_name, "
          "content_json, status, reservation_expires_at, not_before, received_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(client_message_id) DO NOTHING",
          {it.ClientMessageID, batch.DeliveryID, it.QueueRowID, it.Destination, NullIfBlank(it.RecipientName), it.Content,
           SupportedContent(it.Content) ? kItemReceived : kItemUnsupported,
           zeroExpiry ? defaultExpiry : QueueTime(it.ReservationExpiresAt),
           zeroNotBefore ? Value(nullptr) : Value(QueueTime(it.NotBefore)), nowText, nowText});
      if (!r) return base::Wrap("persist relay item", std::move(r).error());
    }
    // A later event of the same campaign may add items without repeating the earlier ones.
    r = tx->Exec(
        "UPDATE crm_queue_batches SET total = MAX(total, (SELECT COUNT(*) FROM crm_queue_items WHERE delivery_id = ?1)) "
        "WHERE delivery_id = ?1",
        {batch.DeliveryID});
    if (!r) return base::Wrap("persist relay batch", std::move(r).error());
    // item_count is the size of the incoming batch, not the number of rows newly inserted.
    r = tx->Exec(
        "INSERT INTO crm_audit_events (event_type, delivery_id, item_count, created_at) VALUES ('relay_received', ?, ?, ?)",
        {batch.DeliveryID, static_cast<int64_t>(batch.Items.size()), nowText});
    if (!r) return base::Wrap("audit relay ingestion", std::move(r).error());
    if (auto st = tx->Commit(); !st) return base::Wrap("commit relay ingestion", st.error());
  }
  // Runs only after a successful commit, and after the transaction object has gone out of scope.
  if (afterCommit) afterCommit();
  return base::Ok();
}

// Marks items cancelled in one transaction. Ids that are unknown, or whose item is no longer in a
// kPreSend status, are skipped without error.
base::Status Queue::Cancel(const base::Context& ctx, const std::vector<std::string>& ids) {
  VYN_TRY(CtxErr(ctx));
  if (ids.empty()) return base::Ok();
  const std::string now = QueueTime(base::Now());
  const std::string sql = fmt::format(
      "UPDATE crm_queue_items SET status = 'cancelled', updated_at = ? WHERE client_message_id = ? AND status IN {}",
      kPreSend);
  auto st = db_->InTx([&](Tx& tx) -> base::Status {
    for (const auto& id : ids) VYN_TRY(tx.Exec(sql, {now, id}));
    return base::Ok();
  });
  if (!st) return base::Wrap("lock CRM item", st.error());
  return base::Ok();
}

base::Status Queue::LockRevoked(const base::Context& ctx) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  return db_->InTx([&](Tx& tx) -> base::Status {
    // A revoked device can no longer report anything, so even items awaiting their ack stop here.
    VYN_TRY(tx.Exec(fmt::format("UPDATE crm_queue_items SET status = 'cancelled', updated_at = ? WHERE status NOT IN {}",
                                kTerminal),
                    {now}));
    // Batches already in one of the four listed final statuses keep them; every other batch
    // becomes locked_revoked.
    VYN_TRY(tx.Exec("UPDATE crm_queue_batches SET status = 'locked_revoked' "
                    "WHERE status NOT IN ('completed', 'partial_failure', 'cancelled', 'expired')"));
    return base::Ok();
  });
}

// SUM over a boolean counts its matching rows, and COALESCE turns an empty table's NULL into 0.
// Statuses outside the five buckets, such as cancelled or expired, are counted in none.
base::Result<QueueCounts> Queue::Counts(const base::Context& ctx) {
  VYN_TRY(CtxErr(ctx));
  QueueCounts c;
  auto st = db_->QueryRow(
      "SELECT COALESCE(SUM(status IN ('received', 'unsupported')), 0), COALESCE(SUM(status = 'confirmed'), 0), "
      "COALESCE(SUM(status IN ('sending', 'sent_unacked', 'retry_wait')), 0), COALESCE(SUM(status = 'sent'), 0), "
      "COALESCE(SUM(status IN ('failed', 'failed_unacked')), 0) FROM crm_queue_items",
      {}, [&](const Row& r) { c = QueueCounts{r.Int(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4)}; });
  if (!st) return base::Wrap("count CRM queue", st.error());
  return c;
}

base::Status Queue::Recover(const base::Context& ctx) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  // The journal statements pick their items by status 'sending', so they must run before the item
  // update below moves those items away from it.
  auto st = db_->InTx([&](Tx& tx) -> base::Status {
    // The journal row is written with the move to `sending`; the insert only covers a file whose
    // journal row went missing, so that the item still reaches PendingAcks.
    VYN_TRY(tx.Exec(
        "UPDATE crm_send_journal SET wire_status = 'failed', provider_message_id = NULL, wire_completed_at = ?1, "
        "ack_status = 'pending', updated_at = ?1 "
        "WHERE client_message_id IN (SELECT client_message_id FROM crm_queue_items WHERE status = 'sending')",
        {now}));
    VYN_TRY(tx.Exec(
        "INSERT INTO crm_send_journal (client_message_id, desktop_confirmation_id, stable_message_id, wire_status, "
        "wire_completed_at, ack_status, updated_at) "
        "SELECT client_message_id, COALESCE(desktop_confirmation_id, ''), '', 'failed', ?1, 'pending', ?1 "
        "FROM crm_queue_items WHERE status = 'sending' ON CONFLICT(client_message_id) DO NOTHING",
        {now}));
    // Items cut off mid-send become failed_unacked with the interrupted category, so they are
    // acknowledged as failures and never resent.
    VYN_TRY(tx.Exec("UPDATE crm_queue_items SET status = 'failed_unacked', provider_message_id = NULL, "
                    "failure_category = ?, updated_at = ? WHERE status = 'sending'",
                    {kFailureSendInterrupted, now}));
    // Batches that were running when the process stopped are parked as paused_recovery.
    VYN_TRY(tx.Exec("UPDATE crm_queue_batches SET status = 'paused_recovery' WHERE status = 'running'"));
    return base::Ok();
  });
  if (!st) return base::Wrap("recover CRM queue", st.error());
  return base::Ok();
}

base::Status Queue::PruneAudit(const base::Context& ctx, base::SysTime cutoff) {
  VYN_TRY(CtxErr(ctx));
  // The comparison is strict, so an event stamped exactly at the cutoff is kept.
  auto r = db_->Exec("DELETE FROM crm_audit_events WHERE created_at < ?", {QueueTime(cutoff)});
  if (!r) return base::Wrap("prune CRM audit events", std::move(r).error());
  return base::Ok();
}

base::Status Queue::Expire(const base::Context& ctx, base::SysTime cutoff) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  // Both updates commit together, so no batch is marked expired without the item updates it
  // depends on.
  auto tx = db_->Begin();
  if (!tx) return base::Wrap("expire CRM items", std::move(tx).error());
  // Only items still before sending can expire; their reservation ends at or before the cutoff.
  auto r = tx->Exec(fmt::format("UPDATE crm_queue_items SET status = 'expired', updated_at = ? "
                                "WHERE status IN {} AND reservation_expires_at <= ?",
                                kPreSend),
                    {now, QueueTime(cutoff)});
  if (!r) return base::Wrap("expire CRM items", std::move(r).error());
  // A batch expires only when at least one of its items is expired and all of its items are in a
  // kTerminal status; an expired batch is not touched again.
  r = tx->Exec(fmt::format("UPDATE crm_queue_batches SET status = 'expired' WHERE status != 'expired' "
                           "AND EXISTS (SELECT 1 FROM crm_queue_items i WHERE i.delivery_id = crm_queue_batches.delivery_id "
                           "AND i.status = 'expired') "
                           "AND NOT EXISTS (SELECT 1 FROM crm_queue_items i WHERE i.delivery_id = "
                           "crm_queue_batches.delivery_id AND i.status NOT IN {})",
                           kTerminal));
  if (!r) return base::Wrap("expire CRM batches", std::move(r).error());
  if (auto st = tx->Commit(); !st) return base::Wrap("expire CRM items", st.error());
  return base::Ok();
}

}  // namespace vyn::crm
