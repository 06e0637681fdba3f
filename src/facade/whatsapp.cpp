// "whatsapp.Service": the active instance's WhatsApp service as the page sees it.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "facade/facade.hpp"
#include "whatsapp/account.hpp"
#include "whatsapp/sender.hpp"
#include "whatsapp/service.hpp"
#include "whatsapp/session.hpp"

namespace vyn::facade {

namespace {

using instance::Instance;
using std::string;
using Strings = std::vector<std::string>;

// The call keeps the service it started with, even if the instance restarts meanwhile.
std::shared_ptr<whatsapp::Service> WA(Instance& in) { return in.WA(); }

// WhatsApp's bounds for a poll: 2 to 12 options, of which 1 up to all may be chosen.
constexpr size_t kMinPollOptions = 2;
constexpr size_t kMaxPollOptions = 12;

// The argument indices 3 and 4 are the positions of options and selectable among SendPoll's page
// arguments (chat, question, options, selectable). So a single option fails as "argument 3 must
// hold 2 to 12 options, not 1", and Registry::Call prefixes the method's name.
base::Status CheckPoll(const Strings& options, int64_t selectable) {
  if (options.size() < kMinPollOptions || options.size() > kMaxPollOptions) {
    return BadArgument(3, fmt::format("must hold {} to {} options, not {}", kMinPollOptions, kMaxPollOptions,
                                      options.size()));
  }
  // selectable < 1 is tested first, so the cast to uint64_t only sees positive values. With 3
  // options, 0 and 4 fail and 1 to 3 pass.
  if (selectable < 1 || static_cast<uint64_t>(selectable) > options.size()) {
    return BadArgument(4, fmt::format("must be from 1 to {} (the number of options), not {}", options.size(),
                                      selectable));
  }
  return base::Ok();
}

// Degrees on the globe; the decoding already refused what is not a finite number.
base::Status CheckCoordinates(double latitude, double longitude) {
  // The argument indices 2 and 3 follow SendLocation's page arguments (chat, latitude, longitude).
  // The bounds are inclusive: 90 and -180 pass, 90.5 fails.
  if (latitude < -90 || latitude > 90) {
    return BadArgument(2, fmt::format("must be a latitude from -90 to 90, not {}", latitude));
  }
  if (longitude < -180 || longitude > 180) {
    return BadArgument(3, fmt::format("must be a longitude from -180 to 180, not {}", longitude));
  }
  return base::Ok();
}

}  // namespace

// Each method resolves the active instance per call through OnActive, which checks the argument
// count and types first. Some page names differ from the service's: GetChatByJID calls GetChat,
// and ForwardMessage calls SendText.
void BindWhatsApp(Registry& r, instance::Manager& m) {
  // GetConnectionStatus is named in BindAll's MarkNoWorker list, so renaming or dropping it here
  // makes that call throw std::logic_error when BindAll runs.
  r.Bind("whatsapp.Service",
         {
             {"Connect", OnActive(m, [](Instance& in) { return WA(in)->Session().Connect(); })},
             {"Disconnect", OnActive(m, [](Instance& in) { WA(in)->Session().Disconnect(); })},
             {"Logout", OnActive(m, [](Instance& in) { return WA(in)->Session().Logout(); })},
             {"GetConnectionStatus", OnActive(m, [](Instance& in) { return WA(in)->Session().GetConnectionStatus(); })},
             {"GetDeviceIdentity", OnActive(m, [](Instance& in) { return WA(in)->Session().GetDeviceIdentity(); })},
             {"GetChats", OnActive(m, [](Instance& in, int limit, int offset) { return WA(in)->GetChats(limit, offset); })},
             {"GetMessages", OnActive(m, [](Instance& in, const string& chatJID, int limit, int offset) {
                // limit and offset decode as int. A value of 1.5, "20" or one outside int's range
                // fails as argument 2 or 3 before GetMessages runs.
                return WA(in)->GetMessages(chatJID, limit, offset);
              })},
             {"GetChatByJID",
              OnActive(m, [](Instance& in, const string& jid) { return WA(in)->GetChat(jid); })},
             {"OpenFileDialog", OnActive(m, [](Instance& in, const string& title) { return WA(in)->OpenFileDialog(title); })},
             {"PinChat", OnActive(m, [](Instance& in, const string& jid, bool on) { return WA(in)->PinChat(jid, on); })},
             {"ArchiveChat", OnActive(m, [](Instance& in, const string& jid, bool on) { return WA(in)->ArchiveChat(jid, on); })},
             {"MuteChat", OnActive(m, [](Instance& in, const string& jid, bool on) { return WA(in)->MuteChat(jid, on); })},
             {"MarkChatRead", OnActive(m, [](Instance& in, const string& jid) { return WA(in)->Sending().MarkChatRead(jid); })},
             {"DeleteChat", OnActive(m, [](Instance& in, const string& jid) { return WA(in)->DeleteChat(jid); })},
             {"GetMessageActivities", OnActive(m, [](Instance& in, const string& chatJID, const string& id) {
                // The chat JID comes first, then the message ID, both here and in the service
                // call. The message operations below take the ID first.
                return WA(in)->GetMessageActivities(chatJID, id);
              })},
             // The page passes (message ID, chat JID); the store takes the chat first.
             {"StarMessage", OnActive(m, [](Instance& in, const string& id, const string& chatJID, bool on) {
                // The arguments reach StarMessage in the page's order: message ID, chat JID, then
                // the flag.
                return WA(in)->StarMessage(id, chatJID, on);
              })},
             {"SendText", OnActive(m, [](Instance& in, const string& chatJID, const string& text, const string& replyID) {
                // All three arguments must be JSON texts. A message with no reply is passed as "",
                // since null fails as "argument 3 must be a text, not null".
                return WA(in)->Sending().SendText(chatJID, text, replyID);
              })},
             {"SendMedia", OnActive(m, [](Instance& in, const string& chatJID, const string& kind, const string& path,
                                          const string& caption) { return WA(in)->Sending().SendMedia(chatJID, kind, path, caption); })},
             {"SendLocation", OnActive(m, [](Instance& in, const string& chatJID, double lat, double lon) -> base::Status {
                // A bad coordinate returns before WA(in) is reached, so nothing is sent. The
                // explicit base::Status return type gives both returns one type, and success
                // answers null.
                VYN_TRY(CheckCoordinates(lat, lon));
                return WA(in)->Sending().SendLocation(chatJID, lat, lon);
              })},
             {"SendContact", OnActive(m, [](Instance& in, const string& chatJID, const string& name, const string& phone) {
                // The name and phone are forwarded as texts; no phone format is checked here.
                return WA(in)->Sending().SendContact(chatJID, name, phone);
              })},
             {"SendPoll", OnActive(m, [](Instance& in, const string& chatJID, const string& question,
                                         const Strings& options, int64_t selectable) -> base::Status {
                VYN_TRY(CheckPoll(options, selectable));
                // CheckPoll has already bounded selectable to 1 through 12, so the cast to
                // uint32_t keeps its value.
                return WA(in)->Sending().SendPoll(chatJID, question, options, static_cast<uint32_t>(selectable));
              })},
             {"SendLink", OnActive(m, [](Instance& in, const string& chatJID, const string& url, const string& text) {
                // The URL is forwarded as a text; no URL check happens here.
                return WA(in)->Sending().SendLink(chatJID, url, text);
              })},
             {"ReactToMessage", OnActive(m, [](Instance& in, const string& id, const string& chatJID, const string& emoji) {
                // The message ID comes first, then the chat JID, as in RevokeMessage and
                // EditMessage.
                return WA(in)->Sending().ReactToMessage(id, chatJID, emoji);
              })},
             {"RevokeMessage", OnActive(m, [](Instance& in, const string& id, const string& chatJID) {
                return WA(in)->Sending().RevokeMessage(id, chatJID);
              })},
             {"EditMessage", OnActive(m, [](Instance& in, const string& id, const string& chatJID, const string& text) {
                return WA(in)->Sending().EditMessage(id, chatJID, text);
              })},
             // A forward is a new plain text message: no reply reference.
             {"ForwardMessage", OnActive(m, [](Instance& in, const string& chatJID, const string& text) {
                return WA(in)->Sending().SendText(chatJID, text, "");
              })},
             {"DownloadMedia", OnActive(m, [](Instance& in, const string& id, const string& chatJID) {
                // The message ID comes first, then the chat JID. The result is whatever
                // DownloadMedia returns, encoded by its ToJson or by nlohmann's conversion.
                return WA(in)->DownloadMedia(id, chatJID);
              })},
             {"SetPresence", OnActive(m, [](Instance& in, const string& state) { return WA(in)->Sending().SetPresence(state); })},
             {"SendChatPresence", OnActive(m, [](Instance& in, const string& chatJID, const string& state) {
                // The state is forwarded as given; this binding checks only that it is a text.
                return WA(in)->Sending().SendChatPresence(chatJID, state);
              })},
             {"CreateGroup", OnActive(m, [](Instance& in, const string& name, const Strings& participants) {
                // participants must be a JSON list of texts: ["a", 5] fails as "argument 2 (item
                // 2) must be a text, not 5". An empty list decodes without complaint here.
                return WA(in)->Account().CreateGroup(name, participants);
              })},
             {"GetGroupInfo", OnActive(m, [](Instance& in, const string& jid) { return WA(in)->Account().GetGroupInfo(jid); })},
             {"GetJoinedGroups", OnActive(m, [](Instance& in) { return WA(in)->Account().GetJoinedGroups(); })},
             {"LeaveGroup", OnActive(m, [](Instance& in, const string& jid) { return WA(in)->Account().LeaveGroup(jid); })},
             {"UpdateGroupSubject", OnActive(m, [](Instance& in, const string& jid, const string& subject) {
                return WA(in)->Account().UpdateGroupSubject(jid, subject);
              })},
             {"UpdateGroupDescription", OnActive(m, [](Instance& in, const string& jid, const string& description) {
                return WA(in)->Account().UpdateGroupDescription(jid, description);
              })},
             {"AddGroupParticipants", OnActive(m, [](Instance& in, const string& jid, const Strings& p) {
                // The participant lists of the four group operations below decode the same way as
                // CreateGroup's, with the group JID as argument 1.
                return WA(in)->Account().AddGroupParticipants(jid, p);
              })},
             {"RemoveGroupParticipants", OnActive(m, [](Instance& in, const string& jid, const Strings& p) {
                return WA(in)->Account().RemoveGroupParticipants(jid, p);
              })},
             {"PromoteGroupParticipants", OnActive(m, [](Instance& in, const string& jid, const Strings& p) {
                return WA(in)->Account().PromoteGroupParticipants(jid, p);
              })},
             {"DemoteGroupParticipants", OnActive(m, [](Instance& in, const string& jid, const Strings& p) {
                return WA(in)->Account().DemoteGroupParticipants(jid, p);
              })},
             {"GetUserInfo", OnActive(m, [](Instance& in) { return WA(in)->Account().GetUserInfo(); })},
             {"SetStatusMessage",
              OnActive(m, [](Instance& in, const string& text) { return WA(in)->Account().SetStatusMessage(text); })},
             {"SetDisplayName",
              OnActive(m, [](Instance& in, const string& name) { return WA(in)->Account().SetDisplayName(name); })},
             {"SetProfilePhoto",
              OnActive(m, [](Instance& in, const string& path) { return WA(in)->Account().SetProfilePhoto(path); })},
             {"GetAvatar", OnActive(m, [](Instance& in, const string& jid) { return WA(in)->Account().GetAvatar(jid); })},
             {"GetPrivacySettings", OnActive(m, [](Instance& in) { return WA(in)->Account().GetPrivacySettings(); })},
             {"SetPrivacySetting", OnActive(m, [](Instance& in, const string& name, const string& value) {
                // Both the setting's name and its value are forwarded as texts; this binding
                // checks neither against a set of allowed values.
                return WA(in)->Account().SetPrivacySetting(name, value);
              })},
             {"GetBlocklist", OnActive(m, [](Instance& in) { return WA(in)->Account().GetBlocklist(); })},
             {"BlockContact", OnActive(m, [](Instance& in, const string& jid) { return WA(in)->Account().BlockContact(jid); })},
             {"UnblockContact",
              OnActive(m, [](Instance& in, const string& jid) { return WA(in)->Account().UnblockContact(jid); })},
             {"GetStatuses", OnActive(m, [](Instance& in) { return WA(in)->Account().GetStatuses(); })},
             {"PostTextStatus", OnActive(m, [](Instance& in, const string& text, const string& color) {
                // The color is forwarded as a text, with no format check here.
                return WA(in)->Account().PostTextStatus(text, color);
              })},
             {"PostImageStatus", OnActive(m, [](Instance& in, const string& path, const string& caption) {
                // The path is forwarded unchanged; this binding does not check that the file
                // exists.
                return WA(in)->Account().PostImageStatus(path, caption);
              })},
             {"PostVideoStatus", OnActive(m, [](Instance& in, const string& path, const string& caption) {
                // This has the same argument shape as PostImageStatus: path, then caption.
                return WA(in)->Account().PostVideoStatus(path, caption);
              })},
         });
}

}  // namespace vyn::facade
