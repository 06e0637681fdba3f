// The CRM service's instance and manager operations: start, WhatsApp and relay connection
// changes, the catch-up after a connection, unenrollment, shutdown and the message-sync entry
// points. The lock rules are the class's (service.hpp).
#include "crm/service.hpp"

#include <chrono>

#include "base/log.hpp"
#include "crm/errors.hpp"
#include "crm/service_internal.hpp"

namespace vyn::crm {
namespace {

using std::chrono::hours;

// Audit entries older than thirty days are pruned at each Start.
constexpr auto kAuditRetention = hours(24 * 30);

}  // namespace

using namespace internal;

// The exclusive lock is held from here to the end, across queue preparation, enrollment loading
// and relay start. A provider that returns null leaves the earlier store, relay, queue or executor
// in place. Any failing queue or store step returns at once, with the new task group already
// installed, the enrollment not reloaded and no state emitted.
base::Status Service::Start(const base::Context& ctx) {
  // Tasks of an earlier start are joined before the lock they may wait for is taken.
  if (auto old = TakeTasks()) old->Stop();
  std::unique_lock lk(mu_);
  ctx_ = ctx;
  {
    std::lock_guard g(tasksMu_);
    // Tasks of this start run under its context, so cancelling ctx cancels the deliveries and
    // catch-ups too.
    tasks_ = std::make_unique<base::TaskGroup>(ctx);
  }
  if (storeProvider_) {
    if (auto s = storeProvider_()) store_ = std::move(s);
  }
  if (relayProvider_) {
    if (auto r = relayProvider_()) relay_ = std::move(r);
  }
  // Each start brings its own queue and executor (the instance's database is opened anew).
  if (queueProvider_) {
    if (auto q = queueProvider_()) queue_ = std::move(q);
  }
  if (queue_) {
    // Each step returns on the first failure, so a queue that fails Init is neither recovered,
    // pruned nor expired.
    VYN_TRY(queue_->Init(ctx));
    VYN_TRY(queue_->Recover(ctx));
    VYN_TRY(queue_->PruneAudit(ctx, base::Now() - kAuditRetention));
    VYN_TRY(queue_->Expire(ctx, base::Now()));
  }
  confirmation_.reset();
  // confirmation_ stays null unless the relay also implements ConfirmationRemote and a queue
  // exists; the coordinator holds raw pointers to both.
  if (auto* remote = dynamic_cast<ConfirmationRemote*>(relay_.get()); remote && queue_)
    confirmation_ = std::make_shared<ConfirmationCoordinator>(queue_.get(), remote);
  if (executorProvider_) {
    if (auto e = executorProvider_()) executor_ = std::move(e);
  }
  if (!store_) return CRMError(kErrStoreNotInitialized);
  VYN_TRY(store_->Init(ctx));
  auto loaded = store_->LoadEnrollment(ctx);
  if (!loaded) return std::move(loaded).error();
  enrollment_ = *loaded;

  if (enrollment_) {
    origin_ = enrollment_->Origin;
    state_ = StateFromEnrollment(*enrollment_, enrollment_->ConnectionStatus);
    // When the counts cannot be read, the queue counts stay as StateFromEnrollment set them.
    if (auto counts = queue_ ? queue_->Counts(ctx) : base::Result<QueueCounts>(QueueCounts{})) state_.Queue = *counts;
    auto token = vault_ ? vault_->LoadDeviceToken(ctx, enrollment_->Origin, enrollment_->DeviceUUID)
                        : base::Result<std::string>(Unavailable());
    // Without a device token the relay is not started and the page shows the credential error, yet
    // Start still reports success.
    if (!token) {
      state_.Status = std::string(kCrmError);
      state_.Error = std::string(kErrCredentialUnavailable);
      EmitState();
      return base::Ok();
    }
    if (WhatsAppConnected()) {
      state_.Status = std::string(kCrmConnecting);
      EmitState();
      // The relay's own error is not kept: the page only sees kErrUnavailable, and Start still
      // returns Ok.
      if (auto st = relay_->Start(ctx, *enrollment_, *token); !st) {
        state_.Status = std::string(kCrmError);
        state_.Error = std::string(kErrUnavailable);
      } else {
        state_.Status = std::string(kCrmConnected);
        if (executor_) executor_->Resume();
      }
    } else {
      state_.Status = std::string(kWhatsAppRequired);
    }
  } else if (WhatsAppConnected()) {
    state_.Status = std::string(kCrmDisconnected);
  }
  EmitState();
  return base::Ok();
}

// The lock is dropped for the token load and relay start so that relay callbacks can take it, then
// retaken to publish the result; only a successful start is persisted. Error, disconnected and
// WhatsApp-required links are retried, while busy, paused and revoked ones are left alone.
void Service::HandleWhatsAppConnected() {
  Enrollment e;
  std::shared_ptr<RelayController> relay;
  std::shared_ptr<CredentialVault> vault;
  base::Context ctx;
  {
    std::unique_lock lk(mu_);
    if (!enrollment_) return;
    for (auto busy : {kCrmConnected, kCrmConnecting, kCrmPaused, kCrmRevoked})
      if (Is(state_.Status, busy)) return;
    e = *enrollment_;
    relay = relay_;
    vault = vault_;
    ctx = ctx_;
    state_.Status = std::string(kCrmConnecting);
    state_.Error.clear();
    EmitState();
  }
  base::Status started = base::Ok();
  auto token = vault ? vault->LoadDeviceToken(ctx, e.Origin, e.DeviceUUID) : base::Result<std::string>(Unavailable());
  if (!token) started = std::move(token).error();
  else started = relay->Start(ctx, e, *token);

  std::unique_lock lk(mu_);
  // A missing token and a failed relay start both show kErrUnavailable here, unlike Start, which
  // names the credential.
  if (!started) {
    state_.Status = std::string(kCrmError);
    state_.Error = std::string(kErrUnavailable);
    EmitState();
    return;
  }
  state_.Status = std::string(kCrmConnected);
  state_.Error.clear();
  if (executor_) executor_->Resume();
  Persist(state_.Status);
  EmitState();
}

// When Go finds no task group, neither HandleWhatsAppConnected nor then runs.
void Service::OnWhatsAppConnected(std::function<void()> then) {
  Go([this, then = std::move(then)](const base::Context&) {
    HandleWhatsAppConnected();
    if (then) then();
  });
}

// Statuses other than error, revoked, connected and disconnected are ignored without an event.
// Only a connected status that actually takes effect starts a catch-up, after the lock is released
// because CatchUp takes it itself.
void Service::HandleRelayStatus(const crm::Status& status) {
  bool connected = false;
  {
    std::unique_lock lk(mu_);
    if (!enrollment_) return;
    // A link the user paused stays paused whatever the connection does; only a revocation or an
    // error is shown over it.
    const bool paused = Is(state_.Status, kCrmPaused);
    if (Is(status, kCrmError)) {
      state_.Status = status;
      state_.Error = std::string(kErrUnavailable);
      if (executor_) executor_->Pause();
    } else if (Is(status, kCrmRevoked)) {
      state_.Status = status;
      state_.Error.clear();
      if (executor_) executor_->Pause();
    } else if (Is(status, kCrmConnected)) {
      if (!paused) {
        state_.Status = status;
        state_.Error.clear();
        if (executor_) executor_->Resume();
        connected = true;
      }
    } else if (Is(status, kCrmDisconnected)) {
      // The executor is paused even when the paused status is kept on screen.
      if (!paused) state_.Status = status;
      if (executor_) executor_->Pause();
    } else {
      return;
    }
    if (queue_) {
      if (auto counts = queue_->Counts(ctx_)) state_.Queue = *counts;
    }
    EmitState();
  }
  if (connected) CatchUp();
}

// Posts coalesce: only the latest status waits, and one task drains them. For example, posting
// connected and then error before the task runs handles only error. When Go fails, postRunning_
// stays false and the status waits until the next post starts a task.
void Service::PostRelayStatus(const crm::Status& status) {
  std::lock_guard g(postMu_);
  postedStatus_ = status;
  if (postRunning_) return;
  postRunning_ = Go([this](const base::Context&) {
    for (;;) {
      crm::Status next;
      {
        std::lock_guard g2(postMu_);
        if (!postedStatus_) {
          postRunning_ = false;
          return;
        }
        next = std::move(*postedStatus_);
        postedStatus_.reset();
      }
      HandleRelayStatus(next);
    }
  });
}

// At most one catch-up runs at a time; a request during a run sets catchUpAgain_, which buys
// exactly one more Reconcile pass however many requests arrived.
void Service::CatchUp() {
  std::shared_ptr<Executor> executor;
  {
    std::shared_lock lk(mu_);
    if (!executor_ || !enrollment_ || !Is(state_.Status, kCrmConnected)) return;
    executor = executor_;
  }
  {
    std::lock_guard g(postMu_);
    if (catchUpRunning_) {
      catchUpAgain_ = true;
      return;
    }
    catchUpRunning_ = true;
  }
  bool started = Go([this, executor](const base::Context& ctx) {
    for (;;) {
      auto st = executor->Reconcile(ctx);
      // Failures caused by cancellation or by a paused executor are expected and not logged.
      if (!st && !ctx.Done() && !st.error().Is(kErrExecutorPaused))
        base::Logf("[CRM] catching up with the CRM failed: {}", st.error().Message());
      {
        std::unique_lock lk(mu_);
        // Counts are refreshed after every pass, failed or not.
        RefreshCountsLocked();
      }
      std::lock_guard g(postMu_);
      // Cancellation ends the loop even when another pass was requested.
      if (!catchUpAgain_ || ctx.Done()) {
        catchUpRunning_ = false;
        catchUpAgain_ = false;
        return;
      }
      catchUpAgain_ = false;
    }
  });
  if (!started) {
    std::lock_guard g(postMu_);
    catchUpRunning_ = false;
  }
}

// The CRM call runs without the lock. On failure the page shows the CRM's message and the local
// enrollment is kept; on success the local copy is purged.
base::Status Service::DeleteEnrollmentRemote() {
  std::shared_ptr<RelayController> relay;
  std::string name;
  base::Context ctx;
  {
    std::shared_lock lk(mu_);
    if (!enrollment_) return CRMError(kErrNotEnrolled);
    relay = relay_;
    name = enrollment_->Instance.Name;
    ctx = ctx_;
  }
  auto* unenroller = dynamic_cast<RemoteUnenroller*>(relay.get());
  if (!unenroller) return Unavailable();
  if (auto st = unenroller->Unenroll(ctx, name); !st) {
    std::unique_lock lk(mu_);
    state_.Status = std::string(kCrmError);
    state_.Error = st.error().Message();
    EmitState();
    return st;
  }
  return PurgeLocalEnrollment();
}

// Deletion failures of the token and the record are ignored and the result is always Ok. The state
// is reset and the relay stopped even when nothing was enrolled.
base::Status Service::PurgeLocalEnrollment() {
  std::shared_ptr<RelayController> relay;
  {
    std::unique_lock lk(mu_);
    if (executor_) executor_->Pause();
    if (enrollment_) {
      if (vault_) (void)vault_->DeleteDeviceToken(ctx_, enrollment_->Origin, enrollment_->DeviceUUID);
      if (store_) (void)store_->DeleteEnrollment(ctx_);
      enrollment_.reset();
    }
    state_ = ResetState();
    EmitState();
    relay = relay_;
  }
  (void)relay->Stop();
  return base::Ok();
}

// Taking the group first makes every later Go fail. The relay is stopped before the tasks are
// joined, and its stop status is what Shutdown returns.
base::Status Service::Shutdown() {
  auto tasks = TakeTasks();  // from here no task starts
  std::shared_ptr<RelayController> relay;
  {
    std::shared_lock lk(mu_);
    relay = relay_;
  }
  auto st = relay->Stop();
  // Deliveries and catch-ups use the queue and executor the instance is about to drop.
  if (tasks) tasks->Stop();
  std::unique_lock lk(mu_);
  // What the instance drops after this; the next Start brings new ones through the providers.
  confirmation_.reset();
  executor_.reset();
  queue_.reset();
  // Only with a relay provider is the relay replaced, so the next Start fetches a new one; a relay
  // given directly in the config is kept.
  if (relayProvider_) relay_ = std::make_shared<PlaceholderRelay>();
  return st;
}

// The relay pointer is held for the whole call, so a concurrent Shutdown replacing relay_ cannot
// free it mid-send. The placeholder relay has no sync capability, so syncing fails after such a
// replacement.
base::Result<Service::SyncTarget> Service::CurrentSyncTarget() const {
  SyncTarget t;
  {
    std::shared_lock lk(mu_);
    if (!enrollment_) return CRMError(kErrNotEnrolled);
    t.relay = relay_;
    t.instanceId = enrollment_->Instance.ID;
    t.ctx = ctx_;
  }
  t.sync = dynamic_cast<MessageSyncRelay*>(t.relay.get());
  if (!t.sync) return base::Error(std::string(kErrSyncRelayUnavailable));
  return t;
}

// Messages are handed over whatever the connection status; only enrollment and the relay's sync
// capability are checked.
base::Status Service::QueueSyncMessage(const SyncMessage& message) {
  auto t = CurrentSyncTarget();
  if (!t) return std::move(t).error();
  return t->sync->EnqueueSyncMessage(t->ctx, t->instanceId, message);
}

base::Status Service::QueueSyncBackfill(const std::vector<SyncMessage>& messages) {
  auto t = CurrentSyncTarget();
  if (!t) return std::move(t).error();
  return t->sync->EnqueueSyncBackfill(t->ctx, t->instanceId, messages);
}

}  // namespace vyn::crm
