#pragma once
// The WhatsApp account of one instance: its connection and pairing, the handling of everything
// the network reports, sending, and the chat store behind it.
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "base/timefmt.hpp"
#include "crm/types.hpp"
#include "media/cache.hpp"
#include "notify/notifier.hpp"
#include "wa/client.hpp"
#include "whatsapp/account.hpp"
#include "whatsapp/chatdb.hpp"
#include "whatsapp/chatstore.hpp"
#include "platform/file_dialog.hpp"
#include "whatsapp/fingerprint.hpp"
#include "whatsapp/library_log.hpp"
#include "whatsapp/media_descriptor.hpp"
#include "whatsapp/status_store.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// The device store's file in the instance directory.
inline constexpr const char* kDeviceStoreFile = "whatsapp.db";
// Error kind of operations that need a connection.
inline constexpr std::string_view kNotConnected = "not connected";
// Error of DownloadMedia while the file is not cached yet.
inline constexpr const char* kMediaNotCached = "mídia ainda não disponível no cache local";

struct ConnectionStatus {
  std::string Status;  // "connected", "disconnected" or "qr"
  std::string JID;
  std::string Name;
  bool operator==(const ConnectionStatus&) const = default;
};
void to_json(base::Json& j, const ConnectionStatus& s);

struct DeviceIdentity {
  std::string Os;
  std::string Browser;
  std::string OSName;
  std::string SelectedAt;  // RFC 3339, seconds, in the zone it was chosen in
  bool operator==(const DeviceIdentity&) const = default;
};
void to_json(base::Json& j, const DeviceIdentity& d);

// One read-receipt call: the chat, in groups the author of the messages, and their IDs.
struct readBatch {
  wa::JID Chat;
  wa::JID Sender;
  std::vector<std::string> IDs;
  bool operator==(const readBatch&) const = default;
};
// One batch for a one-to-one chat (none without messages); in a group one batch per sender in
// order of first appearance. Errors: the chat's parse error, "parse group message sender %q: …".
base::Result<std::vector<readBatch>> buildReadBatches(std::string_view chatJID, const std::vector<Message>& messages);

// What the service asks of the media pipeline: whether a message's media is to be transferred,
// its registration, an early poll, and the cached file of a message. Called from any thread,
// never under the service's or the chat store's lock.
class MediaPipelineLink {
 public:
  virtual ~MediaPipelineLink() = default;
  virtual bool Eligible(const Message& message, const Descriptor& descriptor) = 0;
  virtual base::Status Register(const Message& message, const Descriptor& descriptor, std::string_view source) = 0;
  virtual void Wake() = 0;
  virtual std::optional<std::string> CachedPath(std::string_view chatJID, std::string_view messageID) = 0;
};

using EmitFn = std::function<void(const std::string& event, const base::Json& payload)>;
using ConnectionObserver = std::function<void(bool up)>;
using MessageObserver = std::function<void(const Message& message, const std::string& source)>;

// Images, Videos, Audio, Documents, All Files: the filters of the attachment picker.
const std::vector<platform::FileFilter>& attachmentFilters();

struct ServiceOptions {
  // Builds the client of each connection for the device store.
  wa::ClientFactory clientFactory;
  // Waits before each of the three contact-name passes after a connection.
  std::array<std::chrono::milliseconds, 3> namePassWaits{std::chrono::seconds(2), std::chrono::seconds(4),
                                                         std::chrono::seconds(6)};
  // Deadline of the remote logout.
  std::chrono::milliseconds logoutTimeout{std::chrono::seconds(10)};
  // Conversations of a history sync are stored in transactions of about this many messages (one
  // conversation at least).
  size_t historyBatchMessages = 2000;
  // Downloads a profile picture (plain HTTP client, at most maxBytes kept); none: libcurl.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& url, size_t maxBytes)> httpGet;
};

// Thread-safe. Lock order: opMu_, then mu_, then the chat store's lock; observers, the emitter and
// the media pipeline are called outside mu_ and the store's lock. opMu_ only serialises Connect,
// Disconnect, Logout and OnShutdown, which wait for the network and for client threads while
// holding it; mu_ is held only for short reads and writes of the fields it guards, never across a
// network call, a client's Connect/Disconnect/Logout or an emit, so status calls answer at once
// whatever the connection is doing. Background tasks of a connection (the pairing-code watcher,
// the contact-name passes, group-size fetches) run in a task group that Connect, Disconnect,
// Logout and OnShutdown cancel and join; clients are only destroyed by the service itself,
// outside mu_.
class Service {
 public:
  Service(std::string dataDir, media::Cache cache, ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Wiring (the instance assembly). ----
  void SetEmitter(EmitFn fn);
  void SetNotifier(std::shared_ptr<notify::Notifier> n);
  void SetConnectionObserver(ConnectionObserver fn);
  void SetMessageObserver(MessageObserver fn);
  void SetMediaPipeline(std::shared_ptr<MediaPipelineLink> pipeline);
  void SetFileDialog(std::shared_ptr<platform::FileDialog> dialog);
  // Stores the application context; guarded events are emitted only from then on. runtimeEmit
  // receives events while no emitter is set.
  void OnStartup(const base::Context& ctx, EmitFn runtimeEmit = nullptr);
  // Ends the connection's tasks, disconnects the client and destroys it (no event handler runs
  // after this; events not handled yet stay unacknowledged on the network), then closes the
  // device store and chats.db.
  void OnShutdown(const base::Context& ctx);
  // chats.db (with the search index), or null when the service runs in memory only. OnShutdown
  // closes it: calls on it then fail with "sql: database is closed".
  const std::shared_ptr<ChatDB>& ChatDatabase() const { return chatDB_; }

  // ---- Session. ----
  // Connects a paired device or starts a pairing (events "wa:disconnected", then "wa:qr-code"
  // per code). No error and nothing done while connected. Errors: "init store: …",
  // "get device: …", "create client: …", "qr channel: …", "connect: …".
  base::Status Connect();
  void Disconnect();
  // Logs out remotely (failures are logged) and always ends the local session; never fails.
  base::Status Logout();
  ConnectionStatus GetConnectionStatus() const;
  // From device_fingerprint.json; its read or decode error unchanged.
  base::Result<DeviceIdentity> GetDeviceIdentity() const;

  // ---- CRM deliveries. ----
  // Sends a confirmed CRM item with stableMessageId as its WhatsApp id and records it in the
  // chat (source "crm", so it is never synced back). Returns the id WhatsApp acknowledged.
  // Failures are CRM send errors ("not_connected" without a connection).
  base::Result<std::string> SendCRMItem(const base::Context& ctx, const crm::OutboundItem& item,
                                        const std::string& stableMessageId);

  // ---- Sending (all need a connection: "not connected"). ----
  base::Status SendText(const std::string& chatJID, const std::string& text, const std::string& quotedID);
  base::Status ForwardMessage(const std::string& chatJID, const std::string& text);
  base::Status SendLink(const std::string& chatJID, const std::string& url, const std::string& text);
  base::Status SendMedia(const std::string& chatJID, const std::string& kind, const std::string& path,
                         const std::string& caption);
  base::Status SendLocation(const std::string& chatJID, double latitude, double longitude);
  base::Status SendContact(const std::string& chatJID, const std::string& name, const std::string& phone);
  base::Status SendPoll(const std::string& chatJID, const std::string& question, const std::vector<std::string>& options,
                        uint32_t selectableCount);
  base::Status ReactToMessage(const std::string& messageID, const std::string& chatJID, const std::string& emoji);
  base::Status RevokeMessage(const std::string& messageID, const std::string& chatJID);
  base::Status EditMessage(const std::string& messageID, const std::string& chatJID, const std::string& newText);
  base::Status SetPresence(const std::string& state);
  base::Status SendChatPresence(const std::string& chatJID, const std::string& state);
  // Sends read receipts for the chat's unread incoming messages, then marks them read locally.
  base::Status MarkChatRead(const std::string& chatJID);

  // ---- Groups (all need a connection; unparsable participants are skipped). ----
  base::Result<GroupInfo> CreateGroup(const std::string& name, const std::vector<std::string>& participants);
  base::Result<GroupInfo> GetGroupInfo(const std::string& groupJID);
  base::Result<std::vector<GroupInfo>> GetJoinedGroups();
  base::Status LeaveGroup(const std::string& groupJID);
  base::Status UpdateGroupSubject(const std::string& groupJID, const std::string& subject);
  base::Status UpdateGroupDescription(const std::string& groupJID, const std::string& description);
  base::Status AddGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants);
  base::Status RemoveGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants);
  base::Status PromoteGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants);
  base::Status DemoteGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants);
  // The page's form of a group; the account's admin flag from its own JID.
  GroupInfo convertGroupInfo(const wa::GroupMetadata& info);

  // ---- Profile, privacy, blocklist. ----
  // From the device store; needs a client that holds the identity (not a connection).
  base::Result<UserInfo> GetUserInfo() const;
  base::Status SetStatusMessage(const std::string& text);
  base::Status SetDisplayName(const std::string& name);
  // Errors: "not connected", "no JID", "read file: …", the network's.
  base::Status SetProfilePhoto(const std::string& path);
  // A "data:image/jpeg;base64," URL: from the media cache (even offline), else fetched and
  // cached; an empty text when the account has none or it cannot be fetched or stored.
  base::Result<std::string> GetAvatar(const std::string& jid);
  base::Result<PrivacySettings> GetPrivacySettings();
  base::Status SetPrivacySetting(const std::string& name, const std::string& value);
  base::Result<std::vector<std::string>> GetBlocklist();
  base::Status BlockContact(const std::string& jid);
  base::Status UnblockContact(const std::string& jid);

  // ---- Statuses. ----
  // Copies of every author seen, in no fixed order; needs a connection.
  base::Result<std::vector<StatusContact>> GetStatuses();
  base::Status PostTextStatus(const std::string& text, const std::string& colorHex);
  base::Status PostImageStatus(const std::string& path, const std::string& caption);
  base::Status PostVideoStatus(const std::string& path, const std::string& caption);

  // ---- Local chat actions (no connection needed, nothing sent). ----
  // Each fails with the database's error, changing nothing, when chats.db refuses the write.
  base::Status PinChat(const std::string& chatJID, bool on);
  base::Status ArchiveChat(const std::string& chatJID, bool on);
  base::Status MuteChat(const std::string& chatJID, bool on);
  base::Status DeleteChat(const std::string& chatJID);
  base::Status StarMessage(const std::string& messageID, const std::string& chatJID, bool on);

  // ---- Media and files. ----
  // The cached file of a message's media, or kMediaNotCached (the pipeline is woken).
  base::Result<std::string> DownloadMedia(const std::string& messageID, const std::string& chatJID);
  // Downloads, verifies and decrypts a message's media into file (the media downloader's
  // primitive). Errors: "whatsapp session unavailable", "unsupported media kind", the client's.
  base::Status mediaDownloadToFile(const base::Context& ctx, wa::DownloadFile& file, const Descriptor& descriptor);
  // The chosen path, empty when cancelled; platform::kNoFileDialog without a window.
  base::Result<std::string> OpenFileDialog(const std::string& title);

  // The store's page with empty names and phones filled in (chat_list.cpp); only the copies change.
  std::vector<Chat> GetChats(int limit, int offset);
  // Reads of the chat store as the page makes them (chat_list.cpp). A page of messages "has
  // more" when it came back full.
  PaginatedMessages GetMessages(const std::string& chatJID, int limit, int offset) const;
  std::optional<Chat> GetChat(const std::string& jid) const;
  std::vector<MessageActivity> GetMessageActivities(const std::string& chatJID, const std::string& id) const;

  // ---- Used by the other parts of the service and the instance. ----
  ChatStore& chatStore() { return *chatStore_; }
  StatusStore& statusStore() { return statusStore_; }
  // The recording path of every message: store, activity, media transfer, message observer.
  // Whether it was stored (false: skipped or already stored), or the error of writing it.
  base::Result<bool> storeMessageWithMedia(std::string_view activity, std::string_view source,
                                           const std::optional<Descriptor>& descriptor, Message message);
  // Announces a message whose media changed (guarded).
  void emitMediaRefresh(const Message& message);
  // Full name, push name or business name from the contact store; else "+user" for phone JIDs.
  std::string getContactName(const wa::JID& jid);
  // Names and phones of the chats from the contact store (hidden identities through their phone).
  void resolveContactNames();
  // Cached size of a group minus the account; 0 when unknown (a fetch then starts in the
  // background; it never runs on the event thread).
  int groupRecipientCount(const wa::JID& group);

  // The client's event entry point (registered by Connect). Success only once what the service
  // keeps of the event is committed to chats.db: the client then acknowledges it to the network.
  // A repeated event (redelivered) is a no-op and succeeds.
  base::Status eventHandler(const wa::Event& event);

  // A message ready for the store (internal to the service's sources).
  struct Prepared;

 private:
  void emit(const std::string& name, const base::Json& payload);
  void emitGuarded(const std::string& name, const base::Json& payload);
  bool hasContext() const;
  void notifyConnectionChanged(bool up);

  void handleConnected();
  void handleDisconnected();
  void handleLoggedOut();
  base::Status handleMessage(const wa::MessageEvent& e);
  void handleStatusMessage(const wa::MessageEvent& e);
  void handleReceipt(const wa::ReceiptEvent& e);
  // One receipt's activity on one stored message, and the status it advances to.
  void applyReceipt(const std::string& chat, const std::string& id, const std::string& activity,
                    const std::string& actor, int64_t timestamp, const wa::JID& chatJID, bool group);
  base::Status handleHistorySync(const wa::HistorySyncEvent& e);
  // Edits, reactions and revocations of stored messages (message_changes.cpp). Each emits its
  // own event with the changed message ("wa:message-edited", "wa:message-reaction",
  // "wa:message-revoked"); only the database's error is returned.
  struct ChangeActor {
    std::string JID;     // without device
    std::string AltJID;  // the phone-number address of a hidden identity, without device
    bool Me = false;
  };
  base::Status handleMessageChange(const wa::MessageEvent& e);
  base::Status applyEdit(const std::string& chat, const std::string& id, const ChangeActor& actor,
                         const std::string& newText, int64_t timestamp, std::string_view source);
  base::Status applyReaction(const std::string& chat, const std::string& id, const ChangeActor& actor,
                             const std::string& emoji, int64_t timestamp);
  base::Status applyRevoke(const std::string& chat, const std::string& id, const ChangeActor& actor,
                           int64_t timestamp, std::string_view source);
  // The account as the author of a change; none without a paired client.
  std::optional<ChangeActor> ownActor();
  // Whether actor is an admin of the group (asked of the network, 5-second deadline).
  bool isGroupAdmin(const std::string& chat, const ChangeActor& actor);
  // Removes the cached file of a message's media, if any.
  void dropCachedMedia(const std::string& chat, const std::string& id);
  // Fetches a group's size on the connection's task group, then re-aggregates the status of the
  // message whose receipt needed it.
  void fetchGroupRecipients(const wa::JID& group, const std::string& chat, const std::string& id);
  void handlePushNameUpdate(const wa::PushNameEvent& e);

  // Media eligibility and fields before a message is stored.
  Prepared prepare(std::string_view source, const std::optional<Descriptor>& descriptor, Message message);
  // Transfer registration and the message observer after it was stored.
  void afterStored(const Prepared& p, std::string_view source);

  // A hold on the client for one operation. A client is destroyed only by the service, once no
  // hold is left, so that it never ends on one of its own event threads.
  class ClientRef {
   public:
    ClientRef() = default;
    ClientRef(const Service* s, std::shared_ptr<wa::Client> c) : s_(s), c_(std::move(c)) {}
    ClientRef(ClientRef&& o) noexcept : s_(o.s_), c_(std::move(o.c_)) {}
    ClientRef& operator=(ClientRef&& o) noexcept;
    ClientRef(const ClientRef&) = delete;
    ClientRef& operator=(const ClientRef&) = delete;
    ~ClientRef() { release(); }
    explicit operator bool() const { return c_ != nullptr; }
    wa::Client* operator->() const { return c_.get(); }
    wa::Client& operator*() const { return *c_; }

   private:
    void release();
    const Service* s_ = nullptr;
    std::shared_ptr<wa::Client> c_;
  };

  ClientRef currentClient() const;
  base::Status updateParticipants(const std::string& groupJID, const std::vector<std::string>& participants,
                                  std::string_view action);
  base::Status postMediaStatus(const std::string& path, const std::string& caption, std::string_view uploadType,
                               std::string_view mime, std::string_view uploadError);
  // Client when connected, else the "not connected" error.
  base::Result<ClientRef> connectedClient() const;
  base::Result<wa::SendResponse> sendMessage(const wa::JID& to, const wa::MessageContent& content);
  void recordSent(Message m, const std::optional<Descriptor>& descriptor = std::nullopt);
  std::string ownJID(wa::Client& client) const;

  // Takes the connection's task group out (under mu_) and joins it (outside mu_).
  void stopConnectionTasks();
  // Waits until no ClientRef holds the client, then destroys it; called without mu_.
  void dropClient(std::shared_ptr<wa::Client> client);
  void startNamePasses();

  const std::string dataDir_;
  const media::Cache mediaCache_;
  const ServiceOptions opts_;

  // Event outlet, notifier and context: set by wiring, read by every event.
  mutable std::mutex wiringMu_;
  EmitFn emitter_;                              // guarded by wiringMu_
  EmitFn runtimeEmit_;                          // guarded by wiringMu_
  std::optional<base::Context> ctx_;            // guarded by wiringMu_
  std::shared_ptr<notify::Notifier> notifier_;  // guarded by wiringMu_
  std::shared_ptr<MediaPipelineLink> pipeline_; // guarded by wiringMu_
  std::shared_ptr<platform::FileDialog> fileDialog_;      // guarded by wiringMu_

  std::mutex opMu_;  // serialises Connect, Disconnect, Logout and OnShutdown
  mutable std::shared_mutex mu_;
  std::shared_ptr<wa::Client> client_;                 // guarded by mu_
  std::shared_ptr<wa::DeviceStore> container_;         // guarded by mu_
  bool connected_ = false;                             // guarded by mu_
  bool loggedIn_ = false;                              // guarded by mu_
  ConnectionObserver onConnectionChanged_;             // guarded by mu_
  MessageObserver onMessageStored_;                    // guarded by mu_
  std::map<std::string, int> groupRecipientCounts_;    // guarded by mu_
  std::set<std::string> groupFetches_;                 // guarded by mu_; groups being fetched
  std::shared_ptr<base::TaskGroup> tasks_;             // guarded by mu_; the connection's tasks
  std::optional<LibraryLogger> waLog_;                 // guarded by mu_

  mutable std::mutex refMu_;  // ClientRef releases are announced on refCv_
  mutable std::condition_variable refCv_;

  std::shared_ptr<ChatDB> chatDB_;
  std::unique_ptr<ChatStore> chatStore_;
  StatusStore statusStore_;

  // Receipts for messages not stored yet: the network may report a delivery before the send
  // that caused it has been recorded. Kept per "chat\nid" until recordSent stores that message;
  // the oldest are dropped beyond kMaxPendingReceipts.
  struct PendingReceipt {
    wa::ReceiptEvent event;
    std::string activity;
  };
  static constexpr size_t kMaxPendingReceipts = 1024;
  std::mutex pendingMu_;  // taken before the chat store's lock
  std::map<std::string, std::vector<PendingReceipt>> pendingReceipts_;  // guarded by pendingMu_
  std::deque<std::string> pendingOrder_;                                // guarded by pendingMu_
};

// A service on dataDir: opens chats.db (in memory only when that fails, logged) and loads the
// chat store. Never fails; no client exists until Connect.
std::unique_ptr<Service> NewService(const std::string& dataDir, media::Cache cache, ServiceOptions opts = {});

}  // namespace vyn::whatsapp
