#pragma once
// CRM records shared by the relay, the queue, the message sync and the media upload, with the
// wire's JSON keys. The stores that keep them are built elsewhere in this folder.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "crm/errors.hpp"

namespace vyn::crm {

// The CRM link's visible status (a text with exactly the values below).
using Status = std::string;
inline constexpr std::string_view kWhatsAppRequired = "whatsapp_required";
inline constexpr std::string_view kCrmDisconnected = "crm_disconnected";
inline constexpr std::string_view kCrmConnecting = "crm_connecting";
inline constexpr std::string_view kCrmConnected = "crm_connected";
inline constexpr std::string_view kCrmPaused = "crm_paused";
inline constexpr std::string_view kCrmRevoked = "crm_revoked";
inline constexpr std::string_view kCrmError = "crm_error";

using EmitFn = std::function<void(const std::string& event, const base::Json& payload)>;

struct TenantIdentity {
  int64_t ID = 0;
  std::string Name;
};
struct InstanceIdentity {
  int64_t ID = 0;
  std::string Name;
  std::string Phone;
};
constexpr auto JsonFields(base::RecordOf<TenantIdentity>) {
  return base::Fields("CrmTenant", base::Field("id", &TenantIdentity::ID), base::Field("name", &TenantIdentity::Name));
}
constexpr auto JsonFields(base::RecordOf<InstanceIdentity>) {
  return base::Fields("CrmInstance", base::Field("id", &InstanceIdentity::ID),
                      base::Field("name", &InstanceIdentity::Name),
                      base::Field("phone", &InstanceIdentity::Phone, base::kOmitEmpty));
}
// Inline: the queue's delivery preview writes them without linking the relay's library.
inline void to_json(base::Json& j, const TenantIdentity& t) { base::WriteFields(j, t); }
inline void from_json(const base::Json& j, TenantIdentity& t) { base::ReadFields(j, t); }
inline void to_json(base::Json& j, const InstanceIdentity& i) { base::WriteFields(j, i); }
inline void from_json(const base::Json& j, InstanceIdentity& i) { base::ReadFields(j, i); }

struct Enrollment {
  std::string Origin;
  std::string DeviceUUID;
  TenantIdentity Tenant;
  InstanceIdentity Instance;
  int ProtocolVersion = 0;
  Status ConnectionStatus;
  base::SysTime EnrolledAt{};
  base::SysTime UpdatedAt{};
};

using ItemStatus = std::string;

struct OutboundItem {
  std::string ClientMessageID;
  int64_t QueueRowID = 0;
  std::string DeliveryID;
  std::string Destination;
  std::string RecipientName;
  std::string Content;  // raw JSON bytes of the rendered content
  base::SysTime NotBefore{};  // zero when absent
  base::SysTime ReservationExpiresAt{};
  ItemStatus Status;
  std::string ConfirmationID;
  std::string ProviderMessageID;
};

struct OutboundBatch {
  std::string DeliveryID;
  std::string CampaignID;
  int64_t InstanceID = 0;
  int64_t TenantID = 0;
  std::vector<OutboundItem> Items;
};

struct QueueCounts {
  int64_t Waiting = 0;
  int64_t Confirmed = 0;
  int64_t Sending = 0;
  int64_t Sent = 0;
  int64_t Failed = 0;
  bool operator==(const QueueCounts&) const = default;
};
constexpr auto JsonFields(base::RecordOf<QueueCounts>) {
  using R = QueueCounts;
  return base::Fields("CrmQueue", base::Field("waiting", &R::Waiting), base::Field("confirmed", &R::Confirmed),
                      base::Field("sending", &R::Sending), base::Field("sent", &R::Sent),
                      base::Field("failed", &R::Failed));
}
void to_json(base::Json& j, const QueueCounts& c);
void from_json(const base::Json& j, QueueCounts& c);

// One message mirrored to the CRM ("vyn:message-sync").
struct SyncMessage {
  std::string ID;
  std::string ChatJID;
  std::string SenderName;
  std::string Content;
  std::string Type;
  int64_t Timestamp = 0;
  bool FromMe = false;
  std::string DeliveryStatus;
  std::string MediaMime;
  std::string MediaURL;
  std::string MediaFileName;
  int64_t MediaSize = 0;
  std::string MediaSHA256;
  std::string MediaTransferStatus;
  std::optional<bool> PTT;
  std::string Caption;
  std::string ReplyTo;
  std::string SyncKind;  // "live" or "historical"
  bool operator==(const SyncMessage&) const = default;
};
constexpr auto JsonFields(base::RecordOf<SyncMessage>) {
  using R = SyncMessage;
  using base::kOmitEmpty;
  return base::Fields(
      "SyncMessage", base::Field("id", &R::ID), base::Field("chatJid", &R::ChatJID),
      base::Field("senderName", &R::SenderName), base::Field("content", &R::Content), base::Field("type", &R::Type),
      base::Field("timestamp", &R::Timestamp), base::Field("fromMe", &R::FromMe),
      base::Field("deliveryStatus", &R::DeliveryStatus), base::Field("mediaMime", &R::MediaMime),
      base::Field("mediaUrl", &R::MediaURL, kOmitEmpty), base::Field("mediaFileName", &R::MediaFileName, kOmitEmpty),
      base::Field("mediaSize", &R::MediaSize, kOmitEmpty), base::Field("mediaSha256", &R::MediaSHA256, kOmitEmpty),
      base::Field("mediaTransferStatus", &R::MediaTransferStatus, kOmitEmpty), base::Field("ptt", &R::PTT),
      base::Field("caption", &R::Caption), base::Field("replyTo", &R::ReplyTo), base::Field("syncKind", &R::SyncKind));
}
void to_json(base::Json& j, const SyncMessage& m);
void from_json(const base::Json& j, SyncMessage& m);

struct MessageSyncBatch {
  std::string InstanceID;  // decimal text
  std::string BatchID;
  std::vector<SyncMessage> Messages;
};
constexpr auto JsonFields(base::RecordOf<MessageSyncBatch>) {
  using R = MessageSyncBatch;
  return base::Fields("MessageSyncBatch", base::Field("instanceId", &R::InstanceID),
                      base::Field("batchId", &R::BatchID), base::Field("messages", &R::Messages));
}
void to_json(base::Json& j, const MessageSyncBatch& b);
void from_json(const base::Json& j, MessageSyncBatch& b);

struct MediaUploadRequest {
  std::string InstanceID;  // decimal text
  std::string MessageID;
  std::string MediaType;
  std::string MIMEType;
  int64_t Size = 0;
  std::string SHA256;
  std::string FileName;
};
constexpr auto JsonFields(base::RecordOf<MediaUploadRequest>) {
  using R = MediaUploadRequest;
  return base::Fields("MediaUploadRequest", base::Field("instanceId", &R::InstanceID),
                      base::Field("messageId", &R::MessageID), base::Field("mediaType", &R::MediaType),
                      base::Field("mimeType", &R::MIMEType), base::Field("size", &R::Size),
                      base::Field("sha256", &R::SHA256), base::Field("fileName", &R::FileName));
}
void to_json(base::Json& j, const MediaUploadRequest& r);
void from_json(const base::Json& j, MediaUploadRequest& r);

struct MediaUploadGrant {
  std::string UploadID;
  std::string PutURL;
  std::map<std::string, std::string> RequiredHeaders;
  bool AlreadyUploaded = false;
  std::string MediaProxyURL;
};

struct MediaUploadCompleteRequest {
  std::string InstanceID;
  std::string UploadID;
};
constexpr auto JsonFields(base::RecordOf<MediaUploadCompleteRequest>) {
  using R = MediaUploadCompleteRequest;
  return base::Fields("MediaUploadCompleteRequest", base::Field("instanceId", &R::InstanceID),
                      base::Field("uploadId", &R::UploadID));
}
void to_json(base::Json& j, const MediaUploadCompleteRequest& r);
void from_json(const base::Json& j, MediaUploadCompleteRequest& r);

struct MediaUploadResult {
  std::string MediaProxyURL;
};

// A media upload failure: message "media upload failed: <code>", the code as the error's
// category with its retry flag, and the cause (when given) as the wrapped error.
base::Error MediaUploadError(std::string_view code, bool retryable, std::optional<base::Error> cause = std::nullopt);
// Whether the first media upload failure in the chain may be retried; false when there is none.
bool IsRetryableMediaUpload(const base::Error& err);
inline constexpr std::string_view kMediaUploadKind = "media_upload";

// A CRM media proxy path: a path (no scheme, host, query or fragment) under
// "/api/wa-media/vyn-desktop/downloads/" followed by dot-separated [A-Za-z0-9_-]+ segments.
bool ValidMediaProxyURL(std::string_view text);

}  // namespace vyn::crm
