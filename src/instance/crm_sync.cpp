/*
 * Converts a stored WhatsApp message into the CRM sync record, keeping a media MIME only when it
 * agrees with the message's media type.
 */
#include "instance/crm_sync.hpp"

namespace vyn::instance {

std::string CrmSafeMediaMime(std::string_view messageType, std::string_view mime) {
  if (messageType != "audio" && messageType != "image" && messageType != "video") return {};
  // For type "image": "image/png" is kept; "imagex/png" fails the '/' test; "image" alone fails
  // the length test.
  if (mime.size() <= messageType.size() || !mime.starts_with(messageType) || mime[messageType.size()] != '/') return {};
  return std::string(mime);
}

crm::SyncMessage ToCRMSyncMessage(const whatsapp::Message& message, std::string_view kind) {
  crm::SyncMessage m;
  m.ID = message.ID;
  m.ChatJID = message.ChatJID;
  m.SenderName = message.SenderName;
  m.Content = message.Content;
  m.Type = message.Type;
  m.Timestamp = message.Timestamp;
  m.FromMe = message.FromMe;
  m.DeliveryStatus = message.DeliveryStatus;
  m.MediaMime = CrmSafeMediaMime(message.Type, message.MediaMime);
  m.Caption = message.Caption;
  m.ReplyTo = message.ReplyTo;
  m.SyncKind = std::string(kind);
  return m;
}

}  // namespace vyn::instance
