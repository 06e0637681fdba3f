// The wa::Client requests of the simulated network's client: sending, presence, receipts, media
// upload and verified download, groups, profile, privacy and blocklist.
#include "base/crypto.hpp"
#include "wa/mediacrypto.hpp"
#include "wa/sim/client_impl.hpp"
#include "wa/sim/frame.hpp"

namespace vyn::wa::sim::cli {
namespace {

// Builds a GroupMetadata from a group object in the network's answer; through the J* readers a
// missing or mistyped field comes out empty or zero, so a partial answer still gives a value and
// not an error.
GroupMetadata GroupFromJson(const Json& j) {
  GroupMetadata g;
  g.JID = JJid(j, "jid");
  g.Name = JStr(j, "name");
  g.Topic = JStr(j, "topic");
  g.GroupCreated = JInt(j, "created");
  g.OwnerJID = JJid(j, "owner");
  // Entries that are not objects are skipped, so the list can be shorter than the array; the
  // trailing empty braces leave the per-participant error text blank, which only
  // UpdateGroupParticipants fills.
  if (auto it = j.find("participants"); it != j.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_object()) g.Participants.push_back({JJid(p, "jid"), JBool(p, "is_admin"), JBool(p, "is_super_admin"), {}});
  return g;
}

}  // namespace

// Goes through the "send" request; the network answers with the message id it used and its
// timestamp in Unix seconds.
base::Result<SendResponse> SimClient::SendMessage(const base::Context& ctx, const JID& to,
                                                  const MessageContent& message, const SendExtra& extra) {
  Json args = {{"to", to.String()}, {"message", ContentToJson(message)}};
  // Without an id the network makes one. A repeated id from the same account is answered with the
  // first send's id and timestamp, and nothing is delivered again. A caller that retries after a
  // lost answer should therefore pass the id it used before.
  if (!extra.ID.empty()) args["id"] = extra.ID;
  auto r = Call(ctx, "send", std::move(args));
  if (!r) return std::move(r).error();
  return SendResponse{JStr(*r, "id"), JInt(*r, "ts")};
}

// Presence and chat presence run under the background context instead of one from the caller; the
// network accepts only "available" or "unavailable" here.
base::Status SimClient::SendPresence(std::string_view state) {
  auto r = Call(base::Context::Background(), "presence", Json{{"state", state}});
  if (!r) return std::move(r).error();
  return {};
}

// The network accepts only "composing" or "paused" as state; media is optional text passed on to
// the peers as it is.
base::Status SimClient::SendChatPresence(const JID& chat, std::string_view state, std::string_view media) {
  auto r = Call(base::Context::Background(), "chat_presence",
                Json{{"chat", chat.String()}, {"state", state}, {"media", media}});
  if (!r) return std::move(r).error();
  return {};
}

// Read and played receipts share one request, and the type field tells the network which one it
// is; a played receipt also clears the unread mark, as a read one does.
base::Status SimClient::MarkRead(const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                                 const JID& sender) {
  return Receipts("read", ids, timestamp, chat, sender);
}

base::Status SimClient::MarkPlayed(const std::vector<std::string>& ids, int64_t timestamp, const JID& chat,
                                   const JID& sender) {
  return Receipts("played", ids, timestamp, chat, sender);
}

// For a group chat the network refuses the request unless sender names the author of the messages;
// in a one-to-one chat the chat itself names the author, so an empty sender is left out.
base::Status SimClient::Receipts(std::string_view type, const std::vector<std::string>& ids, int64_t timestamp,
                                 const JID& chat, const JID& sender) {
  Json args = {{"ids", ids}, {"ts", timestamp}, {"chat", chat.String()}, {"type", type}};
  if (!sender.IsEmpty()) args["sender"] = sender.String();
  auto r = Call(base::Context::Background(), "mark_read", std::move(args));
  if (!r) return std::move(r).error();
  return {};
}

// Encrypts data under a fresh random media key and posts only the encrypted blob, so the key
// leaves this method solely inside the returned UploadResponse, for the caller to put into the
// message.
base::Result<UploadResponse> SimClient::Upload(const base::Context& ctx, std::string_view data,
                                               std::string_view mediaType) {
  std::string kind;
  // The media type only picks the folder word in the upload URL; an unknown type fails before
  // anything is encrypted or sent.
  if (mediaType == kMediaImage) kind = "image";
  else if (mediaType == kMediaVideo) kind = "video";
  else if (mediaType == kMediaAudio) kind = "audio";
  else if (mediaType == kMediaDocument) kind = "document";
  else return base::Errorf("unknown media type {}", mediaType);
  // Without a stored device identity the client has not paired yet, and no upload is tried.
  if (!store_->ID()) return NotConnected();
  std::string key = base::RandomBytes(kMediaKeyLen);
  auto enc = EncryptMedia(data, key, mediaType);
  if (!enc) return std::move(enc).error();
  // The server keeps the blob under a random path below /mms/<kind>/ and answers with a JSON
  // object that holds url and direct_path.
  auto res = HttpDo(ctx, "POST", httpBase_ + "/upload?type=" + kind, enc->Blob, "application/octet-stream", 4096);
  if (!res) return base::Wrap("upload media", std::move(res).error());
  // A non-200 answer brings the server's plain-text reason into the error.
  if (res->status != 200) return base::Errorf("upload media: status {}: {}", res->status, res->body);
  auto j = base::ParseJson(res->body);
  if (!j || !j->is_object()) return base::Error("upload media: malformed answer");
  UploadResponse u;
  u.URL = JStr(*j, "url");
  u.DirectPath = JStr(*j, "direct_path");
  // FileLength is the size of the plaintext, while EncryptMedia supplies two hashes, one of the
  // encrypted blob and one of the plain bytes; DecryptMedia on the receiving side is given both.
  u.MediaKey = key;
  u.FileEncSHA256 = enc->FileEncSHA256;
  u.FileSHA256 = enc->FileSHA256;
  u.FileLength = data.size();
  return u;
}

// Fetches the blob at req.DirectPath, then decrypts and verifies it in memory, and only after that
// writes it to file in slices; nothing is written when any check fails.
base::Status SimClient::DownloadToFile(const base::Context& ctx, const DownloadRequest& req, DownloadFile& file) {
  // The path is appended to the server base, so it must stay inside the blob route.
  // "/mms/image/abc" passes, while "/mms/../pic/1", "/pic/1" and "/mms/a?x" are refused before any
  // request is made.
  if (req.DirectPath.rfind("/mms/", 0) != 0 || req.DirectPath.find("..") != std::string::npos ||
      req.DirectPath.find_first_of("?#\\ \r\n") != std::string::npos)
    return base::Errorf("invalid media path {}", req.DirectPath);
  // A key of the wrong length is refused before any download is spent on it.
  if (req.MediaKey.size() != kMediaKeyLen) return base::Error("invalid media key");
  auto res = HttpDo(ctx, "GET", httpBase_ + req.DirectPath, "", "", kMaxMediaDownload);
  if (!res) return base::Wrap("download media", std::move(res).error());
  // The server answers 404 for a path it does not hold, and MediaDownloadHTTPError turns that
  // status into this client's error.
  if (res->status != 200) return MediaDownloadHTTPError(res->status);
  // Both declared hashes and the media type go to DecryptMedia, and its failure is passed on
  // unchanged.
  auto plain = DecryptMedia(res->body, req.MediaKey, req.MediaType, req.FileEncSHA256, req.FileSHA256);
  if (!plain) return std::move(plain).error();
  // A declared length of zero skips this check. Otherwise, 1000 decrypted bytes against a declared
  // 1024 fail with the kMediaVerification tag, and nothing reaches the file.
  if (req.FileLength != 0 && plain->size() != req.FileLength)
    return base::Error(fmt::format("downloaded media failed verification: length {} differs from declared {}",
                                   plain->size(), req.FileLength),
                       std::string(kMediaVerification));
  // Only verified plaintext reaches the caller's file, in order through Write, so the file's
  // own bounds apply to it.
  for (size_t off = 0; off < plain->size(); off += 64 * 1024) {
    // Slices are 64 KiB, so 150000 bytes go out as 65536, 65536 and 18928. A failed Write stops
    // the loop and returns its error, and what was already written stays in the file.
    auto w = file.Write(std::string_view(*plain).substr(off, 64 * 1024));
    if (!w) return std::move(w).error();
  }
  return {};
}

// The network only looks numbers up and never creates an account; an unknown number comes back
// with is_in false and empty JIDs.
base::Result<std::vector<IsOnWhatsAppResponse>> SimClient::IsOnWhatsApp(const base::Context& ctx,
                                                                        const std::vector<std::string>& phones) {
  auto r = Call(ctx, "is_on_whatsapp", Json{{"phones", phones}});
  if (!r) return std::move(r).error();
  std::vector<IsOnWhatsAppResponse> out;
  // Result entries that are not objects are dropped, so the output need not line up one to one
  // with phones.
  if (auto it = r->find("results"); it != r->end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_object()) out.push_back({JStr(e, "query"), JJid(e, "jid"), JBool(e, "is_in"), JJid(e, "phone_jid")});
  return out;
}

base::Result<GroupMetadata> SimClient::CreateGroup(const base::Context& ctx, const std::string& name,
                                                   const std::vector<JID>& participants) {
  // JIDs travel as text; the network resolves each one and quietly leaves out entries it cannot
  // parse, as well as the creator.
  Json ps = Json::array();
  for (const auto& p : participants) ps.push_back(p.String());
  auto r = Call(ctx, "group.create", Json{{"name", name}, {"participants", ps}});
  if (!r) return std::move(r).error();
  return GroupFromJson(*r);
}

base::Result<GroupMetadata> SimClient::GetGroupInfo(const base::Context& ctx, const JID& group) {
  auto r = Call(ctx, "group.info", Json{{"jid", group.String()}});
  if (!r) return std::move(r).error();
  return GroupFromJson(*r);
}

base::Result<std::vector<GroupMetadata>> SimClient::GetJoinedGroups(const base::Context& ctx) {
  auto r = Call(ctx, "group.joined", Json::object());
  if (!r) return std::move(r).error();
  std::vector<GroupMetadata> out;
  if (auto it = r->find("groups"); it != r->end() && it->is_array())
    for (const auto& g : *it)
      if (g.is_object()) out.push_back(GroupFromJson(g));
  return out;
}

base::Status SimClient::LeaveGroup(const base::Context& ctx, const JID& group) {
  // Leaving, renaming and changing the topic only need to know whether the network accepted the
  // change, so Status drops the answer's body.
  return Status(Call(ctx, "group.leave", Json{{"jid", group.String()}}));
}

base::Status SimClient::SetGroupName(const base::Context& ctx, const JID& group, const std::string& name) {
  return Status(Call(ctx, "group.subject", Json{{"jid", group.String()}, {"value", name}}));
}

base::Status SimClient::SetGroupTopic(const base::Context& ctx, const JID& group, const std::string&,
                                      const std::string&, const std::string& topic) {
  return Status(Call(ctx, "group.topic", Json{{"jid", group.String()}, {"value", topic}}));
}

// The answer has one entry per requested participant, with "invalid" or "not changed" as error
// text when the action did not apply to it; the admin flags are not reported here and stay false.
base::Result<std::vector<GroupParticipant>> SimClient::UpdateGroupParticipants(const base::Context& ctx,
                                                                               const JID& group,
                                                                               const std::vector<JID>& participants,
                                                                               std::string_view action) {
  Json ps = Json::array();
  for (const auto& p : participants) ps.push_back(p.String());
  auto r = Call(ctx, "group.participants", Json{{"jid", group.String()}, {"participants", ps}, {"action", action}});
  if (!r) return std::move(r).error();
  std::vector<GroupParticipant> out;
  if (auto it = r->find("participants"); it != r->end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_object()) out.push_back({JJid(p, "jid"), false, false, JStr(p, "error")});
  return out;
}

base::Status SimClient::SetStatusMessage(const base::Context& ctx, const std::string& text) {
  // The network is updated first; if it refuses, the stored about text is left untouched.
  VYN_TRY(Status(Call(ctx, "about.set", Json{{"text", text}})));
  // Kept beside the push name: the profile shows it after a restart, even offline.
  if (auto st = store_->SetAbout(text); !st) log_->Warnf("keep about text: {}", st.error().Message());
  return base::Ok();
}

base::Result<std::string> SimClient::SetProfilePicture(const base::Context& ctx, const JID& jid,
                                                       std::string_view jpeg) {
  // The size is checked before base64 encoding, which grows the data by about a third; the network
  // applies its own limit to the decoded bytes as well.
  if (jpeg.size() > kMaxPictureBytes) return base::Errorf("picture of {} bytes exceeds {}", jpeg.size(), kMaxPictureBytes);
  auto r = Call(ctx, "picture.set", Json{{"jid", jid.String()}, {"data", base::Base64Encode(jpeg)}});
  if (!r) return std::move(r).error();
  return JStr(*r, "id");
}

base::Result<std::optional<ProfilePictureInfo>> SimClient::GetProfilePictureInfo(const base::Context& ctx,
                                                                                 const JID& jid) {
  auto r = Call(ctx, "picture.get", Json{{"jid", jid.String()}});
  if (!r) return std::move(r).error();
  // The network answers with an empty object both when there is no picture and when the owner's
  // profile privacy hides it from this account, so both cases come back as no value rather than as
  // an error.
  if (JStr(*r, "url").empty()) return std::optional<ProfilePictureInfo>();
  return std::optional<ProfilePictureInfo>(ProfilePictureInfo{JStr(*r, "url"), JStr(*r, "id")});
}

// Both privacy calls answer with the full set of five settings, filled from the network's defaults
// where the account never chose a value.
base::Result<PrivacySettings> SimClient::GetPrivacySettings(const base::Context& ctx) {
  return Privacy(Call(ctx, "privacy.get", Json::object()));
}

base::Result<PrivacySettings> SimClient::SetPrivacySetting(const base::Context& ctx, std::string_view name,
                                                           std::string_view value) {
  return Privacy(Call(ctx, "privacy.set", Json{{"name", name}, {"value", value}}));
}

base::Result<std::vector<JID>> SimClient::GetBlocklist(const base::Context& ctx) {
  auto r = Call(ctx, "blocklist.get", Json::object());
  if (!r) return std::move(r).error();
  return JJids(*r, "jids");
}

// As with GetBlocklist, the answer is the whole blocklist after the change, sorted by phone, not
// just the changed entry.
base::Result<std::vector<JID>> SimClient::UpdateBlocklist(const base::Context& ctx, const JID& jid,
                                                          std::string_view action) {
  auto r = Call(ctx, "blocklist.update", Json{{"jid", jid.String()}, {"action", action}});
  if (!r) return std::move(r).error();
  return JJids(*r, "jids");
}

// Keeps only the success or failure of a request and discards its result object.
base::Status SimClient::Status(base::Result<Json> r) {
  if (!r) return std::move(r).error();
  return {};
}

// A setting missing from the answer comes out as an empty string.
base::Result<PrivacySettings> SimClient::Privacy(base::Result<Json> r) {
  if (!r) return std::move(r).error();
  return PrivacySettings{JStr(*r, "last"), JStr(*r, "profile"), JStr(*r, "status"), JStr(*r, "readreceipts"),
                         JStr(*r, "online")};
}

}  // namespace vyn::wa::sim::cli
