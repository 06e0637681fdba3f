#pragma once
// The message-sync outbox in the instance database (contacts.db): one row per (CRM instance,
// chat, message), written by every stored message and media update, drained by the relay in
// batches. A row is acknowledged only for the exact version the CRM accepted; a later change to
// an acknowledged message opens it again; media links already queued are never erased by a plain
// copy; rows the CRM keeps refusing are deferred so they do not block the rest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/sqlite.hpp"
#include "base/timefmt.hpp"
#include "crm/handoffs.hpp"
#include "crm/types.hpp"

namespace vyn::crm {

inline constexpr std::string_view kSyncLive = "live";
inline constexpr std::string_view kSyncHistorical = "historical";

struct MessageSyncCounts {
  int64_t Pending = 0;
  int64_t Acknowledged = 0;
  bool operator==(const MessageSyncCounts&) const = default;
};
constexpr auto JsonFields(base::RecordOf<MessageSyncCounts>) {
  using R = MessageSyncCounts;
  return base::Fields("MessageSyncCounts", base::Field("pending", &R::Pending),
                      base::Field("acknowledged", &R::Acknowledged));
}
void to_json(base::Json& j, const MessageSyncCounts& c);
void from_json(const base::Json& j, MessageSyncCounts& c);

// Whether a message may be mirrored: an id, a positive time, a one-to-one chat and a type the CRM
// takes ("system" and "reaction" never do).
bool EligibleSyncMessage(const SyncMessage& m);

// The batch id: lower-case hex SHA-256 of the instance id in decimal followed, per message in
// order, by "\0" chat JID "\0" message id.
std::string SyncBatchID(int64_t instanceId, const std::vector<SyncMessage>& messages);

struct MessageSyncStoreOptions {
  // Clock for deferrals; base::Now when empty.
  std::function<base::SysTime()> Now;
  // Delay after a row's first refusal, doubled per further refusal up to MaxDefer.
  std::chrono::milliseconds BaseDefer = std::chrono::seconds(30);
  std::chrono::milliseconds MaxDefer = std::chrono::hours(1);
};

// Thread-safe: every call is one statement or transaction on the shared connection. db is not
// owned and must outlive the store.
class SQLiteMessageSyncStore : public MessageSyncStore {
 public:
  explicit SQLiteMessageSyncStore(base::sqlite::Db* db, MessageSyncStoreOptions options = {});

  // Creates table and index; "initialize CRM message sync: <cause>" on failure.
  base::Status Init(const base::Context& ctx);

  // Stores the message as pending, or updates the pending row of the same (instance, chat, id):
  // "live" wins over "historical", empty media fields keep the stored ones. An acknowledged row
  // is opened again only when the merged payload differs from the acknowledged one (the sync kind
  // aside). Ineligible messages and non-positive instance ids are skipped without error.
  base::Status Enqueue(const base::Context& ctx, int64_t instanceId, const SyncMessage& message) override;
  // Enqueue of each message as "historical", in order; stops at the first error.
  base::Status EnqueueBackfill(const base::Context& ctx, int64_t instanceId, const std::vector<SyncMessage>& messages) override;
  // Pending rows not deferred, by timestamp then id, at most limit (1..100, else 100).
  base::Result<std::optional<MessageSyncBatch>> PendingBatch(const base::Context& ctx, int64_t instanceId, int limit) override;
  // See MessageSyncStore::Acknowledge.
  base::Result<std::vector<std::string>> Acknowledge(const base::Context& ctx, int64_t instanceId, const MessageSyncBatch& sent,
                                                     const std::vector<std::string>& acceptedIds) override;
  base::Result<MessageSyncCounts> Counts(const base::Context& ctx, int64_t instanceId);

 private:
  base::SysTime Now() const;
  // The upsert of one eligible message inside tx; encodeFailed is set when the payload could not
  // be encoded (that error is returned unwrapped).
  base::Status EnqueueIn(base::sqlite::Tx& tx, int64_t instanceId, SyncMessage m, bool* encodeFailed);
  base::sqlite::Db* db_;
  MessageSyncStoreOptions options_;
};

}  // namespace vyn::crm
