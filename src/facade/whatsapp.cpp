// "whatsapp.Service": the active instance's WhatsApp service as the page sees it. Operations the
// service does not offer yet (groups, profile, privacy, blocklist, statuses) are not bound, so the
// page gets the registry's "unknown method" error for them.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "facade/facade.hpp"
#include "whatsapp/jid_helpers.hpp"
#include "whatsapp/service.hpp"

namespace vyn::facade {

namespace {

using instance::Instance;
using std::string;

// The call keeps the service it started with, even if the instance restarts meanwhile.
std::shared_ptr<whatsapp::Service> WA(Instance& in) { return in.WA(); }

// The chat list as the page shows it: a chat without a phone gets "+<digits>" from its JID
// unless it is a group or a hidden-identity account. Only the returned copies change.
std::vector<whatsapp::Chat> ChatsPage(Instance& in, int limit, int offset) {
  auto chats = WA(in)->chatStore().GetChats(limit, offset);
  for (auto& c : chats) {
    if (c.Phone.empty() && !c.JID.ends_with("@g.us") && !c.JID.ends_with("@lid")) {
      c.Phone = "+" + whatsapp::JIDToPhone(c.JID);
    }
  }
  return chats;
}

whatsapp::PaginatedMessages MessagesPage(Instance& in, const string& chatJID, int limit, int offset) {
  whatsapp::PaginatedMessages page;
  page.Messages = WA(in)->chatStore().GetMessages(chatJID, limit, offset);
  page.HasMore = limit > 0 && page.Messages.size() == static_cast<size_t>(limit);
  return page;
}

}  // namespace

void BindWhatsApp(Registry& r, instance::Manager& m) {
  r.Bind("whatsapp.Service",
         {
             {"Connect", OnActive(m, [](Instance& in) { return WA(in)->Connect(); })},
             {"Disconnect", OnActive(m, [](Instance& in) { WA(in)->Disconnect(); })},
             {"Logout", OnActive(m, [](Instance& in) { return WA(in)->Logout(); })},
             {"GetConnectionStatus", OnActive(m, [](Instance& in) { return WA(in)->GetConnectionStatus(); })},
             {"GetDeviceIdentity", OnActive(m, [](Instance& in) { return WA(in)->GetDeviceIdentity(); })},
             {"GetChats", OnActive(m, [](Instance& in, int limit, int offset) { return ChatsPage(in, limit, offset); })},
             {"GetMessages", OnActive(m, [](Instance& in, const string& chatJID, int limit, int offset) {
                return MessagesPage(in, chatJID, limit, offset);
              })},
             {"GetChatByJID",
              OnActive(m, [](Instance& in, const string& jid) { return WA(in)->chatStore().GetChat(jid); })},
             {"OpenFileDialog", OnActive(m, [](Instance& in, const string& title) { return WA(in)->OpenFileDialog(title); })},
             {"PinChat", OnActive(m, [](Instance& in, const string& jid, bool on) { WA(in)->PinChat(jid, on); })},
             {"ArchiveChat", OnActive(m, [](Instance& in, const string& jid, bool on) { WA(in)->ArchiveChat(jid, on); })},
             {"MuteChat", OnActive(m, [](Instance& in, const string& jid, bool on) { WA(in)->MuteChat(jid, on); })},
             {"MarkChatRead", OnActive(m, [](Instance& in, const string& jid) { return WA(in)->MarkChatRead(jid); })},
             {"DeleteChat", OnActive(m, [](Instance& in, const string& jid) { WA(in)->DeleteChat(jid); })},
             {"GetMessageActivities", OnActive(m, [](Instance& in, const string& chatJID, const string& id) {
                return WA(in)->chatStore().GetMessageActivities(chatJID, id);
              })},
             // The page passes (message ID, chat JID); the store takes the chat first.
             {"StarMessage", OnActive(m, [](Instance& in, const string& id, const string& chatJID, bool on) {
                WA(in)->chatStore().StarMessage(chatJID, id, on);
              })},
             {"SendText", OnActive(m, [](Instance& in, const string& chatJID, const string& text, const string& replyID) {
                return WA(in)->SendText(chatJID, text, replyID);
              })},
             {"SendMedia", OnActive(m, [](Instance& in, const string& chatJID, const string& kind, const string& path,
                                          const string& caption) { return WA(in)->SendMedia(chatJID, kind, path, caption); })},
             {"SendLocation", OnActive(m, [](Instance& in, const string& chatJID, double lat, double lon) {
                return WA(in)->SendLocation(chatJID, lat, lon);
              })},
             {"SendContact", OnActive(m, [](Instance& in, const string& chatJID, const string& name, const string& phone) {
                return WA(in)->SendContact(chatJID, name, phone);
              })},
             {"SendPoll", OnActive(m, [](Instance& in, const string& chatJID, const string& question,
                                         const std::vector<string>& options, int64_t selectable) -> base::Status {
                // The count travels as a 32-bit unsigned number; anything else is refused rather
                // than wrapped around.
                if (selectable < 0 || selectable > std::numeric_limits<uint32_t>::max()) {
                  return base::Error("argument 4 is out of range", string(kBadArguments));
                }
                return WA(in)->SendPoll(chatJID, question, options, static_cast<uint32_t>(selectable));
              })},
             {"SendLink", OnActive(m, [](Instance& in, const string& chatJID, const string& url, const string& text) {
                return WA(in)->SendLink(chatJID, url, text);
              })},
             {"ReactToMessage", OnActive(m, [](Instance& in, const string& id, const string& chatJID, const string& emoji) {
                return WA(in)->ReactToMessage(id, chatJID, emoji);
              })},
             {"RevokeMessage", OnActive(m, [](Instance& in, const string& id, const string& chatJID) {
                return WA(in)->RevokeMessage(id, chatJID);
              })},
             {"EditMessage", OnActive(m, [](Instance& in, const string& id, const string& chatJID, const string& text) {
                return WA(in)->EditMessage(id, chatJID, text);
              })},
             // A forward is a new plain text message: no reply reference.
             {"ForwardMessage", OnActive(m, [](Instance& in, const string& chatJID, const string& text) {
                return WA(in)->SendText(chatJID, text, "");
              })},
             {"DownloadMedia", OnActive(m, [](Instance& in, const string& id, const string& chatJID) {
                return WA(in)->DownloadMedia(id, chatJID);
              })},
             {"SetPresence", OnActive(m, [](Instance& in, const string& state) { return WA(in)->SetPresence(state); })},
             {"SendChatPresence", OnActive(m, [](Instance& in, const string& chatJID, const string& state) {
                return WA(in)->SendChatPresence(chatJID, state);
              })},
             {"SetDisplayName", Method([](const string&) -> base::Status {
                return base::Error(string(kSetDisplayNameUnsupported));
              })},
         });
}

}  // namespace vyn::facade
