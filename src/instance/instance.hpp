#pragma once
// One local instance: a name, a data directory and the services that work on it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "bulk/service.hpp"
#include "contacts/service.hpp"
#include "crm/executor.hpp"
#include "crm/relay.hpp"
#include "crm/service.hpp"
#include "crm/store.hpp"
#include "crm/sync_store.hpp"
#include "crm/vault.hpp"
#include "database/database.hpp"
#include "instance/dirlock.hpp"
#include "instance/types.hpp"
#include "media/cache.hpp"
#include "media/pipeline.hpp"
#include "media/transfer_store.hpp"
#include "notify/notifier.hpp"
#include "platform/file_dialog.hpp"
#include "wa/client.hpp"
#include "whatsapp/service.hpp"

namespace vyn::instance {

// What the process gives every instance's services: the WhatsApp network's client factory (empty:
// Connect fails with "create client: …") and the window's file dialog (null without a window).
struct Services {
  wa::ClientFactory waClientFactory;
  std::shared_ptr<platform::FileDialog> fileDialog;
  // Where CRM device tokens are kept; null: the system's Secret Service.
  std::shared_ptr<crm::CredentialVault> crmVault;
  // The CRM relay's transport settings (tests shorten the waits).
  crm::SocketIOTransportOptions crmTransport;
  // The pause between two CRM deliveries' messages; empty: 30 to 90 s at random.
  std::function<std::chrono::nanoseconds()> crmPacing;
};

class Instance {
 public:
  // name: "default" when blank; dir: DataDirForProfile(name) when empty. manager_emit may be
  // empty (events are then dropped). Creates the media cache (none when that fails, logged), the
  // WhatsApp service and the notifier; nothing runs until Start.
  static std::shared_ptr<Instance> New(const std::string& name, const std::string& dir, EmitFn manager_emit,
                                       EnrollGuard guard, const Services& services = {});
  ~Instance();

  // Takes the directory lock, opens contacts.db and starts the services under a context derived
  // from ctx. A started instance returns at once.
  base::Status Start(const base::Context& ctx);
  // Releases everything Start acquired; safe on a stopped instance.
  base::Status Stop();
  bool Started() const;

  const std::string& Name() const { return name_; }
  const std::string& DataDir() const { return data_dir_; }

  // The instance's event sender: wraps the payload in an envelope naming this instance.
  void Emit(const std::string& event, const base::Json& payload) const;
  const EmitFn& EmitFunc() const { return emit_; }

  // The WhatsApp service. Stop shuts it down (which closes its chats.db) and the next Start puts a
  // fresh one on the same directory in its place; a caller holding the old one may finish with it.
  std::shared_ptr<whatsapp::Service> WA() const;
  // The contact book: one service for the instance's life; Start attaches contacts.db to it and
  // Stop detaches it (its calls then fail with "banco de contatos não está aberto").
  std::shared_ptr<contacts::Service> Contacts() const { return contacts_; }
  // Bulk campaigns: one service for the instance's life; Start attaches contacts.db (after mending
  // what a crash left) and Stop ends the runs before the database closes.
  std::shared_ptr<bulk::Service> Bulk() const { return bulk_; }
  // The WhatsApp connection status for the instance rail: "connected", "disconnected" or "qr".
  std::string WAStatus() const;
  // The CRM link as the manager sees it.
  CRMLinkState CRMState() const;
  CRMLink& CRM() { return *crm_; }
  // The CRM service: one for the instance's life; Start gives it the CRM objects of that start.
  std::shared_ptr<crm::Service> CRMService() const { return crm_service_; }
  // Logs the WhatsApp account out (the local session always ends).
  base::Status LogoutWhatsApp();
  // Null when the media cache could not be created.
  const media::Cache& MediaCache() const { return media_cache_; }
  // The media transfers of the current start; null when stopped or without a media cache.
  std::shared_ptr<media::TransferStore> MediaStore() const;

  // The open contacts.db, or null when stopped.
  database::DB* DB();

 private:
  Instance() = default;
  std::shared_ptr<whatsapp::Service> NewWhatsApp() const;
  // The CRM objects over the open database, then the CRM service's start (failures logged).
  void StartCRM(const base::Context& ictx);
  // The CRM service's shutdown, then its objects, before the database closes.
  base::Status StopCRM();
  // The media worker over the transfer store (with a media cache only; failures logged), and
  // its end, before the WhatsApp service and the relay it uses go.
  void StartMedia(const base::Context& ictx);
  void StopMedia();
  // Hands the chat history to the CRM's sync outbox (silent while not enrolled).
  void QueueCRMBackfill() const;

  std::string name_;
  std::string data_dir_;
  EmitFn manager_emit_;
  EmitFn emit_;
  EnrollGuard enroll_guard_;
  std::unique_ptr<CRMLink> crm_;
  std::shared_ptr<crm::Service> crm_service_;          // set in New, never replaced
  std::unique_ptr<crm::WhatsAppSender> crm_sender_;    // set in New, never replaced
  media::Cache media_cache_;
  std::shared_ptr<notify::Notifier> notifier_;
  Services services_;
  mutable std::mutex wa_mu_;  // guards wa_ alone, so that reading it never waits for Start or Stop
  std::shared_ptr<whatsapp::Service> wa_;
  std::shared_ptr<contacts::Service> contacts_;  // set in New, never replaced
  std::shared_ptr<bulk::Service> bulk_;          // set in New, never replaced
  bool wa_shut_down_ = false;  // guarded by mu_

  mutable std::mutex mu_;  // guards everything below; held for the whole of Start and Stop
  bool started_ = false;
  std::unique_ptr<DirLock> lock_;
  std::unique_ptr<database::DB> db_;
  std::optional<base::Context> ctx_;
  base::CancelFn cancel_;
  std::shared_ptr<base::TaskGroup> tasks_;  // the instance's background tasks (bulk runs)
  // The CRM objects of the current start, over db_; the CRM service reaches them through its
  // providers, which read these fields while Start holds mu_.
  std::shared_ptr<crm::Store> crm_store_;
  std::shared_ptr<crm::Queue> crm_queue_;
  std::shared_ptr<crm::Relay> crm_relay_;
  std::shared_ptr<crm::SQLiteMessageSyncStore> crm_sync_;
  std::shared_ptr<media::TransferStore> media_store_;
  std::shared_ptr<media::MediaPipeline> media_worker_;
  // The relay's sync acknowledgements reach the media worker through this: the relay is built
  // before the worker and outlives it.
  struct WorkerSlot {
    std::mutex mu;
    std::weak_ptr<media::MediaPipeline> worker;
  };
  std::shared_ptr<WorkerSlot> media_slot_ = std::make_shared<WorkerSlot>();
  std::shared_ptr<crm::Executor> crm_executor_;
};

}  // namespace vyn::instance
