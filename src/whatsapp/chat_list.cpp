// The chat list as the page reads it: the store's page with names and phones filled in.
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

}  // namespace vyn::whatsapp
