// Confirmed CRM items: sent through the CRM sender over this service's client, then recorded in
// the chat like any other message sent from here.
#include "base/log.hpp"
#include "crm/sender.hpp"
#include "platform/safe_http.hpp"
#include "whatsapp/intake.hpp"
#include "whatsapp/sender.hpp"
#include "whatsapp/service_internal.hpp"
#include "whatsapp/service_shared.hpp"

namespace vyn::whatsapp {

base::Result<std::string> Sender::SendCRMItem(const base::Context& ctx, const crm::OutboundItem& item,
                                               const std::string& stableMessageId) {
  auto client = s_.client.Connected();
  if (!client) return crm::CRMSendError(crm::kSendNotConnected, true);
  crm::ClientLink link(**client);
  // Media comes from the CRM's address over a client that refuses internal addresses.
  static const platform::SafeHttpClient http;
  crm::CRMSender sender(http);
  auto sent = sender.Send(ctx, &link, item, stableMessageId);
  if (!sent) return std::move(sent).error();
  if (sent->MessageID.empty()) return sent->MessageID;

  // The history record never fails the send.
  auto content = crm::DecodeRenderedContent(item.Content);
  if (!content) return sent->MessageID;
  std::string chat = s_.chats->FindChatJIDByPhone(item.Destination);
  if (chat.empty()) chat = sent->Recipient.String();
  if (chat.empty()) return sent->MessageID;
  const crm::CRMHistoryFields f = crm::HistoryFieldsOf(*content);
  Message m{.ID = sent->MessageID,
            .ChatJID = chat,
            .Sender = OwnJID(**client),
            .Content = f.Content,
            .Type = f.Type,
            .Timestamp = base::UnixSeconds(base::Now()),
            .FromMe = true,
            .DeliveryStatus = "sent",
            .MediaURL = f.MediaURL,
            .MediaMime = f.MediaMIME,
            .MediaFileName = f.FileName,
            .PTT = f.PTT,
            .Caption = f.Caption};
  auto stored = intake_.StoreMessageWithMedia("sent", kSourceCRM, std::nullopt, m);
  if (!stored) {
    base::Logf("[SERVICE] store CRM message {}: {}", sent->MessageID, stored.error().Message());
  } else if (*stored) {
    s_.wiring.EmitGuarded("wa:message", base::Json(m));
    s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
  }
  return sent->MessageID;
}

}  // namespace vyn::whatsapp
