#include "instance/instance.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "bulk/schema.hpp"
#include "contacts/schema.hpp"
#include "crm/errors.hpp"
#include "instance/crm_sync.hpp"
#include "instance/search.hpp"
#include "whatsapp/sender.hpp"
#include "whatsapp/session.hpp"
#include "whatsapp/search_index.hpp"

namespace vyn::instance {
namespace {

// Messages indexed per transaction while the search index is built: about 20-40 ms of holding
// chats.db's connection.
constexpr int64_t kSearchBuildStep = 2000;

// The CRM service as the manager sees it.
class ServiceLink final : public CRMLink {
 public:
  explicit ServiceLink(std::shared_ptr<crm::Service> s) : s_(std::move(s)) {}
  CRMLinkState State() const override {
    crm::State st = s_->GetState();
    CRMLinkState out;
    out.Status = st.Status;
    out.Origin = st.Origin;
    if (st.Instance) {
      out.InstanceID = st.Instance->ID;
      out.InstanceName = st.Instance->Name;
    }
    return out;
  }
  base::Status DeleteEnrollmentRemote() override { return s_->DeleteEnrollmentRemote(); }
  base::Status PurgeLocalEnrollment() override { return s_->PurgeLocalEnrollment(); }

 private:
  std::shared_ptr<crm::Service> s_;
};

// The instance's WhatsApp account as the CRM link sees it, through whichever service the
// instance has at the time.
class CRMWhatsApp final : public crm::WhatsAppSource {
 public:
  explicit CRMWhatsApp(const Instance* in) : in_(in) {}
  crm::WhatsAppConnection Connection() const override { return {in_->WA()->Session().GetConnectionStatus().Status}; }
  base::Result<crm::WhatsAppIdentity> Identity() const override {
    auto st = in_->WA()->Session().GetConnectionStatus();
    if (st.Status != "connected" || st.JID.empty()) return base::Error("not connected");
    auto jid = wa::ParseJIDText(st.JID);
    if (!jid) return std::move(jid).error();
    return crm::WhatsAppIdentity{jid->ToNonAD().String(), "+" + jid->User, st.Name};
  }

 private:
  const Instance* in_;  // owns the CRM service that holds this
};

// Confirmed CRM items go out through whichever WhatsApp service the instance has at the time.
class CRMItemSender final : public crm::WhatsAppSender {
 public:
  explicit CRMItemSender(const Instance* in) : in_(in) {}
  base::Result<std::string> SendCRMItem(const base::Context& ctx, const crm::OutboundItem& item,
                                        const std::string& stableMessageId) override {
    return in_->WA()->Sending().SendCRMItem(ctx, item, stableMessageId);
  }

 private:
  const Instance* in_;  // outlives the executor: Stop drops it first
};

// Bulk runs send through whichever WhatsApp service the instance has at the time.
class BulkSender final : public bulk::MessageSender {
 public:
  explicit BulkSender(const Instance* in) : in_(in) {}
  base::Status SendChatPresence(const std::string& phone, const std::string& state) override {
    return in_->WA()->Sending().SendChatPresence(phone, state);
  }
  base::Status SendMedia(const std::string& phone, const std::string& kind, const std::string& path,
                         const std::string& caption) override {
    return Classified(in_->WA()->Sending().SendMedia(phone, kind, path, caption));
  }
  base::Status SendText(const std::string& phone, const std::string& text, const std::string& quotedID) override {
    return Classified(in_->WA()->Sending().SendText(phone, text, quotedID));
  }

 private:
  // A send the network took without answering may have been delivered: the run must not repeat it.
  static base::Status Classified(base::Status st) {
    if (!st && st.error().Is(wa::kUnanswered)) return base::Error(st.error().Message(), std::string(bulk::kMaybeSent));
    return st;
  }
  const Instance* in_;  // outlives every run: Stop, which the destructor calls, joins them
};

}  // namespace

std::shared_ptr<Instance> Instance::New(const std::string& name, const std::string& dir, EmitFn manager_emit,
                                        EnrollGuard guard, const Services& services) {
  std::shared_ptr<Instance> in(new Instance());
  in->name_ = base::TrimSpace(name).empty() ? "default" : name;
  in->data_dir_ = dir.empty() ? database::DataDirForProfile(in->name_) : dir;
  in->manager_emit_ = std::move(manager_emit);
  in->enroll_guard_ = std::move(guard);
  std::string inst_name = in->name_;
  EmitFn memit = in->manager_emit_;
  in->emit_ = [inst_name, memit](const std::string& event, const base::Json& payload) {
    if (!memit) return;
    memit(event, base::Json(Envelope{inst_name, payload}));
  };
  if (auto cache = media::NewCache(in->data_dir_)) {
    in->media_cache_ = std::move(*cache);
  } else {
    base::Logf("[APP] Warning: failed to create media cache: {} (media caching disabled)", cache.error().Message());
  }
  in->services_ = services;
  in->contacts_ = contacts::Service::New();
  in->contacts_->SetEmitter(in->emit_);
  in->bulk_ = bulk::Service::New(std::make_shared<BulkSender>(in.get()));
  in->bulk_->SetEmitter(in->emit_);
  in->crm_sender_ = std::make_unique<CRMItemSender>(in.get());
  crm::ServiceConfig cc;
  Instance* raw = in.get();  // the providers run inside Start, under mu_
  cc.StoreProvider = [raw] { return std::static_pointer_cast<crm::EnrollmentStore>(raw->crm_store_); };
  cc.Vault = services.crmVault ? services.crmVault : std::make_shared<crm::OSVault>();
  cc.Client = std::make_shared<crm::HTTPEnrollmentClient>();
  cc.WhatsApp = std::make_shared<CRMWhatsApp>(raw);
  cc.RelayProvider = [raw] { return std::static_pointer_cast<crm::RelayController>(raw->crm_relay_); };
  cc.QueueProvider = [raw] { return raw->crm_queue_; };
  cc.ExecutorProvider = [raw] { return raw->crm_executor_; };
  cc.Emit = in->emit_;
  cc.EnrollGuard = in->enroll_guard_;
  in->crm_service_ = std::make_shared<crm::Service>(std::move(cc));
  in->crm_ = std::make_unique<ServiceLink>(in->crm_service_);
  in->wa_ = in->NewWhatsApp();
  in->notifier_ = notify::New();
  in->notifier_->SetEnabled(true);
  if (in->name_ != "default") in->notifier_->SetPrefix("[" + in->name_ + "] ");
  return in;
}

Instance::~Instance() { (void)Stop(); }

std::shared_ptr<whatsapp::Service> Instance::NewWhatsApp() const {
  whatsapp::ServiceOptions wopts;
  wopts.clientFactory = services_.waClientFactory;
  std::shared_ptr<whatsapp::Service> wa = whatsapp::NewService(data_dir_, media_cache_, std::move(wopts));
  wa->SetEmitter(emit_);
  if (services_.fileDialog) wa->SetFileDialog(services_.fileDialog);
  // The CRM link follows each WhatsApp connection; its work runs on the CRM service's own task.
  std::weak_ptr<crm::Service> weak = crm_service_;
  wa->SetConnectionObserver([weak, this](bool up) {
    if (auto crm = weak.lock(); up && crm) crm->OnWhatsAppConnected([this] { QueueCRMBackfill(); });
  });
  // Every stored message but the CRM's own deliveries goes to the CRM's sync outbox.
  wa->SetMessageObserver([weak](const whatsapp::Message& m, const std::string& source) {
    if (source == whatsapp::kSourceCRM) return;
    auto crm = weak.lock();
    if (!crm) return;
    auto kind = source == whatsapp::kSourceHistorySync ? "historical" : "live";
    if (auto st = crm->QueueSyncMessage(ToCRMSyncMessage(m, kind)); !st && !st.error().Is(crm::kErrNotEnrolled))
      base::Logf("[CRM-SYNC] Failed to queue stored message: {}", st.error().Message());
  });
  return wa;
}

std::shared_ptr<whatsapp::Service> Instance::WA() const {
  std::lock_guard lk(wa_mu_);
  return wa_;
}

void Instance::Emit(const std::string& event, const base::Json& payload) const { emit_(event, payload); }

base::Status Instance::Start(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return base::Ok();
  auto lock = AcquireDirLock(data_dir_);
  if (!lock) return std::move(lock).error();
  auto [ictx, cancel] = base::Context::WithCancel(ctx);
  auto db = database::DB::New(data_dir_);
  if (!db) {
    (void)(*lock)->Release();
    cancel();
    return base::Wrap("open instance database", std::move(db).error());
  }
  lock_ = std::move(*lock);
  db_ = std::move(*db);
  if (auto st = contacts::InitSchema(db_->Conn()); !st) {
    base::Logf("[APP] Contacts schema error ({}): {}", name_, st.error().Message());
  }
  if (auto st = bulk::InitSchema(db_->Conn()); !st) {
    base::Logf("[APP] Contacts schema error ({}): {}", name_, st.error().Message());
  }
  // A service that was shut down has closed its chats.db: a fresh one reopens the directory.
  if (wa_shut_down_) {
    auto fresh = NewWhatsApp();
    std::lock_guard wlk(wa_mu_);
    wa_ = std::move(fresh);
    wa_shut_down_ = false;
  }
  auto wa = WA();
  // The service lives on the context the instance was started with, not the instance's own.
  wa->SetNotifier(notifier_);
  wa->OnStartup(ctx);
  contacts_->Init(&db_->Conn());
  contacts_->OnStartup(ictx);
  if (auto n = bulk_->Init(&db_->Conn()); !n) {
    base::Logf("[APP] Bulk recovery error ({}): {}", name_, n.error().Message());
  }
  tasks_ = std::make_shared<base::TaskGroup>(ictx);
  bulk_->OnStartup(ictx, tasks_);
  // A new or outdated search index is built behind the start, in short steps that let the chat
  // store's writes through; the task ends with Stop, before chats.db closes.
  if (auto chats = wa->ChatDatabase()) {
    tasks_->Go([chats, emit = emit_, name = name_](const base::Context& c) {
      auto st = whatsapp::BuildSearchIndex(c, chats->Raw(), kSearchBuildStep, [&](int64_t indexed, int64_t total, bool ready) {
        emit(kSearchProgressEvent, {{"indexed", indexed}, {"total", total}, {"ready", ready}});
      });
      if (!st && !c.Done()) base::Logf("[APP] Search index build failed ({}): {}", name, st.error().Message());
    });
  }
  StartCRM(ictx);
  StartMedia(ictx);
  ctx_ = ictx;
  cancel_ = cancel;
  started_ = true;
  return base::Ok();
}

void Instance::StartCRM(const base::Context& ictx) {
  auto& conn = db_->Conn();
  crm_queue_ = std::make_shared<crm::Queue>(&conn);
  crm_store_ = std::make_shared<crm::Store>(conn, [&conn](const base::Context&) { return crm::InitQueueSchema(conn); });
  crm_sync_ = std::make_shared<crm::SQLiteMessageSyncStore>(&conn);
  if (auto st = crm_sync_->Init(ictx); !st)
    base::Logf("[APP] CRM message sync schema error ({}): {}", name_, st.error().Message());
  crm::RelayOptions ro;
  ro.Emit = emit_;
  ro.MessageSyncStore = crm_sync_;
  ro.OnMessageSyncAcknowledged = [slot = media_slot_](int64_t id, const std::vector<std::string>& ids) {
    std::shared_ptr<media::MediaPipeline> worker;
    {
      std::lock_guard g(slot->mu);
      worker = slot->worker.lock();
    }
    if (worker) worker->MarkSynchronized(id, ids);
  };
  // Weak: the service holds the relay.
  std::weak_ptr<crm::Service> weak = crm_service_;
  ro.OnStatus = [weak](const crm::Status& st) {
    if (auto crm = weak.lock()) crm->PostRelayStatus(st);
  };
  ro.OnPull = [weak] {
    if (auto crm = weak.lock()) crm->CatchUp();
  };
  crm_relay_ = std::make_shared<crm::Relay>(crm_queue_, std::make_shared<crm::SocketIOTransport>(services_.crmTransport),
                                            std::move(ro));
  crm::ExecutorOptions eo;
  if (services_.crmPacing) eo.interMessageDelay = services_.crmPacing;
  crm_executor_ = std::make_shared<crm::Executor>(crm_queue_.get(), crm_sender_.get(), crm_relay_.get(), std::move(eo));
  if (auto st = crm_service_->Start(ictx); !st) {
    base::Logf("[APP] CRM service error ({}): {}", name_, st.error().Message());
    return;
  }
  QueueCRMBackfill();
}

void Instance::StartMedia(const base::Context& ictx) {
  if (media_cache_.IsNull()) return;
  auto store = std::make_shared<media::TransferStore>(&db_->Conn());
  if (auto st = store->Init(ictx); !st) {
    base::Logf("[APP] Media transfer schema error ({}): {}", name_, st.error().Message());
    return;
  }
  auto wa = WA();
  std::weak_ptr<crm::Service> weak = crm_service_;
  media::MediaPipelineConfig c;
  c.Store = store;
  c.Metrics = std::make_shared<media::Metrics>(store.get());
  c.Downloader = std::make_shared<media::Downloader>(media_cache_, media::ServiceDownloadToFile(&wa->MediaLink()));
  c.Uploader = std::make_shared<crm::RelayMediaUploader>(crm_relay_.get());
  c.Sync = [weak](const crm::SyncMessage& m) {
    auto s = weak.lock();
    return s ? s->QueueSyncMessage(m) : base::Ok();
  };
  c.BuildSync = [](const whatsapp::Message& m, const std::string& kind) { return ToCRMSyncMessage(m, kind); };
  c.InstanceID = [weak]() -> int64_t {
    auto s = weak.lock();
    if (!s) return 0;
    auto st = s->GetState();
    return st.Instance ? st.Instance->ID : 0;
  };
  media_store_ = store;
  media_worker_ = std::make_shared<media::MediaPipeline>(std::move(c));
  media_worker_->SetService(&wa->MediaLink());
  wa->SetMediaPipeline(media_worker_);
  {
    std::lock_guard g(media_slot_->mu);
    media_slot_->worker = media_worker_;
  }
  media_worker_->Start(ictx);
}

void Instance::StopMedia() {
  if (!media_worker_) return;
  WA()->SetMediaPipeline(nullptr);
  {
    std::lock_guard g(media_slot_->mu);
    media_slot_->worker.reset();
  }
  media_worker_->Stop();
  media_worker_.reset();
  media_store_.reset();
}

std::shared_ptr<media::TransferStore> Instance::MediaStore() const {
  std::lock_guard lk(mu_);
  return media_store_;
}

void Instance::QueueCRMBackfill() const {
  if (!crm_service_->GetState().Instance) return;  // not enrolled: the history is not read at all
  auto wa = WA();
  std::vector<crm::SyncMessage> all;
  for (const auto& m : wa->StoredChats().CRMSyncSnapshot()) all.push_back(ToCRMSyncMessage(m, "historical"));
  if (all.empty()) return;
  if (auto st = crm_service_->QueueSyncBackfill(all); !st && !st.error().Is(crm::kErrNotEnrolled))
    base::Logf("[CRM-SYNC] Failed to queue history backfill: {}", st.error().Message());
}

base::Status Instance::StopCRM() {
  auto st = crm_service_->Shutdown();
  if (crm_executor_) crm_executor_->Stop();
  crm_executor_.reset();
  crm_relay_.reset();  // joins its connection and tasks
  crm_sync_.reset();
  crm_queue_.reset();
  crm_store_.reset();
  return st;
}

base::Status Instance::Stop() {
  std::lock_guard lk(mu_);
  if (!started_) {
    if (lock_) {
      (void)lock_->Release();
      lock_.reset();
    }
    return base::Ok();
  }
  base::Status kept;
  if (cancel_) cancel_();
  // The media worker ends first (it uploads through the relay and downloads through WhatsApp),
  // then the CRM link (its deliveries send through WhatsApp and write to contacts.db).
  StopMedia();
  if (auto st = StopCRM(); !st) kept = st;
  // The bulk runs record "paused" and end before the WhatsApp service and contacts.db go.
  if (tasks_) {
    tasks_->Stop();
    tasks_.reset();
  }
  bulk_->Detach();
  WA()->OnShutdown(base::Context::Background());
  wa_shut_down_ = true;
  // Waits for the contact calls in flight (an import ends at its next chunk, its context being
  // cancelled above) before the database goes.
  contacts_->Detach();
  if (db_) {
    if (auto st = db_->Close(); !st && kept) kept = st;
    db_.reset();
  }
  if (lock_) {
    (void)lock_->Release();
    lock_.reset();
  }
  started_ = false;
  return kept;
}

bool Instance::Started() const {
  std::lock_guard lk(mu_);
  return started_;
}

std::string Instance::WAStatus() const { return WA()->Session().GetConnectionStatus().Status; }

CRMLinkState Instance::CRMState() const { return crm_->State(); }

base::Status Instance::LogoutWhatsApp() { return WA()->Session().Logout(); }

database::DB* Instance::DB() {
  std::lock_guard lk(mu_);
  return db_.get();
}

}  // namespace vyn::instance
