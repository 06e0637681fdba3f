#pragma once
// What the relay hands work to, as small interfaces: the outbound queue, the message-sync outbox
// and, the other way round, what the media uploader asks of the relay. The concrete stores live
// beside this file; tests use fakes.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "crm/types.hpp"

namespace vyn::crm {

// The part of the outbound queue the relay feeds. Calls come from the relay's connection thread.
class RelayQueue {
 public:
  virtual ~RelayQueue() = default;
  // Stores a batch in one transaction; afterCommit (may be empty) runs once it is committed.
  virtual base::Status Ingest(const base::Context& ctx, const OutboundBatch& batch, std::function<void()> afterCommit) = 0;
  // Marks the listed items cancelled (terminal items stay as they are).
  virtual base::Status Cancel(const base::Context& ctx, const std::vector<std::string>& clientMessageIds) = 0;
  // Cancels every open item and locks the open batches after a revocation.
  virtual base::Status LockRevoked(const base::Context& ctx) = 0;
  virtual base::Result<QueueCounts> Counts(const base::Context& ctx) = 0;
};

// The message-sync outbox. Calls may come from several threads at once.
class MessageSyncStore {
 public:
  virtual ~MessageSyncStore() = default;
  virtual base::Status Enqueue(const base::Context& ctx, int64_t instanceId, const SyncMessage& message) = 0;
  virtual base::Status EnqueueBackfill(const base::Context& ctx, int64_t instanceId, const std::vector<SyncMessage>& messages) = 0;
  // The next pending messages (at most limit, oldest first), or none when nothing is pending.
  virtual base::Result<std::optional<MessageSyncBatch>> PendingBatch(const base::Context& ctx, int64_t instanceId, int limit) = 0;
  // Records the CRM's answer to the batch it was sent: each sent message whose id the CRM
  // accepted is acknowledged in its own chat and only in the version that was sent (a newer
  // version written meanwhile stays pending); each sent message not accepted counts as refused.
  // Returns the ids actually acknowledged.
  virtual base::Result<std::vector<std::string>> Acknowledge(const base::Context& ctx, int64_t instanceId, const MessageSyncBatch& sent,
                                                             const std::vector<std::string>& acceptedIds) = 0;
};

// What the media uploader needs from the relay. Errors are MediaUploadError values.
class MediaUploadRelay {
 public:
  virtual ~MediaUploadRelay() = default;
  virtual base::Result<MediaUploadGrant> InitMediaUpload(const base::Context& ctx, const MediaUploadRequest& request) = 0;
  virtual base::Result<MediaUploadResult> CompleteMediaUpload(const base::Context& ctx, const MediaUploadCompleteRequest& request) = 0;
};

}  // namespace vyn::crm
