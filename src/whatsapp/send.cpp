// Sending, presence, read receipts, local chat actions and media look-ups.
#include <chrono>
#include <mutex>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "media/sniff.hpp"
#include "whatsapp/jid_helpers.hpp"
#include "whatsapp/send_limits.hpp"
#include "whatsapp/service_internal.hpp"

namespace vyn::whatsapp {

namespace {

struct MediaKind {
  std::string_view kind;
  std::string_view uploadType;
  std::string_view mime;
  bool caption;
  uint64_t maxBytes;
};

constexpr MediaKind kMediaKinds[] = {
    {"image", wa::kMediaImage, "image/jpeg", true, kMaxImageBytes},
    {"video", wa::kMediaVideo, "video/mp4", true, kMaxVideoBytes},
    {"audio", wa::kMediaAudio, "audio/ogg; codecs=opus", false, kMaxAudioBytes},
    {"document", wa::kMediaDocument, "application/octet-stream", true, kMaxDocumentBytes},
};

// The type a file is announced with: what its content sniffs as when that is a type of the kind
// (a PNG goes as "image/png"), else the kind's fixed type. Every receiver checks the content
// against the announced type before showing it, the sender's own devices included.
std::string announcedMIME(const MediaKind& mk, std::string_view data) {
  if (mk.kind == "document") return std::string(mk.mime);
  std::string sniffed = media::SniffContentType(data.substr(0, media::kSniffLen));
  if (sniffed.starts_with(std::string(mk.kind) + "/")) return sniffed;
  return std::string(mk.mime);
}

}  // namespace

base::Status checkTextLimit(std::string_view context, std::string_view what, std::string_view text) {
  if (text.size() <= kMaxTextChars) return base::Ok();  // never more characters than bytes
  size_t chars = base::RuneCount(text);
  if (chars <= kMaxTextChars) return base::Ok();
  return base::Errorf("{}: {} of {} characters exceeds the limit of {}", context, what, chars, kMaxTextChars);
}

base::Status checkEncodedSize(const wa::JID& to, const wa::MessageContent& content) {
  size_t bytes = wa::ContentToJson(content).dump(-1, ' ', false, base::Json::error_handler_t::replace).size() +
                 to.String().size();
  if (bytes <= kMaxEncodedSendBytes) return base::Ok();
  return base::Errorf("message of {} bytes exceeds the network's limit of {} bytes", bytes, kMaxEncodedSendBytes);
}

base::Result<std::vector<readBatch>> buildReadBatches(std::string_view chatJID, const std::vector<Message>& messages) {
  auto chat = ParseJID(chatJID);
  if (!chat) return std::move(chat).error();
  std::vector<readBatch> out;
  if (!IsGroupChat(chatJID)) {
    if (messages.empty()) return out;
    readBatch b{.Chat = *chat};
    for (const auto& m : messages) b.IDs.push_back(m.ID);
    out.push_back(std::move(b));
    return out;
  }
  std::map<std::string, size_t> bySender;
  for (const auto& m : messages) {
    auto sender = ParseJID(m.Sender);
    if (!sender) return base::Wrapf(std::move(sender).error(), "parse group message sender {}", base::Quote(m.Sender));
    auto [it, fresh] = bySender.try_emplace(sender->String(), out.size());
    if (fresh) out.push_back(readBatch{.Chat = *chat, .Sender = *sender});
    out[it->second].IDs.push_back(m.ID);
  }
  return out;
}

base::Result<Service::ClientRef> Service::connectedClient() const {
  std::shared_lock lk(mu_);
  if (!client_ || !connected_) return notConnected();
  return ClientRef(this, client_);
}

base::Result<wa::SendResponse> Service::sendMessage(const wa::JID& to, const wa::MessageContent& content) {
  auto client = connectedClient();
  if (!client) return std::move(client).error();
  VYN_TRY(checkEncodedSize(to, content));
  return (*client)->SendMessage(base::Context::Background(), to, content);
}

void Service::recordSent(Message m, const std::optional<Descriptor>& descriptor) {
  m.FromMe = true;
  m.DeliveryStatus = "sent";
  if (auto client = currentClient()) m.Sender = ownJID(*client);
  const std::string chat = m.ChatJID, id = m.ID;
  // The network has the message already; a local write failure is all that can be reported.
  if (auto stored = storeMessageWithMedia("sent", kSourceLocal, descriptor, std::move(m)); !stored)
    base::Logf("[SERVICE] store sent message {}: {}", id, stored.error().Message());

  // Receipts that arrived before the message was stored.
  std::vector<PendingReceipt> early;
  {
    std::lock_guard lk(pendingMu_);
    auto it = pendingReceipts_.find(chat + "\n" + id);
    if (it == pendingReceipts_.end()) return;
    early = std::move(it->second);
    pendingReceipts_.erase(it);
    std::erase(pendingOrder_, chat + "\n" + id);
  }
  for (const auto& r : early) {
    const wa::ReceiptEvent& e = r.event;
    applyReceipt(chat, id, r.activity, e.Sender.ToNonAD().String(), e.Timestamp, e.Chat,
                 e.IsGroup || e.Chat.Server == wa::kGroupServer);
    emitGuarded("wa:receipt", receiptPayload(e));
  }
  emitGuarded("wa:chat-list-update", base::Json());
}

base::Status Service::SendText(const std::string& chatJID, const std::string& text, const std::string& quotedID) {
  VYN_TRY(connectedClient());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  VYN_TRY(checkTextLimit("send text", "text", text));
  wa::MessageContent content;
  if (quotedID.empty()) {
    content.Conversation = text;
  } else {
    content.ExtendedText = wa::ExtendedTextMessage{.Text = text, .Context = wa::ContextInfo{.StanzaID = quotedID}};
  }
  auto resp = sendMessage(*to, content);
  if (!resp) return base::Wrap("send text", std::move(resp).error());
  recordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Content = text, .Type = "text",
                     .Timestamp = resp->Timestamp, .ReplyTo = quotedID});
  return base::Ok();
}

base::Status Service::ForwardMessage(const std::string& chatJID, const std::string& text) {
  return SendText(chatJID, text, "");
}

base::Status Service::SendLink(const std::string& chatJID, const std::string& url, const std::string& text) {
  VYN_TRY(connectedClient());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  std::string full = text.empty() ? url : text + "\n" + url;
  VYN_TRY(checkTextLimit("send link", "text", full));
  wa::MessageContent content;
  content.ExtendedText = wa::ExtendedTextMessage{.Text = full, .MatchedText = url};
  auto resp = sendMessage(*to, content);
  if (!resp) return std::move(resp).error();
  recordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Content = full, .Type = "text",
                     .Timestamp = resp->Timestamp});
  return base::Ok();
}

base::Status Service::SendMedia(const std::string& chatJID, const std::string& kind, const std::string& path,
                                const std::string& caption) {
  auto client = connectedClient();
  if (!client) return std::move(client).error();
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  VYN_TRY(checkTextLimit("send media", "caption", caption));
  // Only the file's kind and size are looked at before the limit is checked; its bytes after.
  auto file = base::RegularFile::Open(path);
  if (!file) return base::Wrap("read file", std::move(file).error());
  const MediaKind* mk = nullptr;
  for (const auto& k : kMediaKinds)
    if (k.kind == kind) mk = &k;
  if (!mk) return base::Errorf("unsupported media type: {}", base::Excerpt(kind));
  if (file->Size() > mk->maxBytes)
    return base::Errorf("send media: {} of {} bytes exceeds the limit of {} bytes", kind, file->Size(), mk->maxBytes);
  auto data = file->ReadAll(mk->maxBytes);
  if (!data) return base::Wrap("read file", std::move(data).error());

  auto up = (*client)->Upload(base::Context::Background(), *data, mk->uploadType);
  if (!up) return base::Wrapf(std::move(up).error(), "upload {}", kind);
  wa::MediaMessage part =
      uploadedMedia(*up, announcedMIME(*mk, *data), mk->caption ? caption : std::string(), data->size());
  wa::MessageContent content;
  if (kind == "image") content.Image = part;
  else if (kind == "video") content.Video = part;
  else if (kind == "audio") content.Audio = part;
  else content.Document = part;

  auto resp = sendMessage(*to, content);
  if (!resp) return base::Wrap("send media", std::move(resp).error());
  // No local path reaches the page: the media worker fetches the sent file back into the cache
  // and sets the message's "/media/" address.
  recordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Content = caption, .Type = kind,
                     .Timestamp = resp->Timestamp},
             ExtractMediaDescriptor(content));
  return base::Ok();
}

base::Status Service::SendLocation(const std::string& chatJID, double latitude, double longitude) {
  VYN_TRY(connectedClient());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  wa::MessageContent content;
  content.Location = wa::LocationMessage{.DegreesLatitude = latitude, .DegreesLongitude = longitude};
  auto resp = sendMessage(*to, content);
  if (!resp) return std::move(resp).error();
  recordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Type = "location", .Timestamp = resp->Timestamp,
                     .Latitude = latitude, .Longitude = longitude});
  return base::Ok();
}

base::Status Service::SendContact(const std::string& chatJID, const std::string& name, const std::string& phone) {
  VYN_TRY(connectedClient());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  wa::MessageContent content;
  content.Contact = wa::ContactMessage{
      .DisplayName = name,
      .Vcard = fmt::format("BEGIN:VCARD\nVERSION:3.0\nFN:{}\nTEL;type=CELL;type=VOICE;waid={}:+{}\nEND:VCARD", name,
                           phone, phone)};
  auto resp = sendMessage(*to, content);
  if (!resp) return std::move(resp).error();
  recordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Content = name, .Type = "contact",
                     .Timestamp = resp->Timestamp});
  return base::Ok();
}

base::Status Service::SendPoll(const std::string& chatJID, const std::string& question,
                               const std::vector<std::string>& options, uint32_t selectableCount) {
  VYN_TRY(connectedClient());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  wa::MessageContent content;
  content.PollCreation =
      wa::PollCreationMessage{.Name = question, .Options = options, .SelectableOptionsCount = selectableCount};
  auto resp = sendMessage(*to, content);
  if (!resp) return std::move(resp).error();
  recordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Type = "poll", .Timestamp = resp->Timestamp,
                     .PollQuestion = question, .PollOptions = options});
  return base::Ok();
}

base::Status Service::ReactToMessage(const std::string& messageID, const std::string& chatJID,
                                     const std::string& emoji) {
  VYN_TRY(connectedClient());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  wa::MessageContent content;
  content.Reaction = wa::ReactionMessage{
      .Key = wa::MessageKey{.RemoteJID = to->String(), .FromMe = true, .ID = messageID},
      .Text = emoji,
      .SenderTimestampMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()};
  auto resp = sendMessage(*to, content);
  if (!resp) return std::move(resp).error();
  // The network has it: a local write failure is only logged.
  if (auto me = ownActor()) {
    if (auto st = applyReaction(to->String(), messageID, *me, emoji, resp->Timestamp); !st)
      base::Logf("[SERVICE] {}", st.error().Message());
  }
  return base::Ok();
}

base::Status Service::RevokeMessage(const std::string& messageID, const std::string& chatJID) {
  VYN_TRY(connectedClient());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  auto resp = sendMessage(*to, wa::BuildRevoke(to->String(), "", messageID));
  if (!resp) return std::move(resp).error();
  if (auto me = ownActor()) {
    if (auto st = applyRevoke(to->String(), messageID, *me, resp->Timestamp, kSourceLocal); !st)
      base::Logf("[SERVICE] {}", st.error().Message());
  }
  return base::Ok();
}

base::Status Service::EditMessage(const std::string& messageID, const std::string& chatJID,
                                  const std::string& newText) {
  VYN_TRY(connectedClient());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  VYN_TRY(checkTextLimit("edit message", "text", newText));
  wa::MessageContent edited;
  edited.Conversation = newText;
  auto resp = sendMessage(*to, wa::BuildEdit(to->String(), messageID, std::move(edited)));
  if (!resp) return std::move(resp).error();
  if (auto me = ownActor()) {
    if (auto st = applyEdit(to->String(), messageID, *me, newText, resp->Timestamp, kSourceLocal); !st)
      base::Logf("[SERVICE] {}", st.error().Message());
  }
  return base::Ok();
}

base::Status Service::SetPresence(const std::string& state) {
  auto client = connectedClient();
  if (!client) return std::move(client).error();
  if (state != wa::kPresenceAvailable && state != wa::kPresenceUnavailable)
    return base::Errorf("invalid presence type: {}", base::Excerpt(state));
  return (*client)->SendPresence(state);
}

base::Status Service::SendChatPresence(const std::string& chatJID, const std::string& state) {
  auto client = connectedClient();
  if (!client) return std::move(client).error();
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  if (state != wa::kChatComposing && state != wa::kChatPaused)
    return base::Errorf("invalid chat presence action: {}", base::Excerpt(state));
  return (*client)->SendChatPresence(*to, state, "");
}

base::Status Service::MarkChatRead(const std::string& chatJID) {
  auto client = connectedClient();
  if (!client) return std::move(client).error();
  auto messages = chatStore_->UnreadIncomingMessages(chatJID);
  auto batches = buildReadBatches(chatJID, messages);
  if (!batches) return std::move(batches).error();
  base::SysTime now = base::Now();
  std::vector<std::string> ids;
  for (const auto& b : *batches) {
    if (auto st = (*client)->MarkRead(b.IDs, base::UnixSeconds(now), b.Chat, b.Sender); !st) {
      base::Logf("[SERVICE] MarkRead error chat={} sender={} count={}: {}", chatJID, b.Sender.String(), b.IDs.size(),
                 st.error().Message());
      return base::Wrap("mark WhatsApp messages read", std::move(st).error());
    }
    ids.insert(ids.end(), b.IDs.begin(), b.IDs.end());
  }
  if (auto st = chatStore_->CommitChatRead(chatJID, ids, now); !st)
    return base::Wrap("persist read state", std::move(st).error());
  emit("wa:chat-list-update", base::Json());
  emit("wa:receipt", base::Json{{"ids", ids}, {"type", "read"}, {"chat", chatJID}});
  return base::Ok();
}

// ---- Local chat actions ----

base::Status Service::PinChat(const std::string& chatJID, bool on) {
  if (auto st = chatStore_->PinChat(chatJID, on); !st) return base::Wrap("pin chat", std::move(st).error());
  emit("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Service::ArchiveChat(const std::string& chatJID, bool on) {
  if (auto st = chatStore_->ArchiveChat(chatJID, on); !st) return base::Wrap("archive chat", std::move(st).error());
  emit("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Service::MuteChat(const std::string& chatJID, bool on) {
  if (auto st = chatStore_->MuteChat(chatJID, on); !st) return base::Wrap("mute chat", std::move(st).error());
  emit("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Service::DeleteChat(const std::string& chatJID) {
  if (auto st = chatStore_->DeleteChat(chatJID); !st) return base::Wrap("delete chat", std::move(st).error());
  emit("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Service::StarMessage(const std::string& messageID, const std::string& chatJID, bool on) {
  if (auto st = chatStore_->StarMessage(chatJID, messageID, on); !st)
    return base::Wrap("star message", std::move(st).error());
  return base::Ok();
}

// ---- Media ----

base::Result<std::string> Service::DownloadMedia(const std::string& messageID, const std::string& chatJID) {
  std::shared_ptr<MediaPipelineLink> pipeline;
  {
    std::lock_guard lk(wiringMu_);
    pipeline = pipeline_;
  }
  if (pipeline) {
    if (auto path = pipeline->CachedPath(chatJID, messageID)) return *path;
    pipeline->Wake();
  }
  if (std::string path = mediaCache_.Get(messageID); !path.empty()) return path;
  return base::Error(kMediaNotCached);
}

base::Status Service::mediaDownloadToFile(const base::Context& ctx, wa::DownloadFile& file,
                                          const Descriptor& descriptor) {
  ClientRef client = currentClient();
  if (!client) return base::Error("whatsapp session unavailable");
  std::string_view mediaType;
  if (descriptor.Kind == "image") mediaType = wa::kMediaImage;
  else if (descriptor.Kind == "video") mediaType = wa::kMediaVideo;
  else if (descriptor.Kind == "audio") mediaType = wa::kMediaAudio;
  else return base::Error("unsupported media kind");
  wa::DownloadRequest req{.DirectPath = descriptor.DirectPath,
                          .FileEncSHA256 = descriptor.FileEncSHA256,
                          .FileSHA256 = descriptor.FileSHA256,
                          .MediaKey = descriptor.MediaKey,
                          .FileLength = 0,
                          .MediaType = std::string(mediaType)};
  return client->DownloadToFile(ctx, req, file);
}

}  // namespace vyn::whatsapp
