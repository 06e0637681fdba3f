#include "wa/sim/client.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "wa/mediacrypto.hpp"
#include "wa/sim/event_decode.hpp"
#include "wa/sim/frame.hpp"
#include "wa/sim/transport.hpp"

namespace vyn::wa::sim {

std::chrono::milliseconds BackoffDelay(const BackoffPolicy& p, int attempt, double unit) {
  double base = static_cast<double>(p.base.count());
  double cap = static_cast<double>(p.max.count());
  double d = base * std::pow(2.0, std::clamp(attempt, 0, 40));
  d = std::min(d, cap);
  double jitter = std::clamp(p.jitter, 0.0, 0.99);
  unit = std::clamp(unit, 0.0, 1.0);
  d *= 1.0 - jitter + 2.0 * jitter * unit;
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(d)));
}

namespace {

using base::Json;

constexpr size_t kMaxMediaDownload = (128u << 20) + 64;
constexpr size_t kMaxPictureBytes = 512 * 1024;

base::Error NotConnected() { return base::Error("not connected", std::string(kNoConnection)); }

GroupMetadata GroupFromJson(const Json& j) {
  GroupMetadata g;
  g.JID = JJid(j, "jid");
  g.Name = JStr(j, "name");
  g.Topic = JStr(j, "topic");
  g.GroupCreated = JInt(j, "created");
  g.OwnerJID = JJid(j, "owner");
  if (auto it = j.find("participants"); it != j.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_object()) g.Participants.push_back({JJid(p, "jid"), JBool(p, "is_admin"), JBool(p, "is_super_admin"), {}});
  return g;
}

std::string HttpBase(const std::string& wsURL) {
  auto u = ParseLoopbackUrl(wsURL);
  if (!u) return {};
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  return fmt::format("http://{}:{}", host, u->port);
}

class SimClient : public Client {
 public:
  SimClient(std::shared_ptr<DeviceStore> store, ClientOptions opts, std::shared_ptr<Logger> log)
      : store_(std::move(store)),
        opts_(std::move(opts)),
        httpBase_(HttpBase(opts_.networkURL)),
        log_(log ? std::move(log) : NewProgramLogger("[WA-SIM]")) {
    dispatch_.Go([this](const base::Context& ctx) { DispatchLoop(ctx); });
  }

  ~SimClient() override {
    Disconnect();
    dispatch_.Stop();
  }

  void SetCompanionProps(const CompanionProps& props) override {
    std::lock_guard lk(mu_);
    props_ = props;
  }

  void AddEventHandler(EventHandler handler) override {
    std::lock_guard lk(evMu_);
    handlers_.push_back(std::move(handler));
  }

  base::Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context&) override {
    if (store_->ID()) return base::Error("GetQRChannel must be called before connecting and only when unpaired");
    std::lock_guard lk(mu_);
    if (qr_ && !qr_->Closed()) return qr_;
    qr_ = std::make_shared<QRChannel>();
    return qr_;
  }

  base::Status Connect() override {
    std::lock_guard op(opMu_);
    if (httpBase_.empty()) return base::Errorf("invalid network address {}", opts_.networkURL);
    if (loop_) {
      std::lock_guard lk(mu_);
      if (!loopEnded_) return {};
    }
    loop_.reset();
    {
      std::lock_guard lk(mu_);
      loopEnded_ = false;
      stopReconnect_ = false;
    }
    loop_ = std::make_unique<base::TaskGroup>();
    loop_->Go([this](const base::Context& ctx) { ConnectionLoop(ctx); });
    return {};
  }

  void Disconnect() override {
    std::lock_guard op(opMu_);
    if (loop_) loop_->Stop();
    loop_.reset();
    std::lock_guard lk(mu_);
    loggedIn_ = false;
  }

  base::Status Logout(const base::Context& ctx) override {
    auto r = Call(ctx, "logout", Json::object());
    if (!r) return base::Wrap("logout", std::move(r).error());
    Disconnect();
    if (auto st = store_->ClearIdentity(); !st) return st;
    return {};
  }

  bool IsConnected() const override {
    std::lock_guard lk(mu_);
    return loggedIn_;
  }
  bool IsLoggedIn() const override { return store_->ID().has_value(); }
  DeviceStore& Store() override { return *store_; }

  base::Result<SendResponse> SendMessage(const base::Context& ctx, const JID& to, const MessageContent& message,
                                         const SendExtra& extra) override {
    Json args = {{"to", to.String()}, {"message", ContentToJson(message)}};
    if (!extra.ID.empty()) args["id"] = extra.ID;
    auto r = Call(ctx, "send", std::move(args));
    if (!r) return std::move(r).error();
    return SendResponse{JStr(*r, "id"), JInt(*r, "ts")};
  }

  base::Status SendPresence(std::string_view state) override {
    auto r = Call(base::Context::Background(), "presence", Json{{"state", state}});
    if (!r) return std::move(r).error();
    return {};
  }

  base::Status SendChatPresence(const JID& chat, std::string_view state, std::string_view media) override {
    auto r = Call(base::Context::Background(), "chat_presence",
                  Json{{"chat", chat.String()}, {"state", state}, {"media", media}});
    if (!r) return std::move(r).error();
    return {};
  }

  base::Status MarkRead(const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                        const JID& sender) override {
    return Receipts("read", ids, timestamp, chat, sender);
  }

  base::Status MarkPlayed(const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                          const JID& sender) override {
    return Receipts("played", ids, timestamp, chat, sender);
  }

  base::Status Receipts(std::string_view type, const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                        const JID& sender) {
    Json args = {{"ids", ids}, {"ts", timestamp}, {"chat", chat.String()}, {"type", type}};
    if (!sender.IsEmpty()) args["sender"] = sender.String();
    auto r = Call(base::Context::Background(), "mark_read", std::move(args));
    if (!r) return std::move(r).error();
    return {};
  }

  base::Result<UploadResponse> Upload(const base::Context& ctx, std::string_view data,
                                      std::string_view mediaType) override {
    std::string kind;
    if (mediaType == kMediaImage) kind = "image";
    else if (mediaType == kMediaVideo) kind = "video";
    else if (mediaType == kMediaAudio) kind = "audio";
    else if (mediaType == kMediaDocument) kind = "document";
    else return base::Errorf("unknown media type {}", mediaType);
    if (!store_->ID()) return NotConnected();
    std::string key = base::RandomBytes(kMediaKeyLen);
    auto enc = EncryptMedia(data, key, mediaType);
    if (!enc) return std::move(enc).error();
    auto res = HttpDo(ctx, "POST", httpBase_ + "/upload?type=" + kind, enc->Blob, "application/octet-stream", 4096);
    if (!res) return base::Wrap("upload media", std::move(res).error());
    if (res->status != 200) return base::Errorf("upload media: status {}: {}", res->status, res->body);
    auto j = base::ParseJson(res->body);
    if (!j || !j->is_object()) return base::Error("upload media: malformed answer");
    UploadResponse u;
    u.URL = JStr(*j, "url");
    u.DirectPath = JStr(*j, "direct_path");
    u.MediaKey = key;
    u.FileEncSHA256 = enc->FileEncSHA256;
    u.FileSHA256 = enc->FileSHA256;
    u.FileLength = data.size();
    return u;
  }

  base::Status DownloadToFile(const base::Context& ctx, const DownloadRequest& req, DownloadFile& file) override {
    if (req.DirectPath.rfind("/mms/", 0) != 0 || req.DirectPath.find("..") != std::string::npos ||
        req.DirectPath.find_first_of("?#\\ \r\n") != std::string::npos)
      return base::Errorf("invalid media path {}", req.DirectPath);
    if (req.MediaKey.size() != kMediaKeyLen) return base::Error("invalid media key");
    auto res = HttpDo(ctx, "GET", httpBase_ + req.DirectPath, "", "", kMaxMediaDownload);
    if (!res) return base::Wrap("download media", std::move(res).error());
    if (res->status != 200) return MediaDownloadHTTPError(res->status);
    auto plain = DecryptMedia(res->body, req.MediaKey, req.MediaType, req.FileEncSHA256, req.FileSHA256);
    if (!plain) return std::move(plain).error();
    if (req.FileLength != 0 && plain->size() != req.FileLength)
      return base::Error(fmt::format("downloaded media failed verification: length {} differs from declared {}",
                                     plain->size(), req.FileLength),
                         std::string(kMediaVerification));
    // Only verified plaintext reaches the caller's file, in order through Write, so the file's
    // own bounds apply to it.
    for (size_t off = 0; off < plain->size(); off += 64 * 1024) {
      auto w = file.Write(std::string_view(*plain).substr(off, 64 * 1024));
      if (!w) return std::move(w).error();
    }
    return {};
  }

  base::Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context& ctx,
                                                               const std::vector<std::string>& phones) override {
    auto r = Call(ctx, "is_on_whatsapp", Json{{"phones", phones}});
    if (!r) return std::move(r).error();
    std::vector<IsOnWhatsAppResponse> out;
    if (auto it = r->find("results"); it != r->end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_object()) out.push_back({JStr(e, "query"), JJid(e, "jid"), JBool(e, "is_in"), JJid(e, "phone_jid")});
    return out;
  }

  base::Result<GroupMetadata> CreateGroup(const base::Context& ctx, const std::string& name,
                                      const std::vector<JID>& participants) override {
    Json ps = Json::array();
    for (const auto& p : participants) ps.push_back(p.String());
    auto r = Call(ctx, "group.create", Json{{"name", name}, {"participants", ps}});
    if (!r) return std::move(r).error();
    return GroupFromJson(*r);
  }

  base::Result<GroupMetadata> GetGroupInfo(const base::Context& ctx, const JID& group) override {
    auto r = Call(ctx, "group.info", Json{{"jid", group.String()}});
    if (!r) return std::move(r).error();
    return GroupFromJson(*r);
  }

  base::Result<std::vector<GroupMetadata>> GetJoinedGroups(const base::Context& ctx) override {
    auto r = Call(ctx, "group.joined", Json::object());
    if (!r) return std::move(r).error();
    std::vector<GroupMetadata> out;
    if (auto it = r->find("groups"); it != r->end() && it->is_array())
      for (const auto& g : *it)
        if (g.is_object()) out.push_back(GroupFromJson(g));
    return out;
  }

  base::Status LeaveGroup(const base::Context& ctx, const JID& group) override {
    return Status(Call(ctx, "group.leave", Json{{"jid", group.String()}}));
  }
  base::Status SetGroupName(const base::Context& ctx, const JID& group, const std::string& name) override {
    return Status(Call(ctx, "group.subject", Json{{"jid", group.String()}, {"value", name}}));
  }
  base::Status SetGroupTopic(const base::Context& ctx, const JID& group, const std::string&, const std::string&,
                             const std::string& topic) override {
    return Status(Call(ctx, "group.topic", Json{{"jid", group.String()}, {"value", topic}}));
  }

  base::Result<std::vector<GroupParticipant>> UpdateGroupParticipants(const base::Context& ctx, const JID& group,
                                                                      const std::vector<JID>& participants,
                                                                      std::string_view action) override {
    Json ps = Json::array();
    for (const auto& p : participants) ps.push_back(p.String());
    auto r = Call(ctx, "group.participants", Json{{"jid", group.String()}, {"participants", ps}, {"action", action}});
    if (!r) return std::move(r).error();
    std::vector<GroupParticipant> out;
    if (auto it = r->find("participants"); it != r->end() && it->is_array())
      for (const auto& p : *it)
        if (p.is_object()) out.push_back({JJid(p, "jid"), false, false, JStr(p, "error")});
    return out;
  }

  base::Status SetStatusMessage(const base::Context& ctx, const std::string& text) override {
    VYN_TRY(Status(Call(ctx, "about.set", Json{{"text", text}})));
    // Kept beside the push name: the profile shows it after a restart, even offline.
    if (auto st = store_->SetAbout(text); !st) log_->Warnf("keep about text: {}", st.error().Message());
    return base::Ok();
  }

  base::Result<std::string> SetProfilePicture(const base::Context& ctx, const JID& jid, std::string_view jpeg) override {
    if (jpeg.size() > kMaxPictureBytes) return base::Errorf("picture of {} bytes exceeds {}", jpeg.size(), kMaxPictureBytes);
    auto r = Call(ctx, "picture.set", Json{{"jid", jid.String()}, {"data", base::Base64Encode(jpeg)}});
    if (!r) return std::move(r).error();
    return JStr(*r, "id");
  }

  base::Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(const base::Context& ctx,
                                                                        const JID& jid) override {
    auto r = Call(ctx, "picture.get", Json{{"jid", jid.String()}});
    if (!r) return std::move(r).error();
    if (JStr(*r, "url").empty()) return std::optional<ProfilePictureInfo>();
    return std::optional<ProfilePictureInfo>(ProfilePictureInfo{JStr(*r, "url"), JStr(*r, "id")});
  }

  base::Result<PrivacySettings> GetPrivacySettings(const base::Context& ctx) override {
    return Privacy(Call(ctx, "privacy.get", Json::object()));
  }
  base::Result<PrivacySettings> SetPrivacySetting(const base::Context& ctx, std::string_view name,
                                                  std::string_view value) override {
    return Privacy(Call(ctx, "privacy.set", Json{{"name", name}, {"value", value}}));
  }

  base::Result<std::vector<JID>> GetBlocklist(const base::Context& ctx) override {
    auto r = Call(ctx, "blocklist.get", Json::object());
    if (!r) return std::move(r).error();
    return JJids(*r, "jids");
  }
  base::Result<std::vector<JID>> UpdateBlocklist(const base::Context& ctx, const JID& jid,
                                                 std::string_view action) override {
    auto r = Call(ctx, "blocklist.update", Json{{"jid", jid.String()}, {"action", action}});
    if (!r) return std::move(r).error();
    return JJids(*r, "jids");
  }

 private:
  struct Pending {
    bool done = false;
    base::Result<Json> result = Json();
    std::function<void(base::Result<Json>)> callback;  // runs on the connection thread instead
  };

  static base::Status Status(base::Result<Json> r) {
    if (!r) return std::move(r).error();
    return {};
  }

  static base::Result<PrivacySettings> Privacy(base::Result<Json> r) {
    if (!r) return std::move(r).error();
    return PrivacySettings{JStr(*r, "last"), JStr(*r, "profile"), JStr(*r, "status"), JStr(*r, "readreceipts"),
                           JStr(*r, "online")};
  }

  // ---------------------------------------------------------------- requests

  // Sends a request on the open connection; with a callback the answer goes there, else the
  // caller waits for it. Requests other than pairing and login need a logged-in connection.
  base::Result<int64_t> Post(const std::string& op, Json args, std::function<void(base::Result<Json>)> cb,
                             std::shared_ptr<Pending>& slot, bool needLogin) {
    std::lock_guard lk(mu_);
    if (!ws_ || !open_ || (needLogin && !loggedIn_)) return NotConnected();
    int64_t id = nextId_++;
    slot = std::make_shared<Pending>();
    slot->callback = std::move(cb);
    pending_[id] = slot;
    ws_->Send(EncodeFrame(Request(id, op, std::move(args))));
    return id;
  }

  base::Result<Json> Call(const base::Context& ctx, const std::string& op, Json args, bool needLogin = true) {
    std::shared_ptr<Pending> slot;
    auto id = Post(op, std::move(args), nullptr, slot, needLogin);
    if (!id) return std::move(id).error();
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto deadline = base::Context::Clock::now() + opts_.requestTimeout;
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    bool done = cv_.wait_until(lk, deadline, [&] { return slot->done || ctx.Done(); });
    if (!slot->done) {
      pending_.erase(*id);
      if (ctx.Done()) return *ctx.Err();
      return base::Error(fmt::format("{}: no answer from the network", op), std::string(kUnanswered));
    }
    (void)done;
    return slot->result;
  }

  void AsyncCall(const std::string& op, Json args, std::function<void(base::Result<Json>)> cb) {
    std::shared_ptr<Pending> slot;
    (void)Post(op, std::move(args), std::move(cb), slot, false);
  }

  void FailPending() {
    std::map<int64_t, std::shared_ptr<Pending>> failed;
    {
      std::lock_guard lk(mu_);
      failed.swap(pending_);
      for (auto& [id, p] : failed) {
        if (p->callback) continue;
        p->done = true;
        p->result = base::Error("connection closed", std::string(kUnanswered));
      }
    }
    cv_.notify_all();
    for (auto& [id, p] : failed)
      if (p->callback) p->callback(base::Error("connection closed", std::string(kUnanswered)));
  }

  // ---------------------------------------------------------------- events

  // Queues an event for the handlers; seq (when the network numbered it) is acknowledged once
  // every handler has returned success for it.
  void Emit(Event e, std::optional<int64_t> seq = std::nullopt) {
    {
      std::lock_guard lk(evMu_);
      events_.push_back(Queued{std::move(e), seq});
    }
    evCv_.notify_all();
  }

  void DispatchLoop(const base::Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lk(evMu_);
      evCv_.notify_all();
    });
    for (;;) {
      Queued q;
      std::vector<EventHandler> handlers;
      {
        std::unique_lock lk(evMu_);
        evCv_.wait(lk, [&] { return !events_.empty() || ctx.Done(); });
        // Events still queued are not handled: unacknowledged, the network delivers them again.
        if (ctx.Done()) return;
        q = std::move(events_.front());
        events_.pop_front();
        handlers = handlers_;
      }
      bool handled = true;
      for (auto& h : handlers) {
        if (auto st = h(q.event); !st) {
          handled = false;
          log_->Warnf("{} event not handled, left for the network to deliver again: {}", EventTypeName(q.event),
                      st.error().Message());
        }
      }
      if (handled && q.seq) Ack(*q.seq);
    }
  }

  // ---------------------------------------------------------------- connection

  void ConnectionLoop(const base::Context& ctx) {
    int attempt = 0;
    int failed = 0;  // connection attempts in a row that never opened
    while (!ctx.Done()) {
      auto ws = std::shared_ptr<WsClient>(WsClient::New());
      {
        std::lock_guard lk(mu_);
        ws_ = ws;
      }
      bool pairingRun = !store_->ID().has_value();
      std::unique_ptr<base::TaskGroup> pairing;
      auto st = ws->Run(
          ctx, opts_.networkURL, [&] { OnOpen(pairing); },
          [&](std::string text) { OnFrame(text); });
      bool wasConnected, wasOpen;
      {
        std::lock_guard lk(mu_);
        wasConnected = loggedIn_;
        wasOpen = open_;
        loggedIn_ = false;
        open_ = false;
        ws_.reset();
      }
      pairing.reset();  // joins the code rotation
      FailPending();
      std::string why = st ? std::string("connection closed") : st.error().Message();
      if (wasConnected) {
        attempt = 0;
        if (!ctx.Done()) {
          log_->Warnf("connection to the network lost: {}", why);
          Emit(Disconnected{});
        }
      }
      {
        std::lock_guard lk(mu_);
        if (stopReconnect_) break;
      }
      if (pairingRun && !store_->ID()) {
        // A pairing is not retried: the queue ends and the user starts again.
        EndPairing({"error", st ? std::string("connection closed") : st.error().Message()});
        break;
      }
      double unit = static_cast<double>(base::RandIntn(1 << 20)) / static_cast<double>(1 << 20);
      auto delay = BackoffDelay(opts_.backoff, attempt++, unit);
      failed = wasOpen ? 0 : failed + 1;
      if (!wasOpen && !ctx.Done())
        log_->Warnf("connection attempt {} failed: {}; next in {} ms", failed, why, delay.count());
      if (ctx.WaitFor(delay)) break;
    }
    std::lock_guard lk(mu_);
    loopEnded_ = true;
  }

  // On the connection thread once the WebSocket is open.
  void OnOpen(std::unique_ptr<base::TaskGroup>& pairing) {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    auto id = store_->ID();
    if (id) {
      auto token = store_->Token();
      AsyncCall("login", Json{{"jid", id->String()}, {"token", token ? *token : std::string()}},
                [this](base::Result<Json> r) { OnLogin(std::move(r), false); });
      return;
    }
    CompanionProps props;
    {
      std::lock_guard lk(mu_);
      props = props_;
    }
    pairing = std::make_unique<base::TaskGroup>();
    auto* group = pairing.get();
    AsyncCall("pair.start",
              Json{{"os", props.Os},
                   {"platform", props.PlatformType},
                   {"full_sync", props.RequireFullSync},
                   {"full_sync_days", props.FullSyncDaysLimit}},
              [this, group](base::Result<Json> r) {
                if (!r) {
                  EndPairing({"error", r.error().Message()});
                  return;
                }
                std::vector<std::string> refs;
                if (auto it = r->find("refs"); it != r->end() && it->is_array())
                  for (const auto& e : *it)
                    if (e.is_string()) refs.push_back(e.get<std::string>());
                group->Go([this, refs](const base::Context& ctx) { RotateCodes(ctx, refs); });
              });
  }

  void RotateCodes(const base::Context& ctx, const std::vector<std::string>& refs) {
    auto keys = store_->Keys();
    if (!keys) {
      EndPairing({"error", keys.error().Message()});
      return;
    }
    int n = std::min<int>(opts_.codeCount, static_cast<int>(refs.size()));
    for (int i = 0; i < n; ++i) {
      std::string code = refs[static_cast<size_t>(i)] + "," + base::Base64Encode(keys->NoiseKey) + "," +
                         base::Base64Encode(keys->IdentityKey) + "," + base::Base64Encode(keys->AdvSecret);
      // The network must know the code before anyone can be shown it.
      auto known = Call(ctx, "pair.code", Json{{"code", code}}, false);
      if (!known) {
        if (!ctx.Done()) EndPairing({"error", known.error().Message()});
        return;
      }
      {
        std::lock_guard lk(mu_);
        if (qr_) qr_->Push({"code", code});
      }
      if (ctx.WaitFor(i == 0 ? opts_.firstCodeTTL : opts_.nextCodeTTL)) return;
      if (store_->ID()) return;
    }
    AsyncCall("pair.stop", Json::object(), [](base::Result<Json>) {});
    EndPairing({"timeout", ""});
    // Nobody scanned: the connection ends here, the client stays for a later Connect.
    std::lock_guard lk(mu_);
    stopReconnect_ = true;
    if (ws_) ws_->Close();
  }

  void EndPairing(QRItem last) {
    std::shared_ptr<QRChannel> qr;
    {
      std::lock_guard lk(mu_);
      qr = qr_;
    }
    if (!qr) return;
    qr->Push(std::move(last));
    qr->Close();
  }

  void OnLogin(base::Result<Json> r, bool afterPairing) {
    if (!r) {
      if (r.error().Message() == "logged out") {
        (void)store_->ClearIdentity();
        {
          std::lock_guard lk(mu_);
          stopReconnect_ = true;
          if (ws_) ws_->Close();
        }
        Emit(LoggedOut{true, "the network no longer knows this device"});
      } else {
        log_->Warnf("login failed: {}", r.error().Message());
        std::lock_guard lk(mu_);
        if (ws_) ws_->Close();
      }
      return;
    }
    std::string push = JStr(*r, "push_name");
    if (!push.empty() && push != store_->PushName()) (void)store_->SetPushName(push);
    if (auto about = r->find("about"); about != r->end() && about->is_string() && *about != store_->About())
      (void)store_->SetAbout(about->get<std::string>());
    {
      std::lock_guard lk(mu_);
      loggedIn_ = true;
    }
    Emit(Connected{});
    if (afterPairing && store_->ID()) Emit(PushNameEvent{store_->ID()->ToNonAD(), "", push});
  }

  // Seqs are the network's own numbers, valid on any later connection of this device; without a
  // connection the network delivers the event again after the next login.
  void Ack(int64_t seq) {
    std::lock_guard lk(mu_);
    if (ws_) ws_->Send(EncodeFrame(EventFrame("ack", Json{{"seqs", Json::array({seq})}})));
  }

  // On the connection thread for every frame; nothing a peer sends may throw out of here.
  void OnFrame(const std::string& text) {
    auto f = DecodeFrame(text);
    if (!f) {
      log_->Warnf("refused a frame from the network: {}", f.error().Message());
      return;
    }
    try {
      switch (f->kind) {
        case FrameKind::Response: {
          std::shared_ptr<Pending> p;
          {
            std::lock_guard lk(mu_);
            auto it = pending_.find(f->id);
            if (it == pending_.end()) return;
            p = it->second;
            pending_.erase(it);
            if (!p->callback) {
              p->done = true;
              p->result = f->error.empty() ? base::Result<Json>(f->body) : base::Result<Json>(base::Error(f->error));
            }
          }
          if (p->callback) {
            p->callback(f->error.empty() ? base::Result<Json>(f->body) : base::Result<Json>(base::Error(f->error)));
          } else {
            cv_.notify_all();
          }
          return;
        }
        case FrameKind::Error:
          log_->Warnf("the network refused a frame: {}", f->error);
          return;
        case FrameKind::Request:
          return;
        case FrameKind::Event:
          OnEvent(f->name, f->body);
          return;
      }
    } catch (const std::exception& e) {
      log_->Warnf("dropped a malformed {} frame: {}", f->name, e.what());
    }
  }

  void OnEvent(const std::string& name, const Json& d) {
    auto dec = DecodeEvent(name, d);
    if (!dec) {
      log_->Warnf("ignored event {}", name);
      // nothing to keep: acknowledged so the network stops resending it
      if (auto seq = EventSeq(d)) Ack(*seq);
      return;
    }
    if (dec->saveIdentity) {
      const IdentityToSave& id = *dec->saveIdentity;
      if (auto st = store_->SaveIdentity(id.jid, id.pushName, id.platform, id.token); !st) {
        log_->Errorf("save identity: {}", st.error().Message());
        return;
      }
      EndPairing({"success", ""});
    }
    if (dec->clearIdentity) {
      (void)store_->ClearIdentity();
      std::lock_guard lk(mu_);
      stopReconnect_ = true;
    }
    for (const auto& c : dec->changes) Apply(c);
    if (dec->event) {
      Emit(std::move(*dec->event), dec->seq);
    } else if (auto seq = EventSeq(d)) {
      // Malformed: nothing to keep, and left unacknowledged it would come back on every login
      // and hold up the network's queue behind it.
      log_->Warnf("dropped a malformed {} event", name);
      Ack(*seq);
    }
    if (dec->saveIdentity)
      AsyncCall("login", Json{{"jid", dec->saveIdentity->jid.String()}, {"token", dec->saveIdentity->token}},
                [this](base::Result<Json> r) { OnLogin(std::move(r), true); });
  }

  void Apply(const StoreChange& change) {
    if (const auto* c = std::get_if<PutContact>(&change)) {
      (void)store_->PutContact(c->jid, c->info);
    } else if (const auto* m = std::get_if<PutLIDMapping>(&change)) {
      (void)store_->PutLIDMapping(m->lid, m->pn);
    } else if (const auto* p = std::get_if<PushNameChange>(&change)) {
      auto own = store_->ID();
      if (own && p->jid.User == own->User && p->jid.Server == own->Server) {
        (void)store_->SetPushName(p->name);
      } else if (!p->jid.User.empty()) {
        JID who = p->jid.ToNonAD();
        if (who.Server == kHiddenUserServer)
          if (auto pn = store_->GetPNForLID(who); pn && *pn) who = **pn;
        (void)store_->PutContact(who, {true, "", "", p->name, ""});
      }
    }
  }

  std::shared_ptr<DeviceStore> store_;
  const ClientOptions opts_;
  const std::string httpBase_;
  const std::shared_ptr<Logger> log_;

  std::mutex opMu_;  // serialises Connect and Disconnect
  std::unique_ptr<base::TaskGroup> loop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  CompanionProps props_;
  std::shared_ptr<QRChannel> qr_;
  std::shared_ptr<WsClient> ws_;
  bool open_ = false;
  bool loggedIn_ = false;
  bool stopReconnect_ = false;
  bool loopEnded_ = true;
  int64_t nextId_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;

  struct Queued {
    Event event;
    std::optional<int64_t> seq;
  };
  std::mutex evMu_;
  std::condition_variable evCv_;
  std::deque<Queued> events_;
  std::vector<EventHandler> handlers_;
  base::TaskGroup dispatch_;  // last: joined before the members its task uses go away
};

}  // namespace

std::unique_ptr<Client> NewClient(std::shared_ptr<DeviceStore> store, ClientOptions opts, std::shared_ptr<Logger> log) {
  return std::make_unique<SimClient>(std::move(store), std::move(opts), std::move(log));
}

ClientFactory NewClientFactory(ClientOptions opts) {
  return [opts](std::shared_ptr<DeviceStore> store, std::shared_ptr<Logger> log)
             -> base::Result<std::unique_ptr<Client>> { return NewClient(std::move(store), opts, std::move(log)); };
}

}  // namespace vyn::wa::sim
