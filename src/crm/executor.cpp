/*
 * Sends a delivery's confirmed items one at a time with a randomized pause between them, records
 * each wire result in the queue and acknowledges it to the CRM. RunDelivery and RepairAcks take
 * runMu_, so a run and an ack repair never overlap. A run publishes its cancel function in
 * activeCancel_ under mu_ so Pause can interrupt it. lastSendAt_ and pacedSinceLastSend_ carry
 * pacing across runs. Reconcile repairs acks, has the queue expire against the current time, then
 * runs each delivery with sendable items.
 */
#include "crm/executor.hpp"

#include <cmath>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "crm/confirmation.hpp"

namespace vyn::crm {
namespace {

using Duration = ExecutorOptions::Duration;

// Between 30 and 90 seconds, drawn again on each call.
Duration DefaultDelay() { return std::chrono::seconds(30 + base::RandIntn(61)); }

base::Status DefaultWait(const base::Context& ctx, Duration d) {
  // WaitFor returning true means the context ended first, and its error is returned; a full wait
  // is Ok.
  if (ctx.WaitFor(d)) return *ctx.Err();
  return base::Ok();
}

Duration DefaultRetryDelay(int k) {
  // A factor in [0.8, 1.2) in steps of a millionth.
  const double factor = 0.8 + 0.4 * static_cast<double>(base::RandIntn(1'000'000)) / 1e6;
  // Doubles per attempt: attempt 0 waits 200–300 ms, attempt 1 400–600 ms, attempt 2 800–1200 ms.
  const double ms = 250.0 * std::pow(2.0, k) * factor;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}

base::Error Unavailable() { return CRMError(kErrUnavailable); }

}  // namespace

Executor::Executor(Queue* queue, WhatsAppSender* sender, AckRemote* remote, ExecutorOptions options)
    : queue_(queue), sender_(sender), remote_(remote), options_(std::move(options)) {
  if (!options_.interMessageDelay) options_.interMessageDelay = DefaultDelay;
  if (!options_.wait) options_.wait = DefaultWait;
  if (!options_.retryDelay) options_.retryDelay = DefaultRetryDelay;
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

Executor::~Executor() { Stop(); }

void Executor::Stop() { tasks_.Stop(); }

void Executor::Pause() {
  base::CancelFn cancel;
  {
    std::lock_guard lk(mu_);
    paused_ = true;
    cancel = activeCancel_;
  }
  // Called after mu_ is released; this cuts the active run's pacing and retry waits but not a send
  // in progress, which uses the outer context.
  if (cancel) cancel();
}

void Executor::Resume() {
  std::lock_guard lk(mu_);
  paused_ = false;
}

bool Executor::Paused() const {
  std::lock_guard lk(mu_);
  return paused_;
}

base::Status Executor::PausedOr(base::Error err) {
  // Reports kErrExecutorPaused when a pause caused the interruption, so callers can tell a pause
  // from other cancellation.
  if (Paused()) return CRMError(kErrExecutorPaused);
  return err;
}

base::Status Executor::Pace(const base::Context& runCtx, Duration d, int remaining) {
  base::Logf("[CRM-EXECUTOR] pacing wait_seconds={} remaining={}",
             std::chrono::duration_cast<std::chrono::seconds>(d).count(), remaining);
  if (auto st = options_.wait(runCtx, d); !st) return PausedOr(std::move(st).error());
  // A wait cut short may still report success (a fake, or a timer racing the cancel).
  if (runCtx.Done()) return PausedOr(*runCtx.Err());
  // Marks the delay as served so the next run's first send does not wait for it again.
  pacedSinceLastSend_ = true;
  return base::Ok();
}

base::Status Executor::PaceBeforeFirstSend(const base::Context& runCtx, int remaining) {
  if (!lastSendAt_ || pacedSinceLastSend_) return base::Ok();
  // Only the remainder is owed: with a fresh 45 s delay and the last send 10 s ago, 35 s are
  // waited; after 60 s, nothing.
  const Duration owed = options_.interMessageDelay() - (options_.now() - *lastSendAt_);
  if (owed <= Duration::zero()) return base::Ok();
  return Pace(runCtx, owed, remaining);
}

base::Result<std::string> Executor::SendWithRetry(const base::Context& sendCtx, const base::Context& runCtx,
                                                  const OutboundItem& item, const std::string& stableId) {
  for (int attempt = 0;; ++attempt) {
    auto r = sender_->SendCRMItem(sendCtx, item, stableId);
    // Returns on success, on the last of kSendAttempts tries, or on an error RetryableSend
    // refuses.
    if (r || attempt + 1 >= kSendAttempts || !RetryableSend(r.error())) return r;
    // Backoff waits on runCtx, so a pause stops retrying even though the send itself uses sendCtx.
    if (auto st = options_.wait(runCtx, options_.retryDelay(attempt)); !st) return std::move(st).error();
    if (auto err = runCtx.Err()) return *err;
  }
}

base::Status Executor::RunDelivery(const base::Context& ctx, const std::string& deliveryId) {
  std::lock_guard run(runMu_);
  auto [runCtx, cancel] = base::Context::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    if (paused_) {
      cancel();
      return CRMError(kErrExecutorPaused);
    }
    activeCancel_ = cancel;
  }
  struct Exit {
    Executor* self;
    base::CancelFn cancel;
    ~Exit() {
      cancel();
      std::lock_guard lk(self->mu_);
      self->activeCancel_ = nullptr;
    }
  } exit{this, cancel};

  // Results of earlier runs go to the CRM before anything new is sent.
  if (auto st = RepairAcksLocked(runCtx); !st) return PausedOr(std::move(st).error());
  auto items = queue_->SendableItems(runCtx, deliveryId);
  if (!items) return std::move(items).error();
  const int n = static_cast<int>(items->size());
  bool sentInRun = false;
  for (int i = 0; i < n; ++i) {
    const OutboundItem& item = (*items)[i];
    if (Paused()) return CRMError(kErrExecutorPaused);
    auto status = queue_->GetItemStatus(runCtx, item.ClientMessageID);
    if (!status) return PausedOr(std::move(status).error());
    // Items whose status has moved past confirmed are skipped without pacing.
    if (*status != kItemConfirmed) continue;
    // Before the run's first send, any delay still owed from an earlier run is served.
    if (!sentInRun) VYN_TRY(PaceBeforeFirstSend(runCtx, n - i));
    const std::string stableId = StableMessageID(item.ClientMessageID);
    auto taken = queue_->PrepareSend(runCtx, item, stableId);
    if (!taken) return PausedOr(std::move(taken).error());
    if (!*taken) continue;

    // From here the item is in `sending`: the send is not cut by a pause (only by ctx), and its
    // outcome is recorded and acknowledged under a context of its own whatever happens to the run.
    auto sent = SendWithRetry(ctx, runCtx, item, stableId);
    sentInRun = true;
    lastSendAt_ = options_.now();
    pacedSinceLastSend_ = false;
    // The record context derives from Background, not ctx, so the outcome is stored and acked
    // within recordTimeout even if the run was cancelled.
    auto [recordCtx, recordCancel] = base::Context::WithTimeout(base::Context::Background(), options_.recordTimeout);
    struct CancelOnExit {
      base::CancelFn fn;
      ~CancelOnExit() { fn(); }
    } recordGuard{recordCancel};
    const std::string providerId = sent ? *sent : std::string();
    const base::Error* sendError = sent ? nullptr : &sent.error();
    VYN_TRY(queue_->RecordWireResult(recordCtx, item, providerId, sendError));
    OutboundItem acked = item;
    acked.ProviderMessageID = providerId;
    // If the ack fails, the result is already recorded but MarkAcked is not reached.
    if (!remote_->Ack(recordCtx, acked, providerId, sendError)) return Unavailable();
    VYN_TRY(queue_->MarkAcked(recordCtx, item.ClientMessageID, sendError == nullptr));

    // No wait after the last item; lastSendAt_ lets the next run serve that delay instead.
    if (i < n - 1) VYN_TRY(Pace(runCtx, options_.interMessageDelay(), n - i - 1));
  }
  return base::Ok();
}

base::Status Executor::RepairAcks(const base::Context& ctx) {
  std::lock_guard run(runMu_);
  return RepairAcksLocked(ctx);
}

base::Status Executor::RepairAcksLocked(const base::Context& ctx) {
  auto pending = queue_->PendingAcks(ctx);
  if (!pending) return std::move(pending).error();
  // Failed items are acked with this fixed error rather than any stored send error text.
  const base::Error redacted{std::string(kRedactedSendFailure)};
  for (const auto& item : *pending) {
    const bool sent = item.Status == kItemSentUnacked;
    if (!remote_->Ack(ctx, item, item.ProviderMessageID, sent ? nullptr : &redacted)) return Unavailable();
    VYN_TRY(queue_->MarkAcked(ctx, item.ClientMessageID, sent));
  }
  return base::Ok();
}

base::Status Executor::ResumeConfirmed(const base::Context& ctx) {
  auto ids = queue_->DeliveriesWithSendableItems(ctx);
  if (!ids) return std::move(ids).error();
  // The first failing delivery stops the loop, and later ones are not run.
  for (const auto& id : *ids) VYN_TRY(RunDelivery(ctx, id));
  return base::Ok();
}

base::Status Executor::Reconcile(const base::Context& ctx) {
  VYN_TRY(RepairAcks(ctx));
  VYN_TRY(queue_->Expire(ctx, base::Now()));
  return ResumeConfirmed(ctx);
}

bool Executor::StartDelivery(std::string deliveryId, std::function<void(base::Status)> done) {
  return tasks_.Go([this, id = std::move(deliveryId), done = std::move(done)](const base::Context& ctx) {
    auto st = RunDelivery(ctx, id);
    if (done) done(std::move(st));
  });
}

bool Executor::StartReconcile(std::function<void(base::Status)> done) {
  return tasks_.Go([this, done = std::move(done)](const base::Context& ctx) {
    auto st = Reconcile(ctx);
    if (done) done(std::move(st));
  });
}

}  // namespace vyn::crm
