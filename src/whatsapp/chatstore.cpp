#include "whatsapp/chatstore.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "whatsapp/jid_helpers.hpp"
#include "whatsapp/order_index.hpp"

namespace vyn::whatsapp {

// Sender, sender-name, type and status texts repeat across messages: each distinct text is kept
// once and messages hold its number. Number 0 is "".
class StringPool {
 public:
  StringPool() { Intern(""); }
  uint32_t Intern(std::string_view s) {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    const std::string& kept = strs_.emplace_back(s);
    auto id = static_cast<uint32_t>(strs_.size() - 1);
    ids_.emplace(std::string_view(kept), id);
    return id;
  }
  const std::string& Get(uint32_t id) const { return strs_[id]; }
  // Intern with a one-entry memo: consecutive messages of a chat mostly repeat the same texts.
  uint32_t Intern(std::string_view s, uint32_t& memo) {
    if (strs_[memo] == s) return memo;
    return memo = Intern(s);
  }

 private:
  std::deque<std::string> strs_;  // a deque never moves its elements, so the views stay valid
  std::unordered_map<std::string_view, uint32_t> ids_;
};

namespace {

// The text fields packed into one buffer per message, in this order; bit i of the mask says the
// i-th one is non-empty.
constexpr std::string Message::*kTextFields[] = {
    &Message::ID,          &Message::Content,       &Message::ReplyTo,
    &Message::MediaURL,    &Message::MediaMime,     &Message::MediaSHA256,
    &Message::MediaFileName, &Message::MediaTransferStatus, &Message::Caption,
    &Message::PollQuestion,
};
constexpr size_t kNumText = std::size(kTextFields);

enum Flag : uint8_t {
  kFromMe = 1,
  kIsRead = 2,
  kIsStarred = 4,
  kIsEdited = 8,
  kIsForwarded = 16,
  kPTT = 32,
};

// Fields most messages leave at zero.
struct Extra {
  double latitude = 0;
  double longitude = 0;
  int64_t mediaSize = 0;
  std::vector<MessageReaction> reactions;
  std::vector<std::string> pollOptions;
};

void PutVarint(char*& p, size_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
}

size_t GetVarint(const char*& p) {
  size_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
}

size_t VarintLen(size_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

}  // namespace

// One stored message, about 48 bytes plus its texts; the chat JID is the owning entry's.
struct Packed {
  int64_t timestamp = 0;
  std::unique_ptr<char[]> text;
  std::unique_ptr<Extra> extra;
  uint32_t sender = 0, senderName = 0, type = 0, status = 0;
  uint16_t textMask = 0;
  uint8_t flags = 0;

  bool Has(Flag f) const { return flags & f; }
  void Set(Flag f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
  bool IncomingUnread() const { return !Has(kFromMe) && !Has(kIsRead); }

  std::string_view ID() const {
    if (!(textMask & 1)) return {};
    const char* p = text.get();
    size_t n = GetVarint(p);
    return {p, n};
  }

  void PackTexts(const Message& m) {
    size_t total = 0;
    textMask = 0;
    for (size_t i = 0; i < kNumText; ++i) {
      const std::string& s = m.*kTextFields[i];
      if (s.empty()) continue;
      textMask |= static_cast<uint16_t>(1u << i);
      total += VarintLen(s.size()) + s.size();
    }
    if (total == 0) {
      text.reset();
      return;
    }
    text.reset(new char[total]);
    char* p = text.get();
    for (size_t i = 0; i < kNumText; ++i) {
      const std::string& s = m.*kTextFields[i];
      if (s.empty()) continue;
      PutVarint(p, s.size());
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    }
  }

  // The pooled numbers last used by a chat, to skip most pool look-ups.
  struct Memo {
    uint32_t sender = 0, senderName = 0, type = 0, status = 0;
  };

  void Pack(const Message& m, StringPool& pool, Memo& memo) {
    timestamp = m.Timestamp;
    PackTexts(m);
    sender = pool.Intern(m.Sender, memo.sender);
    senderName = pool.Intern(m.SenderName, memo.senderName);
    type = pool.Intern(m.Type, memo.type);
    status = pool.Intern(m.DeliveryStatus, memo.status);
    flags = 0;
    Set(kFromMe, m.FromMe);
    Set(kIsRead, m.IsRead);
    Set(kIsStarred, m.IsStarred);
    Set(kIsEdited, m.IsEdited);
    Set(kIsForwarded, m.IsForwarded);
    Set(kPTT, m.PTT);
    if (m.Latitude != 0 || m.Longitude != 0 || m.MediaSize != 0 || !m.Reactions.empty() || !m.PollOptions.empty()) {
      extra = std::make_unique<Extra>(Extra{m.Latitude, m.Longitude, m.MediaSize, m.Reactions, m.PollOptions});
    } else {
      extra.reset();
    }
  }

  Message Unpack(const StringPool& pool, const std::string& chatJID) const {
    Message m;
    m.ChatJID = chatJID;
    const char* p = text.get();
    for (size_t i = 0; i < kNumText; ++i) {
      if (!(textMask & (1u << i))) continue;
      size_t n = GetVarint(p);
      (m.*kTextFields[i]).assign(p, n);
      p += n;
    }
    m.Timestamp = timestamp;
    m.Sender = pool.Get(sender);
    m.SenderName = pool.Get(senderName);
    m.Type = pool.Get(type);
    m.DeliveryStatus = pool.Get(status);
    m.FromMe = Has(kFromMe);
    m.IsRead = Has(kIsRead);
    m.IsStarred = Has(kIsStarred);
    m.IsEdited = Has(kIsEdited);
    m.IsForwarded = Has(kIsForwarded);
    m.PTT = Has(kPTT);
    if (extra) {
      m.Latitude = extra->latitude;
      m.Longitude = extra->longitude;
      m.MediaSize = extra->mediaSize;
      m.Reactions = extra->reactions;
      m.PollOptions = extra->pollOptions;
    }
    return m;
  }
};

namespace {

// Message IDs of one chat: open addressing over item numbers. Each slot keeps the ID's hash beside
// the item, so probes and growth compare hashes first and rarely touch the messages themselves.
class IdTable {
 public:
  template <typename IdOf>
  std::optional<uint32_t> Find(std::string_view id, const IdOf& idOf) const {
    if (slots_.empty()) return std::nullopt;
    uint32_t h = Hash(id);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.item == 0) return std::nullopt;
      if (s.hash == h && idOf(s.item - 1) == id) return s.item - 1;
    }
  }

  // Adds item unless an item with the same ID is already there; returns whether it was added.
  template <typename IdOf>
  bool InsertIfAbsent(uint32_t item, const IdOf& idOf) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow(slots_.empty() ? 8 : slots_.size() * 2);
    std::string_view id = idOf(item);
    uint32_t h = Hash(id);
    size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (; slots_[i].item != 0; i = (i + 1) & mask)
      if (slots_[i].hash == h && idOf(slots_[i].item - 1) == id) return false;
    slots_[i] = {h, item + 1};
    ++used_;
    return true;
  }

  void Reserve(size_t n) {
    size_t cap = 8;
    while (cap * 7 < n * 10) cap *= 2;
    if (cap > slots_.size()) grow(cap);
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t item = 0;  // item + 1; 0 = empty
  };

  static uint32_t Hash(std::string_view s) {
    auto h = std::hash<std::string_view>{}(s);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  void grow(size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{});
    size_t mask = cap - 1;
    for (const Slot& s : old) {
      if (s.item == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].item != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool IsGroupJID(std::string_view jid) { return Contains(jid, "@g.us"); }
bool IsLidJID(std::string_view jid) { return HasSuffix(jid, "@lid"); }

}  // namespace

struct ChatEntry {
  std::string jid;
  std::optional<Chat> chat;  // messages may exist for a chat that has no record
  std::deque<Packed> items;  // stored order: arrival, or timestamp order for what was loaded
  OrderIndex order;          // item numbers by timestamp
  IdTable ids;
  std::vector<uint32_t> unread;  // incoming unread item numbers, ascending
  bool listed = false;           // in the chat-list index, under listedTs
  int64_t listedTs = 0;
  bool loadedInOrder = true;     // while loading: rows so far came in timestamp order
  Packed::Memo memo;

  auto keyOf() const {
    return [this](uint32_t i) { return items[i].timestamp; };
  }
  auto idOf() const {
    return [this](uint32_t i) { return items[i].ID(); };
  }
  std::optional<uint32_t> Find(std::string_view id) const { return ids.Find(id, idOf()); }

  // Appends a message whose ID is known to be new here.
  uint32_t Append(Packed p) {
    auto idx = static_cast<uint32_t>(items.size());
    items.push_back(std::move(p));
    ids.InsertIfAbsent(idx, idOf());
    index(idx);
    return idx;
  }

  void index(uint32_t idx) {
    order.Insert(idx, items[idx].timestamp, keyOf());
    if (items[idx].IncomingUnread()) unread.push_back(idx);
  }

  void ResetIndexes() {
    order.Clear();
    ids = IdTable();
    unread.clear();
  }

  // Indexes what load put into items, dropping repeated IDs (the first one stays).
  void IndexLoaded() {
    ids.Reserve(items.size());
    size_t w = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (w != i) items[w] = std::move(items[i]);
      auto idx = static_cast<uint32_t>(w);
      if (!ids.InsertIfAbsent(idx, idOf())) continue;
      index(idx);
      ++w;
    }
    items.resize(w);
  }

  // Changes the read flag, keeping the unread list in step.
  void SetRead(uint32_t idx, bool read) {
    Packed& p = items[idx];
    bool was = p.IncomingUnread();
    p.Set(kIsRead, read);
    bool now = p.IncomingUnread();
    if (was == now) return;
    auto it = std::lower_bound(unread.begin(), unread.end(), idx);
    if (now) unread.insert(it, idx);
    else unread.erase(it);
  }
};

struct ChatStore::ByTime {
  struct Cmp {
    bool operator()(const std::pair<int64_t, ChatEntry*>& a, const std::pair<int64_t, ChatEntry*>& b) const {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    }
  };
  std::set<std::pair<int64_t, ChatEntry*>, Cmp> set;
};

struct ChatStore::Pending {
  std::vector<std::pair<ChatEntry*, uint32_t>> messages;
  std::vector<MessageActivity> activities;
  std::vector<ChatEntry*> chats;
  std::unordered_set<ChatEntry*> dirty;
  base::Status failed = base::Ok();       // the first message row the transaction refused
  std::unordered_set<std::string> failedKeys;
};

ChatEntry* ChatStore::find(std::string_view jid) const {
  auto it = chats_.find(jid);
  return it == chats_.end() ? nullptr : it->second.get();
}

ChatEntry& ChatStore::entry(std::string_view jid) {
  auto [it, inserted] = chats_.try_emplace(std::string(jid));
  if (inserted) {
    it->second = std::make_unique<ChatEntry>();
    it->second->jid = it->first;
  }
  return *it->second;
}

ChatStore::ChatStore(std::shared_ptr<ChatDB> db)
    : db_(std::move(db)), strings_(std::make_unique<StringPool>()), byTime_(std::make_unique<ByTime>()) {
  if (db_) load();
}

ChatStore::~ChatStore() = default;

std::unique_ptr<ChatStore> NewChatStore(std::shared_ptr<ChatDB> db) { return std::make_unique<ChatStore>(std::move(db)); }

void ChatStore::setChatTimestamp(ChatEntry& e, int64_t ts) {
  if (e.listed) {
    if (e.listedTs == ts) {
      e.chat->Timestamp = ts;
      return;
    }
    byTime_->set.erase({e.listedTs, &e});
  }
  e.chat->Timestamp = ts;
  byTime_->set.insert({ts, &e});
  e.listed = true;
  e.listedTs = ts;
}

void ChatStore::saveChat(ChatEntry& e) {
  if (!db_ || !e.chat) return;
  if (pending_) {
    if (pending_->dirty.insert(&e).second) pending_->chats.push_back(&e);
    return;
  }
  if (auto st = db_->SaveChat(*e.chat); !st)
    base::Logf("[CHATSTORE] save chat {}: {}", e.jid, st.error().Message());
}

void ChatStore::saveMessage(ChatEntry& e, uint32_t idx) {
  if (!db_) return;
  if (pending_) pending_->messages.emplace_back(&e, idx);
  if (auto st = db_->SaveMessage(e.items[idx].Unpack(*strings_, e.jid)); !st)
    base::Logf("[CHATSTORE] save message {} of {}: {}", e.items[idx].ID(), e.jid, st.error().Message());
}

void ChatStore::pendingSave(const Message& m) {
  if (auto st = db_->SaveMessage(m); !st) {
    base::Logf("[CHATSTORE] save message {} of {}: {}", m.ID, m.ChatJID, st.error().Message());
    if (pending_->failed) pending_->failed = base::Wrap("store messages", st.error());
    pending_->failedKeys.insert(unsavedKey(m.ChatJID, m.ID));
  }
}

std::string ChatStore::unsavedKey(std::string_view chatJID, std::string_view id) {
  std::string k;
  k.reserve(chatJID.size() + 1 + id.size());
  k.append(chatJID).push_back('\n');
  k.append(id);
  return k;
}

void ChatStore::load() {
  if (auto pruned = db_->PruneTechnicalMessages(); !pruned) {
    base::Logf("[CHATSTORE] Error pruning technical messages: {}", pruned.error().Message());
  } else if (*pruned > 0) {
    base::Logf("[CHATSTORE] Pruned {} technical messages from SQLite", *pruned);
  }
  int64_t nChats = 0, nMessages = 0;
  auto chats = db_->LoadChats([&](Chat&& c) {
    ChatEntry& e = entry(c.JID);
    int64_t ts = c.Timestamp;
    e.chat = std::move(c);
    setChatTimestamp(e, ts);
  });
  if (!chats) base::Logf("[CHATSTORE] Error loading chats: {}", chats.error().Message());
  else nChats = *chats;

  // Rows arrive in table order. While a chat's rows come in time order they are indexed as they
  // arrive (a repeated ID can only follow the one it repeats, so the first one stays); a chat whose
  // rows go back in time is sorted and indexed afterwards.
  ChatEntry* last = nullptr;
  auto messages = db_->LoadMessages([&](Message& m) {
    if (!last || last->jid != m.ChatJID) last = &entry(m.ChatJID);
    ChatEntry& e = *last;
    Packed p;
    p.Pack(m, *strings_, e.memo);
    if (e.loadedInOrder && !e.items.empty() && p.timestamp < e.items.back().timestamp) {
      e.loadedInOrder = false;
      e.ResetIndexes();
    }
    e.items.push_back(std::move(p));
    if (!e.loadedInOrder) return;
    auto idx = static_cast<uint32_t>(e.items.size() - 1);
    if (e.ids.InsertIfAbsent(idx, e.idOf())) e.index(idx);
    else e.items.pop_back();
  });
  if (!messages) base::Logf("[CHATSTORE] Error loading messages: {}", messages.error().Message());
  else nMessages = *messages;

  for (auto& [_, e] : chats_) {
    if (e->loadedInOrder) continue;
    auto byTs = [](const Packed& a, const Packed& b) { return a.timestamp < b.timestamp; };
    std::stable_sort(e->items.begin(), e->items.end(), byTs);
    e->IndexLoaded();
    e->loadedInOrder = true;
  }
  base::Logf("[CHATSTORE] Loaded {} chats and {} messages from SQLite", nChats, nMessages);
}

void ChatStore::UpsertChat(const Chat& chat) {
  std::unique_lock lk(mu_);
  upsertChatLocked(chat);
}

void ChatStore::upsertChatLocked(const Chat& in) {
  ChatEntry& e = entry(in.JID);
  if (!e.chat) {
    e.chat = in;
    setChatTimestamp(e, in.Timestamp);
  } else {
    Chat& c = *e.chat;
    if (!in.Name.empty()) c.Name = in.Name;
    if (!in.Phone.empty()) c.Phone = in.Phone;
    if (in.LastMessage) c.LastMessage = in.LastMessage;
    if (in.UnreadCount > 0) c.UnreadCount = in.UnreadCount;
    c.Avatar = in.Avatar;
    setChatTimestamp(e, std::max(c.Timestamp, in.Timestamp));
  }
  saveChat(e);
}

base::Result<bool> ChatStore::AddMessage(Message message) {
  std::unique_lock lk(mu_);
  return addMessageLocked(std::move(message));
}

base::Result<bool> ChatStore::addMessageLocked(Message m) {
  if (IsTechnicalType(m.Type)) return false;
  ApplyDerivedStatus(m);
  if (auto* known = find(m.ChatJID)) {
    if (auto idx = known->Find(m.ID)) {
      // Kept in memory by a failed batch: this is the retry that writes it.
      auto key = unsaved_.empty() ? std::string() : unsavedKey(m.ChatJID, m.ID);
      if (key.empty() || !unsaved_.contains(key) || !db_) return false;
      if (pending_) {
        pending_->messages.emplace_back(known, *idx);
        pendingSave(known->items[*idx].Unpack(*strings_, known->jid));
        return true;
      }
      VYN_TRY(db_->SaveMessage(known->items[*idx].Unpack(*strings_, known->jid)));
      unsaved_.erase(key);
      return true;
    }
  }
  // The row first: a message that is not in chats.db is not kept in memory either. Inside a batch
  // the commit decides; Ingest marks what it could not write.
  if (db_) {
    if (pending_) {
      pendingSave(m);
    } else {
      VYN_TRY(db_->SaveMessage(m));
    }
  }
  ChatEntry& e = entry(m.ChatJID);
  Packed p;
  p.Pack(m, *strings_, e.memo);
  uint32_t idx = e.Append(std::move(p));
  if (db_ && pending_) pending_->messages.emplace_back(&e, idx);
  bool incoming = !m.FromMe;
  if (e.chat) {
    Chat& c = *e.chat;
    if (c.Name.empty() && incoming && !m.SenderName.empty()) c.Name = m.SenderName;
    int64_t ts = std::max(c.Timestamp, m.Timestamp);
    if (incoming) ++c.UnreadCount;
    c.LastMessage = std::move(m);
    setChatTimestamp(e, ts);
  } else {
    Chat c;
    c.JID = m.ChatJID;
    c.Name = m.SenderName;
    c.UnreadCount = incoming ? 1 : 0;
    c.IsGroup = IsGroupJID(m.ChatJID);
    int64_t ts = m.Timestamp;
    c.LastMessage = std::move(m);
    e.chat = std::move(c);
    setChatTimestamp(e, ts);
  }
  saveChat(e);
  return true;
}

std::vector<Chat> ChatStore::GetChats(int limit, int offset) const {
  std::shared_lock lk(mu_);
  std::vector<Chat> out;
  if (limit <= 0 || offset < 0 || static_cast<size_t>(offset) >= byTime_->set.size()) return out;
  auto it = std::next(byTime_->set.begin(), offset);
  for (; it != byTime_->set.end() && out.size() < static_cast<size_t>(limit); ++it) out.push_back(*it->second->chat);
  return out;
}

std::vector<Message> ChatStore::GetMessages(std::string_view chatJID, int limit, int offset) const {
  std::shared_lock lk(mu_);
  std::vector<Message> out;
  const ChatEntry* e = find(chatJID);
  if (!e || limit <= 0 || offset < 0) return out;
  auto n = static_cast<int64_t>(e->order.Size());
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
  const ChatEntry* e = find(jid);
  if (!e || !e->chat) return std::nullopt;
  return e->chat;
}

std::optional<Message> ChatStore::GetMessage(std::string_view chatJID, std::string_view id) const {
  std::shared_lock lk(mu_);
  const ChatEntry* e = find(chatJID);
  if (!e) return std::nullopt;
  auto idx = e->Find(id);
  if (!idx) return std::nullopt;
  return e->items[*idx].Unpack(*strings_, e->jid);
}

bool ChatStore::HasMessage(std::string_view chatJID, std::string_view id) const {
  std::shared_lock lk(mu_);
  const ChatEntry* e = find(chatJID);
  return e && e->Find(id).has_value();
}

std::vector<Message> ChatStore::UnreadIncomingMessages(std::string_view chatJID) const {
  std::shared_lock lk(mu_);
  std::vector<Message> out;
  const ChatEntry* e = find(chatJID);
  if (!e) return out;
  for (uint32_t i : e->unread) out.push_back(e->items[i].Unpack(*strings_, e->jid));
  return out;
}

bool ChatStore::AdvanceMessageStatus(std::string_view chatJID, std::string_view id, std::string_view status) {
  std::unique_lock lk(mu_);
  ChatEntry* e = find(chatJID);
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
  if (status == "read" || status == "played") e->SetRead(*idx, true);
  if (e->chat && e->chat->LastMessage && e->chat->LastMessage->ID == id) {
    e->chat->LastMessage = p.Unpack(*strings_, e->jid);
    saveChat(*e);
  }
  saveMessage(*e, *idx);
  return true;
}

base::Status ChatStore::RecordMessageActivity(MessageActivity activity) {
  std::unique_lock lk(mu_);
  return recordActivityLocked(std::move(activity));
}

base::Status ChatStore::recordActivityLocked(MessageActivity a) {
  if (a.Timestamp == 0) a.Timestamp = base::UnixSeconds(base::Now());
  if (!db_) return base::Ok();
  if (pending_) pending_->activities.push_back(a);
  return db_->SaveMessageActivity(a);
}

std::vector<MessageActivity> ChatStore::GetMessageActivities(std::string_view chatJID, std::string_view id) const {
  std::shared_lock lk(mu_);
  if (!db_) return {};
  auto r = db_->GetMessageActivities(chatJID, id);
  if (!r) {
    base::Logf("[CHATSTORE] GetMessageActivities error: {}", r.error().Message());
    return {};
  }
  return std::move(*r);
}

base::Status ChatStore::CommitChatRead(std::string_view chatJID, const std::vector<std::string>& ids,
                                       base::SysTime readAt) {
  std::unique_lock lk(mu_);
  ChatEntry* e = find(chatJID);
  std::vector<uint32_t> changed;
  size_t remaining = 0;
  if (e) {
    for (const auto& id : ids) {
      auto idx = e->Find(id);
      if (idx && !e->items[*idx].Has(kFromMe)) changed.push_back(*idx);
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    remaining = e->unread.size();
    for (uint32_t i : changed)
      if (e->items[i].IncomingUnread()) --remaining;
  }
  if (db_) {
    std::vector<Message> msgs;
    msgs.reserve(changed.size());
    for (uint32_t i : changed) msgs.push_back(e->items[i].Unpack(*strings_, e->jid));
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
      e->chat->LastMessage = e->items[*idx].Unpack(*strings_, e->jid);
    }
  }
  return base::Ok();
}

base::Status ChatStore::ApplyHistoryUnreadState(std::string_view chatJID, int unreadCount) {
  std::unique_lock lk(mu_);
  return applyHistoryUnreadStateLocked(chatJID, unreadCount);
}

base::Status ChatStore::applyHistoryUnreadStateLocked(std::string_view chatJID, int unreadCount) {
  ChatEntry* e = find(chatJID);
  if (!e) return base::Ok();
  std::vector<uint32_t> incoming;
  e->order.Visit(0, e->order.Size(), [&](uint32_t i) {
    if (!e->items[i].Has(kFromMe)) incoming.push_back(i);
  });
  const auto k = static_cast<int64_t>(incoming.size());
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
  if (pending_) {
    saveChat(*e);
    return base::Ok();
  }
  return db_->SaveChat(*e->chat);
}

base::Status ChatStore::DeleteChat(std::string_view jid) {
  std::unique_lock lk(mu_);
  if (db_) VYN_TRY(db_->DeleteChat(jid));
  if (auto it = chats_.find(jid); it != chats_.end()) {
    if (it->second->listed) byTime_->set.erase({it->second->listedTs, it->second.get()});
    chats_.erase(it);
  }
  return base::Ok();
}

namespace {
void SetFlag(Chat& c, ChatField f, bool on) {
  if (f == ChatField::IsPinned) c.IsPinned = on;
  else if (f == ChatField::IsArchived) c.IsArchived = on;
  else c.IsMuted = on;
}
}  // namespace

#define VYN_CHAT_FLAG(Method, Field)                               \
  base::Status ChatStore::Method(std::string_view jid, bool on) {  \
    std::unique_lock lk(mu_);                                      \
    ChatEntry* e = find(jid);                                      \
    if (!e || !e->chat) return base::Ok();                         \
    if (db_) VYN_TRY(db_->UpdateChatField(jid, Field, on));        \
    SetFlag(*e->chat, Field, on);                                  \
    return base::Ok();                                             \
  }
VYN_CHAT_FLAG(PinChat, ChatField::IsPinned)
VYN_CHAT_FLAG(ArchiveChat, ChatField::IsArchived)
VYN_CHAT_FLAG(MuteChat, ChatField::IsMuted)
#undef VYN_CHAT_FLAG

base::Status ChatStore::StarMessage(std::string_view chatJID, std::string_view id, bool on) {
  std::unique_lock lk(mu_);
  ChatEntry* e = find(chatJID);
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
  ChatEntry* e = find(chatJID);
  if (!e) return std::nullopt;
  auto idx = e->Find(id);
  if (!idx) return std::nullopt;
  Packed& p = e->items[*idx];
  Message m = p.Unpack(*strings_, e->jid);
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
  p.Pack(m, *strings_, e->memo);
  saveMessage(*e, *idx);
  if (e->chat && e->chat->LastMessage && e->chat->LastMessage->ID == id) {
    e->chat->LastMessage = m;
    saveChat(*e);
  }
  return m;
}

std::string ChatStore::FindChatJIDByPhone(std::string_view phone) const {
  std::string key = comparablePhone(phone);
  if (key.empty()) return {};
  std::shared_lock lk(mu_);
  std::string found;
  for (const auto& [jid, e] : chats_) {
    if (!e->chat) continue;
    const Chat& c = *e->chat;
    bool lid = IsLidJID(c.JID);
    std::string k = comparablePhone(c.Phone);
    if (k.empty() && !c.IsGroup && !IsGroupJID(c.JID) && !lid) k = comparablePhone(c.JID);
    if (k != key) continue;
    if (lid) return c.JID;
    found = c.JID;
  }
  return found;
}

std::optional<Message> ChatStore::prepareCRMSyncMessageLocked(const Message& m) const {
  if (IsTechnicalType(m.Type) || IsGroupJID(m.ChatJID)) return std::nullopt;
  bool lid = IsLidJID(m.ChatJID);
  if (!lid && !HasSuffix(m.ChatJID, "@s.whatsapp.net")) return std::nullopt;
  const ChatEntry* e = find(m.ChatJID);
  const Chat* c = e && e->chat ? &*e->chat : nullptr;
  Message out = m;
  if (lid) {
    if (!c || base::TrimSpace(c->Phone).empty()) return std::nullopt;
    out.ChatJID = PhoneToJID(c->Phone);
  }
  if (out.SenderName.empty() && c) out.SenderName = c->Name;
  return out;
}

std::optional<Message> ChatStore::PrepareCRMSyncMessage(const Message& message) const {
  std::shared_lock lk(mu_);
  return prepareCRMSyncMessageLocked(message);
}

std::vector<Message> ChatStore::CRMSyncSnapshot() const {
  std::shared_lock lk(mu_);
  std::vector<Message> out;
  for (const auto& [jid, e] : chats_) {
    if (IsGroupJID(jid) || !(HasSuffix(jid, "@s.whatsapp.net") || IsLidJID(jid))) continue;
    for (const auto& p : e->items) {
      if (auto m = prepareCRMSyncMessageLocked(p.Unpack(*strings_, e->jid))) out.push_back(std::move(*m));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) {
    if (a.Timestamp != b.Timestamp) return a.Timestamp < b.Timestamp;
    if (a.ChatJID != b.ChatJID) return a.ChatJID < b.ChatJID;
    return a.ID < b.ID;
  });
  return out;
}

std::unordered_set<std::string> ChatStore::CRMSourcedMessageIDs() const {
  std::shared_lock lk(mu_);
  if (!db_) return {};
  auto r = db_->ListMessageIDsByActivitySource(kSourceCRM);
  if (!r) {
    base::Logf("[CHATSTORE] CRMSourcedMessageIDs error: {}", r.error().Message());
    return {};
  }
  return std::move(*r);
}

void ChatStore::Reset() {
  std::unique_lock lk(mu_);
  byTime_->set.clear();
  chats_.clear();
  unsaved_.clear();
  strings_ = std::make_unique<StringPool>();
}

base::Status ChatStore::Ingest(const std::function<void(Batch&)>& fn) {
  std::unique_lock lk(mu_);
  Pending pending;
  std::optional<base::sqlite::Tx> tx;
  if (db_) {
    if (auto t = db_->Begin(); t) tx.emplace(std::move(*t));
    else base::Logf("[CHATSTORE] Ingest without a transaction: {}", t.error().Message());
  }
  pending_ = &pending;
  struct ClearPending {
    Pending*& p;
    ~ClearPending() { p = nullptr; }
  } clearPending{pending_};
  Batch batch(*this);
  fn(batch);
  pending_ = nullptr;
  if (!db_) return base::Ok();
  for (ChatEntry* e : pending.chats) (void)db_->SaveChat(*e->chat);
  base::Status st = tx ? tx->Commit() : base::Status(base::Error("no transaction"));
  if (st) {
    for (auto [e, idx] : pending.messages) {
      auto key = unsavedKey(e->jid, e->items[idx].ID());
      if (pending.failedKeys.contains(key)) unsaved_.insert(std::move(key));
      else if (!unsaved_.empty()) unsaved_.erase(key);
    }
    return pending.failed;
  }
  // The transaction is gone; write the same changes one by one so the file ends as it would have.
  base::Logf("[CHATSTORE] Ingest commit failed, writing changes one by one: {}", st.error().Message());
  base::Status first = base::Ok();
  for (auto [e, idx] : pending.messages) {
    auto key = unsavedKey(e->jid, e->items[idx].ID());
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

int ChatStore::ApplyNameUpdates(const std::vector<NameUpdate>& updates) {
  std::unique_lock lk(mu_);
  int changed = 0;
  for (const auto& u : updates) {
    ChatEntry* e = find(u.JID);
    if (!e || !e->chat) continue;
    Chat& c = *e->chat;
    bool dirty = false;
    if (!u.ClearNameIf.empty() && c.Name == u.ClearNameIf) {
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
    saveChat(*e);
    ++changed;
  }
  return changed;
}

bool ChatStore::Batch::AddMessage(Message message) {
  // Inside a batch no row is written before the commit, so no error can come back here.
  auto r = s_.addMessageLocked(std::move(message));
  return r && *r;
}
void ChatStore::Batch::UpsertChat(const Chat& chat) { s_.upsertChatLocked(chat); }
base::Status ChatStore::Batch::RecordMessageActivity(MessageActivity activity) {
  return s_.recordActivityLocked(std::move(activity));
}
base::Status ChatStore::Batch::ApplyHistoryUnreadState(std::string_view chatJID, int unreadCount) {
  return s_.applyHistoryUnreadStateLocked(chatJID, unreadCount);
}

}  // namespace vyn::whatsapp
