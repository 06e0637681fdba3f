#pragma once
// The WhatsApp account of one instance: the Service owns what is shared (the client of the
// connection, the wiring, chats.db and the chat store) and composes four parts, each with its
// own header and lock rules: Session (session.hpp: connect, pair, log out, status, device
// identity), Sender (sender.hpp: messages, reactions, edits, revocations, presence, read
// receipts, CRM items), Account (account.hpp: groups, profile, privacy, blocklist, pictures,
// statuses, contact names) and Intake (intake.hpp: the client's events and the recording of
// every message). The page reaches them through the facade; the instance wires the Service and
// reaches the parts it needs; the media pipeline sees only MediaServiceLink.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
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
#include "whatsapp/media_link.hpp"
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
constexpr auto JsonFields(base::RecordOf<ConnectionStatus>) {
  using R = ConnectionStatus;
  return base::Fields("ConnectionStatus", base::Field("status", &R::Status),
                      base::Field("jid", &R::JID, base::kOmitEmpty), base::Field("name", &R::Name, base::kOmitEmpty));
}
void to_json(base::Json& j, const ConnectionStatus& s);
void from_json(const base::Json& j, ConnectionStatus& s);

struct DeviceIdentity {
  std::string Os;
  std::string Browser;
  std::string OSName;
  std::string SelectedAt;  // RFC 3339, seconds, in the zone it was chosen in
  bool operator==(const DeviceIdentity&) const = default;
};
constexpr auto JsonFields(base::RecordOf<DeviceIdentity>) {
  using R = DeviceIdentity;
  return base::Fields("DeviceIdentity", base::Field("os", &R::Os), base::Field("browser", &R::Browser),
                      base::Field("osName", &R::OSName), base::Field("selectedAt", &R::SelectedAt));
}
void to_json(base::Json& j, const DeviceIdentity& d);
void from_json(const base::Json& j, DeviceIdentity& d);

using EmitFn = std::function<void(const std::string& event, const base::Json& payload)>;
using ConnectionObserver = std::function<void(bool up)>;
using MessageObserver = std::function<void(const Message& message, const std::string& source)>;

struct Shared;
class Session;
class Sender;
class Account;
class Intake;

// Images, Videos, Audio, Documents, All Files: the filters of the attachment picker.
const std::vector<platform::FileFilter>& AttachmentFilters();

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

// Thread-safe. The Service keeps no lock of its own: the shared state (service_shared.hpp) and
// each part state their lock rules in their headers. Over the whole service two orders exist:
// the session's opMu_ before the client slot's mu_, and the intake's pendingMu_ before the chat
// store's lock. Every other lock (the wiring's, the client slot's, the intake's groupMu_) is a
// leaf held only to read or swap a field. Only opMu_ is held across a network call or an emit
// (it serialises Connect, Disconnect, Logout and the shutdown, and no event handler takes it);
// observers and the media pipeline are called with no lock held. The parts are destroyed only
// after the connection's tasks are joined and its client destroyed, so no task or client thread
// outlives the part it calls.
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
  const std::shared_ptr<ChatDB>& ChatDatabase() const;

  // ---- The parts; each lives as long as the Service. ----
  whatsapp::Session& Session();
  const whatsapp::Session& Session() const;
  whatsapp::Sender& Sending();
  whatsapp::Account& Account();
  whatsapp::Intake& Intake();
  // What the media pipeline may ask of the service (its download and the media fields of
  // stored messages); lives as long as the Service.
  MediaServiceLink& MediaLink();

  // ---- Reads of the chat store as the page makes them (chat_list.cpp). ----
  // The store's page with empty names and phones filled in; only the copies change.
  std::vector<Chat> GetChats(int limit, int offset);
  // A page of messages "has more" when it came back full.
  PaginatedMessages GetMessages(const std::string& chatJID, int limit, int offset) const;
  std::optional<Chat> GetChat(const std::string& jid) const;
  std::vector<MessageActivity> GetMessageActivities(const std::string& chatJID, const std::string& id) const;

  // ---- Local chat actions (no connection needed, nothing sent; chat_list.cpp). ----
  // Each fails with the database's error, changing nothing, when chats.db refuses the write.
  base::Status PinChat(const std::string& chatJID, bool on);
  base::Status ArchiveChat(const std::string& chatJID, bool on);
  base::Status MuteChat(const std::string& chatJID, bool on);
  base::Status DeleteChat(const std::string& chatJID);
  base::Status StarMessage(const std::string& messageID, const std::string& chatJID, bool on);

  // ---- Media and files. ----
  // The cached file of a message's media, or kMediaNotCached (the pipeline is woken).
  base::Result<std::string> DownloadMedia(const std::string& messageID, const std::string& chatJID);
  // The chosen path, empty when cancelled; platform::kNoFileDialog without a window.
  base::Result<std::string> OpenFileDialog(const std::string& title);

  // ---- The stores, for the instance and tests. ----
  ChatStore& StoredChats();
  StatusStore& StoredStatuses();

 private:
  class Media;

  // Declared in the order they are built; the parts refer to those above them.
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<whatsapp::Account> account_;
  std::unique_ptr<whatsapp::Intake> intake_;
  std::unique_ptr<whatsapp::Sender> sender_;
  std::unique_ptr<whatsapp::Session> session_;
  std::unique_ptr<Media> media_;
};

// A service on dataDir: opens chats.db (in memory only when that fails, logged) and loads the
// chat store. Never fails; no client exists until Connect.
std::unique_ptr<Service> NewService(const std::string& dataDir, media::Cache cache, ServiceOptions opts = {});

}  // namespace vyn::whatsapp
