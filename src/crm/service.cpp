// The CRM service's records, construction, shared helpers and page operations; the instance's
// and manager's operations are in service_lifecycle.cpp.
#include "crm/service.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "crm/constants.hpp"
#include "crm/errors.hpp"
#include "crm/service_internal.hpp"

namespace vyn::crm {

using namespace internal;

// State is written and read field by field through the base helpers; emitted "crm:state" events
// use this form.
void to_json(base::Json& j, const State& s) { base::WriteFields(j, s); }
void from_json(const base::Json& j, State& s) { base::ReadFields(j, s); }

// For example, "+55 31 98765-4321" gives digits "5531987654321" and the result "*****4321". Four
// digits or fewer are returned unmasked.
std::string MaskPhone(std::string_view phone) {
  std::string digits = DigitsOnly(phone);
  if (digits.size() <= 4) return digits;
  return "*****" + digits.substr(digits.size() - 4);
}

// Without a configured relay a PlaceholderRelay is used, so relay_ is never null and later calls
// use it unchecked. The service starts as WhatsApp-required at the default origin.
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
  // The group is taken out under tasksMu_ and stopped after that lock is released, so a task
  // calling Go during Stop finds no group and gets false.
  if (auto old = TakeTasks()) old->Stop();
}

// Returns false, dropping fn, whenever no task group is set.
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

// The caller must hold mu_ exclusively because state_ is written. If Counts fails, the old counts
// stay and nothing is emitted.
void Service::RefreshCountsLocked() {
  if (!queue_) return;
  auto counts = queue_->Counts(ctx_);
  if (!counts) return;
  state_.Queue = *counts;
  if (emit_) emit_("crm:queue", base::Json(*counts));
  EmitState();
}

// Only the status is written into the enrollment. The save result is ignored, so a failed save
// leaves the new status in memory only.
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
  // The phone is masked before it reaches page state.
  in.Phone = MaskPhone(in.Phone);
  s.Instance = in;
  return s;
}

State Service::ResetState() const {
  State s;
  // After a reset, the status depends only on whether WhatsApp is connected.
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
  // Setting the same origin is a no-op. While enrolled, the change is refused and the page is told
  // both origins, so it must go through ConfirmOriginChange.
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
  // The relay is stopped without holding mu_; its pointer was copied under a shared lock first.
  if (auto st = relay->Stop(); !st) return RedactedEnrollmentError(st.error());
  std::unique_lock lk(mu_);
  if (enrollment_) {
    // The token is deleted before the record. If either step fails, Unavailable is returned with
    // the enrollment and the old origin still in place.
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
  // The whole enrollment, including the CRM exchange, runs under the exclusive lock.
  std::unique_lock lk(mu_);
  auto whatsappRequired = [&] {
    state_.Status = std::string(kWhatsAppRequired);
    EmitState();
    return CRMError(kErrWhatsAppRequired);
  };
  if (!WhatsAppConnected()) return whatsappRequired();
  auto identity = whatsapp_->Identity();
  // The WhatsApp identity must have a non-blank JID and at least one phone digit.
  if (!identity || base::TrimSpace(identity->JID).empty() || DigitsOnly(identity->Phone).empty()) return whatsappRequired();

  state_.Status = std::string(kCrmConnecting);
  state_.Error.clear();
  EmitState();

  // Sets the error state shown to the page and returns ret unchanged.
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
    // The guard may veto the enrollment by origin and instance id after the exchange has
    // succeeded.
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

  // The token is saved before the record. If saving the record fails, the token is deleted again,
  // so no token is left without an enrollment.
  if (!vault_ || !vault_->SaveDeviceToken(ctx_, next.Origin, next.DeviceUUID, result->Token))
    return fail(std::string(kErrCredentialStoreUnavailable), Unavailable());
  if (!store_ || !store_->SaveEnrollment(ctx_, next)) {
    (void)vault_->DeleteDeviceToken(ctx_, next.Origin, next.DeviceUUID);
    return fail(std::string(kErrUnavailable), Unavailable());
  }
  // Re-enrolling under a different origin or device removes the previous token; the same pair was
  // just overwritten by the save above.
  if (enrollment_ && (enrollment_->Origin != next.Origin || enrollment_->DeviceUUID != next.DeviceUUID))
    (void)vault_->DeleteDeviceToken(ctx_, enrollment_->Origin, enrollment_->DeviceUUID);

  enrollment_ = next;
  // A relay that fails to start leaves the enrollment saved, but the state shows an error.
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
  // Stopping the relay keeps the enrollment and token, so Resume can reconnect; only the
  // disconnected status is persisted.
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
  // Unlike Stop, the relay is paused while mu_ is held.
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
  // The stored token must still load before the relay resumes; otherwise a credential error is
  // shown.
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
  // The lock is released before CatchUp.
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
    // Confirmations are refused unless the status is exactly connected, so paused or errored
    // instances reject them.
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
  // Starts the run in the background after the lock is released; StartDelivery takes its own lock.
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
  // Nothing runs when Go finds no task group. The executor and origin were snapshotted under the
  // lock.
  Go([this, executor, deliveryId, origin](const base::Context& ctx) {
    auto st = executor->RunDelivery(ctx, deliveryId);
    std::unique_lock lk(mu_);
    RefreshCountsLocked();
    // A pause or a stopping instance ends a run on purpose; neither is a failure of the link.
    if (st || ctx.Done() || st.error().Is(kErrExecutorPaused)) return;
    base::Logf("[CRM] delivery {} stopped: {}", deliveryId, st.error().Message());
    // The failure state is emitted as a copy and is not stored in state_, so GetState still
    // returns the previous status.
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
  // Any rejection failure is reported as Unavailable, and the lock is held across the call.
  if (auto st = confirmation_->Reject(ctx_, deliveryId); !st) return Unavailable();
  RefreshCountsLocked();
  return base::Ok();
}

base::Result<DeliveryPreview> Service::GetDeliveryPreview(const std::string& deliveryId) const {
  std::shared_lock lk(mu_);
  if (!queue_ || !enrollment_) return CRMError(kErrNotEnrolled);
  InstanceIdentity in = enrollment_->Instance;
  // The preview carries the masked phone, like page state.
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
    // Having no pending delivery gives an empty preview, not an error. The lock is released before
    // GetDeliveryPreview takes it again.
    if (next->empty()) return DeliveryPreview{};
    id = *next;
  }
  return GetDeliveryPreview(id);
}

}  // namespace vyn::crm
