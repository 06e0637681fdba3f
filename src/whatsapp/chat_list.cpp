// The chats and messages as the page reads them (the store's pages, chat names and phones filled
// in) and the local chat actions.
#include <algorithm>

#include "whatsapp/account.hpp"
#include "whatsapp/jid_helpers.hpp"
#include "whatsapp/service_internal.hpp"
#include "whatsapp/service_shared.hpp"

namespace vyn::whatsapp {

std::vector<Chat> Service::GetChats(int limit, int offset) {
  auto chats = shared_->chats->GetChats(limit, offset);
  // The name passes write names into the store only after a connection or a history sync; a
  // chat begun later (or whose contact arrived later) is named here from the contact store.
  const bool hasClient = static_cast<bool>(shared_->client.Current());
  for (Chat& c : chats) {
    if (c.Name.empty() && hasClient) {
      if (auto jid = ParseJID(c.JID)) c.Name = account_->GetContactName(*jid);
    }
    if (c.Phone.empty() && !IsGroupChat(c.JID) && !c.JID.ends_with("@lid")) c.Phone = "+" + JIDToPhone(c.JID);
  }
  return chats;
}

PaginatedMessages Service::GetMessages(const std::string& chatJID, int limit, int offset) const {
  PaginatedMessages page;
  page.Messages = shared_->chats->GetMessages(chatJID, limit, offset);
  page.HasMore = limit > 0 && page.Messages.size() == static_cast<size_t>(limit);
  return page;
}

std::optional<Chat> Service::GetChat(const std::string& jid) const { return shared_->chats->GetChat(jid); }

std::vector<MessageActivity> Service::GetMessageActivities(const std::string& chatJID, const std::string& id) const {
  auto out = shared_->chats->GetMessageActivities(chatJID, id);
  // The edit history joins the log as "edited" rows holding the text each edit replaced.
  auto edits = shared_->chats->GetMessageEdits(chatJID, id);
  if (edits.empty()) return out;
  for (auto& e : edits)
    out.push_back(MessageActivity{.ChatJID = chatJID, .MessageID = id, .Activity = "edited", .ActorJID = e.EditorJID,
                                  .Timestamp = e.Timestamp, .Source = e.Source, .Content = e.PreviousContent});
  std::stable_sort(out.begin(), out.end(),
                   [](const MessageActivity& a, const MessageActivity& b) { return a.Timestamp < b.Timestamp; });
  return out;
}

// ---- Local chat actions ----

base::Status Service::PinChat(const std::string& chatJID, bool on) {
  if (auto st = shared_->chats->PinChat(chatJID, on); !st) return base::Wrap("pin chat", std::move(st).error());
  shared_->wiring.Emit("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Service::ArchiveChat(const std::string& chatJID, bool on) {
  if (auto st = shared_->chats->ArchiveChat(chatJID, on); !st) return base::Wrap("archive chat", std::move(st).error());
  shared_->wiring.Emit("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Service::MuteChat(const std::string& chatJID, bool on) {
  if (auto st = shared_->chats->MuteChat(chatJID, on); !st) return base::Wrap("mute chat", std::move(st).error());
  shared_->wiring.Emit("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Service::DeleteChat(const std::string& chatJID) {
  if (auto st = shared_->chats->DeleteChat(chatJID); !st) return base::Wrap("delete chat", std::move(st).error());
  shared_->wiring.Emit("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Service::StarMessage(const std::string& messageID, const std::string& chatJID, bool on) {
  if (auto st = shared_->chats->StarMessage(chatJID, messageID, on); !st)
    return base::Wrap("star message", std::move(st).error());
  return base::Ok();
}

}  // namespace vyn::whatsapp
