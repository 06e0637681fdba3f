#pragma once
// The sending part of the WhatsApp service: messages of every kind, reactions, edits,
// revocations, presence, read receipts and confirmed CRM items. Every send is recorded in the
// chat through the intake, like a message that arrived.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "crm/types.hpp"
#include "wa/client.hpp"
#include "whatsapp/service.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// One read-receipt call: the chat, in groups the author of the messages, and their IDs.
struct ReadBatch {
  wa::JID Chat;
  wa::JID Sender;
  std::vector<std::string> IDs;
  bool operator==(const ReadBatch&) const = default;
};
// One batch for a one-to-one chat (none without messages); in a group one batch per sender in
// order of first appearance. Errors: the chat's parse error, "parse group message sender %q: …".
base::Result<std::vector<ReadBatch>> BuildReadBatches(std::string_view chatJID, const std::vector<Message>& messages);

// Thread-safe, with no lock of its own: each call holds the client (a client slot Ref) for its
// duration and takes no lock across the network call; the recording after it takes the intake's
// and the chat store's. Every call needs a connection ("not connected") and checks the network's
// limits (send_limits.hpp) before anything is sent.
class Sender {
 public:
  Sender(Shared& shared, Intake& intake);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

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

  // Sends a confirmed CRM item with stableMessageId as its WhatsApp id and records it in the
  // chat (source "crm", so it is never synced back). Returns the id WhatsApp acknowledged.
  // Failures are CRM send errors ("not_connected" without a connection). crm_send.cpp.
  base::Result<std::string> SendCRMItem(const base::Context& ctx, const crm::OutboundItem& item,
                                        const std::string& stableMessageId);

 private:
  Shared& s_;
  Intake& intake_;
};

}  // namespace vyn::whatsapp
