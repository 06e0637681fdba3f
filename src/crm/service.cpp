#include "crm/service.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "crm/constants.hpp"
#include "crm/errors.hpp"

namespace vyn::crm {
namespace {

using std::chrono::hours;

constexpr auto kAuditRetention = hours(24 * 30);

// Until the real relay is supplied: the four basic operations succeed and do nothing.
class PlaceholderRelay final : public RelayController {
 public:
  base::Status Start(const base::Context&, const Enrollment&, const std::string&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  base::Status Pause() override { return base::Ok(); }
  base::Status Resume() override { return base::Ok(); }
};

base::Error Unavailable() { return CRMError(kErrUnavailable); }

bool Is(const crm::Status& s, std::string_view v) { return s == v; }

}  // namespace

void to_json(base::Json& j, const State& s) {
  j = base::Json{{"status", s.Status}, {"origin", s.Origin}, {"queue", s.Queue}};
  if (s.Tenant) j["tenant"] = base::Json{{"id", s.Tenant->ID}, {"name", s.Tenant->Name}};
  if (s.Instance) {
    base::Json in{{"id", s.Instance->ID}, {"name", s.Instance->Name}};
    if (!s.Instance->Phone.empty()) in["phone"] = s.Instance->Phone;
    j["instance"] = std::move(in);
  }
  if (!s.Error.empty()) j["error"] = s.Error;
}

void from_json(const base::Json& j, DeviceInfo& d) {
  d = {};
  if (!j.is_object()) return;
  d.Name = j.value("name", "");
  d.Platform = j.value("platform", "");
  d.AppVersion = j.value("appVersion", "");
}

void from_json(const base::Json& j, WhatsAppIdentity& w) {
  w = {};
  if (!j.is_object()) return;
  w.JID = j.value("jid", "");
  w.Phone = j.value("phone", "");
  w.DisplayName = j.value("displayName", "");
}

std::string MaskPhone(std::string_view phone) {
  std::string digits = DigitsOnly(phone);
  if (digits.size() <= 4) return digits;
  return "*****" + digits.substr(digits.size() - 4);
}

Service::Service(ServiceConfig c)
    : store_(std::move(c.Store)),
      storeProvider_(std::move(c.StoreProvider)),
      vault_(std::move(c.Vault)),
      client_(std::move(c.Client)),
      whatsapp_(std::move(c.WhatsApp)),
      relay_(c.Relay ? std::move(c.Relay) : std::make_shared<PlaceholderRelay>()),
      relayProvider_(std::move(c.RelayProvider)),
      queueProvider_(std::move(c.QueueProvider)),
      executorProvider_(std::move(c.ExecutorProvider)),
      emit_(std::move(c.Emit)),
      enrollGuard_(std::move(c.EnrollGuard)),
      originOptions_(c.Origins),
      origin_(kDefaultOrigin) {
  state_.Status = std::string(kWhatsAppRequired);
  state_.Origin = origin_;
}

Service::~Service() {
  if (auto old = TakeTasks()) old->Stop();
}

bool Service::Go(std::function<void(const base::Context&)> fn) {
  std::lock_guard g(tasksMu_);
  return tasks_ && tasks_->Go(std::move(fn));
}

std::unique_ptr<base::TaskGroup> Service::TakeTasks() {
  std::lock_guard g(tasksMu_);
  return std::move(tasks_);
}

// ---- helpers (callers hold mu_ as noted) ----

bool Service::WhatsAppConnected() const { return whatsapp_ && whatsapp_->Connection().Status == "connected"; }

void Service::EmitStateWith(const State& s) const {
  if (emit_) emit_("crm:state", base::Json(s));
}

void Service::EmitState() const { EmitStateWith(state_); }

void Service::RefreshCountsLocked() {
  if (!queue_) return;
  auto counts = queue_->Counts(ctx_);
  if (!counts) return;
  state_.Queue = *counts;
  if (emit_) emit_("crm:queue", base::Json(*counts));
  EmitState();
}

void Service::Persist(const crm::Status& status) {
  if (!enrollment_) return;
  enrollment_->ConnectionStatus = status;
  if (store_) (void)store_->SaveEnrollment(ctx_, *enrollment_);
}

State Service::StateFromEnrollment(const Enrollment& e, const crm::Status& status) const {
  State s;
  s.Status = status;
  s.Origin = e.Origin;
  s.Tenant = e.Tenant;
  InstanceIdentity in = e.Instance;
  in.Phone = MaskPhone(in.Phone);
  s.Instance = in;
  return s;
}

State Service::ResetState() const {
  State s;
  s.Status = std::string(WhatsAppConnected() ? kCrmDisconnected : kWhatsAppRequired);
  s.Origin = origin_;
  return s;
}

// ---- page operations ----

State Service::GetState() const {
  std::shared_lock lk(mu_);
  return state_;
}

base::Status Service::SetOrigin(const std::string& text) {
  auto parsed = ParseCRMOrigin(text, originOptions_.AllowLoopbackHTTP);
  if (!parsed) return std::move(parsed).error();
  std::unique_lock lk(mu_);
  if (*parsed == origin_) return base::Ok();
  if (enrollment_) {
    if (emit_) emit_("crm:confirmation-required", base::Json{{"oldOrigin", origin_}, {"newOrigin", *parsed}});
    return CRMError(kErrOriginChange);
  }
  origin_ = *parsed;
  state_.Origin = origin_;
  EmitState();
  return base::Ok();
}

base::Status Service::ConfirmOriginChange(const std::string& text) {
  auto parsed = ParseCRMOrigin(text, originOptions_.AllowLoopbackHTTP);
  if (!parsed) return std::move(parsed).error();
  std::shared_ptr<RelayController> relay;
  {
    std::shared_lock lk(mu_);
    if (*parsed == origin_) return base::Ok();
    relay = relay_;
  }
  if (auto st = relay->Stop(); !st) return RedactedEnrollmentError(st.error());
  std::unique_lock lk(mu_);
  if (enrollment_) {
    if (!vault_ || !vault_->DeleteDeviceToken(ctx_, enrollment_->Origin, enrollment_->DeviceUUID)) return Unavailable();
    if (!store_ || !store_->DeleteEnrollment(ctx_)) return Unavailable();
    enrollment_.reset();
  }
  origin_ = *parsed;
  state_ = ResetState();
  EmitState();
  return base::Ok();
}

base::Status Service::Enroll(const std::string& input, const DeviceInfo& device, const WhatsAppIdentity&) {
  std::unique_lock lk(mu_);
  auto whatsappRequired = [&] {
    state_.Status = std::string(kWhatsAppRequired);
    EmitState();
    return CRMError(kErrWhatsAppRequired);
  };
  if (!WhatsAppConnected()) return whatsappRequired();
  auto identity = whatsapp_->Identity();
  if (!identity || base::TrimSpace(identity->JID).empty() || DigitsOnly(identity->Phone).empty()) return whatsappRequired();

  state_.Status = std::string(kCrmConnecting);
  state_.Error.clear();
  EmitState();

  auto fail = [&](std::string error, base::Error ret) {
    state_.Status = std::string(kCrmError);
    state_.Error = std::move(error);
    EmitState();
    return ret;
  };
  if (!client_) return fail(std::string(kErrUnavailable), Unavailable());
  auto result = client_->Exchange(ctx_, origin_, input, device, *identity);
  if (!result) {
    base::Error red = RedactedEnrollmentError(result.error());
    return fail(red.Message(), red);
  }
  if (enrollGuard_) {
    if (auto st = enrollGuard_(origin_, result->Instance.ID); !st) return fail(st.error().Message(), st.error());
  }

  Enrollment next;
  next.Origin = origin_;
  next.DeviceUUID = result->DeviceUUID;
  next.Tenant = result->Tenant;
  next.Instance = result->Instance;
  next.ProtocolVersion = result->ProtocolVersion;
  next.ConnectionStatus = std::string(kCrmConnected);
  // Set here so that every later save keeps it.
  next.EnrolledAt = base::Now();

  if (!vault_ || !vault_->SaveDeviceToken(ctx_, next.Origin, next.DeviceUUID, result->Token))
    return fail(std::string(kErrCredentialStoreUnavailable), Unavailable());
  if (!store_ || !store_->SaveEnrollment(ctx_, next)) {
    (void)vault_->DeleteDeviceToken(ctx_, next.Origin, next.DeviceUUID);
    return fail(std::string(kErrUnavailable), Unavailable());
  }
  if (enrollment_ && (enrollment_->Origin != next.Origin || enrollment_->DeviceUUID != next.DeviceUUID))
    (void)vault_->DeleteDeviceToken(ctx_, enrollment_->Origin, enrollment_->DeviceUUID);

  enrollment_ = next;
  if (auto st = relay_->Start(ctx_, next, result->Token); !st) {
    state_ = StateFromEnrollment(next, std::string(kCrmError));
    state_.Error = std::string(kErrUnavailable);
    EmitState();
    return Unavailable();
  }
  state_ = StateFromEnrollment(next, std::string(kCrmConnected));
  EmitState();
  if (emit_) emit_("crm:queue", base::Json(state_.Queue));
  return base::Ok();
}

base::Status Service::Disconnect() {
  std::shared_ptr<RelayController> relay;
  {
    std::shared_lock lk(mu_);
    relay = relay_;
  }
  if (auto st = relay->Stop(); !st) return RedactedEnrollmentError(st.error());
  std::unique_lock lk(mu_);
  if (executor_) executor_->Pause();
  if (!enrollment_) return CRMError(kErrNotEnrolled);
  state_.Status = std::string(kCrmDisconnected);
  Persist(state_.Status);
  EmitState();
  return base::Ok();
}

base::Status Service::Pause() {
  std::unique_lock lk(mu_);
  if (!enrollment_) return CRMError(kErrNotEnrolled);
  if (auto st = relay_->Pause(); !st) return RedactedEnrollmentError(st.error());
  if (executor_) executor_->Pause();
  state_.Status = std::string(kCrmPaused);
  Persist(state_.Status);
  EmitState();
  return base::Ok();
}

base::Status Service::Resume() {
  std::unique_lock lk(mu_);
  if (!enrollment_) return CRMError(kErrNotEnrolled);
  if (!WhatsAppConnected()) {
    state_.Status = std::string(kWhatsAppRequired);
    EmitState();
    return CRMError(kErrWhatsAppRequired);
  }
  if (!vault_ || !vault_->LoadDeviceToken(ctx_, enrollment_->Origin, enrollment_->DeviceUUID)) {
    state_.Status = std::string(kCrmError);
    state_.Error = std::string(kErrCredentialUnavailable);
    EmitState();
    return Unavailable();
  }
  if (auto st = relay_->Resume(); !st) return RedactedEnrollmentError(st.error());
  if (executor_) executor_->Resume();
  state_.Status = std::string(kCrmConnected);
  state_.Error.clear();
  Persist(state_.Status);
  EmitState();
  lk.unlock();
  CatchUp();
  return base::Ok();
}

base::Result<ConfirmedGrant> Service::ConfirmDelivery(const ConfirmationRequest& request) {
  std::shared_ptr<ConfirmationCoordinator> confirmation;
  base::Context ctx;
  {
    std::unique_lock lk(mu_);
    if (!confirmation_) return Unavailable();
    if (!Is(state_.Status, kCrmConnected)) return CRMError(kErrExecutorPaused);
    confirmation = confirmation_;
    ctx = ctx_;
  }
  // The relay round trips run without the lock: the relay's callbacks take it.
  auto grant = confirmation->Confirm(ctx, request);
  if (!grant) return RedactedEnrollmentError(grant.error());
  {
    std::unique_lock lk(mu_);
    RefreshCountsLocked();
  }
  StartDelivery(request.DeliveryID);
  return grant;
}

void Service::StartDelivery(const std::string& deliveryId) {
  std::shared_ptr<Executor> executor;
  std::string origin;
  {
    std::shared_lock lk(mu_);
    executor = executor_;
    origin = state_.Origin;
  }
  if (!executor) return;
  Go([this, executor, deliveryId, origin](const base::Context& ctx) {
    auto st = executor->RunDelivery(ctx, deliveryId);
    std::unique_lock lk(mu_);
    RefreshCountsLocked();
    // A pause or a stopping instance ends a run on purpose; neither is a failure of the link.
    if (st || ctx.Done() || st.error().Is(kErrExecutorPaused)) return;
    base::Logf("[CRM] delivery {} stopped: {}", deliveryId, st.error().Message());
    State s = state_;
    s.Status = std::string(kCrmError);
    s.Origin = origin;
    s.Error = std::string(kErrUnavailable);
    EmitStateWith(s);
  });
}

base::Status Service::RejectDelivery(const std::string& deliveryId) {
  std::unique_lock lk(mu_);
  if (!confirmation_) return Unavailable();
  if (auto st = confirmation_->Reject(ctx_, deliveryId); !st) return Unavailable();
  RefreshCountsLocked();
  return base::Ok();
}

base::Result<DeliveryPreview> Service::GetDeliveryPreview(const std::string& deliveryId) const {
  std::shared_lock lk(mu_);
  if (!queue_ || !enrollment_) return CRMError(kErrNotEnrolled);
  InstanceIdentity in = enrollment_->Instance;
  in.Phone = MaskPhone(in.Phone);
  return queue_->GetDeliveryPreview(ctx_, deliveryId, enrollment_->Tenant, in);
}

base::Result<DeliveryPreview> Service::GetNextDeliveryPreview() const {
  std::string id;
  {
    std::shared_lock lk(mu_);
    if (!queue_ || !enrollment_) return CRMError(kErrNotEnrolled);
    auto next = queue_->NextPendingDeliveryID(ctx_);
    if (!next) return std::move(next).error();
    if (next->empty()) return DeliveryPreview{};
    id = *next;
  }
  return GetDeliveryPreview(id);
}

// ---- instance and manager operations ----

base::Status Service::Start(const base::Context& ctx) {
  // Tasks of an earlier start are joined before the lock they may wait for is taken.
  if (auto old = TakeTasks()) old->Stop();
  std::unique_lock lk(mu_);
  ctx_ = ctx;
  {
    std::lock_guard g(tasksMu_);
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
    VYN_TRY(queue_->Init(ctx));
    VYN_TRY(queue_->Recover(ctx));
    VYN_TRY(queue_->PruneAudit(ctx, base::Now() - kAuditRetention));
    VYN_TRY(queue_->Expire(ctx, base::Now()));
  }
  confirmation_.reset();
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
    if (auto counts = queue_ ? queue_->Counts(ctx) : base::Result<QueueCounts>(QueueCounts{})) state_.Queue = *counts;
    auto token = vault_ ? vault_->LoadDeviceToken(ctx, enrollment_->Origin, enrollment_->DeviceUUID)
                        : base::Result<std::string>(Unavailable());
    if (!token) {
      state_.Status = std::string(kCrmError);
      state_.Error = std::string(kErrCredentialUnavailable);
      EmitState();
      return base::Ok();
    }
    if (WhatsAppConnected()) {
      state_.Status = std::string(kCrmConnecting);
      EmitState();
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

void Service::OnWhatsAppConnected(std::function<void()> then) {
  Go([this, then = std::move(then)](const base::Context&) {
    HandleWhatsAppConnected();
    if (then) then();
  });
}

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
      if (!st && !ctx.Done() && !st.error().Is(kErrExecutorPaused))
        base::Logf("[CRM] catching up with the CRM failed: {}", st.error().Message());
      {
        std::unique_lock lk(mu_);
        RefreshCountsLocked();
      }
      std::lock_guard g(postMu_);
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
  if (relayProvider_) relay_ = std::make_shared<PlaceholderRelay>();
  return st;
}

base::Result<Service::SyncTarget> Service::syncTarget() const {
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

base::Status Service::QueueSyncMessage(const SyncMessage& message) {
  auto t = syncTarget();
  if (!t) return std::move(t).error();
  return t->sync->EnqueueSyncMessage(t->ctx, t->instanceId, message);
}

base::Status Service::QueueSyncBackfill(const std::vector<SyncMessage>& messages) {
  auto t = syncTarget();
  if (!t) return std::move(t).error();
  return t->sync->EnqueueSyncBackfill(t->ctx, t->instanceId, messages);
}

}  // namespace vyn::crm
