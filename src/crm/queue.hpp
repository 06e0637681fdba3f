#pragma once
// The outbound delivery queue in the instance database (contacts.db): batches and items the CRM
// pushed, the user's confirmations, the send journal and a small audit trail. Every state change
// is one statement or transaction whose WHERE clause names the state it expects, so a stale
// confirmation, a cancellation racing a send or a restart mid-delivery never moves an item
// backwards or sends it twice.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "crm/errors.hpp"
#include "crm/handoffs.hpp"
#include "crm/types.hpp"

namespace vyn::crm {

// Item statuses (column crm_queue_items.status).
inline constexpr std::string_view kItemReceived = "received";
inline constexpr std::string_view kItemUnsupported = "unsupported";
inline constexpr std::string_view kItemConfirmed = "confirmed";
inline constexpr std::string_view kItemSending = "sending";
inline constexpr std::string_view kItemSentUnacked = "sent_unacked";
inline constexpr std::string_view kItemFailedUnacked = "failed_unacked";
inline constexpr std::string_view kItemSent = "sent";
inline constexpr std::string_view kItemFailed = "failed";
inline constexpr std::string_view kItemCancelled = "cancelled";
inline constexpr std::string_view kItemExpired = "expired";
inline constexpr std::string_view kItemRetryWait = "retry_wait";

// Batch statuses (column crm_queue_batches.status).
inline constexpr std::string_view kBatchAwaitingConfirmation = "awaiting_confirmation";
inline constexpr std::string_view kBatchConfirming = "confirming";
inline constexpr std::string_view kBatchConfirmed = "confirmed";
inline constexpr std::string_view kBatchCancelled = "cancelled";
inline constexpr std::string_view kBatchLockedRevoked = "locked_revoked";
inline constexpr std::string_view kBatchExpired = "expired";
inline constexpr std::string_view kBatchPausedRecovery = "paused_recovery";

inline constexpr std::string_view kErrAckStateChanged = "CRM ack state changed";
inline constexpr std::string_view kErrInvalidBatch = "invalid relay batch";
inline constexpr std::string_view kErrInvalidItem = "invalid relay item";
inline constexpr std::string_view kErrDuplicateItem = "duplicate relay item";

// Failure categories kept on failed items (never sent to the CRM, which always gets "send_failed").
inline constexpr std::string_view kFailureSendFailed = "send_failed";
// The program stopped while the item was being sent: whether WhatsApp took it is unknown.
inline constexpr std::string_view kFailureSendInterrupted = "send_interrupted";

struct PreviewItem {
  std::string ClientMessageID;
  std::string Recipient;  // masked
  std::string RecipientName;
  std::string Kind;
  std::string Preview;
  bool operator==(const PreviewItem&) const = default;
};
constexpr auto JsonFields(base::RecordOf<PreviewItem>) {
  using R = PreviewItem;
  return base::Fields("CrmPreviewItem", base::Field("clientMessageId", &R::ClientMessageID),
                      base::Field("recipient", &R::Recipient),
                      base::Field("recipientName", &R::RecipientName, base::kOmitEmpty),
                      base::Field("kind", &R::Kind), base::Field("preview", &R::Preview));
}
void to_json(base::Json& j, const PreviewItem& p);
void from_json(const base::Json& j, PreviewItem& p);

struct DeliveryPreview {
  std::string DeliveryID;
  TenantIdentity Tenant;
  InstanceIdentity Instance;
  int64_t Total = 0;
  std::vector<PreviewItem> Items;
};
constexpr auto JsonFields(base::RecordOf<DeliveryPreview>) {
  using R = DeliveryPreview;
  return base::Fields("CrmDeliveryPreview", base::Field("deliveryId", &R::DeliveryID), base::Field("tenant", &R::Tenant),
                      base::Field("instance", &R::Instance), base::Field("total", &R::Total),
                      base::Field("items", &R::Items));
}
void to_json(base::Json& j, const DeliveryPreview& p);
void from_json(const base::Json& j, DeliveryPreview& p);

// The destination as the page may show it: its digits, or "*****" and the last four digits when
// there are more than four.
std::string MaskRecipient(std::string_view destination);
// Whether rendered content is something the desktop can send (text, image, video, audio,
// document, or media of one of those types).
bool SupportedContent(std::string_view content);

// Creates the queue's tables and index when missing ("initialize CRM queue: <cause>"). The
// enrollment store's Init and the service's start run it; it is idempotent.
base::Status InitQueueSchema(base::sqlite::Db& db);

// Thread safety: every operation may be called from any thread at the same time (relay handlers,
// the executor's delivery task, the service). The queue holds no lock of its own: atomicity comes
// from SQLite transactions on the shared connection, and the status guards decide who wins. No
// operation calls out of the queue while a transaction is open, except Ingest's afterCommit, which
// runs after the commit. Every operation first fails with ctx's error when ctx has ended.
class Queue final : public RelayQueue {
 public:
  // db must outlive the queue.
  explicit Queue(base::sqlite::Db* db);

  base::Status Init(const base::Context& ctx);

  // RelayQueue. Ingest stores the batch in one transaction, skipping items whose id is already
  // known (whatever their state), and runs afterCommit once committed (also when every item was a
  // duplicate). The batch total becomes the largest of the stored total, this batch's item count
  // and the number of items the delivery now holds.
  base::Status Ingest(const base::Context& ctx, const OutboundBatch& batch, std::function<void()> afterCommit) override;
  base::Status Cancel(const base::Context& ctx, const std::vector<std::string>& clientMessageIds) override;
  base::Status LockRevoked(const base::Context& ctx) override;
  base::Result<QueueCounts> Counts(const base::Context& ctx) override;

  // At start, before any delivery runs: items left `sending` by an earlier process become
  // `failed_unacked` (journal wire status `failed`, ack pending), so that RepairAcks reports them
  // and nothing sends them again; batches in `running` become `paused_recovery`.
  base::Status Recover(const base::Context& ctx);
  // Deletes audit events created before cutoff.
  base::Status PruneAudit(const base::Context& ctx, base::SysTime cutoff);

  // Every `received` item of the delivery in insertion order (all of them: a confirmation drops
  // what it does not list, so the page must be able to list everything), with the batch total.
  // A missing batch gives the database's not-found error (kind base::sqlite::kNoRows).
  base::Result<DeliveryPreview> GetDeliveryPreview(const base::Context& ctx, const std::string& deliveryId,
                                                   const TenantIdentity& tenant, const InstanceIdentity& instance);
  // The first delivery (insertion order) with a `received` item, or "" when none.
  base::Result<std::string> NextPendingDeliveryID(const base::Context& ctx);

  // Two-phase confirmation (see ConfirmationCoordinator). Both fail with
  // "CRM confirmation is invalid or stale" and write nothing when an item is not `received` in
  // this delivery with a live reservation, when an id is listed twice, or (promotion) when the
  // pending confirmation does not list exactly these ids.
  base::Status CreatePendingConfirmation(const base::Context& ctx, const std::string& confirmationId,
                                         const std::string& deliveryId, const std::vector<std::string>& itemIds);
  // Confirms the listed items and cancels the delivery's other `received` items that had arrived
  // by the time the confirmation was requested (later arrivals were never shown to the user).
  base::Status PromoteConfirmation(const base::Context& ctx, const std::string& confirmationId,
                                   const std::string& deliveryId, const std::vector<std::string>& itemIds);
  // Cancels the delivery's open items, the batch and its pending confirmations.
  base::Status RejectDelivery(const base::Context& ctx, const std::string& deliveryId);

  // Items of the delivery in `confirmed` under a `confirmed` confirmation of the same delivery.
  base::Result<std::vector<OutboundItem>> SendableItems(const base::Context& ctx, const std::string& deliveryId);
  // Deliveries (insertion order) holding sendable items: what a resume after a restart or a
  // reconnection runs.
  base::Result<std::vector<std::string>> DeliveriesWithSendableItems(const base::Context& ctx);
  // The item's status, or "" when there is no such item.
  base::Result<ItemStatus> GetItemStatus(const base::Context& ctx, const std::string& clientMessageId);
  // Takes a sendable item for sending (`confirmed` -> `sending`, journal row `prepared`); false
  // when someone else took it or it was cancelled, expired or is no longer confirmed.
  base::Result<bool> PrepareSend(const base::Context& ctx, const OutboundItem& item, const std::string& stableMessageId);
  // `sending` -> `sent_unacked` (no sendError) or `failed_unacked`, and the journal's wire status.
  base::Status RecordWireResult(const base::Context& ctx, const OutboundItem& item, const std::string& providerMessageId,
                                const base::Error* sendError);
  // Items whose result is recorded and not yet acknowledged by the CRM, in insertion order.
  base::Result<std::vector<OutboundItem>> PendingAcks(const base::Context& ctx);
  // `sent_unacked` -> `sent` or `failed_unacked` -> `failed`, journal acked, batch counter + 1;
  // "CRM ack state changed" when the item is not in the expected status.
  base::Status MarkAcked(const base::Context& ctx, const std::string& clientMessageId, bool sent);
  // Open items whose reservation ended by cutoff become `expired`, and batches left with only
  // terminal items, one of them expired, become `expired`.
  base::Status Expire(const base::Context& ctx, base::SysTime cutoff);

 private:
  base::sqlite::Db* db_;
};

// Stored times: RFC 3339 UTC with all nine fraction digits, so that SQL's text comparison orders
// them (a form that drops trailing zeros sorts "…05Z" after "…05.1Z").
std::string QueueTime(base::SysTime t);

}  // namespace vyn::crm
