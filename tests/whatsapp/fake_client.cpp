/*
 * Provides in-process test doubles for the WhatsApp client. FakeNet hands out FakeClient objects
 * through a factory, keeps a registry of them, and holds the shared recorded calls and injectable
 * errors under one mutex. Each FakeClient runs a worker thread that drains a queue filled by
 * Deliver and runs every registered handler outside its own lock. An event counts as acked only
 * when all handlers returned true. Sends, receipts, uploads and presence updates are appended to
 * FakeNet lists for tests to inspect, and many other client calls just fail. Emits records named
 * JSON payloads and lets a test block until a given count appears.
 */
#include "fake_client.hpp"

#include <algorithm>
#include <chrono>

namespace vyn::whatsapp::testing {

namespace {
// Shared error for every client call the fake leaves unimplemented, so callers get a failure
// instead of an empty result.
base::Error Unsupported() { return base::Error("not supported by the fake client"); }
}  // namespace

wa::ClientFactory FakeNet::Factory() {
  // The factory captures this net by raw pointer and wraps it in a shared_ptr with a no-op
  // deleter, so clients never delete it; a set createError, read under the lock, makes every
  // creation fail.
  return [this](std::shared_ptr<wa::DeviceStore> store,
                std::shared_ptr<wa::Logger>) -> base::Result<std::unique_ptr<wa::Client>> {
    {
      std::lock_guard lk(mu);
      if (createError) return *createError;
    }
    // The net is owned by the test and outlives every client.
    return std::unique_ptr<wa::Client>(new FakeClient(std::shared_ptr<FakeNet>(this, [](FakeNet*) {}), store));
  };
}

// Needs at least one created client, and that last client must still be alive, because a destroyed
// client leaves a null slot.
FakeClient& FakeNet::Last() {
  std::lock_guard lk(mu);
  return *clients.back();
}

// Counts every client ever constructed, including destroyed ones, because the destructor nulls its
// slot instead of erasing it.
int FakeNet::Created() {
  std::lock_guard lk(mu);
  return static_cast<int>(clients.size());
}

FakeClient::FakeClient(std::shared_ptr<FakeNet> net, std::shared_ptr<wa::DeviceStore> store)
    : net_(std::move(net)), store_(std::move(store)) {
  {
    // Registration happens before the worker starts, so Last and Created see the client as soon as
    // the factory returns.
    std::lock_guard lk(net_->mu);
    net_->clients.push_back(this);
  }
  // Loop runs on the worker thread and returns once the context given by thread_ is done.
  thread_.Go([this](const base::Context& ctx) { Loop(ctx); });
}

FakeClient::~FakeClient() {
  // The worker is stopped before the registry slot is cleared; the slot is replaced with null
  // rather than erased, so Created keeps its count.
  thread_.Stop();
  std::lock_guard lk(net_->mu);
  std::replace(net_->clients.begin(), net_->clients.end(), this, static_cast<FakeClient*>(nullptr));
}

void FakeClient::Loop(const base::Context& ctx) {
  // Cancellation alone would not wake the wait below, so this callback notifies cv_; taking mu_
  // first stops the wakeup from landing between the predicate check and the wait.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  while (true) {
    // Wakes on a new event or on cancellation; cancellation is checked first, so events still
    // queued at shutdown are never handled.
    cv_.wait(lk, [&] { return !queue_.empty() || ctx.Done(); });
    if (ctx.Done()) return;
    wa::Event e = std::move(queue_.front());
    queue_.pop_front();
    // busy_ stays true while handlers run unlocked, letting WaitIdle tell an empty queue apart
    // from an event still being handled.
    busy_ = true;
    // Handlers are copied and run without mu_, so a handler can call Deliver or AddEventHandler
    // without deadlocking.
    auto handlers = handlers_;
    lk.unlock();
    bool handled = true;
    // The handler is called before the &&, so every handler runs even after one refuses; results
    // true, false, true give handled false and one refusal.
    for (auto& h : handlers) handled = static_cast<bool>(h(e)) && handled;
    lk.lock();
    (handled ? acked_ : refused_)++;
    busy_ = false;
    // Wakes WaitIdle only after the counters and busy_ are updated.
    cv_.notify_all();
  }
}

// Delivery is asynchronous, so tests call WaitIdle before checking Acked or Refused.
void FakeClient::Deliver(wa::Event e) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(e));
  cv_.notify_all();
}

int FakeClient::Acked() {
  std::lock_guard lk(mu_);
  return acked_;
}

int FakeClient::Refused() {
  std::lock_guard lk(mu_);
  return refused_;
}

// Waits with no timeout; an event that a handler delivers is queued before busy_ is cleared, so
// the wait also covers it.
void FakeClient::WaitIdle() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
}

// Needs a prior GetQRChannel call, since qr_ is used without a null check.
void FakeClient::PushQR(wa::QRItem item) {
  std::shared_ptr<wa::QRChannel> qr;
  {
    std::lock_guard lk(mu_);
    qr = qr_;
  }
  qr->Push(std::move(item));
}

// Saves the identity with fixed platform and token strings, sends a success item to any open QR
// channel and closes it, then queues PairSuccess before Connected.
void FakeClient::Pair(const wa::JID& id, const std::string& pushName) {
  (void)store_->SaveIdentity(id, pushName, "android", "token");
  std::shared_ptr<wa::QRChannel> qr;
  {
    std::lock_guard lk(mu_);
    qr = qr_;
    connected_ = true;
  }
  if (qr) {
    qr->Push({"success", ""});
    qr->Close();
  }
  Deliver(wa::PairSuccess{id, "android"});
  Deliver(wa::Connected{});
}

void FakeClient::SetCompanionProps(const wa::CompanionProps& props) {
  std::lock_guard lk(net_->mu);
  net_->props.push_back(props);
}

void FakeClient::AddEventHandler(EventHandler handler) {
  std::lock_guard lk(mu_);
  handlers_.push_back(std::move(handler));
}

// Fails once the store has an identity; otherwise each call replaces qr_ with a fresh channel,
// which PushQR and Pair then use.
base::Result<std::shared_ptr<wa::QRChannel>> FakeClient::GetQRChannel(const base::Context&) {
  if (store_->ID()) return base::Error("already paired");
  std::lock_guard lk(mu_);
  qr_ = std::make_shared<wa::QRChannel>();
  return qr_;
}

// A set connectError wins. Otherwise Connected is reported only when the store holds an identity
// and connectedOnConnect is set, so an unpaired client connects silently and waits for Pair.
base::Status FakeClient::Connect() {
  bool report;
  {
    std::lock_guard lk(net_->mu);
    if (net_->connectError) return *net_->connectError;
    report = net_->connectedOnConnect;
  }
  if (store_->ID() && report) {
    {
      std::lock_guard lk(mu_);
      connected_ = true;
    }
    Deliver(wa::Connected{});
  }
  return base::Ok();
}

void FakeClient::Disconnect() {
  {
    std::lock_guard lk(net_->mu);
    ++net_->disconnects;
  }
  std::lock_guard lk(mu_);
  connected_ = false;
}

// The duringLogout hook runs after the logout is counted and without the net mutex, so it can call
// back into the net. logoutError is checked afterwards: a failing logout still counts and runs the
// hook but keeps the identity and connected state.
base::Status FakeClient::Logout(const base::Context&) {
  std::function<void()> during;
  {
    std::lock_guard lk(net_->mu);
    ++net_->logouts;
    during = net_->duringLogout;
  }
  if (during) during();
  {
    std::lock_guard lk(net_->mu);
    if (net_->logoutError) return *net_->logoutError;
  }
  (void)store_->ClearIdentity();
  std::lock_guard lk(mu_);
  connected_ = false;
  return base::Ok();
}

bool FakeClient::IsConnected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

// Comes from the store's identity rather than connected_, so it stays true after Disconnect.
bool FakeClient::IsLoggedIn() const { return store_->ID().has_value(); }

// A sendError skips recording and numbering. Otherwise nextID goes up by one, and an empty
// extra.ID yields a generated id: the third send returns SENT3 with the fixed base timestamp plus
// 3.
base::Result<wa::SendResponse> FakeClient::SendMessage(const base::Context&, const wa::JID& to,
                                                       const wa::MessageContent& message, const wa::SendExtra& extra) {
  std::lock_guard lk(net_->mu);
  if (net_->sendError) return *net_->sendError;
  net_->sent.push_back({to, message});
  int n = ++net_->nextID;
  return wa::SendResponse{extra.ID.empty() ? "SENT" + std::to_string(n) : extra.ID, 1700000000 + n};
}

base::Status FakeClient::SendPresence(std::string_view state) {
  std::lock_guard lk(net_->mu);
  net_->presences.emplace_back(state);
  return base::Ok();
}

base::Status FakeClient::SendChatPresence(const wa::JID& chat, std::string_view state, std::string_view) {
  std::lock_guard lk(net_->mu);
  net_->chatPresences.emplace_back(chat.String(), std::string(state));
  return base::Ok();
}

// failMarkReadAt is compared with the number of reads already recorded, so a value of 1 fails the
// second call. That call still appends an empty entry, keeping later entries aligned with call
// order.
base::Status FakeClient::MarkRead(const std::vector<std::string>& ids, int64_t timestamp, const wa::JID& chat,
                                  const wa::JID& sender) {
  std::lock_guard lk(net_->mu);
  if (net_->failMarkReadAt == static_cast<int>(net_->reads.size())) {
    net_->reads.push_back({{}, 0, {}, {}});
    return base::Error("receipt refused");
  }
  net_->reads.push_back({ids, timestamp, chat, sender});
  return base::Ok();
}

base::Status FakeClient::MarkPlayed(const std::vector<std::string>&, int64_t, const wa::JID&, const wa::JID&) {
  return Unsupported();
}

// Records only the media type and returns fixed paths with 32-byte filler fields; FileLength
// echoes the size of data.
base::Result<wa::UploadResponse> FakeClient::Upload(const base::Context&, std::string_view data,
                                                    std::string_view mediaType) {
  std::lock_guard lk(net_->mu);
  if (net_->uploadError) return *net_->uploadError;
  net_->uploads.emplace_back(mediaType);
  return wa::UploadResponse{.URL = "https://mmg.example/u",
                            .DirectPath = "/mms/u",
                            .MediaKey = std::string(32, 'k'),
                            .FileEncSHA256 = std::string(32, 'e'),
                            .FileSHA256 = std::string(32, 's'),
                            .FileLength = data.size()};
}

// The request is recorded even if the write fails; a write error becomes the returned status.
base::Status FakeClient::DownloadToFile(const base::Context&, const wa::DownloadRequest& req, wa::DownloadFile& file) {
  {
    std::lock_guard lk(net_->mu);
    net_->downloads.push_back(req);
  }
  auto w = file.Write("plain");
  if (!w) return std::move(w).error();
  return base::Ok();
}

// groupQueries counts every lookup, including misses; groups is keyed by the JID's string form.
base::Result<wa::GroupMetadata> FakeClient::GetGroupInfo(const base::Context&, const wa::JID& group) {
  std::lock_guard lk(net_->mu);
  ++net_->groupQueries;
  auto it = net_->groups.find(group.String());
  if (it == net_->groups.end()) return base::Error("group not found");
  return it->second;
}

base::Result<std::vector<wa::IsOnWhatsAppResponse>> FakeClient::IsOnWhatsApp(const base::Context&,
                                                                             const std::vector<std::string>&) {
  return Unsupported();
}
base::Result<wa::GroupMetadata> FakeClient::CreateGroup(const base::Context&, const std::string&,
                                                    const std::vector<wa::JID>&) {
  return Unsupported();
}
base::Result<std::vector<wa::GroupMetadata>> FakeClient::GetJoinedGroups(const base::Context&) { return Unsupported(); }
base::Status FakeClient::LeaveGroup(const base::Context&, const wa::JID&) { return Unsupported(); }
base::Status FakeClient::SetGroupName(const base::Context&, const wa::JID&, const std::string&) {
  return Unsupported();
}
base::Status FakeClient::SetGroupTopic(const base::Context&, const wa::JID&, const std::string&, const std::string&,
                                       const std::string&) {
  return Unsupported();
}
base::Result<std::vector<wa::GroupParticipant>> FakeClient::UpdateGroupParticipants(const base::Context&,
                                                                                    const wa::JID&,
                                                                                    const std::vector<wa::JID>&,
                                                                                    std::string_view) {
  return Unsupported();
}
base::Status FakeClient::SetStatusMessage(const base::Context&, const std::string&) { return Unsupported(); }
// The returned name is the picture's position in pictures, so the first call returns PIC1.
base::Result<std::string> FakeClient::SetProfilePicture(const base::Context&, const wa::JID&, std::string_view jpeg) {
  std::lock_guard lk(net_->mu);
  net_->pictures.emplace_back(jpeg);
  return std::string("PIC") + std::to_string(net_->pictures.size());
}
base::Result<std::optional<wa::ProfilePictureInfo>> FakeClient::GetProfilePictureInfo(const base::Context&,
                                                                                      const wa::JID&) {
  return Unsupported();
}
base::Result<wa::PrivacySettings> FakeClient::GetPrivacySettings(const base::Context&) { return Unsupported(); }
base::Result<wa::PrivacySettings> FakeClient::SetPrivacySetting(const base::Context&, std::string_view,
                                                                std::string_view) {
  return Unsupported();
}
base::Result<std::vector<wa::JID>> FakeClient::GetBlocklist(const base::Context&) { return Unsupported(); }
base::Result<std::vector<wa::JID>> FakeClient::UpdateBlocklist(const base::Context&, const wa::JID&,
                                                               std::string_view) {
  return Unsupported();
}

// ---- Emits ----

std::function<void(const std::string&, const base::Json&)> Emits::Fn() {
  // The callback captures this, so the Emits must outlive every holder of it; each call appends
  // and wakes WaitCount.
  return [this](const std::string& name, const base::Json& payload) {
    std::lock_guard lk(mu_);
    items_.emplace_back(name, payload);
    cv_.notify_all();
  };
}

// Returns false if n matching entries don't appear within 60 seconds; earlier matches count toward
// n unless Clear was called.
bool Emits::WaitCount(const std::string& name, int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(60), [&] {
    return std::count_if(items_.begin(), items_.end(), [&](const auto& it) { return it.first == name; }) >= n;
  });
}

int Emits::Count(const std::string& name) {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count_if(items_.begin(), items_.end(), [&](const auto& it) { return it.first == name; }));
}

// Names come in emission order, with duplicates kept.
std::vector<std::string> Emits::Names() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& it : items_) out.push_back(it.first);
  return out;
}

std::vector<base::Json> Emits::Payloads(const std::string& name) {
  std::lock_guard lk(mu_);
  std::vector<base::Json> out;
  for (const auto& it : items_)
    if (it.first == name) out.push_back(it.second);
  return out;
}

void Emits::Clear() {
  std::lock_guard lk(mu_);
  items_.clear();
}

}  // namespace vyn::whatsapp::testing
