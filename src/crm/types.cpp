#include "crm/types.hpp"

namespace vyn::crm {

void to_json(base::Json& j, const QueueCounts& c) {
  j = base::Json{{"waiting", c.Waiting}, {"confirmed", c.Confirmed}, {"sending", c.Sending}, {"sent", c.Sent}, {"failed", c.Failed}};
}

void to_json(base::Json& j, const SyncMessage& m) {
  j = base::Json::object();
  j["id"] = m.ID;
  j["chatJid"] = m.ChatJID;
  j["senderName"] = m.SenderName;
  j["content"] = m.Content;
  j["type"] = m.Type;
  j["timestamp"] = m.Timestamp;
  j["fromMe"] = m.FromMe;
  j["deliveryStatus"] = m.DeliveryStatus;
  j["mediaMime"] = m.MediaMime;
  base::PutIfNotEmpty(j, "mediaUrl", m.MediaURL);
  base::PutIfNotEmpty(j, "mediaFileName", m.MediaFileName);
  base::PutIfNotZero(j, "mediaSize", m.MediaSize);
  base::PutIfNotEmpty(j, "mediaSha256", m.MediaSHA256);
  base::PutIfNotEmpty(j, "mediaTransferStatus", m.MediaTransferStatus);
  if (m.PTT) j["ptt"] = *m.PTT;
  j["caption"] = m.Caption;
  j["replyTo"] = m.ReplyTo;
  j["syncKind"] = m.SyncKind;
}

void from_json(const base::Json& j, SyncMessage& m) {
  m = SyncMessage{};
  base::GetIfPresent(j, "id", m.ID);
  base::GetIfPresent(j, "chatJid", m.ChatJID);
  base::GetIfPresent(j, "senderName", m.SenderName);
  base::GetIfPresent(j, "content", m.Content);
  base::GetIfPresent(j, "type", m.Type);
  base::GetIfPresent(j, "timestamp", m.Timestamp);
  base::GetIfPresent(j, "fromMe", m.FromMe);
  base::GetIfPresent(j, "deliveryStatus", m.DeliveryStatus);
  base::GetIfPresent(j, "mediaMime", m.MediaMime);
  base::GetIfPresent(j, "mediaUrl", m.MediaURL);
  base::GetIfPresent(j, "mediaFileName", m.MediaFileName);
  base::GetIfPresent(j, "mediaSize", m.MediaSize);
  base::GetIfPresent(j, "mediaSha256", m.MediaSHA256);
  base::GetIfPresent(j, "mediaTransferStatus", m.MediaTransferStatus);
  if (auto it = j.find("ptt"); it != j.end() && !it->is_null()) m.PTT = it->get<bool>();
  base::GetIfPresent(j, "caption", m.Caption);
  base::GetIfPresent(j, "replyTo", m.ReplyTo);
  base::GetIfPresent(j, "syncKind", m.SyncKind);
}

void to_json(base::Json& j, const MessageSyncBatch& b) {
  j = base::Json{{"instanceId", b.InstanceID}, {"batchId", b.BatchID}, {"messages", b.Messages}};
}

void to_json(base::Json& j, const MediaUploadRequest& r) {
  j = base::Json{{"instanceId", r.InstanceID}, {"messageId", r.MessageID}, {"mediaType", r.MediaType}, {"mimeType", r.MIMEType},
                 {"size", r.Size}, {"sha256", r.SHA256}, {"fileName", r.FileName}};
}

void to_json(base::Json& j, const MediaUploadCompleteRequest& r) {
  j = base::Json{{"instanceId", r.InstanceID}, {"uploadId", r.UploadID}};
}

base::Error MediaUploadError(std::string_view code, bool retryable, std::optional<base::Error> cause) {
  std::string msg = "media upload failed: " + std::string(code);
  base::Error e = cause ? base::Wrap(msg, std::move(*cause)) : base::Error(msg);
  // The wrapper's text is the code alone, like the error it stands for; the cause stays reachable.
  e.WithKind(std::string(kMediaUploadKind)).WithCategory(std::string(code), retryable);
  return e;
}

bool IsRetryableMediaUpload(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->Cause())
    if (e->Kind() == kMediaUploadKind && !e->Category().empty()) return e->Retryable();
  return false;
}

namespace {
bool SegmentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool ValidMediaProxyURL(std::string_view s) {
  constexpr std::string_view kPrefix = "/api/wa-media/vyn-desktop/downloads/";
  if (!s.starts_with(kPrefix)) return false;  // also rules out a scheme and a host ("//")
  std::string_view rest = s.substr(kPrefix.size());
  // Dot-separated non-empty segments; "?", "#", "/", "%" and everything else are refused.
  if (rest.empty()) return false;
  bool segmentEmpty = true;
  for (char c : rest) {
    if (c == '.') {
      if (segmentEmpty) return false;
      segmentEmpty = true;
    } else if (SegmentChar(c)) {
      segmentEmpty = false;
    } else {
      return false;
    }
  }
  return !segmentEmpty;
}

}  // namespace vyn::crm
