#pragma once
// The WhatsApp client boundary: what the program asks of a WhatsApp Web multi-device client.
// A backend (the simulated network's client, or a real one later) implements Client.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "wa/device_store.hpp"
#include "wa/event.hpp"
#include "wa/jid.hpp"
#include "wa/log.hpp"
#include "wa/message.hpp"

namespace vyn::wa {

// How the companion presents itself to the network and what history it asks for. Applies to
// the next pairing and connection of the client it is given to.
struct CompanionProps {
  std::string Os;           // the label the phone shows for the linked device
  int32_t PlatformType = 1; // companion platform type (1 Chrome, 2 Firefox, 5 Safari, ...)
  std::string OsName;
  std::array<uint32_t, 3> OsVersion{0, 0, 0};
  bool RequireFullSync = false;
  uint32_t FullSyncDaysLimit = 0;
  uint32_t FullSyncSizeMbLimit = 0;
  uint32_t StorageQuotaMb = 0;
};

// One item of the pairing-code queue. Event: "code" (Code holds the QR text), "timeout" (no
// more codes), "success" (the device was linked) or "error".
struct QRItem {
  std::string Event;
  std::string Code;
};

// The pairing-code queue: filled by the client, closed when pairing ends. Thread-safe.
class QRChannel {
 public:
  void Push(QRItem item);
  void Close();
  // The next item; none once the queue is closed and drained or ctx ends.
  std::optional<QRItem> Next(const base::Context& ctx);
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QRItem> items_;
  bool closed_ = false;
};

struct SendExtra {
  std::string ID;  // chosen by the caller; empty lets the client choose
};

struct SendResponse {
  std::string ID;
  int64_t Timestamp = 0;  // Unix seconds, server time
};

struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string MediaKey;
  std::string FileEncSHA256;
  std::string FileSHA256;
  uint64_t FileLength = 0;
};

struct DownloadRequest {
  std::string DirectPath;
  std::string FileEncSHA256;
  std::string FileSHA256;
  std::string MediaKey;
  uint64_t FileLength = 0;  // 0: not checked
  std::string MediaType;    // upload label, e.g. kMediaImage
  std::string MessageType;  // unused label, may be empty
};

// Kind of a media download the server answered with an HTTP error status.
inline constexpr std::string_view kMediaDownloadHTTP = "wa media download http";
// "download media: status <status>", of kind kMediaDownloadHTTP.
base::Error MediaDownloadHTTPError(int status);
// The status of the refused download in err's cause chain; 0 when it holds none.
int MediaDownloadHTTPStatus(const base::Error& err);

// The file a download writes into: the caller may bound and observe it. Offsets are bytes from
// the start; whence 0/1/2 = start/current/end.
class DownloadFile {
 public:
  virtual ~DownloadFile() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;  // 0 at end of file
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  virtual base::Result<size_t> WriteAt(std::string_view data, int64_t offset) = 0;
  virtual base::Status Truncate(int64_t size) = 0;
  virtual base::Result<int64_t> Stat() = 0;  // the file's size
};

struct IsOnWhatsAppResponse {
  std::string Query;  // the number as asked
  wa::JID JID;
  bool IsIn = false;
  wa::JID PhoneJID;   // the account's phone-number address
};

struct GroupParticipant {
  wa::JID JID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string Error;  // per-member failure of a participant update
};

struct GroupMetadata {
  wa::JID JID;
  std::string Name;
  std::string Topic;
  int64_t GroupCreated = 0;  // Unix seconds
  wa::JID OwnerJID;
  std::vector<GroupParticipant> Participants;
};

// Values as the network reports them ("all", "contacts", "none", ...).
struct PrivacySettings {
  std::string LastSeen;
  std::string Profile;
  std::string Status;
  std::string ReadReceipts;
  std::string Online;
};

struct ProfilePictureInfo {
  std::string URL;
  std::string ID;
};

// Presence and typing states the network accepts.
inline constexpr std::string_view kPresenceAvailable = "available";
inline constexpr std::string_view kPresenceUnavailable = "unavailable";
inline constexpr std::string_view kChatComposing = "composing";
inline constexpr std::string_view kChatPaused = "paused";

// Participant update actions and blocklist actions.
inline constexpr std::string_view kParticipantAdd = "add";
inline constexpr std::string_view kParticipantRemove = "remove";
inline constexpr std::string_view kParticipantPromote = "promote";
inline constexpr std::string_view kParticipantDemote = "demote";
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kUnblock = "unblock";

// Privacy setting names of the network.
inline constexpr std::string_view kPrivacyLastSeen = "last";
inline constexpr std::string_view kPrivacyProfile = "profile";
inline constexpr std::string_view kPrivacyStatus = "status";
inline constexpr std::string_view kPrivacyReadReceipts = "readreceipts";
inline constexpr std::string_view kPrivacyOnline = "online";

// Error kind of calls that need a connection the client does not have.
inline constexpr std::string_view kNoConnection = "wa not connected";
// Error kind of a request that went out but got no answer (time-out, or the connection closed
// first): the network may have carried it out, so repeating it may do it twice.
inline constexpr std::string_view kUnanswered = "wa request unanswered";

// A client of one device. Every method may be called from any thread. Event handlers are called
// on the client's own threads (never inside Connect, Disconnect or Logout), one event at a time
// in the order the network sent them. Destruction disconnects and joins those threads.
//
// Acknowledgement: the network keeps a message, receipt or history chunk until the device
// acknowledges it, and redelivers it after a reconnection otherwise. The client acknowledges an
// event only after every handler has returned success for it, so a handler returns success only
// once what it keeps of the event is committed to its own storage. A handler that fails leaves
// the event unacknowledged: it comes back later (possibly after events that followed it), so
// handlers must take a repeated event as a no-op. Nothing is acknowledged for an event that was
// still queued when the client was destroyed or the program ended.
class Client {
 public:
  using EventHandler = std::function<base::Status(const Event&)>;

  virtual ~Client() = default;

  // Applies to the next pairing and connection.
  virtual void SetCompanionProps(const CompanionProps& props) = 0;
  virtual void AddEventHandler(EventHandler handler) = 0;
  // The pairing-code queue for an unpaired device; call before Connect. An error when the
  // device is already paired.
  virtual base::Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context& ctx) = 0;
  // Starts connecting and returns at once; Connected (or the pairing queue) reports success.
  // Only a failure to start is returned. A paired client keeps reconnecting until Disconnect.
  virtual base::Status Connect() = 0;
  // Closes the connection and stops reconnecting; waits for the client's threads to settle.
  virtual void Disconnect() = 0;
  // Asks the network to remove this device and clears the identity from the device store.
  virtual base::Status Logout(const base::Context& ctx) = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsLoggedIn() const = 0;
  virtual DeviceStore& Store() = 0;

  virtual base::Result<SendResponse> SendMessage(const base::Context& ctx, const JID& to, const MessageContent& message,
                                                 const SendExtra& extra = {}) = 0;
  virtual base::Status SendPresence(std::string_view state) = 0;
  virtual base::Status SendChatPresence(const JID& chat, std::string_view state, std::string_view media) = 0;
  // Sends read receipts for ids of chat (sender: their author in groups, empty otherwise).
  virtual base::Status MarkRead(const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                                const JID& sender) = 0;
  // Sends played receipts for voice notes and audio of chat, the same way; playing also reads.
  virtual base::Status MarkPlayed(const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                                  const JID& sender) = 0;

  // Encrypts and uploads data under a media type label (kMediaImage, ...).
  virtual base::Result<UploadResponse> Upload(const base::Context& ctx, std::string_view data,
                                              std::string_view mediaType) = 0;
  // Downloads, verifies (MAC and both digests) and decrypts; only then writes the plaintext into
  // file with Write from its current position (an empty file ends up holding exactly it). A
  // failed verification writes nothing.
  virtual base::Status DownloadToFile(const base::Context& ctx, const DownloadRequest& req, DownloadFile& file) = 0;
  // One answer per number ("+" form or digits), in the order asked.
  virtual base::Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const base::Context& ctx,
                                                                       const std::vector<std::string>& phones) = 0;

  virtual base::Result<GroupMetadata> CreateGroup(const base::Context& ctx, const std::string& name,
                                              const std::vector<JID>& participants) = 0;
  virtual base::Result<GroupMetadata> GetGroupInfo(const base::Context& ctx, const JID& group) = 0;
  virtual base::Result<std::vector<GroupMetadata>> GetJoinedGroups(const base::Context& ctx) = 0;
  virtual base::Status LeaveGroup(const base::Context& ctx, const JID& group) = 0;
  virtual base::Status SetGroupName(const base::Context& ctx, const JID& group, const std::string& name) = 0;
  virtual base::Status SetGroupTopic(const base::Context& ctx, const JID& group, const std::string& previousID,
                                     const std::string& newID, const std::string& topic) = 0;
  virtual base::Result<std::vector<GroupParticipant>> UpdateGroupParticipants(const base::Context& ctx,
                                                                              const JID& group,
                                                                              const std::vector<JID>& participants,
                                                                              std::string_view action) = 0;

  virtual base::Status SetStatusMessage(const base::Context& ctx, const std::string& text) = 0;
  virtual base::Result<std::string> SetProfilePicture(const base::Context& ctx, const JID& jid,
                                                      std::string_view jpeg) = 0;
  // None when the account has no picture.
  virtual base::Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(const base::Context& ctx,
                                                                                const JID& jid) = 0;
  virtual base::Result<PrivacySettings> GetPrivacySettings(const base::Context& ctx) = 0;
  virtual base::Result<PrivacySettings> SetPrivacySetting(const base::Context& ctx, std::string_view name,
                                                          std::string_view value) = 0;
  virtual base::Result<std::vector<JID>> GetBlocklist(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<JID>> UpdateBlocklist(const base::Context& ctx, const JID& jid,
                                                         std::string_view action) = 0;
};

// Builds a client for an open device store (the backend chooses the network). The client writes
// its own warnings and errors to log; with none it writes them into the program's log.
using ClientFactory =
    std::function<base::Result<std::unique_ptr<Client>>(std::shared_ptr<DeviceStore>, std::shared_ptr<Logger> log)>;

// "WhatsApp Image Keys" for "image", ...; empty for an unknown kind.
std::string_view MediaTypeForKind(std::string_view kind);

}  // namespace vyn::wa
