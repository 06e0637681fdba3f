// The chats and messages as the page reads them: the store's pages, chat names and phones filled in.
#include "whatsapp/jid_helpers.hpp"
#include "whatsapp/service_internal.hpp"

namespace vyn::whatsapp {

std::vector<Chat> Service::GetChats(int limit, int offset) {
  auto chats = chatStore_->GetChats(limit, offset);
  // The name passes write names into the store only after a connection or a history sync; a
  // chat begun later (or whose contact arrived later) is named here from the contact store.
  const bool hasClient = static_cast<bool>(currentClient());
  for (Chat& c : chats) {
    if (c.Name.empty() && hasClient) {
      if (auto jid = ParseJID(c.JID)) c.Name = getContactName(*jid);
    }
    if (c.Phone.empty() && !IsGroupChat(c.JID) && !c.JID.ends_with("@lid")) c.Phone = "+" + JIDToPhone(c.JID);
  }
  return chats;
}

PaginatedMessages Service::GetMessages(const std::string& chatJID, int limit, int offset) const {
  PaginatedMessages page;
  page.Messages = chatStore_->GetMessages(chatJID, limit, offset);
  page.HasMore = limit > 0 && page.Messages.size() == static_cast<size_t>(limit);
  return page;
}

std::optional<Chat> Service::GetChat(const std::string& jid) const { return chatStore_->GetChat(jid); }

std::vector<MessageActivity> Service::GetMessageActivities(const std::string& chatJID, const std::string& id) const {
  return chatStore_->GetMessageActivities(chatJID, id);
}

}  // namespace vyn::whatsapp
