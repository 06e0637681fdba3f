#pragma once
// The CRM link of one instance: the enrollment, the CRM origin, the visible connection state, and
// the wiring between the relay, the outbound queue, the confirmation and the delivery executor.
// Every page operation of the CRM screens arrives here; every change of the link is announced as
// "crm:state" / "crm:queue".
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "crm/confirmation.hpp"
#include "crm/enrollment.hpp"
#include "crm/executor.hpp"
#include "crm/queue.hpp"
#include "crm/relay.hpp"
#include "crm/store.hpp"
#include "crm/types.hpp"
#include "crm/vault.hpp"

namespace vyn::crm {

inline constexpr std::string_view kErrStoreNotInitialized = "CRM store is not initialized";
inline constexpr std::string_view kErrSyncRelayUnavailable = "CRM message sync relay is unavailable";
inline constexpr std::string_view kErrCredentialUnavailable = "CRM credential is unavailable";
inline constexpr std::string_view kErrCredentialStoreUnavailable = "CRM credential store is unavailable";

struct WhatsAppConnection {
  std::string Status;  // only "connected" counts as connected
};

// The instance's WhatsApp account as the CRM link sees it.
class WhatsAppSource {
 public:
  virtual ~WhatsAppSource() = default;
  virtual WhatsAppConnection Connection() const = 0;
  virtual base::Result<WhatsAppIdentity> Identity() const = 0;
};

// What the page sees of the link. The instance phone is always masked.
struct State {
  crm::Status Status;
  std::string Origin;
  std::optional<TenantIdentity> Tenant;
  std::optional<InstanceIdentity> Instance;
  QueueCounts Queue;
  std::string Error;
};
constexpr auto JsonFields(base::RecordOf<State>) {
  return base::Fields("CrmState", base::Field("status", &State::Status), base::Field("origin", &State::Origin),
                      base::Field("queue", &State::Queue), base::Field("tenant", &State::Tenant),
                      base::Field("instance", &State::Instance), base::Field("error", &State::Error, base::kOmitEmpty));
}
void to_json(base::Json& j, const State& s);
void from_json(const base::Json& j, State& s);

// Its digits when there are at most four, otherwise "*****" and the last four digits.
std::string MaskPhone(std::string_view phone);

struct ServiceConfig {
  std::shared_ptr<EnrollmentStore> Store;
  std::function<std::shared_ptr<EnrollmentStore>()> StoreProvider;
  std::shared_ptr<CredentialVault> Vault;
  std::shared_ptr<EnrollmentClient> Client;
  std::shared_ptr<WhatsAppSource> WhatsApp;
  std::shared_ptr<RelayController> Relay;  // none: a relay that does nothing
  std::function<std::shared_ptr<RelayController>()> RelayProvider;
  std::function<std::shared_ptr<Queue>()> QueueProvider;
  std::function<std::shared_ptr<Executor>()> ExecutorProvider;
  EmitFn Emit;  // none: events are dropped
  OriginOptions Origins;
  std::function<base::Status(const std::string& origin, int64_t crmInstanceId)> EnrollGuard;
};

// Thread safety: every operation may be called from any thread. One reader/writer lock guards the
// state; events are sent while it is held. Round trips to the CRM that the relay's own callbacks
// could wait on (confirmation, unenrollment, relay stop) run without it. Background work (the
// deliveries and the catch-up after each relay connection) belongs to the service's task group,
// which Shutdown cancels and joins; Shutdown must run before the queue, relay and executor that
// the providers supplied are dropped.
class Service {
 public:
  explicit Service(ServiceConfig config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Page operations.
  State GetState() const;
  base::Status SetOrigin(const std::string& text);
  base::Status ConfirmOriginChange(const std::string& text);
  base::Status Enroll(const std::string& input, const DeviceInfo& device, const WhatsAppIdentity& ignored);
  base::Status Disconnect();
  base::Status Pause();
  base::Status Resume();
  base::Result<ConfirmedGrant> ConfirmDelivery(const ConfirmationRequest& request);
  base::Status RejectDelivery(const std::string& deliveryId);
  base::Result<DeliveryPreview> GetDeliveryPreview(const std::string& deliveryId) const;
  base::Result<DeliveryPreview> GetNextDeliveryPreview() const;

  // Instance and manager operations.
  base::Status Start(const base::Context& ctx);
  void HandleWhatsAppConnected();
  // HandleWhatsAppConnected on the service's own task, so that WhatsApp's event thread never
  // waits for the CRM; nothing before Start or after Shutdown.
  // then (may be empty) runs after it in the same task.
  void OnWhatsAppConnected(std::function<void()> then = {});
  void HandleRelayStatus(const crm::Status& status);
  base::Status DeleteEnrollmentRemote();
  base::Status PurgeLocalEnrollment();
  base::Status Shutdown();
  base::Status QueueSyncMessage(const SyncMessage& message);
  base::Status QueueSyncBackfill(const std::vector<SyncMessage>& messages);

  // The relay's status callback: runs HandleRelayStatus on the service's own task, so that the
  // relay's connection thread never waits for the service lock (a relay start or stop under that
  // lock joins that thread).
  void PostRelayStatus(const crm::Status& status);
  // Runs after every relay connection and relay pull, in the background: results the CRM was not
  // told are reported first, lapsed reservations expire, then confirmed items left by a restart or
  // a pause are sent.
  void CatchUp();

 private:
  bool WhatsAppConnected() const;
  void EmitState() const;
  void EmitStateWith(const State& s) const;
  void RefreshCountsLocked();
  void Persist(const crm::Status& status);
  State StateFromEnrollment(const Enrollment& e, const crm::Status& status) const;
  State ResetState() const;
  void StartDelivery(const std::string& deliveryId);
  // What a sync entry point hands its messages to: the relay (kept alive for the call), its sync
  // capability, the linked CRM instance and the service's context.
  struct SyncTarget {
    std::shared_ptr<RelayController> relay;
    MessageSyncRelay* sync = nullptr;
    int64_t instanceId = 0;
    base::Context ctx;
  };
  base::Result<SyncTarget> CurrentSyncTarget() const;
  // Starts a task in the current group; false when there is none (before Start, after Shutdown).
  bool Go(std::function<void(const base::Context&)> fn);
  std::unique_ptr<base::TaskGroup> TakeTasks();

  mutable std::shared_mutex mu_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<EnrollmentStore> store_;
  std::function<std::shared_ptr<EnrollmentStore>()> storeProvider_;
  std::shared_ptr<CredentialVault> vault_;
  std::shared_ptr<EnrollmentClient> client_;
  std::shared_ptr<WhatsAppSource> whatsapp_;
  std::shared_ptr<RelayController> relay_;
  std::function<std::shared_ptr<RelayController>()> relayProvider_;
  std::function<std::shared_ptr<Queue>()> queueProvider_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<ConfirmationCoordinator> confirmation_;
  std::function<std::shared_ptr<Executor>()> executorProvider_;
  std::shared_ptr<Executor> executor_;
  EmitFn emit_;
  std::function<base::Status(const std::string&, int64_t)> enrollGuard_;
  OriginOptions originOptions_;
  std::string origin_;
  std::optional<Enrollment> enrollment_;
  State state_;
  std::mutex tasksMu_;  // after mu_ and postMu_ when held together
  std::unique_ptr<base::TaskGroup> tasks_;
  std::mutex postMu_;  // after mu_ when both are held
  std::optional<crm::Status> postedStatus_;
  bool postRunning_ = false;
  bool catchUpRunning_ = false;
  bool catchUpAgain_ = false;
};

}  // namespace vyn::crm
