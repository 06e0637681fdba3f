/*
 * Implements the shared state of the service. ClientSlot hands out Refs to the current client
 * under a shared lock and swaps the client, the flag and the task group under an exclusive one.
 * Drop waits on refCv_ until the caller's pointer is the last owner before destroying the client.
 * Wiring copies one callback or pointer out under its mutex and calls it only after releasing it.
 * Shared opens chats.db, falling back to null, and builds the chat store on whatever it got.
 */
#include "whatsapp/service_shared.hpp"

#include "base/log.hpp"
#include "whatsapp/service_internal.hpp"

namespace vyn::whatsapp {

// ---- ClientSlot ----

ClientSlot::Ref& ClientSlot::Ref::operator=(Ref&& o) noexcept {
  // Self-assignment is skipped: otherwise Release would reset c_ and the move would then leave
  // this Ref empty.
  if (this != &o) {
    Release();
    s_ = o.s_;
    c_ = std::move(o.c_);
  }
  return *this;
}

void ClientSlot::Ref::Release() {
  // A default or moved-from Ref holds nothing and may have a null s_, so there is no release to
  // announce.
  if (!c_) return;
  c_.reset();
  // Under the mutex, so a Drop that just saw the old count cannot miss this.
  std::lock_guard lk(s_->refMu_);
  s_->refCv_.notify_all();
}

// Does not look at the connected flag: a paired-but-down or still-pairing client is returned too.
ClientSlot::Ref ClientSlot::Current() const {
  std::shared_lock lk(mu_);
  return Ref(this, client_);
}

base::Result<ClientSlot::Ref> ClientSlot::Connected() const {
  std::shared_lock lk(mu_);
  if (!client_ || !connected_) return NotConnected();
  return Ref(this, client_);
}

ClientSlot::View ClientSlot::Look() const {
  std::shared_lock lk(mu_);
  // Both fields are read under one lock, so the flag always belongs to the client returned with
  // it.
  return View{.client = Ref(this, client_), .connected = connected_};
}

bool ClientSlot::IsConnected() const {
  std::shared_lock lk(mu_);
  return client_ && connected_;
}

void ClientSlot::Install(std::shared_ptr<wa::Client> client, std::shared_ptr<base::TaskGroup> tasks) {
  std::unique_lock lk(mu_);
  client_ = std::move(client);
  tasks_ = std::move(tasks);
}

std::shared_ptr<wa::Client> ClientSlot::Take() {
  std::unique_lock lk(mu_);
  connected_ = false;
  // Leaves client_ null, so later Current calls return empty Refs and no new hold on this client
  // can be taken; only the caller's pointer and existing Refs remain.
  return std::move(client_);
}

bool ClientSlot::TakeUnlessConnected(std::shared_ptr<wa::Client>& out) {
  std::unique_lock lk(mu_);
  // A connected client stays in place and out is left untouched.
  if (client_ && connected_) return false;
  connected_ = false;
  out = std::move(client_);
  return true;
}

ClientSlot::Ref ClientSlot::SetConnected(bool up) {
  std::unique_lock lk(mu_);
  connected_ = up;
  // The Ref lets the caller act on exactly the client whose flag was just changed, even if it is
  // swapped out right after.
  return Ref(this, client_);
}

std::shared_ptr<base::TaskGroup> ClientSlot::Tasks() const {
  std::shared_lock lk(mu_);
  return tasks_;
}

std::shared_ptr<base::TaskGroup> ClientSlot::ConnectedTasks() const {
  std::shared_lock lk(mu_);
  return client_ && connected_ ? tasks_ : nullptr;
}

void ClientSlot::StopTasks() {
  std::shared_ptr<base::TaskGroup> tasks;
  {
    std::unique_lock lk(mu_);
    // The group is stopped after mu_ is released, so its tasks can still take the slot's lock
    // while Stop joins them.
    tasks = std::move(tasks_);
  }
  if (tasks) tasks->Stop();
}

void ClientSlot::Drop(std::shared_ptr<wa::Client> client) const {
  if (!client) return;
  {
    // No new hold can be taken: the client is no longer client_.
    std::unique_lock lk(refMu_);
    // A use_count of 1 means only this local copy owns the client; every Ref release notifies
    // under refMu_, so the last one cannot be missed between check and wait.
    refCv_.wait(lk, [&] { return client.use_count() == 1; });
  }
  // Destroying a client joins its event threads, whose handlers may still want the service's locks.
  client.reset();
}

// ---- Wiring ----

void Wiring::SetEmitter(EmitFn fn) {
  std::lock_guard lk(mu_);
  emitter_ = std::move(fn);
}

void Wiring::SetNotifier(std::shared_ptr<notify::Notifier> n) {
  std::lock_guard lk(mu_);
  notifier_ = std::move(n);
}

void Wiring::SetConnectionObserver(ConnectionObserver fn) {
  std::lock_guard lk(mu_);
  onConnectionChanged_ = std::move(fn);
}

void Wiring::SetMessageObserver(MessageObserver fn) {
  std::lock_guard lk(mu_);
  onMessageStored_ = std::move(fn);
}

void Wiring::SetMediaPipeline(std::shared_ptr<MediaPipelineLink> pipeline) {
  std::lock_guard lk(mu_);
  pipeline_ = std::move(pipeline);
}

void Wiring::SetFileDialog(std::shared_ptr<platform::FileDialog> dialog) {
  std::lock_guard lk(mu_);
  fileDialog_ = std::move(dialog);
}

void Wiring::Start(const base::Context& ctx, EmitFn runtimeEmit) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  runtimeEmit_ = std::move(runtimeEmit);
}

void Wiring::Emit(const std::string& name, const base::Json& payload) const {
  EmitFn fn;
  {
    std::lock_guard lk(mu_);
    // The wired emitter wins; runtimeEmit_ is used only after Start, so before Start without an
    // emitter the event is dropped.
    if (emitter_) fn = emitter_;
    else if (ctx_) fn = runtimeEmit_;
  }
  if (fn) fn(name, payload);
}

void Wiring::EmitGuarded(const std::string& name, const base::Json& payload) const {
  {
    std::lock_guard lk(mu_);
    // The context is checked and then Emit takes mu_ again, so the emitter used is whichever is
    // set at that second moment.
    if (!ctx_) return;
  }
  Emit(name, payload);
}

void Wiring::NotifyConnectionChanged(bool up) const {
  ConnectionObserver fn;
  {
    std::lock_guard lk(mu_);
    fn = onConnectionChanged_;
  }
  if (fn) fn(up);
}

std::shared_ptr<notify::Notifier> Wiring::Notifier() const {
  std::lock_guard lk(mu_);
  return notifier_;
}

std::shared_ptr<MediaPipelineLink> Wiring::Pipeline() const {
  std::lock_guard lk(mu_);
  return pipeline_;
}

std::shared_ptr<platform::FileDialog> Wiring::FileDialog() const {
  std::lock_guard lk(mu_);
  return fileDialog_;
}

MessageObserver Wiring::MessageStored() const {
  std::lock_guard lk(mu_);
  return onMessageStored_;
}

// ---- Shared ----

namespace {

// A failed open is logged and turned into null, which makes the service run in memory only.
std::shared_ptr<ChatDB> OpenChatDBOrNull(const std::string& dataDir) {
  auto db = OpenChatDB(dataDir);
  if (db) return std::move(*db);
  base::Logf("[SERVICE] Warning: could not open chat DB: {} (using in-memory only)", db.error().Message());
  return nullptr;
}

}  // namespace

// chatDB's initializer reads the member dataDir, which is already set because it is declared
// before chatDB.
Shared::Shared(std::string dir, media::Cache cache, ServiceOptions o)
    : dataDir(std::move(dir)), mediaCache(std::move(cache)), opts(std::move(o)), chatDB(OpenChatDBOrNull(dataDir)) {
  // Built on chatDB even when it is null.
  chats = NewChatStore(chatDB);
}

}  // namespace vyn::whatsapp
