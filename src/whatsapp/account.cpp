// The account part: groups, profile, privacy, blocklist, statuses and contact names.
#include "whatsapp/account.hpp"

#include <array>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/http_client.hpp"
#include "whatsapp/jid_helpers.hpp"
#include "whatsapp/send_limits.hpp"
#include "whatsapp/service_internal.hpp"
#include "whatsapp/service_shared.hpp"

namespace vyn::whatsapp {

// Each pair below delegates to the field lists declared in account.hpp, so JSON key names, order
// and the omit-empty rules are kept in one place.
void to_json(base::Json& j, const GroupParticipant& p) { base::WriteFields(j, p); }
void from_json(const base::Json& j, GroupParticipant& p) { base::ReadFields(j, p); }
void to_json(base::Json& j, const GroupInfo& g) { base::WriteFields(j, g); }
void from_json(const base::Json& j, GroupInfo& g) { base::ReadFields(j, g); }
void to_json(base::Json& j, const UserInfo& u) { base::WriteFields(j, u); }
void from_json(const base::Json& j, UserInfo& u) { base::ReadFields(j, u); }
void to_json(base::Json& j, const PrivacySettings& p) { base::WriteFields(j, p); }
void from_json(const base::Json& j, PrivacySettings& p) { base::ReadFields(j, p); }

// Linear scan of five fixed pairs with an exact, case-sensitive match on the page-side name; any
// other name, including the empty one, yields an error quoting an excerpt of the input.
base::Result<std::string_view> PrivacySettingName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNames{{
      {"last_seen", wa::kPrivacyLastSeen},
      {"profile_pic", wa::kPrivacyProfile},
      {"status", wa::kPrivacyStatus},
      {"read_receipt", wa::kPrivacyReadReceipts},
      {"online", wa::kPrivacyOnline},
  }};
  for (const auto& [page, network] : kNames)
    if (page == name) return network;
  return base::Errorf("unknown privacy setting: {}", base::Excerpt(name));
}

// Example: "#FF8000" gives pairs 255, 128, 0, so 0xFF000000 + 255*65536 + 128*256 + 0 =
// 0xFFFF8000. A text of any other length, or a six-character text starting with '#', leaves digits
// empty, so the loop never runs and the result is opaque black 0xFF000000.
uint32_t ParseColorHex(std::string_view text) {
  if (text.empty()) return 0xFF128C7E;
  std::string_view digits;
  if (text.size() == 7 && text[0] == '#') digits = text.substr(1);
  else if (text.size() == 6 && text[0] != '#') digits = text;
  uint32_t rgb[3] = {0, 0, 0};
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The size test guards the indexing. Pairs read before a bad one are kept: "12zz56" stops at
  // "zz", so rgb is {0x12, 0, 0} and the result is 0xFF120000.
  for (size_t i = 0; i < 3 && digits.size() == 6; ++i) {
    int hi = hex(digits[2 * i]), lo = hex(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) break;
    rgb[i] = static_cast<uint32_t>(hi * 16 + lo);
  }
  // Each component is at most 255, so the sums never carry into a neighbouring byte, and the alpha
  // byte is always 0xFF.
  return 0xFF000000u + rgb[0] * 65536 + rgb[1] * 256 + rgb[2];
}

namespace {

// Participant texts that parse, in order; the others are dropped without notice.
std::vector<wa::JID> ParseParticipants(const std::vector<std::string>& texts) {
  std::vector<wa::JID> out;
  for (const auto& t : texts)
    if (auto j = ParseJID(t)) out.push_back(*j);
  return out;
}

// The status chat: statuses are posted to it and arrive from it.
wa::JID StatusChat() { return wa::JID("status", std::string(wa::kUserServer)); }

// This is the default downloader for GetAvatar when opts.httpGet is unset. A transport failure is
// passed on unchanged, while a reply outside 200..299 becomes an error naming the status.
base::Result<std::string> HttpGetPicture(const base::Context& ctx, const std::string& url, size_t maxBytes) {
  auto r = platform::HttpGet(ctx, url, maxBytes);
  if (!r) return std::move(r).error();
  // An error page is not a picture.
  if (r->status < 200 || r->status > 299) return base::Errorf("http status {}", r->status);
  return std::move(r->body);
}

std::string DataURL(std::string_view jpeg) { return "data:image/jpeg;base64," + base::Base64Encode(jpeg); }

// Priority is full name, then push name, then business name; it returns an empty string when all
// three are empty, which callers treat as "no name".
std::string FirstName(const wa::ContactInfo& c) {
  if (!c.FullName.empty()) return c.FullName;
  if (!c.PushName.empty()) return c.PushName;
  return c.BusinessName;
}

}  // namespace

// ---- Groups. ----

Account::Account(Shared& shared) : s_(shared) {}

// The own JID comes from Current() rather than Connected(), so conversion also works while
// offline. Without a client or a stored ID, own stays empty and IsAdmin stays false. Both sides
// are compared in their ToNonAD form.
GroupInfo Account::ConvertGroupInfo(const wa::GroupMetadata& info) {
  std::string own;
  if (auto client = s_.client.Current()) {
    if (auto id = client->Store().ID()) own = id->ToNonAD().String();
  }
  GroupInfo g{.JID = info.JID.String(),
              .Name = info.Name,
              .Description = info.Topic,
              .ParticipantCount = static_cast<int>(info.Participants.size()),
              .CreatedAt = info.GroupCreated};
  for (const auto& p : info.Participants) {
    g.Participants.push_back(GroupParticipant{.JID = p.JID.String(),
                                              .Name = GetContactName(p.JID),
                                              .Phone = p.JID.User,
                                              .IsAdmin = p.IsAdmin,
                                              .IsSuperAdmin = p.IsSuperAdmin});
    // One matching participant with either admin flag is enough to mark the whole group as
    // administered by the account.
    if (!own.empty() && p.JID.ToNonAD().String() == own && (p.IsAdmin || p.IsSuperAdmin)) g.IsAdmin = true;
  }
  return g;
}

// Participant texts that fail to parse are dropped before the call, so a list with only bad
// entries creates a group with no other members. The Background context gives the network call no
// deadline.
base::Result<GroupInfo> Account::CreateGroup(const std::string& name, const std::vector<std::string>& participants) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto info = (*client)->CreateGroup(base::Context::Background(), name, ParseParticipants(participants));
  if (!info) return base::Wrap("create group", std::move(info).error());
  return ConvertGroupInfo(*info);
}

// The connection is checked before the JID is parsed, so a bad JID sent while offline reports "not
// connected".
base::Result<GroupInfo> Account::GetGroupInfo(const std::string& groupJID) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto group = ParseJID(groupJID);
  if (!group) return std::move(group).error();
  auto info = (*client)->GetGroupInfo(base::Context::Background(), *group);
  if (!info) return base::Wrap("get group info", std::move(info).error());
  return ConvertGroupInfo(*info);
}

base::Result<std::vector<GroupInfo>> Account::GetJoinedGroups() {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto groups = (*client)->GetJoinedGroups(base::Context::Background());
  if (!groups) return base::Wrap("get joined groups", std::move(groups).error());
  std::vector<GroupInfo> out;
  out.reserve(groups->size());
  for (const auto& g : *groups) out.push_back(ConvertGroupInfo(g));
  return out;
}

base::Status Account::LeaveGroup(const std::string& groupJID) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto group = ParseJID(groupJID);
  if (!group) return std::move(group).error();
  return (*client)->LeaveGroup(base::Context::Background(), *group);
}

base::Status Account::UpdateGroupSubject(const std::string& groupJID, const std::string& subject) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto group = ParseJID(groupJID);
  if (!group) return std::move(group).error();
  return (*client)->SetGroupName(base::Context::Background(), *group, subject);
}

base::Status Account::UpdateGroupDescription(const std::string& groupJID, const std::string& description) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto group = ParseJID(groupJID);
  if (!group) return std::move(group).error();
  return (*client)->SetGroupTopic(base::Context::Background(), *group, "", "", description);
}

// This is shared by the four add, remove, promote and demote wrappers below. Only the call's error
// is kept: the network's per-participant result is discarded, so success means the request went
// through, not that every participant changed.
base::Status Account::UpdateParticipants(const std::string& groupJID, const std::vector<std::string>& participants,
                                         std::string_view action) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto group = ParseJID(groupJID);
  if (!group) return std::move(group).error();
  auto res = (*client)->UpdateGroupParticipants(base::Context::Background(), *group, ParseParticipants(participants),
                                                action);
  if (!res) return std::move(res).error();
  return base::Ok();
}

base::Status Account::AddGroupParticipants(const std::string& groupJID, const std::vector<std::string>& participants) {
  return UpdateParticipants(groupJID, participants, wa::kParticipantAdd);
}
base::Status Account::RemoveGroupParticipants(const std::string& groupJID,
                                              const std::vector<std::string>& participants) {
  return UpdateParticipants(groupJID, participants, wa::kParticipantRemove);
}
base::Status Account::PromoteGroupParticipants(const std::string& groupJID,
                                               const std::vector<std::string>& participants) {
  return UpdateParticipants(groupJID, participants, wa::kParticipantPromote);
}
base::Status Account::DemoteGroupParticipants(const std::string& groupJID,
                                              const std::vector<std::string>& participants) {
  return UpdateParticipants(groupJID, participants, wa::kParticipantDemote);
}

// ---- Profile, privacy, blocklist. ----

base::Result<UserInfo> Account::GetUserInfo() const {
  // This uses Current() instead of Connected(), so it works while disconnected as long as the
  // device store holds an identity. A missing client and a missing ID both report NotConnected.
  ClientSlot::Ref client = s_.client.Current();
  if (!client) return NotConnected();
  wa::DeviceStore& store = client->Store();
  auto id = store.ID();
  if (!id) return NotConnected();
  return UserInfo{.JID = id->ToNonAD().String(), .Name = store.PushName(), .Phone = id->User, .Status = store.About()};
}

base::Status Account::SetStatusMessage(const std::string& text) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  return (*client)->SetStatusMessage(base::Context::Background(), text);
}

// It always fails with kSetDisplayNameUnsupported, whatever the argument.
base::Status Account::SetDisplayName(const std::string&) { return base::Error(kSetDisplayNameUnsupported); }

// The picture is set on the account's own JID in ToNonAD form. A missing stored ID gives "no JID"
// even when connected.
base::Status Account::SetProfilePhoto(const std::string& path) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto id = (*client)->Store().ID();
  if (!id) return base::Error("no JID");
  auto file = base::RegularFile::Open(path);
  if (!file) return base::Wrap("read file", std::move(file).error());
  // The size is checked before reading, so an oversized file is rejected without loading it.
  // ReadAll is still capped at the same limit in case the file grows in between.
  if (file->Size() > kMaxProfilePhotoBytes)
    return base::Errorf("set profile photo: picture of {} bytes exceeds the limit of {} bytes", file->Size(),
                        kMaxProfilePhotoBytes);
  auto data = file->ReadAll(kMaxProfilePhotoBytes);
  if (!data) return base::Wrap("read file", std::move(data).error());
  auto res = (*client)->SetProfilePicture(base::Context::Background(), id->ToNonAD(), *data);
  if (!res) return std::move(res).error();
  return base::Ok();
}

// Only a missing client or an unparsable JID is an error. Having no picture, a failed lookup, a
// failed download and a failed cache write all return an empty string. A cache hit needs no
// client, but if the cached file cannot be read the code falls through to the network.
base::Result<std::string> Account::GetAvatar(const std::string& jid) {
  if (std::string cached = s_.mediaCache.GetAvatar(jid); !cached.empty()) {
    if (auto data = base::ReadFile(cached)) return DataURL(*data);
  }
  ClientSlot::Ref client = s_.client.Current();
  if (!client) return NotConnected();
  auto parsed = ParseJID(jid);
  if (!parsed) return std::move(parsed).error();

  // The 15-second deadline covers only the picture-info lookup. It is cancelled right after, so
  // the download below runs without it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  auto info = client->GetProfilePictureInfo(ctx, *parsed);
  cancel();
  // A failed lookup is handled the same way as having no picture: both return an empty string
  // rather than an error.
  if (!info || !info->has_value() || (*info)->URL.empty()) return std::string();
  // The slot reference is dropped before the download, which has no deadline and can be large, so
  // the client is not held for its duration.
  client = {};  // the download needs no client

  // An injected downloader in opts takes precedence over HttpGetPicture.
  const auto& get = s_.opts.httpGet ? s_.opts.httpGet : HttpGetPicture;
  // The download is capped at kAvatarMaxBytes (100 MiB) and runs under the Background context, so
  // it has no deadline.
  auto body = get(base::Context::Background(), (*info)->URL, kAvatarMaxBytes);
  if (!body) {
    base::Logf("[AVATAR] download for {} failed: {}", jid, body.error().Message());
    return std::string();
  }
  // If the cache write fails, the downloaded picture is discarded and an empty string is returned.
  if (auto put = s_.mediaCache.PutAvatar(jid, *body); !put) {
    base::Logf("[AVATAR] cache for {} failed: {}", jid, put.error().Message());
    return std::string();
  }
  return DataURL(*body);
}

// The network's field names are mapped onto the page's names (Profile to ProfilePic, ReadReceipts
// to ReadReceipt). The values are copied as they are.
base::Result<PrivacySettings> Account::GetPrivacySettings() {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto p = (*client)->GetPrivacySettings(base::Context::Background());
  if (!p) return base::Wrap("get privacy", std::move(p).error());
  return PrivacySettings{.LastSeen = p->LastSeen,
                         .ProfilePic = p->Profile,
                         .Status = p->Status,
                         .ReadReceipt = p->ReadReceipts,
                         .Online = p->Online};
}

// The name is translated through PrivacySettingName, so unknown names fail before any network
// call. The value is passed on unchecked.
base::Status Account::SetPrivacySetting(const std::string& name, const std::string& value) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto setting = PrivacySettingName(name);
  if (!setting) return std::move(setting).error();
  auto res = (*client)->SetPrivacySetting(base::Context::Background(), *setting, value);
  if (!res) return std::move(res).error();
  return base::Ok();
}

// JIDs are returned as strings in the order the network listed them.
base::Result<std::vector<std::string>> Account::GetBlocklist() {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto list = (*client)->GetBlocklist(base::Context::Background());
  if (!list) return base::Wrap("get blocklist", std::move(list).error());
  std::vector<std::string> out;
  for (const auto& j : *list) out.push_back(j.String());
  return out;
}

// BlockContact and UnblockContact differ only in the action constant; the network's reply is
// discarded apart from its error.
base::Status Account::BlockContact(const std::string& jid) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto parsed = ParseJID(jid);
  if (!parsed) return std::move(parsed).error();
  auto res = (*client)->UpdateBlocklist(base::Context::Background(), *parsed, wa::kBlock);
  if (!res) return std::move(res).error();
  return base::Ok();
}

base::Status Account::UnblockContact(const std::string& jid) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto parsed = ParseJID(jid);
  if (!parsed) return std::move(parsed).error();
  auto res = (*client)->UpdateBlocklist(base::Context::Background(), *parsed, wa::kUnblock);
  if (!res) return std::move(res).error();
  return base::Ok();
}

// ---- Statuses. ----

base::Result<std::vector<StatusContact>> Account::GetStatuses() {
  // The snapshot is local, yet the call still fails when there is no connection.
  VYN_TRY(s_.client.Connected());
  return s_.statuses.Snapshot();
}

// The text limit is checked before sending. A malformed colour does not fail the post; it becomes
// opaque black, or the default green when empty.
base::Status Account::PostTextStatus(const std::string& text, const std::string& colorHex) {
  VYN_TRY(s_.client.Connected());
  VYN_TRY(CheckTextLimit("post text status", "text", text));
  wa::MessageContent content;
  content.ExtendedText = wa::ExtendedTextMessage{.Text = text, .BackgroundArgb = ParseColorHex(colorHex)};
  // Sending goes through the slot, not through a client reference held here.
  auto resp = SendThroughSlot(s_.client, StatusChat(), content);
  if (!resp) return base::Wrap("post text status", std::move(resp).error());
  return base::Ok();
}

// Checks run in this order: connection, caption limit, file open, size, read, then upload. Only
// the upload error carries the caller's label (uploadError). The limit is chosen by comparing
// uploadType with the video constant, and anything else is treated as an image.
base::Status Account::PostMediaStatus(const std::string& path, const std::string& caption,
                                      std::string_view uploadType, std::string_view mime,
                                      std::string_view uploadError) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  const bool video = uploadType == wa::kMediaVideo;
  const uint64_t maxBytes = video ? kMaxVideoBytes : kMaxImageBytes;
  VYN_TRY(CheckTextLimit(video ? "post video status" : "post image status", "caption", caption));
  auto file = base::RegularFile::Open(path);
  if (!file) return base::Wrap("read file", std::move(file).error());
  if (file->Size() > maxBytes)
    return base::Errorf("post {} status: {} of {} bytes exceeds the limit of {} bytes", video ? "video" : "image",
                        video ? "video" : "image", file->Size(), maxBytes);
  auto data = file->ReadAll(maxBytes);
  if (!data) return base::Wrap("read file", std::move(data).error());
  auto up = (*client)->Upload(base::Context::Background(), *data, uploadType);
  if (!up) return base::Wrap(std::string(uploadError), std::move(up).error());
  // The recorded length is the number of bytes actually read, which can differ from the size
  // measured before reading.
  wa::MediaMessage part = UploadedMedia(*up, std::string(mime), caption, data->size());
  wa::MessageContent content;
  // Exactly one of Video or Image is set, and the other stays empty.
  if (video) content.Video = part;
  else content.Image = part;
  auto resp = SendThroughSlot(s_.client, StatusChat(), content);
  if (!resp) return std::move(resp).error();
  return base::Ok();
}

base::Status Account::PostImageStatus(const std::string& path, const std::string& caption) {
  return PostMediaStatus(path, caption, wa::kMediaImage, "image/jpeg", "upload image");
}

base::Status Account::PostVideoStatus(const std::string& path, const std::string& caption) {
  return PostMediaStatus(path, caption, wa::kMediaVideo, "video/mp4", "upload video");
}

// ---- Names of the network's contacts. ----

std::string Account::GetContactName(const wa::JID& jid) {
  if (auto client = s_.client.Current()) {
    if (auto c = client->Store().GetContact(jid); c) {
      if (std::string n = FirstName(*c); !n.empty()) return n;
    }
  }
  if (jid.Server == wa::kUserServer) return "+" + jid.User;
  return {};
}

// Without a client the method does nothing. It builds one update per chat from a copy of the chats
// and changes nothing until ApplyNameUpdates at the end.
void Account::ResolveContactNames() {
  auto client = s_.client.Current();
  if (!client) return;
  wa::DeviceStore& store = client->Store();
  auto lookup = [&](const wa::JID& jid) -> std::string {
    auto c = store.GetContact(jid);
    return c ? FirstName(*c) : std::string();
  };

  // The contact store is read without the chat store's lock; the results are applied under it
  // only to chats that still need them.
  std::vector<ChatStore::NameUpdate> updates;
  for (const Chat& chat : s_.chats->GetChats(INT_MAX, 0)) {
    auto jid = ParseJID(chat.JID);
    if (!jid) continue;
    ChatStore::NameUpdate u{.JID = chat.JID};
    std::string name = chat.Name;
    std::string phone = chat.Phone;
    bool lid = jid->Server == wa::kHiddenUserServer;
    // A hidden-identity chat named only by its own user part is treated as unnamed. For example,
    // chat "123" on the hidden server named "123" sets ClearNameIf to "123", so the stored name is
    // cleared only if it is still "123" when the updates are applied.
    if (lid && !name.empty() && name == jid->User) {
      u.ClearNameIf = name;
      name.clear();
    }
    if (name.empty()) {
      name = lookup(*jid);
      // The lookup may return empty, which leaves u.Name empty, meaning no name change is
      // requested.
      u.Name = name;
    }
    // Groups and hidden identities get no phone from their own JID; only phone-server chats derive
    // "+user".
    if (phone.empty() && !IsGroupChat(chat.JID) && jid->Server == wa::kUserServer) {
      phone = "+" + jid->User;
      u.Phone = phone;
    }
    if (lid) {
      auto pn = store.GetPNForLID(*jid);
      // The mapping must exist and be non-null. The mapped phone JID then supplies both the phone
      // and a second chance at a contact name.
      if (pn && *pn) {
        if (phone.empty()) {
          phone = "+" + (*pn)->User;
          u.Phone = phone;
        }
        if (name.empty()) {
          name = lookup(**pn);
          u.Name = name;
        }
      }
      if (name.empty()) {
        if (phone.empty()) base::Logf("[RESOLVE] LID contact {}: no mapping or name found", chat.JID);
        else base::Logf("[RESOLVE] LID contact {}: phone={} but no name found", chat.JID, phone);
      }
    }
    // Chats with nothing to clear, name or fill in are left out of the batch.
    if (!u.ClearNameIf.empty() || !u.Name.empty() || !u.Phone.empty()) updates.push_back(std::move(u));
  }
  if (updates.empty()) return;
  // The returned count can be lower than the batch size when chats changed since they were read.
  int changed = s_.chats->ApplyNameUpdates(updates);
  if (changed > 0) base::Logf("[RESOLVE] Updated {} chats with names/phones", changed);
}

}  // namespace vyn::whatsapp
