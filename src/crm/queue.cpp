#include "crm/queue.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/timefmt.hpp"

namespace vyn::crm {
namespace {

using base::sqlite::Row;
using base::sqlite::Tx;
using base::sqlite::Value;

// Not yet handed to WhatsApp: what a cancellation, a rejection or an expiry may still stop. Items
// in `sending`, `sent_unacked` or `failed_unacked` go on to their recorded, acknowledged result.
constexpr const char* kPreSend = "('received', 'unsupported', 'confirmed', 'retry_wait')";
constexpr const char* kTerminal = "('sent', 'failed', 'cancelled', 'expired')";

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

constexpr const char* kItemColumns =
    "i.client_message_id, i.queue_row_id, i.delivery_id, i.destination, i.recipient_name, i.content_json, "
    "i.not_before, i.reservation_expires_at, i.status, i.desktop_confirmation_id, i.provider_message_id";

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

Value NullIfBlank(const std::string& s) {
  if (base::TrimSpace(s).empty()) return nullptr;
  return s;
}

base::Status CtxErr(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

base::Error Stale() { return CRMError(kErrStaleConfirmation); }

base::Status Validate(const OutboundBatch& b) {
  if (base::TrimSpace(b.DeliveryID).empty() || b.InstanceID <= 0 || b.TenantID <= 0 || b.Items.empty())
    return CRMError(kErrInvalidBatch);
  std::set<std::string_view> seen;
  for (const auto& it : b.Items) {
    if (it.ClientMessageID.empty() || it.QueueRowID <= 0 || it.Destination.empty() || it.Content.empty() ||
        it.DeliveryID != b.DeliveryID)
      return CRMError(kErrInvalidItem);
    if (!seen.insert(it.ClientMessageID).second) return CRMError(kErrDuplicateItem);
  }
  return base::Ok();
}

// The first n code points of UTF-8 text; a byte that starts no valid sequence counts as one.
std::string_view PrefixRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    i += len;
    ++count;
  }
  return s.substr(0, i);
}

std::string StringField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

PreviewItem MakePreviewItem(std::string id, std::string_view destination, std::string name, std::string_view content) {
  PreviewItem p{std::move(id), MaskRecipient(destination), std::move(name), {}, {}};
  auto j = base::ParseJson(content);
  if (!j || !j->is_object()) return p;
  p.Kind = StringField(*j, "kind");
  if (p.Kind == "media") p.Kind = StringField(*j, "mediaType");
  std::string text = StringField(*j, "body");
  if (text.empty()) text = StringField(*j, "caption");
  constexpr size_t kPreviewRunes = 160;
  if (base::RuneCount(text) > kPreviewRunes) text = std::string(PrefixRunes(text, kPreviewRunes)) + "…";
  p.Preview = std::move(text);
  return p;
}

}  // namespace

std::string QueueTime(base::SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  std::string whole = base::FormatRFC3339(secs);  // ends in "Z"
  whole.pop_back();
  return fmt::format("{}.{:09d}Z", whole, nanos);
}

std::string MaskRecipient(std::string_view destination) {
  std::string digits;
  for (char c : destination)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() <= 4) return digits;
  return "*****" + digits.substr(digits.size() - 4);
}

bool SupportedContent(std::string_view content) {
  auto j = base::ParseJson(content);
  if (!j || !j->is_object()) return false;
  static const std::set<std::string> kKinds{"text", "image", "video", "audio", "document"};
  static const std::set<std::string> kMedia{"image", "video", "audio", "document"};
  std::string kind = StringField(*j, "kind");
  if (kKinds.contains(kind)) return true;
  return kind == "media" && kMedia.contains(StringField(*j, "mediaType"));
}

void to_json(base::Json& j, const PreviewItem& p) {
  j = base::Json::object();
  j["clientMessageId"] = p.ClientMessageID;
  j["recipient"] = p.Recipient;
  base::PutIfNotEmpty(j, "recipientName", p.RecipientName);
  j["kind"] = p.Kind;
  j["preview"] = p.Preview;
}

void to_json(base::Json& j, const DeliveryPreview& p) {
  base::Json instance{{"id", p.Instance.ID}, {"name", p.Instance.Name}};
  base::PutIfNotEmpty(instance, "phone", p.Instance.Phone);
  base::Json items = base::Json::array();
  for (const auto& it : p.Items) items.push_back(it);
  j = base::Json{{"deliveryId", p.DeliveryID},
                 {"tenant", base::Json{{"id", p.Tenant.ID}, {"name", p.Tenant.Name}}},
                 {"instance", std::move(instance)},
                 {"total", p.Total},
                 {"items", std::move(items)}};
}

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

base::Status Queue::Ingest(const base::Context& ctx, const OutboundBatch& batch, std::function<void()> afterCommit) {
  VYN_TRY(CtxErr(ctx));
  VYN_TRY(Validate(batch));
  const base::SysTime now = base::Now();
  const std::string nowText = QueueTime(now);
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
      const bool zeroExpiry = it.ReservationExpiresAt == base::SysTime{};
      const bool zeroNotBefore = it.NotBefore == base::SysTime{};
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
    r = tx->Exec(
        "INSERT INTO crm_audit_events (event_type, delivery_id, item_count, created_at) VALUES ('relay_received', ?, ?, ?)",
        {batch.DeliveryID, static_cast<int64_t>(batch.Items.size()), nowText});
    if (!r) return base::Wrap("audit relay ingestion", std::move(r).error());
    if (auto st = tx->Commit(); !st) return base::Wrap("commit relay ingestion", st.error());
  }
  if (afterCommit) afterCommit();
  return base::Ok();
}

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
    VYN_TRY(tx.Exec("UPDATE crm_queue_batches SET status = 'locked_revoked' "
                    "WHERE status NOT IN ('completed', 'partial_failure', 'cancelled', 'expired')"));
    return base::Ok();
  });
}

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
    VYN_TRY(tx.Exec("UPDATE crm_queue_items SET status = 'failed_unacked', provider_message_id = NULL, "
                    "failure_category = ?, updated_at = ? WHERE status = 'sending'",
                    {kFailureSendInterrupted, now}));
    VYN_TRY(tx.Exec("UPDATE crm_queue_batches SET status = 'paused_recovery' WHERE status = 'running'"));
    return base::Ok();
  });
  if (!st) return base::Wrap("recover CRM queue", st.error());
  return base::Ok();
}

base::Status Queue::PruneAudit(const base::Context& ctx, base::SysTime cutoff) {
  VYN_TRY(CtxErr(ctx));
  auto r = db_->Exec("DELETE FROM crm_audit_events WHERE created_at < ?", {QueueTime(cutoff)});
  if (!r) return base::Wrap("prune CRM audit events", std::move(r).error());
  return base::Ok();
}

base::Result<DeliveryPreview> Queue::GetDeliveryPreview(const base::Context& ctx, const std::string& deliveryId,
                                                        const TenantIdentity& tenant, const InstanceIdentity& instance) {
  VYN_TRY(CtxErr(ctx));
  DeliveryPreview p{deliveryId, tenant, instance, 0, {}};
  VYN_TRY(db_->QueryRow("SELECT total FROM crm_queue_batches WHERE delivery_id = ?", {deliveryId},
                        [&](const Row& r) { p.Total = r.Int(0); }));
  // Items whose reservation has run out are left off: confirming one would fail the whole
  // confirmation as stale.
  VYN_TRY(db_->Query(
      "SELECT client_message_id, destination, recipient_name, content_json FROM crm_queue_items "
      "WHERE delivery_id = ? AND status = 'received' AND reservation_expires_at > ? ORDER BY rowid",
      {deliveryId, QueueTime(base::Now())}, [&](const Row& r) {
        p.Items.push_back(MakePreviewItem(r.Text(0), r.TextView(1), r.Text(2), r.TextView(3)));
      }));
  return p;
}

base::Result<std::string> Queue::NextPendingDeliveryID(const base::Context& ctx) {
  VYN_TRY(CtxErr(ctx));
  std::string id;
  auto st = db_->Query(
      "SELECT b.delivery_id FROM crm_queue_batches b WHERE EXISTS (SELECT 1 FROM crm_queue_items i "
      "WHERE i.delivery_id = b.delivery_id AND i.status = 'received' AND i.reservation_expires_at > ?) "
      "ORDER BY b.rowid LIMIT 1",
      {QueueTime(base::Now())}, [&](const Row& r) { id = r.Text(0); });
  if (!st) return base::Wrap("select next pending CRM delivery", st.error());
  return id;
}

base::Status Queue::CreatePendingConfirmation(const base::Context& ctx, const std::string& confirmationId,
                                              const std::string& deliveryId, const std::vector<std::string>& itemIds) {
  VYN_TRY(CtxErr(ctx));
  if (confirmationId.empty() || deliveryId.empty() || itemIds.empty()) return Stale();
  if (std::set<std::string>(itemIds.begin(), itemIds.end()).size() != itemIds.size()) return Stale();
  const std::string now = QueueTime(base::Now());
  auto tx = db_->Begin();
  if (!tx) return std::move(tx).error();
  for (const auto& id : itemIds) {
    int64_t n = 0;
    VYN_TRY(tx->QueryRow(
        "SELECT COUNT(*) FROM crm_queue_items WHERE client_message_id = ? AND delivery_id = ? AND status = 'received' "
        "AND reservation_expires_at > ?",
        {id, deliveryId, now}, [&](const Row& r) { n = r.Int(0); }));
    if (n != 1) return Stale();
  }
  auto r = tx->Exec(
      "INSERT INTO crm_confirmations (desktop_confirmation_id, delivery_id, item_ids_json, status, requested_at) "
      "VALUES (?, ?, ?, 'pending', ?)",
      {confirmationId, deliveryId, base::Json(itemIds).dump(), now});
  if (!r) return base::Wrap("persist pending confirmation", std::move(r).error());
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
  if (!storedIds) return Stale();
  std::vector<std::string> stored;
  {
    auto j = base::ParseJson(*storedIds);
    if (!j || !j->is_array()) return Stale();
    for (const auto& v : *j) {
      if (!v.is_string()) return Stale();
      stored.push_back(v.get<std::string>());
    }
  }
  std::vector<std::string> given = itemIds;
  std::sort(stored.begin(), stored.end());
  std::sort(given.begin(), given.end());
  if (stored != given) return Stale();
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
  VYN_TRY(tx->Exec("UPDATE crm_queue_batches SET status = 'confirmed', confirmed_count = confirmed_count + ?, "
                   "confirmed_at = ? WHERE delivery_id = ?",
                   {static_cast<int64_t>(itemIds.size()), now, deliveryId}));
  return tx->Commit();
}

base::Status Queue::RejectDelivery(const base::Context& ctx, const std::string& deliveryId) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  return db_->InTx([&](Tx& tx) -> base::Status {
    VYN_TRY(tx.Exec(fmt::format("UPDATE crm_queue_items SET status = 'cancelled', updated_at = ? "
                                "WHERE delivery_id = ? AND status IN {}",
                                kPreSend),
                    {now, deliveryId}));
    VYN_TRY(tx.Exec("UPDATE crm_queue_batches SET status = 'cancelled' WHERE delivery_id = ?", {deliveryId}));
    VYN_TRY(tx.Exec("UPDATE crm_confirmations SET status = 'rejected' WHERE delivery_id = ? AND status = 'pending'",
                    {deliveryId}));
    return base::Ok();
  });
}

base::Result<std::vector<OutboundItem>> Queue::SendableItems(const base::Context& ctx, const std::string& deliveryId) {
  VYN_TRY(CtxErr(ctx));
  std::vector<OutboundItem> out;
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
  ItemStatus s;
  VYN_TRY(db_->Query("SELECT status FROM crm_queue_items WHERE client_message_id = ?", {clientMessageId},
                     [&](const Row& r) { s = r.Text(0); }));
  return s;
}

base::Result<bool> Queue::PrepareSend(const base::Context& ctx, const OutboundItem& item, const std::string& stableMessageId) {
  VYN_TRY(CtxErr(ctx));
  if (item.ConfirmationID.empty()) return false;
  const std::string now = QueueTime(base::Now());
  auto tx = db_->Begin();
  if (!tx) return std::move(tx).error();
  auto n = tx->Exec(
      "UPDATE crm_queue_items SET status = 'sending', attempt_count = attempt_count + 1, updated_at = ?1 "
      "WHERE client_message_id = ?2 AND delivery_id = ?3 AND status = 'confirmed' AND desktop_confirmation_id = ?4 "
      "AND reservation_expires_at > ?1 AND EXISTS (SELECT 1 FROM crm_confirmations c "
      "WHERE c.desktop_confirmation_id = ?4 AND c.delivery_id = ?3 AND c.status = 'confirmed')",
      {now, item.ClientMessageID, item.DeliveryID, item.ConfirmationID});
  if (!n) return std::move(n).error();
  if (*n != 1) {
    VYN_TRY(tx->Commit());
    return false;
  }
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
  const Value provider = sent ? NullIfBlank(providerMessageId) : Value(nullptr);
  return db_->InTx([&](Tx& tx) -> base::Status {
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
  auto n = tx->Exec("UPDATE crm_queue_items SET status = ?, updated_at = ? WHERE client_message_id = ? AND status = ?",
                    {sent ? kItemSent : kItemFailed, now, clientMessageId, sent ? kItemSentUnacked : kItemFailedUnacked});
  if (!n) return std::move(n).error();
  if (*n != 1) return CRMError(kErrAckStateChanged);
  VYN_TRY(tx->Exec("UPDATE crm_send_journal SET ack_status = 'acked', updated_at = ? "
                   "WHERE client_message_id = ? AND ack_status = 'pending'",
                   {now, clientMessageId}));
  VYN_TRY(tx->Exec(fmt::format("UPDATE crm_queue_batches SET {0} = {0} + 1 WHERE delivery_id = "
                               "(SELECT delivery_id FROM crm_queue_items WHERE client_message_id = ?)",
                               sent ? "sent_count" : "failed_count"),
                   {clientMessageId}));
  return tx->Commit();
}

base::Status Queue::Expire(const base::Context& ctx, base::SysTime cutoff) {
  VYN_TRY(CtxErr(ctx));
  const std::string now = QueueTime(base::Now());
  auto tx = db_->Begin();
  if (!tx) return base::Wrap("expire CRM items", std::move(tx).error());
  auto r = tx->Exec(fmt::format("UPDATE crm_queue_items SET status = 'expired', updated_at = ? "
                                "WHERE status IN {} AND reservation_expires_at <= ?",
                                kPreSend),
                    {now, QueueTime(cutoff)});
  if (!r) return base::Wrap("expire CRM items", std::move(r).error());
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
