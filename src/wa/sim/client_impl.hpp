#pragma once
// The simulated network's client class, shared by its source files (one per concern): client.cpp
// (construction, connection control, the factory), client_ops.cpp (the wa::Client requests:
// sending, receipts, media, groups, profile, privacy, blocklist) and client_connection.cpp (the
// request plumbing, event dispatch, the connection loop, pairing, login and incoming frames).
// Only the client's own files include it.
#include "wa/sim/client.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "base/tasks.hpp"
#include "wa/sim/event_decode.hpp"
#include "wa/sim/transport.hpp"

namespace vyn::wa::sim::cli {

using base::Json;

inline constexpr size_t kMaxMediaDownload = (128u << 20) + 64;
inline constexpr size_t kMaxPictureBytes = 512 * 1024;

base::Error NotConnected();

// Thread-safe. opMu_ serialises Connect and Disconnect and is taken before mu_; mu_ guards the
// connection state, the pending requests and the QR channel; evMu_ guards the event queue and the
// handlers and is never held together with mu_. Handlers run on the dispatch task outside every
// lock, one event at a time in arrival order; a request waits at most requestTimeout for its answer.
class SimClient : public Client {
 public:
  SimClient(std::shared_ptr<DeviceStore> store, ClientOptions opts, std::shared_ptr<Logger> log);
  ~SimClient() override;

  void SetCompanionProps(const CompanionProps& props) override;
  void AddEventHandler(EventHandler handler) override;
  base::Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context&) override;
  base::Status Connect() override;
  void Disconnect() override;
  base::Status Logout(const base::Context& ctx) override;
  bool IsConnected() const override;
  bool IsLoggedIn() const override;
  DeviceStore& Store() override;

  base::Result<SendResponse> SendMessage(const base::Context& ctx, const JID& to, const MessageContent& message,
                                         const SendExtra& extra) override;
  base::Status SendPresence(std::string_view state) override;
  base::Status SendChatPresence(const JID& chat, std::string_view state, std::string_view media) override;
  base::Status MarkRead(const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                        const JID& sender) override;
  base::Status MarkPlayed(const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                          const JID& sender) override;
  base::Status Receipts(std::string_view type, const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                        const JID& sender);
  base::Result<UploadResponse> Upload(const base::Context& ctx, std::string_view data,
                                      std::string_view mediaType) override;
  base::Status DownloadToFile(const base::Context& ctx, const DownloadRequest& req, DownloadFile& file) override;
  base::Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context& ctx,
                                                               const std::vector<std::string>& phones) override;
  base::Result<GroupMetadata> CreateGroup(const base::Context& ctx, const std::string& name,
                                      const std::vector<JID>& participants) override;
  base::Result<GroupMetadata> GetGroupInfo(const base::Context& ctx, const JID& group) override;
  base::Result<std::vector<GroupMetadata>> GetJoinedGroups(const base::Context& ctx) override;
  base::Status LeaveGroup(const base::Context& ctx, const JID& group) override;
  base::Status SetGroupName(const base::Context& ctx, const JID& group, const std::string& name) override;
  base::Status SetGroupTopic(const base::Context& ctx, const JID& group, const std::string&, const std::string&,
                             const std::string& topic) override;
  base::Result<std::vector<GroupParticipant>> UpdateGroupParticipants(const base::Context& ctx, const JID& group,
                                                                      const std::vector<JID>& participants,
                                                                      std::string_view action) override;
  base::Status SetStatusMessage(const base::Context& ctx, const std::string& text) override;
  base::Result<std::string> SetProfilePicture(const base::Context& ctx, const JID& jid, std::string_view jpeg) override;
  base::Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(const base::Context& ctx,
                                                                        const JID& jid) override;
  base::Result<PrivacySettings> GetPrivacySettings(const base::Context& ctx) override;
  base::Result<PrivacySettings> SetPrivacySetting(const base::Context& ctx, std::string_view name,
                                                  std::string_view value) override;
  base::Result<std::vector<JID>> GetBlocklist(const base::Context& ctx) override;
  base::Result<std::vector<JID>> UpdateBlocklist(const base::Context& ctx, const JID& jid,
                                                 std::string_view action) override;

 private:
  struct Pending {
    bool done = false;
    base::Result<Json> result = Json();
    std::function<void(base::Result<Json>)> callback;  // runs on the connection thread instead
  };

  static base::Status Status(base::Result<Json> r);
  static base::Result<PrivacySettings> Privacy(base::Result<Json> r);

  // ---------------------------------------------------------------- requests

  // Sends a request on the open connection; with a callback the answer goes there, else the
  // caller waits for it. Requests other than pairing and login need a logged-in connection.
  base::Result<int64_t> Post(const std::string& op, Json args, std::function<void(base::Result<Json>)> cb,
                             std::shared_ptr<Pending>& slot, bool needLogin);
  base::Result<Json> Call(const base::Context& ctx, const std::string& op, Json args, bool needLogin = true);
  void AsyncCall(const std::string& op, Json args, std::function<void(base::Result<Json>)> cb);
  void FailPending();

  // ---------------------------------------------------------------- events

  // Queues an event for the handlers; seq (when the network numbered it) is acknowledged once
  // every handler has returned success for it.
  void Emit(Event e, std::optional<int64_t> seq = std::nullopt);
  void DispatchLoop(const base::Context& ctx);

  // ---------------------------------------------------------------- connection

  void ConnectionLoop(const base::Context& ctx);
  // On the connection thread once the WebSocket is open.
  void OnOpen(std::unique_ptr<base::TaskGroup>& pairing);
  void RotateCodes(const base::Context& ctx, const std::vector<std::string>& refs);
  void EndPairing(QRItem last);
  void OnLogin(base::Result<Json> r, bool afterPairing);
  // Seqs are the network's own numbers, valid on any later connection of this device; without a
  // connection the network delivers the event again after the next login.
  void Ack(int64_t seq);
  // On the connection thread for every frame; nothing a peer sends may throw out of here.
  void OnFrame(const std::string& text);
  void OnEvent(const std::string& name, const Json& d);
  void Apply(const StoreChange& change);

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

}  // namespace vyn::wa::sim::cli
