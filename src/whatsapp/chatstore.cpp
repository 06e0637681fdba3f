/*
 * Keeps every chat and its messages in memory, packed against a shared string pool, and mirrors
 * each change into chats.db when a ChatDB is given. Most public methods take mu_ (shared for
 * reads, unique for writes) and call a *Locked variant; Batch calls those variants directly under
 * the lock Ingest already holds. byTime_ orders the chats newest first, and SetChatTimestamp keeps
 * it in step with each entry's listedTs and listedSeq. During Ingest, pending_ points at a Pending
 * record that gathers what the batch touched so the commit, or a one-by-one rewrite after a failed
 * commit, can settle it. unsaved_ keeps the keys of messages held in memory whose rows were not
 * written, so a repeated AddMessage retries the write.
 */
#include "whatsapp/chatstore.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "base/log.hpp"
#include "whatsapp/chat_records.hpp"
#include "whatsapp/jid_helpers.hpp"

namespace vyn::whatsapp {

struct ChatStore::ByTime {
  // Timestamp, arrival number, chat: newest first, and of equal timestamps the latest arrival.
  using Key = std::tuple<int64_t, uint64_t, ChatEntry*>;
  struct Cmp {
    bool operator()(const Key& a, const Key& b) const {
      // Descending order: a larger timestamp sorts first.
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
      // The entry pointer only breaks exact ties, so two chats never share a key and erase by key
      // removes only the chat it names.
      return std::get<2>(a) < std::get<2>(b);
    }
  };
  // Each key must match the entry's listedTs, listedSeq and address, because SetChatTimestamp and
  // DeleteChat find the node by rebuilding that key.
  std::set<Key, Cmp> set;
};

// Lives on Ingest's stack while pending_ points at it; it records what the batch wrote so the
// commit can settle unsaved_ and a failed commit can write it again.
struct ChatStore::Pending {
  // Entry and item index of each message written in the batch; the same message can appear more
  // than once.
  std::vector<std::pair<ChatEntry*, uint32_t>> messages;
  std::vector<MessageActivity> activities;
  std::vector<ChatEntry*> chats;
  // Deduplicates chats so each is saved once at the end of the batch, in order of first touch.
  std::unordered_set<ChatEntry*> dirty;
  base::Status failed = base::Ok();       // the first message row the transaction refused
  // UnsavedKey values of the rows SaveMessage refused; after a successful commit these go into
  // unsaved_.
  std::unordered_set<std::string> failedKeys;
};

ChatEntry* ChatStore::FindEntry(std::string_view jid) const {
  auto it = chats_.find(jid);
  return it == chats_.end() ? nullptr : it->second.get();
}

ChatEntry& ChatStore::Entry(std::string_view jid) {
  // Looked up first: most calls find the chat, and a JID is too long to build a key for free.
  if (auto it = chats_.find(jid); it != chats_.end()) return *it->second;
  // Reached only when the JID is missing, so the emplace always inserts.
  auto [it, inserted] = chats_.try_emplace(std::string(jid));
  it->second = std::make_unique<ChatEntry>();
  // The entry's jid is set from the map's own key.
  it->second->jid = it->first;
  return *it->second;
}

ChatStore::ChatStore(std::shared_ptr<ChatDB> db)
    : db_(std::move(db)), strings_(std::make_unique<StringPool>()), byTime_(std::make_unique<ByTime>()) {
  // Without a database the store starts empty and stays memory-only.
  if (db_) Load();
}

ChatStore::~ChatStore() = default;

std::unique_ptr<ChatStore> NewChatStore(std::shared_ptr<ChatDB> db) { return std::make_unique<ChatStore>(std::move(db)); }

// Precondition: e.chat is set. Moves the chat to its new place in byTime_, or lists it for the
// first time.
void ChatStore::SetChatTimestamp(ChatEntry& e, int64_t ts) {
  e.chat->Timestamp = ts;
  // Nothing to do when the key is unchanged; a changed timestamp or a new arrival number (e.seq)
  // forces the move.
  if (e.listed && e.listedTs == ts && e.listedSeq == e.seq) return;
  ByTime::Key key{ts, e.seq, &e};
  // The chat's node is reused, and the hint fits the usual case: a chat moving to the top.
  if (e.listed) {
    // Looked up by the old key, which is why listedTs and listedSeq are stored apart from the
    // chat's current timestamp.
    auto node = byTime_->set.extract({e.listedTs, e.listedSeq, &e});
    node.value() = key;
    byTime_->set.insert(byTime_->set.begin(), std::move(node));
  } else {
    byTime_->set.insert(byTime_->set.begin(), key);
  }
  e.listed = true;
  e.listedTs = ts;
  e.listedSeq = e.seq;
}

// Outside a batch the chat is saved at once and a failure is only logged; inside one the save
// waits for the end of Ingest.
void ChatStore::PersistChat(ChatEntry& e) {
  if (!db_ || !e.chat) return;
  if (pending_) {
    if (pending_->dirty.insert(&e).second) pending_->chats.push_back(&e);
    return;
  }
  if (auto st = db_->SaveChat(*e.chat); !st)
    base::Logf("[CHATSTORE] save chat {}: {}", e.jid, st.error().Message());
}

void ChatStore::PersistMessage(ChatEntry& e, uint32_t idx) {
  if (!db_) return;
  // Inside a batch the message is recorded for Ingest and still written now, within the open
  // transaction.
  if (pending_) pending_->messages.emplace_back(&e, idx);
  if (auto st = db_->SaveMessage(e.items[idx].Unpack(*strings_, e.jid)); !st)
    base::Logf("[CHATSTORE] save message {} of {}: {}", e.items[idx].ID(), e.jid, st.error().Message());
}

// Only called inside a batch. A refused row is logged, the first failure is kept as the batch's
// result, and the message is marked for unsaved_.
void ChatStore::PendingSave(const Message& m) {
  if (auto st = db_->SaveMessage(m); !st) {
    base::Logf("[CHATSTORE] save message {} of {}: {}", m.ID, m.ChatJID, st.error().Message());
    // A Status tests true when ok, so this keeps the first failure and ignores later ones.
    if (pending_->failed) pending_->failed = base::Wrap("store messages", st.error());
    pending_->failedKeys.insert(UnsavedKey(m.ChatJID, m.ID));
  }
}

// Joins chat JID and message ID with a newline, so "a@x" and "M1" give "a@x\nM1".
std::string ChatStore::UnsavedKey(std::string_view chatJID, std::string_view id) {
  std::string k;
  k.reserve(chatJID.size() + 1 + id.size());
  k.append(chatJID).push_back('\n');
  k.append(id);
  return k;
}

void ChatStore::UpsertChat(const Chat& chat) {
  std::unique_lock lk(mu_);
  UpsertChatLocked(chat);
}

// A new chat is taken whole. A known one is merged: name and phone only when not empty, last
// message only when present, unread count only when positive (zero never clears it), avatar
// always, timestamp never lowered.
void ChatStore::UpsertChatLocked(const Chat& in) {
  ChatEntry& e = Entry(in.JID);
  if (!e.chat) {
    e.chat = in;
    SetChatTimestamp(e, in.Timestamp);
  } else {
    Chat& c = *e.chat;
    if (!in.Name.empty()) c.Name = in.Name;
    if (!in.Phone.empty()) c.Phone = in.Phone;
    if (in.LastMessage) c.LastMessage = in.LastMessage;
    if (in.UnreadCount > 0) c.UnreadCount = in.UnreadCount;
    c.Avatar = in.Avatar;
    SetChatTimestamp(e, std::max(c.Timestamp, in.Timestamp));
  }
  PersistChat(e);
}

base::Result<bool> ChatStore::AddMessage(Message message) {
  std::unique_lock lk(mu_);
  return AddMessageLocked(std::move(message));
}

base::Result<bool> ChatStore::AddMessageLocked(Message m) {
  // Technical types are dropped and reported as not added.
  if (IsTechnicalType(m.Type)) return false;
  ApplyDerivedStatus(m);
  if (auto* known = FindEntry(m.ChatJID)) {
    if (auto idx = known->Find(m.ID)) {
      // Kept in memory by a failed batch: this is the retry that writes it.
      auto key = unsaved_.empty() ? std::string() : UnsavedKey(m.ChatJID, m.ID);
      // A known message is a duplicate and is skipped, unless it sits in unsaved_ and a database
      // exists.
      if (key.empty() || !unsaved_.contains(key) || !db_) return false;
      // Inside a batch the retry's outcome is settled by Ingest from failedKeys after the commit.
      if (pending_) {
        pending_->messages.emplace_back(known, *idx);
        PendingSave(known->items[*idx].Unpack(*strings_, known->jid));
        return true;
      }
      // On failure the error is returned and the key stays in unsaved_ for the next retry.
      VYN_TRY(db_->SaveMessage(known->items[*idx].Unpack(*strings_, known->jid)));
      unsaved_.erase(key);
      return true;
    }
  }
  // The row first: a message that is not in chats.db is not kept in memory either. Inside a batch
  // the commit decides; Ingest marks what it could not write.
  if (db_) {
    if (pending_) {
      PendingSave(m);
    } else {
      // Outside a batch a refused row returns before anything changes in memory.
      VYN_TRY(db_->SaveMessage(m));
    }
  }
  ChatEntry& e = Entry(m.ChatJID);
  Packed p;
  p.Pack(m, *strings_, e.memo);
  uint32_t idx = e.Append(std::move(p));
  // A fresh arrival number puts this chat ahead of others with the same timestamp.
  e.seq = ++arrivals_;
  if (db_ && pending_) pending_->messages.emplace_back(&e, idx);
  bool incoming = !m.FromMe;
  if (e.chat) {
    Chat& c = *e.chat;
    // An empty chat name is filled from the sender's name, only for incoming messages.
    if (c.Name.empty() && incoming && !m.SenderName.empty()) c.Name = m.SenderName;
    int64_t ts = std::max(c.Timestamp, m.Timestamp);
    if (incoming) ++c.UnreadCount;
    // The added message becomes the last message whatever its timestamp, while the chat's
    // timestamp never decreases.
    c.LastMessage = std::move(m);
    SetChatTimestamp(e, ts);
  } else {
    Chat c;
    c.JID = m.ChatJID;
    // A new chat takes the sender's name and counts one unread only when the message is incoming.
    c.Name = m.SenderName;
    c.UnreadCount = incoming ? 1 : 0;
    c.IsGroup = IsGroupJID(m.ChatJID);
    int64_t ts = m.Timestamp;
    c.LastMessage = std::move(m);
    e.chat = std::move(c);
    SetChatTimestamp(e, ts);
  }
  PersistChat(e);
  return true;
}

std::vector<Chat> ChatStore::GetChats(int limit, int offset) const {
  std::shared_lock lk(mu_);
  std::vector<Chat> out;
  // Paging over the newest-first order; std::next walks offset nodes. With 5 chats, offset 3 and
  // limit 10, the last two chats are returned.
  if (limit <= 0 || offset < 0 || static_cast<size_t>(offset) >= byTime_->set.size()) return out;
  auto it = std::next(byTime_->set.begin(), offset);
  for (; it != byTime_->set.end() && out.size() < static_cast<size_t>(limit); ++it) out.push_back(*std::get<2>(*it)->chat);
  return out;
}

std::vector<Message> ChatStore::GetMessages(std::string_view chatJID, int limit, int offset) const {
  std::shared_lock lk(mu_);
  std::vector<Message> out;
  const ChatEntry* e = FindEntry(chatJID);
  if (!e || limit <= 0 || offset < 0) return out;
  auto n = static_cast<int64_t>(e->order.Size());
  // Offset counts back from the end of order. With 10 messages, offset 2 and limit 3: end is 8,
  // start is 5, so positions 5, 6 and 7 come back in order.
  int64_t end = n - offset;
  if (end <= 0) return out;
  int64_t start = std::max<int64_t>(0, end - limit);
  out.reserve(static_cast<size_t>(end - start));
  e->order.Visit(static_cast<size_t>(start), static_cast<size_t>(end),
                 [&](uint32_t i) { out.push_back(e->items[i].Unpack(*strings_, e->jid)); });
  return out;
}

std::optional<Chat> ChatStore::GetChat(std::string_view jid) const {
  std::shared_lock lk(mu_);
  const ChatEntry* e = FindEntry(jid);
  if (!e || !e->chat) return std::nullopt;
  return e->chat;
}

std::optional<Message> ChatStore::GetMessage(std::string_view chatJID, std::string_view id) const {
  std::shared_lock lk(mu_);
  const ChatEntry* e = FindEntry(chatJID);
  if (!e) return std::nullopt;
  auto idx = e->Find(id);
  if (!idx) return std::nullopt;
  return e->items[*idx].Unpack(*strings_, e->jid);
}

bool ChatStore::HasMessage(std::string_view chatJID, std::string_view id) const {
  std::shared_lock lk(mu_);
  const ChatEntry* e = FindEntry(chatJID);
  return e && e->Find(id).has_value();
}

std::vector<Message> ChatStore::UnreadIncomingMessages(std::string_view chatJID) const {
  std::shared_lock lk(mu_);
  std::vector<Message> out;
  const ChatEntry* e = FindEntry(chatJID);
  if (!e) return out;
  // Only messages listed in the entry's unread index, in that index's order.
  for (uint32_t i : e->unread) out.push_back(e->items[i].Unpack(*strings_, e->jid));
  return out;
}

// Returns whether the status changed. "failed" is accepted only over "pending"; any other status
// only when it ranks above the current one.
bool ChatStore::AdvanceMessageStatus(std::string_view chatJID, std::string_view id, std::string_view status) {
  std::unique_lock lk(mu_);
  ChatEntry* e = FindEntry(chatJID);
  if (!e) return false;
  auto idx = e->Find(id);
  if (!idx) return false;
  Packed& p = e->items[*idx];
  const std::string& current = strings_->Get(p.status);
  if (status == "failed") {
    if (current != "pending") return false;
  } else if (DeliveryStatusRank(status) <= DeliveryStatusRank(current)) {
    return false;
  }
  p.status = strings_->Intern(status);
  // "read" and "played" also mark the message read.
  if (status == "read" || status == "played") e->SetRead(*idx, true);
  // The chat's copy of its last message is refreshed so it shows the new status.
  if (e->chat && e->chat->LastMessage && e->chat->LastMessage->ID == id) {
    e->chat->LastMessage = p.Unpack(*strings_, e->jid);
    PersistChat(*e);
  }
  PersistMessage(*e, *idx);
  return true;
}

base::Status ChatStore::RecordMessageActivity(MessageActivity activity) {
  std::unique_lock lk(mu_);
  return RecordActivityLocked(std::move(activity));
}

base::Status ChatStore::RecordActivityLocked(MessageActivity a) {
  // A zero timestamp becomes the current time in Unix seconds.
  if (a.Timestamp == 0) a.Timestamp = base::UnixSeconds(base::Now());
  if (!db_) return base::Ok();
  // Kept for Ingest's rewrite, but written now inside the batch's transaction.
  if (pending_) pending_->activities.push_back(a);
  return db_->SaveMessageActivity(a);
}

std::vector<MessageActivity> ChatStore::GetMessageActivities(std::string_view chatJID, std::string_view id) const {
  std::shared_lock lk(mu_);
  // Activities live only in the database, so a store without one has none; errors are logged and
  // give an empty list.
  if (!db_) return {};
  auto r = db_->GetMessageActivities(chatJID, id);
  if (!r) {
    base::Logf("[CHATSTORE] GetMessageActivities error: {}", r.error().Message());
    return {};
  }
  return std::move(*r);
}

// The database is written first; if that fails, memory is left as it was.
base::Status ChatStore::CommitChatRead(std::string_view chatJID, const std::vector<std::string>& ids,
                                       base::SysTime readAt) {
  std::unique_lock lk(mu_);
  ChatEntry* e = FindEntry(chatJID);
  std::vector<uint32_t> changed;
  size_t remaining = 0;
  if (e) {
    for (const auto& id : ids) {
      auto idx = e->Find(id);
      // Unknown IDs and outgoing messages are skipped.
      if (idx && !e->items[*idx].Has(kFromMe)) changed.push_back(*idx);
    }
    std::sort(changed.begin(), changed.end());
    // Duplicate IDs collapse to one index, so an unread message is subtracted once.
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    // For example, with 5 unread and ids naming 2 unread incoming messages plus one already read,
    // remaining is 3.
    remaining = e->unread.size();
    for (uint32_t i : changed)
      if (e->items[i].IncomingUnread()) --remaining;
  }
  if (db_) {
    std::vector<Message> msgs;
    msgs.reserve(changed.size());
    for (uint32_t i : changed) msgs.push_back(e->items[i].Unpack(*strings_, e->jid));
    // Runs even when the chat is not in memory, then with no messages and an unread count of 0.
    VYN_TRY(db_->CommitChatRead(chatJID, msgs, base::UnixSeconds(readAt), static_cast<int>(remaining)));
  }
  if (!e) return base::Ok();
  uint32_t readStatus = strings_->Intern("read");
  bool lastChanged = false;
  for (uint32_t i : changed) {
    e->SetRead(i, true);
    e->items[i].status = readStatus;
    if (e->chat && e->chat->LastMessage && e->chat->LastMessage->ID == e->items[i].ID()) lastChanged = true;
  }
  if (e->chat) {
    e->chat->UnreadCount = static_cast<int>(remaining);
    if (lastChanged) {
      auto idx = e->Find(e->chat->LastMessage->ID);
      // The last message is among the changed items here, so Find succeeds.
      e->chat->LastMessage = e->items[*idx].Unpack(*strings_, e->jid);
    }
  }
  return base::Ok();
}

base::Status ChatStore::ApplyHistoryUnreadState(std::string_view chatJID, int unreadCount) {
  std::unique_lock lk(mu_);
  return ApplyHistoryUnreadStateLocked(chatJID, unreadCount);
}

// Of the chat's incoming messages in order, the last u stay unread and "received"; the rest become
// read with a "read" activity at the message's own timestamp.
base::Status ChatStore::ApplyHistoryUnreadStateLocked(std::string_view chatJID, int unreadCount) {
  ChatEntry* e = FindEntry(chatJID);
  if (!e) return base::Ok();
  std::vector<uint32_t> incoming;
  e->order.Visit(0, e->order.Size(), [&](uint32_t i) {
    if (!e->items[i].Has(kFromMe)) incoming.push_back(i);
  });
  const auto k = static_cast<int64_t>(incoming.size());
  // Clamped to what exists. With 5 incoming messages and unreadCount 2, positions 0 to 2 are read
  // and 3 and 4 stay unread; with unreadCount 7 all 5 stay unread.
  const int64_t u = std::clamp<int64_t>(unreadCount, 0, k);
  const uint32_t readStatus = strings_->Intern("read"), receivedStatus = strings_->Intern("received");
  for (int64_t pos = 0; pos < k; ++pos) {
    uint32_t i = incoming[static_cast<size_t>(pos)];
    bool read = pos < k - u;
    e->SetRead(i, read);
    e->items[i].status = read ? readStatus : receivedStatus;
    if (!db_) continue;
    if (pending_) pending_->messages.emplace_back(e, i);
    Message m = e->items[i].Unpack(*strings_, e->jid);
    // Each message is written as it is changed; the first error returns at once with the earlier
    // rows already written.
    VYN_TRY(db_->SaveMessage(m));
    if (read) {
      MessageActivity a{e->jid, m.ID, "read", "", m.Timestamp, std::string(kSourceHistorySync)};
      if (pending_) pending_->activities.push_back(a);
      VYN_TRY(db_->SaveMessageActivity(a));
    }
  }
  if (!e->chat) return base::Ok();
  e->chat->UnreadCount = static_cast<int>(u);
  if (e->chat->LastMessage) {
    if (auto idx = e->Find(e->chat->LastMessage->ID)) e->chat->LastMessage = e->items[*idx].Unpack(*strings_, e->jid);
  }
  if (!db_) return base::Ok();
  // Inside a batch the chat save waits for the end of Ingest.
  if (pending_) {
    PersistChat(*e);
    return base::Ok();
  }
  return db_->SaveChat(*e->chat);
}

base::Status ChatStore::DeleteChat(std::string_view jid) {
  std::unique_lock lk(mu_);
  // The database first: if it refuses, the chat stays in memory.
  if (db_) VYN_TRY(db_->DeleteChat(jid));
  if (auto it = chats_.find(jid); it != chats_.end()) {
    // byTime_ is cleaned before the entry is destroyed, since its key holds the entry's address.
    if (it->second->listed)
      byTime_->set.erase({it->second->listedTs, it->second->listedSeq, it->second.get()});
    chats_.erase(it);
  }
  return base::Ok();
}

namespace {
// Any field other than IsPinned or IsArchived is treated as IsMuted.
void SetFlag(Chat& c, ChatField f, bool on) {
  if (f == ChatField::IsPinned) c.IsPinned = on;
  else if (f == ChatField::IsArchived) c.IsArchived = on;
  else c.IsMuted = on;
}
}  // namespace

// A flag setter: an unknown chat is a no-op, and the column is written before memory so a failure
// leaves both unchanged.
#define VYN_CHAT_FLAG(Method, Field)                               \
  base::Status ChatStore::Method(std::string_view jid, bool on) {  \
    std::unique_lock lk(mu_);                                      \
    ChatEntry* e = FindEntry(jid);                                      \
    if (!e || !e->chat) return base::Ok();                         \
    if (db_) VYN_TRY(db_->UpdateChatField(jid, Field, on));        \
    SetFlag(*e->chat, Field, on);                                  \
    return base::Ok();                                             \
  }
VYN_CHAT_FLAG(PinChat, ChatField::IsPinned)
VYN_CHAT_FLAG(ArchiveChat, ChatField::IsArchived)
VYN_CHAT_FLAG(MuteChat, ChatField::IsMuted)
#undef VYN_CHAT_FLAG

std::string ChatStore::FindChatJIDByPhone(std::string_view phone) const {
  // Computed before taking the lock; a phone with nothing comparable matches no chat.
  std::string key = ComparablePhone(phone);
  if (key.empty()) return {};
  std::shared_lock lk(mu_);
  std::string found;
  for (const auto& [jid, e] : chats_) {
    if (!e->chat) continue;
    const Chat& c = *e->chat;
    bool lid = IsLidJID(c.JID);
    std::string k = ComparablePhone(c.Phone);
    // A chat without a phone takes its key from its own JID, unless it is a group or a LID chat.
    if (k.empty() && !c.IsGroup && !IsGroupJID(c.JID) && !lid) k = ComparablePhone(c.JID);
    if (k != key) continue;
    // A LID chat wins at once; otherwise the last match in map order is returned.
    if (lid) return c.JID;
    found = c.JID;
  }
  return found;
}

// Clears memory only; chats.db is left untouched.
void ChatStore::Reset() {
  std::unique_lock lk(mu_);
  byTime_->set.clear();
  chats_.clear();
  unsaved_.clear();
  // Replaced after the entries are gone, since packed messages refer into the pool.
  strings_ = std::make_unique<StringPool>();
}

// Holds the unique lock for the whole batch. Without a transaction, rows are written one by one as
// they come, and the commit below then fails into the rewrite.
base::Status ChatStore::Ingest(const std::function<void(Batch&)>& fn) {
  std::unique_lock lk(mu_);
  Pending pending;
  std::optional<base::sqlite::Tx> tx;
  if (db_) {
    if (auto t = db_->Begin(); t) tx.emplace(std::move(*t));
    else base::Logf("[CHATSTORE] Ingest without a transaction: {}", t.error().Message());
  }
  pending_ = &pending;
  // Resets pending_ if fn throws, since pending dies with this frame.
  struct ClearPending {
    Pending*& p;
    ~ClearPending() { p = nullptr; }
  } clearPending{pending_};
  Batch batch(*this);
  fn(batch);
  pending_ = nullptr;
  if (!db_) return base::Ok();
  // Errors here are ignored: the commit's outcome, or the rewrite below, decides them.
  for (ChatEntry* e : pending.chats) (void)db_->SaveChat(*e->chat);
  base::Status st = tx ? tx->Commit() : base::Status(base::Error("no transaction"));
  if (st) {
    // After a commit, each message's unsaved_ entry follows whether its row was refused.
    for (auto [e, idx] : pending.messages) {
      auto key = UnsavedKey(e->jid, e->items[idx].ID());
      if (pending.failedKeys.contains(key)) unsaved_.insert(std::move(key));
      else if (!unsaved_.empty()) unsaved_.erase(key);
    }
    // The first refused row, or ok.
    return pending.failed;
  }
  // The transaction is gone; write the same changes one by one so the file ends as it would have.
  base::Logf("[CHATSTORE] Ingest commit failed, writing changes one by one: {}", st.error().Message());
  base::Status first = base::Ok();
  // Every recorded message, activity and chat is written again; only message failures are
  // returned, as the first one.
  for (auto [e, idx] : pending.messages) {
    auto key = UnsavedKey(e->jid, e->items[idx].ID());
    if (auto w = db_->SaveMessage(e->items[idx].Unpack(*strings_, e->jid)); !w) {
      base::Logf("[CHATSTORE] save message {} of {}: {}", e->items[idx].ID(), e->jid, w.error().Message());
      unsaved_.insert(std::move(key));
      if (first) first = base::Wrap("store messages", w.error());
    } else {
      unsaved_.erase(key);
    }
  }
  for (const auto& a : pending.activities)
    if (auto w = db_->SaveMessageActivity(a); !w)
      base::Logf("[CHATSTORE] save activity of {}: {}", a.MessageID, w.error().Message());
  for (ChatEntry* e : pending.chats)
    if (auto w = db_->SaveChat(*e->chat); !w) base::Logf("[CHATSTORE] save chat {}: {}", e->jid, w.error().Message());
  return first;
}

// Returns the number of chats changed. A name equal to ClearNameIf is cleared, then empty name and
// phone are filled; for example "Bob" with ClearNameIf "Bob" and Name "Robert" becomes "Robert"
// and counts once.
int ChatStore::ApplyNameUpdates(const std::vector<NameUpdate>& updates) {
  std::unique_lock lk(mu_);
  int changed = 0;
  for (const auto& u : updates) {
    ChatEntry* e = FindEntry(u.JID);
    if (!e || !e->chat) continue;
    Chat& c = *e->chat;
    bool dirty = false;
    if (!u.ClearNameIf.empty() && c.Name == u.ClearNameIf) {
      // Cleared in memory before the database call; if that call fails, the update stops here and
      // is not counted.
      c.Name.clear();
      if (db_) {
        if (auto st = db_->ClearChatName(u.JID); !st) {
          base::Logf("[CHATSTORE] clear name of {}: {}", u.JID, st.error().Message());
          continue;
        }
      }
      dirty = true;
    }
    if (!u.Name.empty() && c.Name.empty()) {
      c.Name = u.Name;
      dirty = true;
    }
    if (!u.Phone.empty() && c.Phone.empty()) {
      c.Phone = u.Phone;
      dirty = true;
    }
    if (!dirty) continue;
    PersistChat(*e);
    ++changed;
  }
  return changed;
}

bool ChatStore::Batch::AddMessage(Message message) {
  // Inside a batch no row is written before the commit, so no error can come back here.
  auto r = s_.AddMessageLocked(std::move(message));
  return r && *r;
}
// The Batch methods run their Locked variants under the lock Ingest holds.
void ChatStore::Batch::UpsertChat(const Chat& chat) { s_.UpsertChatLocked(chat); }
base::Status ChatStore::Batch::RecordMessageActivity(MessageActivity activity) {
  return s_.RecordActivityLocked(std::move(activity));
}
base::Status ChatStore::Batch::ApplyHistoryUnreadState(std::string_view chatJID, int unreadCount) {
  return s_.ApplyHistoryUnreadStateLocked(chatJID, unreadCount);
}

}  // namespace vyn::whatsapp
