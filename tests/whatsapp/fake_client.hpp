#pragma once
// A scripted WhatsApp client for service tests: delivers events on its own thread, records what
// the service asks of it, and answers from a script the test sets up.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/tasks.hpp"
#include "wa/client.hpp"

namespace vyn::whatsapp::testing {

struct SentMessage {
  wa::JID To;
  wa::MessageContent Content;
};

struct ReadCall {
  std::vector<std::string> IDs;
  int64_t Timestamp = 0;
  wa::JID Chat;
  wa::JID Sender;
};

class FakeClient;

// What every client of one test shares: the script, the records and the clients created.
struct FakeNet {
  std::mutex mu;
  // Script (set by the test before the call).
  std::optional<base::Error> createError;
  std::optional<base::Error> connectError;
  std::optional<base::Error> logoutError;
  std::optional<base::Error> sendError;
  std::optional<base::Error> uploadError;
  int failMarkReadAt = -1;  // index of the MarkRead call that fails
  bool connectedOnConnect = true;  // a paired client reports Connected after Connect
  // Runs inside Logout, before it answers, without mu held (a test may block the network there).
  std::function<void()> duringLogout;
  std::map<std::string, wa::GroupMetadata> groups;
  // Records.
  std::vector<FakeClient*> clients;  // every client created, in order (destroyed ones are nulled)
  std::vector<wa::CompanionProps> props;
  std::vector<SentMessage> sent;
  std::vector<ReadCall> reads;
  std::vector<std::string> presences;
  std::vector<std::pair<std::string, std::string>> chatPresences;  // chat, state
  std::vector<std::string> uploads;                                // media type labels
  std::vector<std::string> pictures;                               // profile pictures set
  std::vector<wa::DownloadRequest> downloads;
  int groupQueries = 0;
  int disconnects = 0;
  int logouts = 0;
  int nextID = 0;

  wa::ClientFactory Factory();
  // The newest client, which must exist.
  FakeClient& Last();
  int Created();
};

class FakeClient : public wa::Client {
 public:
  FakeClient(std::shared_ptr<FakeNet> net, std::shared_ptr<wa::DeviceStore> store);
  ~FakeClient() override;

  // ---- Test controls ----
  // Queues an event for the client's thread.
  void Deliver(wa::Event e);
  // Waits until every queued event has been handled.
  void WaitIdle();
  // Events every handler accepted (a real client acknowledges them to the network), and events
  // some handler failed (left for redelivery).
  int Acked();
  int Refused();
  void PushQR(wa::QRItem item);
  // Links the device: identity into the store, "success" and close on the pairing queue, then
  // PairSuccess and Connected.
  void Pair(const wa::JID& id, const std::string& pushName);

  // ---- wa::Client ----
  void SetCompanionProps(const wa::CompanionProps& props) override;
  void AddEventHandler(EventHandler handler) override;
  base::Result<std::shared_ptr<wa::QRChannel>> GetQRChannel(const base::Context& ctx) override;
  base::Status Connect() override;
  void Disconnect() override;
  base::Status Logout(const base::Context& ctx) override;
  bool IsConnected() const override;
  bool IsLoggedIn() const override;
  wa::DeviceStore& Store() override { return *store_; }
  base::Result<wa::SendResponse> SendMessage(const base::Context& ctx, const wa::JID& to,
                                             const wa::MessageContent& message, const wa::SendExtra& extra) override;
  base::Status SendPresence(std::string_view state) override;
  base::Status SendChatPresence(const wa::JID& chat, std::string_view state, std::string_view media) override;
  base::Status MarkRead(const std::vector<std::string>& ids, int64_t timestamp, const wa::JID& chat,
                        const wa::JID& sender) override;
  base::Status MarkPlayed(const std::vector<std::string>& ids, int64_t timestamp, const wa::JID& chat,
                          const wa::JID& sender) override;
  base::Result<wa::UploadResponse> Upload(const base::Context& ctx, std::string_view data,
                                          std::string_view mediaType) override;
  base::Status DownloadToFile(const base::Context& ctx, const wa::DownloadRequest& req,
                              wa::DownloadFile& file) override;
  base::Result<std::vector<wa::IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context& ctx,
                                                                   const std::vector<std::string>& phones) override;
  base::Result<wa::GroupMetadata> CreateGroup(const base::Context& ctx, const std::string& name,
                                          const std::vector<wa::JID>& participants) override;
  base::Result<wa::GroupMetadata> GetGroupInfo(const base::Context& ctx, const wa::JID& group) override;
  base::Result<std::vector<wa::GroupMetadata>> GetJoinedGroups(const base::Context& ctx) override;
  base::Status LeaveGroup(const base::Context& ctx, const wa::JID& group) override;
  base::Status SetGroupName(const base::Context& ctx, const wa::JID& group, const std::string& name) override;
  base::Status SetGroupTopic(const base::Context& ctx, const wa::JID& group, const std::string& previousID,
                             const std::string& newID, const std::string& topic) override;
  base::Result<std::vector<wa::GroupParticipant>> UpdateGroupParticipants(const base::Context& ctx,
                                                                          const wa::JID& group,
                                                                          const std::vector<wa::JID>& participants,
                                                                          std::string_view action) override;
  base::Status SetStatusMessage(const base::Context& ctx, const std::string& text) override;
  base::Result<std::string> SetProfilePicture(const base::Context& ctx, const wa::JID& jid,
                                              std::string_view jpeg) override;
  base::Result<std::optional<wa::ProfilePictureInfo>> GetProfilePictureInfo(const base::Context& ctx,
                                                                            const wa::JID& jid) override;
  base::Result<wa::PrivacySettings> GetPrivacySettings(const base::Context& ctx) override;
  base::Result<wa::PrivacySettings> SetPrivacySetting(const base::Context& ctx, std::string_view name,
                                                      std::string_view value) override;
  base::Result<std::vector<wa::JID>> GetBlocklist(const base::Context& ctx) override;
  base::Result<std::vector<wa::JID>> UpdateBlocklist(const base::Context& ctx, const wa::JID& jid,
                                                     std::string_view action) override;

 private:
  void Loop(const base::Context& ctx);

  std::shared_ptr<FakeNet> net_;
  std::shared_ptr<wa::DeviceStore> store_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wa::Event> queue_;  // guarded by mu_
  bool busy_ = false;            // guarded by mu_
  std::vector<EventHandler> handlers_;  // guarded by mu_
  int acked_ = 0;                      // guarded by mu_
  int refused_ = 0;                    // guarded by mu_
  std::shared_ptr<wa::QRChannel> qr_;   // guarded by mu_
  bool connected_ = false;              // guarded by mu_
  base::TaskGroup thread_;              // last: joined first
};

// Collects emitted events; waits have predicates.
class Emits {
 public:
  std::function<void(const std::string&, const base::Json&)> Fn();
  // Waits until name was emitted at least n times; false only if it never was (the deadline
  // bounds a hang).
  bool WaitCount(const std::string& name, int n);
  int Count(const std::string& name);
  std::vector<std::string> Names();
  std::vector<base::Json> Payloads(const std::string& name);
  void Clear();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, base::Json>> items_;
};

}  // namespace vyn::whatsapp::testing
