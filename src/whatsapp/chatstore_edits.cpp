// ChatStore: changes to stored messages (star, media, edits, reactions, revocations). Each takes
// mu_ exclusively for the whole change, database write included, like the rest of the store.
#include "whatsapp/chatstore.hpp"

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "whatsapp/chat_records.hpp"

namespace vyn::whatsapp {

// An unknown chat or message returns Ok and changes nothing. With a database, the whole message
// row is saved with the new flag before the packed bit changes, so a failed save leaves memory as
// it was. The chat's last-message copy is not touched.
base::Status ChatStore::StarMessage(std::string_view chatJID, std::string_view id, bool on) {
  std::unique_lock lk(mu_);
  ChatEntry* e = FindEntry(chatJID);
  if (!e) return base::Ok();
  auto idx = e->Find(id);
  if (!idx) return base::Ok();
  if (db_) {
    Message m = e->items[*idx].Unpack(*strings_, e->jid);
    m.IsStarred = on;
    VYN_TRY(db_->SaveMessage(m));
  }
  e->items[*idx].Set(kIsStarred, on);
  return base::Ok();
}

std::optional<Message> ChatStore::UpdateMessageMedia(std::string_view chatJID, std::string_view id,
                                                     const MediaUpdate& u) {
  std::unique_lock lk(mu_);
  ChatEntry* e = FindEntry(chatJID);
  if (!e) return std::nullopt;
  auto idx = e->Find(id);
  if (!idx) return std::nullopt;
  // A reference into items, so it stays valid only while mu_ is held and items does not grow.
  Packed& p = e->items[*idx];
  Message m = p.Unpack(*strings_, e->jid);
  // Only non-empty values overwrite, so an update cannot clear a field. MediaSize and PTT follow
  // the same rule: a size of 0 or PTT false keeps what is stored.
  auto take = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  take(m.MediaURL, u.MediaURL);
  take(m.MediaMime, u.MediaMime);
  take(m.MediaSHA256, u.MediaSHA256);
  take(m.MediaFileName, u.MediaFileName);
  take(m.MediaTransferStatus, u.MediaTransferStatus);
  if (u.MediaSize > 0) m.MediaSize = u.MediaSize;
  if (u.PTT) m.PTT = true;
  // Memory is repacked first, and only then is the row written through PersistMessage, which
  // returns no status to this method.
  p.Pack(m, *strings_, e->memo);
  PersistMessage(*e, *idx);
  if (e->chat && e->chat->LastMessage && e->chat->LastMessage->ID == id) {
    e->chat->LastMessage = m;
    PersistChat(*e);
  }
  return m;
}

// write runs only with a database. Its error returns before Pack, so the packed record is
// unchanged. The chat's copy is replaced only when touchLast is set and the chat's last message
// has the same ID.
base::Result<std::optional<Message>> ChatStore::ChangeMessage(
    ChatEntry& e, uint32_t idx, Message m, const std::function<base::Status(const Message&)>& write, bool touchLast) {
  if (db_) VYN_TRY(write(m));
  e.items[idx].Pack(m, *strings_, e.memo);
  if (touchLast && e.chat && e.chat->LastMessage && e.chat->LastMessage->ID == m.ID) {
    e.chat->LastMessage = m;
    PersistChat(e);
  }
  return std::optional<Message>(std::move(m));
}

base::Result<std::optional<Message>> ChatStore::ApplyEdit(std::string_view chatJID, std::string_view id,
                                                          const std::string& newText, MessageEdit edit) {
  std::unique_lock lk(mu_);
  ChatEntry* e = FindEntry(chatJID);
  auto idx = e ? e->Find(id) : std::nullopt;
  if (!idx) return std::optional<Message>();
  Message m = e->items[*idx].Unpack(*strings_, e->jid);
  // A revoked message, or an edit whose text equals the current text, returns no result and writes
  // nothing.
  if (m.Type == kRevokedType || m.Content == newText) return std::optional<Message>();
  // edit is captured by reference in the write lambda, so SaveMessageEdit receives the replaced
  // text set here.
  edit.PreviousContent = std::move(m.Content);
  m.Content = newText;
  m.IsEdited = true;
  return ChangeMessage(*e, *idx, std::move(m), [&](const Message& c) { return db_->SaveMessageEdit(c, edit); }, true);
}

base::Result<std::optional<Message>> ChatStore::ApplyReaction(std::string_view chatJID, std::string_view id,
                                                              MessageReaction r) {
  std::unique_lock lk(mu_);
  ChatEntry* e = FindEntry(chatJID);
  auto idx = e ? e->Find(id) : std::nullopt;
  if (!idx) return std::optional<Message>();
  Message m = e->items[*idx].Unpack(*strings_, e->jid);
  if (m.Type == kRevokedType) return std::optional<Message>();
  auto it = std::find_if(m.Reactions.begin(), m.Reactions.end(),
                         [&](const MessageReaction& k) { return k.Sender == r.Sender; });
  // Only a strictly older reaction is ignored. Example: with 100 kept, one at 99 is ignored, while
  // one at 100 with a different emoji replaces it.
  if (it != m.Reactions.end() && it->Timestamp > r.Timestamp) return std::optional<Message>();  // a late arrival
  if (r.Emoji.empty()) {
    if (it == m.Reactions.end()) return std::optional<Message>();
    m.Reactions.erase(it);
  } else if (it != m.Reactions.end()) {
    if (it->Emoji == r.Emoji) return std::optional<Message>();
    *it = std::move(r);
  } else {
    m.Reactions.push_back(std::move(r));
  }
  // touchLast is false, so the chat's last-message copy keeps its old reactions.
  return ChangeMessage(*e, *idx, std::move(m), [&](const Message& c) { return db_->SaveMessage(c); }, false);
}

base::Result<std::optional<Message>> ChatStore::ApplyRevoke(std::string_view chatJID, std::string_view id,
                                                            MessageActivity activity) {
  std::unique_lock lk(mu_);
  ChatEntry* e = FindEntry(chatJID);
  auto idx = e ? e->Find(id) : std::nullopt;
  if (!idx) return std::optional<Message>();
  Message old = e->items[*idx].Unpack(*strings_, e->jid);
  if (old.Type == kRevokedType) return std::optional<Message>();
  if (activity.Timestamp == 0) activity.Timestamp = base::UnixSeconds(base::Now());
  // What stays is what names the message, who sent it, when, and how far it got.
  Message m{.ID = old.ID, .ChatJID = old.ChatJID, .Sender = old.Sender, .SenderName = old.SenderName,
            .Content = std::string(kRevokedText), .Type = std::string(kRevokedType), .Timestamp = old.Timestamp,
            .FromMe = old.FromMe, .IsRead = old.IsRead, .DeliveryStatus = old.DeliveryStatus,
            .IsStarred = old.IsStarred, .ReplyTo = old.ReplyTo};
  // activity is captured by reference, so SaveRevoke receives the timestamp filled in above.
  return ChangeMessage(
      *e, *idx, std::move(m), [&](const Message& c) { return db_->SaveRevoke(c.ChatJID, c.ID, activity); }, true);
}

// Reads from chats.db only. Memory keeps no edit history, so this needs the database.
std::vector<MessageEdit> ChatStore::GetMessageEdits(std::string_view chatJID, std::string_view id) const {
  std::shared_lock lk(mu_);
  if (!db_) return {};
  auto r = db_->GetMessageEdits(chatJID, id);
  if (!r) {
    base::Logf("[CHATSTORE] GetMessageEdits error: {}", r.error().Message());
    return {};
  }
  return std::move(*r);
}

}  // namespace vyn::whatsapp
