// The sender: messages, reactions, edits, revocations, presence and read receipts.
#include <chrono>
#include <mutex>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "whatsapp/intake.hpp"
#include "media/sniff.hpp"
#include "whatsapp/jid_helpers.hpp"
#include "whatsapp/send_limits.hpp"
#include "whatsapp/sender.hpp"
#include "whatsapp/service_internal.hpp"
#include "whatsapp/service_shared.hpp"

namespace vyn::whatsapp {

namespace {

// One sendable media kind: the name callers pass, the upload category, the fallback announced
// type, whether a caption is kept, and the size cap checked before the file is read.
struct MediaKind {
  std::string_view kind;
  std::string_view uploadType;
  std::string_view mime;
  bool caption;
  uint64_t maxBytes;
};

// SendMedia finds the kind by scanning this table, and a kind not listed is refused. A new row
// also needs its own branch where SendMedia fills the content, or it goes out as a document.
constexpr MediaKind kMediaKinds[] = {
    {"image", wa::kMediaImage, "image/jpeg", true, kMaxImageBytes},
    {"video", wa::kMediaVideo, "video/mp4", true, kMaxVideoBytes},
    {"audio", wa::kMediaAudio, "audio/ogg; codecs=opus", false, kMaxAudioBytes},
    {"document", wa::kMediaDocument, "application/octet-stream", true, kMaxDocumentBytes},
};

// The type a file is announced with: what its content sniffs as when that is a type of the kind
// (a PNG goes as "image/png"), else the kind's fixed type. Every receiver checks the content
// against the announced type before showing it, the sender's own devices included.
std::string AnnouncedMIME(const MediaKind& mk, std::string_view data) {
  // Documents are always announced as the fixed binary type, whatever their content sniffs as.
  if (mk.kind == "document") return std::string(mk.mime);
  // Only the first kSniffLen bytes are sniffed; substr clamps when the data is shorter.
  std::string sniffed = media::SniffContentType(data.substr(0, media::kSniffLen));
  // The sniffed type is kept only when its top-level type equals the kind. A PNG sent as "image"
  // goes as "image/png", while a sniffed "application/pdf" sent as "video" falls back to
  // "video/mp4".
  if (sniffed.starts_with(std::string(mk.kind) + "/")) return sniffed;
  return std::string(mk.mime);
}

}  // namespace

base::Status CheckTextLimit(std::string_view context, std::string_view what, std::string_view text) {
  // A UTF-8 text of N bytes has at most N code points, so counting is needed only above the limit.
  // For example, 70000 bytes of three-byte characters make about 23334 characters, and the text
  // passes at the next check.
  if (text.size() <= kMaxTextChars) return base::Ok();  // never more characters than bytes
  size_t chars = base::RuneCount(text);
  if (chars <= kMaxTextChars) return base::Ok();
  return base::Errorf("{}: {} of {} characters exceeds the limit of {}", context, what, chars, kMaxTextChars);
}

// The size is the compact JSON of the content (no indentation, invalid UTF-8 replaced rather than
// thrown) plus the target JID's text. It stands for the frame's payload, and the 4096 bytes kept
// free in kMaxEncodedSendBytes cover the rest of the request.
base::Status CheckEncodedSize(const wa::JID& to, const wa::MessageContent& content) {
  size_t bytes = wa::ContentToJson(content).dump(-1, ' ', false, base::Json::error_handler_t::replace).size() +
                 to.String().size();
  if (bytes <= kMaxEncodedSendBytes) return base::Ok();
  return base::Errorf("message of {} bytes exceeds the network's limit of {} bytes", bytes, kMaxEncodedSendBytes);
}

// In a one-to-one chat all IDs go into one batch with an empty Sender, in input order. In a group
// they are grouped by the sender's parsed, re-printed JID, so two spellings that parse alike share
// a batch. One unparsable sender fails the whole call.
base::Result<std::vector<ReadBatch>> BuildReadBatches(std::string_view chatJID, const std::vector<Message>& messages) {
  auto chat = ParseJID(chatJID);
  if (!chat) return std::move(chat).error();
  std::vector<ReadBatch> out;
  if (!IsGroupChat(chatJID)) {
    // With no messages a one-to-one chat yields no batch; a group yields none because the loop
    // below never runs.
    if (messages.empty()) return out;
    ReadBatch b{.Chat = *chat};
    for (const auto& m : messages) b.IDs.push_back(m.ID);
    out.push_back(std::move(b));
    return out;
  }
  std::map<std::string, size_t> bySender;
  for (const auto& m : messages) {
    auto sender = ParseJID(m.Sender);
    if (!sender) return base::Wrapf(std::move(sender).error(), "parse group message sender {}", base::Quote(m.Sender));
    // bySender maps a sender to its batch's index in out, so batches keep the order of first
    // appearance. Senders A, B, A give [A: m1, m3] and [B: m2].
    auto [it, fresh] = bySender.try_emplace(sender->String(), out.size());
    if (fresh) out.push_back(ReadBatch{.Chat = *chat, .Sender = *sender});
    out[it->second].IDs.push_back(m.ID);
  }
  return out;
}

// Shared path of every message send: it requires a connected client, refuses content too large for
// a frame before anything reaches the network, and sends under the background context rather than
// one from the caller.
base::Result<wa::SendResponse> SendThroughSlot(const ClientSlot& slot, const wa::JID& to,
                                           const wa::MessageContent& content) {
  auto client = slot.Connected();
  if (!client) return std::move(client).error();
  VYN_TRY(CheckEncodedSize(to, content));
  return (*client)->SendMessage(base::Context::Background(), to, content);
}

Sender::Sender(Shared& shared, Intake& intake) : s_(shared), intake_(intake) {}

base::Status Sender::SendText(const std::string& chatJID, const std::string& text, const std::string& quotedID) {
  // This early check makes a missing connection fail with the connection error before any parse or
  // limit error. SendThroughSlot checks again right before sending.
  VYN_TRY(s_.client.Connected());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  VYN_TRY(CheckTextLimit("send text", "text", text));
  wa::MessageContent content;
  // Without a quoted ID the text goes as a plain conversation. With one, it goes as an extended
  // text whose context names the quoted message, and the recorded row keeps that ID as ReplyTo.
  if (quotedID.empty()) {
    content.Conversation = text;
  } else {
    content.ExtendedText = wa::ExtendedTextMessage{.Text = text, .Context = wa::ContextInfo{.StanzaID = quotedID}};
  }
  auto resp = SendThroughSlot(s_.client, *to, content);
  if (!resp) return base::Wrap("send text", std::move(resp).error());
  // The row takes the ID and timestamp the network acknowledged, so the local copy matches the
  // server's message.
  intake_.RecordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Content = text, .Type = "text",
                     .Timestamp = resp->Timestamp, .ReplyTo = quotedID});
  return base::Ok();
}

// A forward is sent as a new, unquoted text with no forward marking.
base::Status Sender::ForwardMessage(const std::string& chatJID, const std::string& text) {
  return SendText(chatJID, text, "");
}

base::Status Sender::SendLink(const std::string& chatJID, const std::string& url, const std::string& text) {
  VYN_TRY(s_.client.Connected());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  // The text comes first and the URL follows on its own line; an empty text sends the URL alone.
  // The limit applies to the combined string.
  std::string full = text.empty() ? url : text + "\n" + url;
  VYN_TRY(CheckTextLimit("send link", "text", full));
  wa::MessageContent content;
  content.ExtendedText = wa::ExtendedTextMessage{.Text = full, .MatchedText = url};
  auto resp = SendThroughSlot(s_.client, *to, content);
  if (!resp) return std::move(resp).error();
  intake_.RecordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Content = full, .Type = "text",
                     .Timestamp = resp->Timestamp});
  return base::Ok();
}

base::Status Sender::SendMedia(const std::string& chatJID, const std::string& kind, const std::string& path,
                                const std::string& caption) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  VYN_TRY(CheckTextLimit("send media", "caption", caption));
  // Only the file's kind and size are looked at before the limit is checked; its bytes after.
  auto file = base::RegularFile::Open(path);
  if (!file) return base::Wrap("read file", std::move(file).error());
  // The file is opened before the kind is checked, so a missing file reports a read error even for
  // an unsupported kind.
  const MediaKind* mk = nullptr;
  for (const auto& k : kMediaKinds)
    if (k.kind == kind) mk = &k;
  if (!mk) return base::Errorf("unsupported media type: {}", base::Excerpt(kind));
  // The size comes from the opened file, and ReadAll is capped at the same limit in case the file
  // grows in between.
  if (file->Size() > mk->maxBytes)
    return base::Errorf("send media: {} of {} bytes exceeds the limit of {} bytes", kind, file->Size(), mk->maxBytes);
  auto data = file->ReadAll(mk->maxBytes);
  if (!data) return base::Wrap("read file", std::move(data).error());

  auto up = (*client)->Upload(base::Context::Background(), *data, mk->uploadType);
  if (!up) return base::Wrapf(std::move(up).error(), "upload {}", kind);
  wa::MediaMessage part =
      UploadedMedia(*up, AnnouncedMIME(*mk, *data), mk->caption ? caption : std::string(), data->size());
  wa::MessageContent content;
  // Only "document" can reach the last branch, since the table lookup above already refused every
  // other unknown kind.
  if (kind == "image") content.Image = part;
  else if (kind == "video") content.Video = part;
  else if (kind == "audio") content.Audio = part;
  else content.Document = part;

  auto resp = SendThroughSlot(s_.client, *to, content);
  if (!resp) return base::Wrap("send media", std::move(resp).error());
  // No local path reaches the page: the media worker fetches the sent file back into the cache
  // and sets the message's "/media/" address.
  intake_.RecordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Content = caption, .Type = kind,
                             .Timestamp = resp->Timestamp},
             ExtractMediaDescriptor(content));
  return base::Ok();
}

base::Status Sender::SendLocation(const std::string& chatJID, double latitude, double longitude) {
  VYN_TRY(s_.client.Connected());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  wa::MessageContent content;
  // A location carries no text, so only the frame-size check in SendThroughSlot applies.
  content.Location = wa::LocationMessage{.DegreesLatitude = latitude, .DegreesLongitude = longitude};
  auto resp = SendThroughSlot(s_.client, *to, content);
  if (!resp) return std::move(resp).error();
  intake_.RecordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Type = "location", .Timestamp = resp->Timestamp,
                     .Latitude = latitude, .Longitude = longitude});
  return base::Ok();
}

base::Status Sender::SendContact(const std::string& chatJID, const std::string& name, const std::string& phone) {
  VYN_TRY(s_.client.Connected());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  wa::MessageContent content;
  content.Contact = wa::ContactMessage{
      .DisplayName = name,
      .Vcard = fmt::format("BEGIN:VCARD\nVERSION:3.0\nFN:{}\nTEL;type=CELL;type=VOICE;waid={}:+{}\nEND:VCARD", name,
                           phone, phone)};
  auto resp = SendThroughSlot(s_.client, *to, content);
  if (!resp) return std::move(resp).error();
  intake_.RecordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Content = name, .Type = "contact",
                     .Timestamp = resp->Timestamp});
  return base::Ok();
}

base::Status Sender::SendPoll(const std::string& chatJID, const std::string& question,
                               const std::vector<std::string>& options, uint32_t selectableCount) {
  VYN_TRY(s_.client.Connected());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  wa::MessageContent content;
  content.PollCreation =
      wa::PollCreationMessage{.Name = question, .Options = options, .SelectableOptionsCount = selectableCount};
  auto resp = SendThroughSlot(s_.client, *to, content);
  if (!resp) return std::move(resp).error();
  // The recorded row keeps the question and options so the poll can be shown locally without the
  // network.
  intake_.RecordSent(Message{.ID = resp->ID, .ChatJID = to->String(), .Type = "poll", .Timestamp = resp->Timestamp,
                     .PollQuestion = question, .PollOptions = options});
  return base::Ok();
}

base::Status Sender::ReactToMessage(const std::string& messageID, const std::string& chatJID,
                                     const std::string& emoji) {
  VYN_TRY(s_.client.Connected());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  wa::MessageContent content;
  // The reaction names its target by chat and message ID. Its sender timestamp is the local wall
  // clock in milliseconds since the epoch.
  content.Reaction = wa::ReactionMessage{
      .Key = wa::MessageKey{.RemoteJID = to->String(), .FromMe = true, .ID = messageID},
      .Text = emoji,
      .SenderTimestampMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()};
  auto resp = SendThroughSlot(s_.client, *to, content);
  if (!resp) return std::move(resp).error();
  // The network has it: a local write failure is only logged.
  if (auto me = intake_.OwnActor()) {
    if (auto st = intake_.ApplyReaction(to->String(), messageID, *me, emoji, resp->Timestamp); !st)
      base::Logf("[SERVICE] {}", st.error().Message());
  }
  return base::Ok();
}

base::Status Sender::RevokeMessage(const std::string& messageID, const std::string& chatJID) {
  VYN_TRY(s_.client.Connected());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  auto resp = SendThroughSlot(s_.client, *to, wa::BuildRevoke(to->String(), "", messageID));
  if (!resp) return std::move(resp).error();
  if (auto me = intake_.OwnActor()) {
    // kSourceLocal marks the revocation as made on this device.
    if (auto st = intake_.ApplyRevoke(to->String(), messageID, *me, resp->Timestamp, kSourceLocal); !st)
      base::Logf("[SERVICE] {}", st.error().Message());
  }
  return base::Ok();
}

base::Status Sender::EditMessage(const std::string& messageID, const std::string& chatJID,
                                  const std::string& newText) {
  VYN_TRY(s_.client.Connected());
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  VYN_TRY(CheckTextLimit("edit message", "text", newText));
  wa::MessageContent edited;
  // The new text goes as a plain conversation wrapped by BuildEdit, so quote information on the
  // original is not resent.
  edited.Conversation = newText;
  auto resp = SendThroughSlot(s_.client, *to, wa::BuildEdit(to->String(), messageID, std::move(edited)));
  if (!resp) return std::move(resp).error();
  if (auto me = intake_.OwnActor()) {
    if (auto st = intake_.ApplyEdit(to->String(), messageID, *me, newText, resp->Timestamp, kSourceLocal); !st)
      base::Logf("[SERVICE] {}", st.error().Message());
  }
  return base::Ok();
}

base::Status Sender::SetPresence(const std::string& state) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  // Only the two account presence values are accepted; the error quotes an excerpt of the bad
  // input.
  if (state != wa::kPresenceAvailable && state != wa::kPresenceUnavailable)
    return base::Errorf("invalid presence type: {}", base::Excerpt(state));
  return (*client)->SendPresence(state);
}

base::Status Sender::SendChatPresence(const std::string& chatJID, const std::string& state) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto to = ParseJID(chatJID);
  if (!to) return std::move(to).error();
  // Only composing and paused are accepted as chat actions.
  if (state != wa::kChatComposing && state != wa::kChatPaused)
    return base::Errorf("invalid chat presence action: {}", base::Excerpt(state));
  return (*client)->SendChatPresence(*to, state, "");
}

base::Status Sender::MarkChatRead(const std::string& chatJID) {
  auto client = s_.client.Connected();
  if (!client) return std::move(client).error();
  auto messages = s_.chats->UnreadIncomingMessages(chatJID);
  auto batches = BuildReadBatches(chatJID, messages);
  if (!batches) return std::move(batches).error();
  // One timestamp serves every batch and the local commit, so receipts and stored read state
  // agree.
  base::SysTime now = base::Now();
  std::vector<std::string> ids;
  for (const auto& b : *batches) {
    // The first failing batch stops the call. Batches already sent stay unread locally and are
    // sent again on the next call.
    if (auto st = (*client)->MarkRead(b.IDs, base::UnixSeconds(now), b.Chat, b.Sender); !st) {
      base::Logf("[SERVICE] MarkRead error chat={} sender={} count={}: {}", chatJID, b.Sender.String(), b.IDs.size(),
                 st.error().Message());
      return base::Wrap("mark WhatsApp messages read", std::move(st).error());
    }
    ids.insert(ids.end(), b.IDs.begin(), b.IDs.end());
  }
  // Only IDs whose receipts were actually sent are committed as read.
  if (auto st = s_.chats->CommitChatRead(chatJID, ids, now); !st)
    return base::Wrap("persist read state", std::move(st).error());
  // The page is told only after the store has committed, first to refresh the chat list and then
  // with a read receipt naming the IDs.
  s_.wiring.Emit("wa:chat-list-update", base::Json());
  s_.wiring.Emit("wa:receipt", base::Json{{"ids", ids}, {"type", "read"}, {"chat", chatJID}});
  return base::Ok();
}

}  // namespace vyn::whatsapp
