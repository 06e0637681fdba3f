#pragma once
// The relay protocol object: one connection to the CRM's relay namespace per Start, the pull
// loop, the message-sync drains, and every "vyn:" request with its acknowledgement.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/tasks.hpp"
#include "crm/errors.hpp"
#include "crm/handoffs.hpp"
#include "crm/relay_types.hpp"
#include "crm/socketio_transport.hpp"

namespace vyn::crm {

// What the CRM service drives (the basic operations) and the capabilities it looks for.
class RelayController {
 public:
  virtual ~RelayController() = default;
  virtual base::Status Start(const base::Context& ctx, const Enrollment& enrollment, const std::string& token) = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status Pause() = 0;
  virtual base::Status Resume() = 0;
};
class ConfirmationRemote {
 public:
  virtual ~ConfirmationRemote() = default;
  virtual base::Status Confirm(const base::Context& ctx, const std::string& clientMessageId, const std::string& desktopConfirmationId) = 0;
};
class RemoteUnenroller {
 public:
  virtual ~RemoteUnenroller() = default;
  virtual base::Status Unenroll(const base::Context& ctx, const std::string& confirmName) = 0;
};
class MessageSyncRelay {
 public:
  virtual ~MessageSyncRelay() = default;
  virtual base::Status EnqueueSyncMessage(const base::Context& ctx, int64_t instanceId, const SyncMessage& message) = 0;
  virtual base::Status EnqueueSyncBackfill(const base::Context& ctx, int64_t instanceId, const std::vector<SyncMessage>& messages) = 0;
};
class AckRemote {
 public:
  virtual ~AckRemote() = default;
  // sendError: the send's failure, or null when it was sent. Its text never leaves the desktop.
  virtual base::Status Ack(const base::Context& ctx, const OutboundItem& item, const std::string& providerMessageId,
                           const base::Error* sendError) = 0;
};

inline constexpr std::string_view kErrSyncNotInitialized = "CRM message sync is not initialized";
inline constexpr int kSyncBatchLimit = 100;

// Thread safety: every operation may be called from any thread. Handlers of the transport run on
// its connection thread and never wait for an acknowledgement there. The destructor stops the
// connection and joins every background task; it must not run on the connection thread.
class Relay final : public RelayController,
                    public ConfirmationRemote,
                    public RemoteUnenroller,
                    public MessageSyncRelay,
                    public AckRemote,
                    public MediaUploadRelay {
 public:
  Relay(std::shared_ptr<RelayQueue> queue, std::shared_ptr<RelayTransport> transport, RelayOptions options);
  ~Relay() override;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Replaces the connection: the previous one is cancelled and closed first. A transport that
  // cannot connect gives "CRM enrollment is temporarily unavailable".
  base::Status Start(const base::Context& ctx, const Enrollment& enrollment, const std::string& token) override;
  // Ends the connection until the next Start; returns the transport's Close result.
  base::Status Stop() override;
  // Stops / restarts polling, subscriptions and drains without closing. Resume subscribes and
  // pulls at once when a connection was started and returns that result.
  base::Status Pause() override;
  base::Status Resume() override;

  // "vyn:confirm" / "vyn:ack" with a positive acknowledgement; blocks until the answer, its
  // time-out or the end of ctx. "CRM enrollment is temporarily unavailable" or
  // "CRM confirmation is invalid or stale".
  base::Status Confirm(const base::Context& ctx, const std::string& clientMessageId, const std::string& desktopConfirmationId) override;
  base::Status Ack(const base::Context& ctx, const OutboundItem& item, const std::string& providerMessageId,
                   const base::Error* sendError) override;
  // "vyn:delete-instance"; "not_found" counts as success.
  base::Status Unenroll(const base::Context& ctx, const std::string& confirmName) override;
  // "vyn:media-upload:init" / ":complete"; errors are MediaUploadError values.
  base::Result<MediaUploadGrant> InitMediaUpload(const base::Context& ctx, const MediaUploadRequest& request) override;
  base::Result<MediaUploadResult> CompleteMediaUpload(const base::Context& ctx, const MediaUploadCompleteRequest& request) override;
  // Store through the message-sync store, then drain in the background when connected for that
  // instance and not paused. "CRM message sync is not initialized" without a store.
  base::Status EnqueueSyncMessage(const base::Context& ctx, int64_t instanceId, const SyncMessage& message) override;
  base::Status EnqueueSyncBackfill(const base::Context& ctx, int64_t instanceId, const std::vector<SyncMessage>& messages) override;

 private:
  struct Conn {
    base::Context ctx;
    RelayConfig config;
  };
  std::optional<Conn> Current();
  bool Paused();
  void Report(std::string_view status);
  base::Status SubscribeAndPull(const Conn& c);
  void RequestDrain(const Conn& c);
  void Drain(const Conn& c);
  base::Status DrainOnce(const Conn& c, bool* more);
  void PullLoop(Conn c);
  RelayHandlers Handlers(const Conn& c);
  // Emits with an ack and waits for it or the end of ctx (an ended ctx: its error, kind kCtxEnded).
  base::Result<base::Json> Request(const base::Context& ctx, const std::string& event, const base::Json& payload);
  base::Status PositiveAck(const base::Context& ctx, const std::string& event, const base::Json& payload);
  base::Result<base::Json> MediaRequest(const base::Context& ctx, const std::string& event, const base::Json& payload);

  std::mutex mu_;      // guards ctx_, cancel_, config_, paused_, started_
  std::mutex syncMu_;  // held for a whole message-sync drain
  std::shared_ptr<RelayQueue> queue_;
  std::shared_ptr<crm::MessageSyncStore> messageSyncStore_;
  std::shared_ptr<RelayTransport> transport_;
  RelayOptions options_;
  base::Context ctx_;
  base::CancelFn cancel_;
  RelayConfig config_;
  bool paused_ = false;
  bool started_ = false;
  // A drain asked for and not yet begun: later requests ride on it instead of adding threads.
  std::atomic<bool> drainPending_{false};
  base::TaskGroup tasks_;
};

// The relay as the instance builds it: over a new SocketIOTransport.
std::unique_ptr<Relay> NewRelay(std::shared_ptr<RelayQueue> queue, RelayOptions options, SocketIOTransportOptions transport = {});

}  // namespace vyn::crm
