// The chats and messages as the page reads them: the store's pages, chat names and phones filled in.
#include <algorithm>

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
  auto out = chatStore_->GetMessageActivities(chatJID, id);
  // The edit history joins the log as "edited" rows holding the text each edit replaced.
  auto edits = chatStore_->GetMessageEdits(chatJID, id);
  if (edits.empty()) return out;
  for (auto& e : edits)
    out.push_back(MessageActivity{.ChatJID = chatJID, .MessageID = id, .Activity = "edited", .ActorJID = e.EditorJID,
                                  .Timestamp = e.Timestamp, .Source = e.Source, .Content = e.PreviousContent});
  std::stable_sort(out.begin(), out.end(),
                   [](const MessageActivity& a, const MessageActivity& b) { return a.Timestamp < b.Timestamp; });
  return out;
}

}  // namespace vyn::whatsapp
