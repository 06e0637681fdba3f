#include "whatsapp/service.hpp"

#include <mutex>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"

namespace vyn::whatsapp {

void to_json(base::Json& j, const ConnectionStatus& s) {
  j = base::Json::object();
  j["status"] = s.Status;
  base::PutIfNotEmpty(j, "jid", s.JID);
  base::PutIfNotEmpty(j, "name", s.Name);
}

void to_json(base::Json& j, const DeviceIdentity& d) {
  j = base::Json::object();
  j["os"] = d.Os;
  j["browser"] = d.Browser;
  j["osName"] = d.OSName;
  j["selectedAt"] = d.SelectedAt;
}

namespace {

base::Json disconnectedStatus() { return base::Json(ConnectionStatus{.Status = "disconnected"}); }

}  // namespace

Service::Service(std::string dataDir, media::Cache cache, ServiceOptions opts)
    : dataDir_(std::move(dataDir)), mediaCache_(std::move(cache)), opts_(std::move(opts)) {
  auto db = OpenChatDB(dataDir_);
  if (db) {
    chatDB_ = std::move(*db);
  } else {
    base::Logf("[SERVICE] Warning: could not open chat DB: {} (using in-memory only)", db.error().Message());
  }
  chatStore_ = NewChatStore(chatDB_);
}

Service::~Service() {
  stopConnectionTasks();
  std::shared_ptr<wa::Client> client;
  {
    std::unique_lock lk(mu_);
    client = std::move(client_);
  }
  dropClient(std::move(client));
}

std::unique_ptr<Service> NewService(const std::string& dataDir, media::Cache cache, ServiceOptions opts) {
  return std::make_unique<Service>(dataDir, std::move(cache), std::move(opts));
}

// ---- Wiring ----

void Service::SetEmitter(EmitFn fn) {
  std::lock_guard lk(wiringMu_);
  emitter_ = std::move(fn);
}

void Service::SetNotifier(std::shared_ptr<notify::Notifier> n) {
  std::lock_guard lk(wiringMu_);
  notifier_ = std::move(n);
}

void Service::SetMediaPipeline(std::shared_ptr<MediaPipelineLink> pipeline) {
  std::lock_guard lk(wiringMu_);
  pipeline_ = std::move(pipeline);
}

void Service::SetFileDialog(std::shared_ptr<platform::FileDialog> dialog) {
  std::lock_guard lk(wiringMu_);
  fileDialog_ = std::move(dialog);
}

void Service::SetConnectionObserver(ConnectionObserver fn) {
  std::unique_lock lk(mu_);
  onConnectionChanged_ = std::move(fn);
}

void Service::SetMessageObserver(MessageObserver fn) {
  std::unique_lock lk(mu_);
  onMessageStored_ = std::move(fn);
}

void Service::OnStartup(const base::Context& ctx, EmitFn runtimeEmit) {
  std::lock_guard lk(wiringMu_);
  ctx_ = ctx;
  runtimeEmit_ = std::move(runtimeEmit);
}

void Service::OnShutdown(const base::Context&) {
  std::lock_guard op(opMu_);
  stopConnectionTasks();
  std::shared_ptr<wa::Client> client;
  std::shared_ptr<wa::DeviceStore> store;
  {
    std::unique_lock lk(mu_);
    client = std::move(client_);
    store = std::move(container_);
    connected_ = false;
  }
  // The client's event thread writes into chats.db and emits: it ends before either goes away.
  if (client) client->Disconnect();
  dropClient(std::move(client));
  if (store) {
    if (auto st = store->Close(); !st) base::Logf("[SERVICE] close device store: {}", st.error().Message());
  }
  if (chatDB_) {
    if (auto st = chatDB_->Close(); !st) base::Logf("[SERVICE] close chat DB: {}", st.error().Message());
  }
}

// ---- Events out ----

bool Service::hasContext() const {
  std::lock_guard lk(wiringMu_);
  return ctx_.has_value();
}

void Service::emit(const std::string& name, const base::Json& payload) {
  EmitFn fn;
  {
    std::lock_guard lk(wiringMu_);
    if (emitter_) fn = emitter_;
    else if (ctx_) fn = runtimeEmit_;
  }
  if (fn) fn(name, payload);
}

void Service::emitGuarded(const std::string& name, const base::Json& payload) {
  if (hasContext()) emit(name, payload);
}

void Service::notifyConnectionChanged(bool up) {
  ConnectionObserver fn;
  {
    std::shared_lock lk(mu_);
    fn = onConnectionChanged_;
  }
  if (fn) fn(up);
}

// ---- Clients and tasks ----

Service::ClientRef& Service::ClientRef::operator=(ClientRef&& o) noexcept {
  if (this != &o) {
    release();
    s_ = o.s_;
    c_ = std::move(o.c_);
  }
  return *this;
}

void Service::ClientRef::release() {
  if (!c_) return;
  c_.reset();
  // Under the mutex, so a dropClient that just saw the old count cannot miss this.
  std::lock_guard lk(s_->refMu_);
  s_->refCv_.notify_all();
}

Service::ClientRef Service::currentClient() const {
  std::shared_lock lk(mu_);
  return ClientRef(this, client_);
}

void Service::dropClient(std::shared_ptr<wa::Client> client) {
  if (!client) return;
  {
    // No new hold can be taken: the client is no longer client_.
    std::unique_lock lk(refMu_);
    refCv_.wait(lk, [&] { return client.use_count() == 1; });
  }
  // Destroying a client joins its event threads, whose handlers may still want mu_.
  client.reset();
}

void Service::stopConnectionTasks() {
  std::shared_ptr<base::TaskGroup> tasks;
  {
    std::unique_lock lk(mu_);
    tasks = std::move(tasks_);
  }
  if (tasks) tasks->Stop();
}

// ---- Session ----

base::Status Service::Connect() {
  std::lock_guard op(opMu_);
  {
    std::shared_lock lk(mu_);
    if (client_ && connected_) return base::Ok();
  }
  // The previous connection's tasks may wait for mu_; they are joined before it is taken.
  stopConnectionTasks();
  std::shared_ptr<wa::Client> old;
  std::shared_ptr<wa::DeviceStore> oldStore;
  {
    std::unique_lock lk(mu_);
    if (client_ && connected_) return base::Ok();
    old = std::move(client_);
    oldStore = std::move(container_);
  }
  if (old) old->Disconnect();
  dropClient(std::move(old));
  if (oldStore) (void)oldStore->Close();

  LibraryLogger waLog("Client", LogLevel::Warn, true);
  wa::CompanionProps props;
  props.RequireFullSync = true;
  props.FullSyncDaysLimit = 3650;
  props.FullSyncSizeMbLimit = 102400;
  props.StorageQuotaMb = 102400;

  auto opened = wa::DeviceStore::Open(dataDir_ + "/" + kDeviceStoreFile);
  if (!opened) return base::Wrap("init store", std::move(opened).error());
  std::shared_ptr<wa::DeviceStore> store = *opened;

  auto device = store->GetFirstDevice();
  if (!device) {
    (void)store->Close();
    return base::Wrap("get device", std::move(device).error());
  }
  bool newPairing = !device->ID.has_value();

  auto identity = chooseDeviceIdentity(dataDir_, newPairing);
  if (!identity) {
    base::Logf("[FINGERPRINT] failed to apply device identity: {}", identity.error().Message());
  } else {
    const browserProfile& p = identity->Profile;
    props.Os = p.Os;
    props.PlatformType = p.Platform;
    props.OsName = p.Os;
    props.OsVersion = p.Version;
    base::Logf("[FINGERPRINT] session identity: {} (browser={} os={} new_pairing={} selected_at={})",
               base::Quote(p.Os), p.Browser, p.OSName, newPairing,
               base::FormatRFC3339In(identity->SelectedAt.time, identity->SelectedAt.offset_seconds));
  }

  if (!opts_.clientFactory) {
    (void)store->Close();
    return base::Error("create client: no WhatsApp client backend");
  }
  auto created = opts_.clientFactory(store, std::make_shared<LibraryLogger>(waLog));
  if (!created) {
    (void)store->Close();
    return base::Wrap("create client", std::move(created).error());
  }
  std::shared_ptr<wa::Client> client(std::move(*created));
  client->SetCompanionProps(props);
  client->AddEventHandler([this](const wa::Event& e) { return eventHandler(e); });
  auto tasks = std::make_shared<base::TaskGroup>();
  {
    std::unique_lock lk(mu_);
    waLog_.emplace(std::move(waLog));
    container_ = store;
    client_ = client;
    tasks_ = tasks;
    loggedIn_ = !newPairing;
  }

  if (!newPairing) {
    if (auto st = client->Connect(); !st) return base::Wrap("connect", std::move(st).error());
    return base::Ok();
  }

  emit("wa:disconnected", disconnectedStatus());
  auto qr = client->GetQRChannel(tasks->Ctx());
  if (!qr) return base::Wrap("qr channel", std::move(qr).error());
  if (auto st = client->Connect(); !st) return base::Wrap("connect", std::move(st).error());
  std::shared_ptr<wa::QRChannel> channel = *qr;
  tasks->Go([this, channel](const base::Context& ctx) {
    while (auto item = channel->Next(ctx)) {
      if (item->Event == "code") emit("wa:qr-code", base::Json{{"code", item->Code}});
      else if (item->Event == "timeout") emit("wa:disconnected", disconnectedStatus());
    }
  });
  return base::Ok();
}

void Service::Disconnect() {
  std::lock_guard op(opMu_);
  stopConnectionTasks();
  ClientRef client = currentClient();
  if (!client) return;
  client->Disconnect();
  std::unique_lock lk(mu_);
  connected_ = false;
}

base::Status Service::Logout() {
  std::lock_guard op(opMu_);
  stopConnectionTasks();
  std::shared_ptr<wa::Client> old;
  std::shared_ptr<wa::DeviceStore> store;
  {
    std::unique_lock lk(mu_);
    old = std::move(client_);
    store = std::move(container_);
    connected_ = false;
    loggedIn_ = false;
  }
  if (old) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), opts_.logoutTimeout);
    if (auto st = old->Logout(ctx); !st) {
      base::Logf("[LOGOUT] Remote logout error (continuing anyway): {}", st.error().Message());
      old->Disconnect();
    }
    cancel();
  }
  // No event of the old client may land in the store after the reset.
  if (old) old->Disconnect();
  dropClient(std::move(old));
  if (store) (void)store->Close();
  chatStore_->Reset();
  emitGuarded("wa:logged-out", base::Json());
  return base::Ok();
}

ConnectionStatus Service::GetConnectionStatus() const {
  std::shared_lock lk(mu_);
  ConnectionStatus s;
  std::optional<wa::JID> id;
  if (client_) id = client_->Store().ID();
  if (connected_) {
    s.Status = "connected";
    if (id) {
      s.JID = id->String();
      s.Name = client_->Store().PushName();
    }
  } else {
    s.Status = client_ && !id ? "qr" : "disconnected";
  }
  return s;
}

base::Result<DeviceIdentity> Service::GetDeviceIdentity() const {
  auto f = loadFingerprint(dataDir_);
  if (!f) return std::move(f).error();
  return DeviceIdentity{.Os = f->Profile.Os,
                        .Browser = f->Profile.Browser,
                        .OSName = f->Profile.OSName,
                        .SelectedAt = base::FormatRFC3339In(f->SelectedAt.time, f->SelectedAt.offset_seconds)};
}

// ---- Connection events ----

void Service::handleConnected() {
  ClientRef client;
  {
    std::unique_lock lk(mu_);
    connected_ = true;
    loggedIn_ = true;
    client = ClientRef(this, client_);
  }
  ConnectionStatus s{.Status = "connected"};
  if (client) {
    if (auto id = client->Store().ID()) {
      s.JID = id->String();
      s.Name = client->Store().PushName();
    }
  }
  base::Logf("[CONNECTED] JID={} Name={}", s.JID, s.Name);
  emitGuarded("wa:connected", base::Json(s));
  notifyConnectionChanged(true);
  startNamePasses();
}

void Service::startNamePasses() {
  std::shared_ptr<base::TaskGroup> tasks;
  {
    std::shared_lock lk(mu_);
    tasks = tasks_;
  }
  if (!tasks) return;
  tasks->Go([this](const base::Context& ctx) {
    for (auto wait : opts_.namePassWaits) {
      if (ctx.WaitFor(wait)) return;
      resolveContactNames();
      emitGuarded("wa:chat-list-update", base::Json());
    }
  });
}

void Service::handleDisconnected() {
  {
    std::unique_lock lk(mu_);
    connected_ = false;
  }
  emitGuarded("wa:disconnected", disconnectedStatus());
  notifyConnectionChanged(false);
}

void Service::handleLoggedOut() {
  {
    std::unique_lock lk(mu_);
    connected_ = false;
    loggedIn_ = false;
  }
  emitGuarded("wa:logged-out", base::Json());
  notifyConnectionChanged(false);
}

// ---- Files ----

const std::vector<platform::FileFilter>& attachmentFilters() {
  static const std::vector<platform::FileFilter> filters = {
      {"Images", "*.jpg;*.jpeg;*.png;*.gif;*.webp"},
      {"Videos", "*.mp4;*.mkv;*.avi;*.webm"},
      {"Audio", "*.mp3;*.ogg;*.wav;*.m4a"},
      {"Documents", "*.pdf;*.doc;*.docx;*.xls;*.xlsx;*.txt;*.zip"},
      {"All Files", "*"},
  };
  return filters;
}

base::Result<std::string> Service::OpenFileDialog(const std::string& title) {
  std::shared_ptr<platform::FileDialog> dialog;
  {
    std::lock_guard lk(wiringMu_);
    dialog = fileDialog_;
  }
  if (!dialog) return base::Error(platform::kNoFileDialog);
  return dialog->OpenFile(title, attachmentFilters());
}

}  // namespace vyn::whatsapp
