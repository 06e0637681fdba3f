#pragma once
// The delivery executor: sends the confirmed items of a delivery one at a time over WhatsApp with
// a stable message id, a short retry on transient failures, a long human-like pause between
// messages, and an acknowledgement of every result to the CRM.
//
// Who calls what (the CRM service):
// - at start, after the queue schema: Queue::Recover (items left `sending` by a crash become
//   `failed_unacked` and are never resent), then Queue::Expire(now);
// - after ConfirmDelivery: StartDelivery(deliveryId) (or RunDelivery in its own task);
// - on every relay connect (status crm_connected) and on each pull tick: StartReconcile, which
//   acknowledges recorded results (RepairAcks), expires what ran out and resumes the confirmed
//   items of interrupted deliveries (never items in `sending`);
// - Pause on the service's Pause, Disconnect, purge and relay statuses crm_error, crm_revoked and
//   crm_disconnected; Resume on Resume, WhatsApp reconnection and crm_connected.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "crm/queue.hpp"
#include "crm/relay.hpp"
#include "crm/sender_types.hpp"

namespace vyn::crm {

// The text of the error acknowledged for a failed item found by RepairAcks (never sent as such).
inline constexpr std::string_view kRedactedSendFailure = "redacted_send_failure";
inline constexpr int kSendAttempts = 3;

struct ExecutorOptions {
  using Duration = std::chrono::nanoseconds;
  // The pause between two messages; default a uniformly random whole number of seconds, 30 to 90.
  std::function<Duration()> interMessageDelay;
  // Waits d or until ctx ends (then ctx's error); default a timer wait on the context.
  std::function<base::Status(const base::Context& ctx, Duration d)> wait;
  // The wait before attempt k + 2 (k = 0, 1); default 250 ms x 2^k x a random factor in [0.8, 1.2).
  std::function<Duration(int k)> retryDelay;
  // Monotonic time (the pause owed before the first send of a run after an earlier run's send).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Bound on recording and acknowledging a send in flight, which a pause does not cut short.
  Duration recordTimeout = std::chrono::seconds(60);
};

// Thread safety: RunDelivery, RepairAcks, ResumeConfirmed and Reconcile may be called from any
// thread; runs and ack repairs are serialised by runMu_ (one delivery at a time per instance).
// Pause and Resume may be called from any thread, also with the service's lock held: they only
// take mu_ briefly and call the running delivery's cancel outside it. Lock order: runMu_, then
// mu_. The queue, sender and remote are called without mu_ held. The destructor (or Stop) cancels
// and joins the tasks started by StartDelivery/StartReconcile, so it must not run on one of them.
class Executor {
 public:
  // queue, sender and remote must outlive the executor.
  Executor(Queue* queue, WhatsAppSender* sender, AckRemote* remote, ExecutorOptions options = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Sends the delivery's sendable items in order and returns after the last one. Before the
  // first send, results still waiting for their acknowledgement are acknowledged. A pause ends
  // the run with "CRM executor is paused"; a send already handed to WhatsApp is still recorded
  // and acknowledged under its own context. Storage errors come back unchanged; a failed
  // acknowledgement gives "CRM enrollment is temporarily unavailable".
  base::Status RunDelivery(const base::Context& ctx, const std::string& deliveryId);
  // Acknowledges every recorded, unacknowledged result (failed ones with a redacted error).
  base::Status RepairAcks(const base::Context& ctx);
  // Runs every delivery that still holds sendable items, in order; stops at the first error.
  base::Status ResumeConfirmed(const base::Context& ctx);
  // RepairAcks, then Queue::Expire(now), then ResumeConfirmed; stops at the first error.
  base::Status Reconcile(const base::Context& ctx);

  void Pause();
  void Resume();
  bool Paused() const;

  // Background forms owned by the executor; done (may be empty) gets the result. False once
  // Stop has begun.
  bool StartDelivery(std::string deliveryId, std::function<void(base::Status)> done = {});
  bool StartReconcile(std::function<void(base::Status)> done = {});
  // Cancels and joins the background tasks. Must not be called from one of them.
  void Stop();

 private:
  base::Status RepairAcksLocked(const base::Context& ctx);
  base::Status PausedOr(base::Error err);
  // The pause owed since the last send of an earlier run, before this run's first send.
  base::Status PaceBeforeFirstSend(const base::Context& runCtx, int remaining);
  base::Status Pace(const base::Context& runCtx, ExecutorOptions::Duration d, int remaining);
  // Up to kSendAttempts attempts; sends run under sendCtx, the waits between them under runCtx.
  base::Result<std::string> SendWithRetry(const base::Context& sendCtx, const base::Context& runCtx,
                                          const OutboundItem& item, const std::string& stableId);

  std::mutex runMu_;  // held for a whole delivery run or ack repair
  mutable std::mutex mu_;  // guards paused_ and activeCancel_
  Queue* queue_;
  WhatsAppSender* sender_;
  AckRemote* remote_;
  bool paused_ = false;
  base::CancelFn activeCancel_;
  ExecutorOptions options_;
  // Guarded by runMu_: when the last message went out and whether a full pause followed it.
  std::optional<std::chrono::steady_clock::time_point> lastSendAt_;
  bool pacedSinceLastSend_ = true;
  base::TaskGroup tasks_;
};

}  // namespace vyn::crm
