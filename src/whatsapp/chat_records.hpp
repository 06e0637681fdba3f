#pragma once
// The packed message records and per-chat indexes behind ChatStore; internal to the store's sources.
// Nothing here locks: every use is under the store's mu_.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "whatsapp/order_index.hpp"
#include "whatsapp/types.hpp"

namespace vyn::whatsapp {

// Sender, sender-name, type and status texts repeat across messages: each distinct text is kept
// once and messages hold its number. Number 0 is "". The pool also holds the blocks that texts of
// loaded messages are packed into (see Packed), so those live exactly as long as the pool.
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

  // The last two texts one field of a chat took, with their numbers: a chat's messages mostly
  // alternate between two senders (the contact and the account), two names, the same type and
  // status. The views point into the pool, whose texts never move.
  struct Memo {
    std::string_view text[2] = {};
    uint32_t id[2] = {};
  };
  uint32_t Intern(std::string_view s, Memo& memo) {
    if (memo.text[0] == s) return memo.id[0];
    if (memo.text[1] == s) {
      std::swap(memo.text[0], memo.text[1]);
      std::swap(memo.id[0], memo.id[1]);
      return memo.id[0];
    }
    uint32_t id = Intern(s);
    memo.text[1] = memo.text[0];
    memo.id[1] = memo.id[0];
    memo.text[0] = strs_[id];
    memo.id[0] = id;
    return id;
  }

  // n bytes that stay until the pool goes; for texts written once and never freed one by one.
  char* Block(size_t n) {
    if (n > kBlockSize / 4) return blocks_.emplace_back(new char[n]).get();
    if (blockLeft_ < n) {
      blockPos_ = blocks_.emplace_back(new char[kBlockSize]).get();
      blockLeft_ = kBlockSize;
    }
    char* p = blockPos_;
    blockPos_ += n;
    blockLeft_ -= n;
    return p;
  }

 private:
  static constexpr size_t kBlockSize = 256 * 1024;
  std::deque<std::string> strs_;  // a deque never moves its elements, so the views stay valid
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockPos_ = nullptr;
  size_t blockLeft_ = 0;
};

struct MessageRow;

enum Flag : uint8_t {
  kFromMe = 1,
  kIsRead = 2,
  kIsStarred = 4,
  kIsEdited = 8,
  kIsForwarded = 16,
  kPTT = 32,
  kPooledText = 64,  // text lies in the pool's blocks, not in an allocation of its own
};

// Fields most messages leave at zero.
struct Extra {
  double latitude = 0;
  double longitude = 0;
  int64_t mediaSize = 0;
  std::vector<MessageReaction> reactions;
  std::vector<std::string> pollOptions;
};

inline size_t GetVarint(const char*& p) {
  size_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
}

// One stored message, about 48 bytes plus its texts; the chat JID is the owning entry's.
struct Packed {
  int64_t timestamp = 0;
  char* text = nullptr;  // the packed texts; owned unless kPooledText
  std::unique_ptr<Extra> extra;
  uint32_t sender = 0, senderName = 0, type = 0, status = 0;
  uint16_t textMask = 0;
  uint8_t flags = 0;

  Packed() = default;
  Packed(Packed&& o) noexcept { *this = std::move(o); }
  Packed& operator=(Packed&& o) noexcept {
    if (this == &o) return *this;
    FreeText();
    timestamp = o.timestamp;
    text = std::exchange(o.text, nullptr);
    extra = std::move(o.extra);
    sender = o.sender, senderName = o.senderName, type = o.type, status = o.status;
    textMask = std::exchange(o.textMask, 0);
    flags = std::exchange(o.flags, 0);
    return *this;
  }
  ~Packed() { FreeText(); }

  bool Has(Flag f) const { return flags & f; }
  void Set(Flag f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
  bool IncomingUnread() const { return !Has(kFromMe) && !Has(kIsRead); }

  std::string_view ID() const {
    if (!(textMask & 1)) return {};
    const char* p = text;
    size_t n = GetVarint(p);
    return {p, n};
  }

  // The pooled numbers last used by a chat, to skip most pool look-ups.
  struct Memo {
    StringPool::Memo sender, senderName, type, status;
  };

  // A message as changed in memory: its texts get an allocation of their own.
  void Pack(const Message& m, StringPool& pool, Memo& memo);
  // A row being loaded: its texts go into the pool's blocks, the row's views are not kept.
  void Pack(const MessageRow& m, StringPool& pool, Memo& memo);
  Message Unpack(const StringPool& pool, const std::string& chatJID) const;

 private:
  void FreeText() {
    if (!(flags & kPooledText)) delete[] text;
    text = nullptr;
  }
  template <typename M>
  void PackFields(const M& m, StringPool& pool, Memo& memo, bool pooled);
};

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
    return InsertIfAbsent(item, Hash(idOf(item)), idOf);
  }
  // The same with the item's ID hash (Hash) already known.
  template <typename IdOf>
  bool InsertIfAbsent(uint32_t item, uint32_t h, const IdOf& idOf) {
    if ((used_ + 1) * 10 > slots_.size() * 7) Grow(slots_.empty() ? 8 : slots_.size() * 2);
    size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    // The IDs are read only on a hash match: each is a trip to a message's own text.
    for (; slots_[i].item != 0; i = (i + 1) & mask)
      if (slots_[i].hash == h && idOf(slots_[i].item - 1) == idOf(item)) return false;
    slots_[i] = {h, item + 1};
    ++used_;
    return true;
  }

  void Reserve(size_t n) {
    size_t cap = 8;
    while (cap * 7 < n * 10) cap *= 2;
    if (cap > slots_.size()) Grow(cap);
  }

  static uint32_t Hash(std::string_view s) {
    auto h = std::hash<std::string_view>{}(s);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t item = 0;  // item + 1; 0 = empty
  };

  void Grow(size_t cap) {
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

inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
inline bool IsGroupJID(std::string_view jid) { return Contains(jid, "@g.us"); }
inline bool IsLidJID(std::string_view jid) { return HasSuffix(jid, "@lid"); }

struct ChatEntry {
  // What appending a message touches comes first: loading appends to a thousand chats in turn.
  std::string jid;
  std::deque<Packed> items;  // stored order: arrival, or timestamp order for what was loaded
  Packed::Memo memo;
  bool loadedInOrder = true;           // while loading: rows so far came in timestamp order
  int64_t loadedLastTs = 0;            // while loading: the timestamp of the last row
  std::vector<uint32_t> loadedHashes;  // while loading in order: the ID hash of each item
  std::optional<Chat> chat;  // messages may exist for a chat that has no record
  OrderIndex order;          // item numbers by timestamp
  IdTable ids;
  std::vector<uint32_t> unread;  // incoming unread item numbers, ascending
  bool listed = false;           // in the chat-list index, under listedTs and listedSeq
  int64_t listedTs = 0;
  uint64_t seq = 0;              // arrival number of the chat's newest stored message; orders equal timestamps
  uint64_t listedSeq = 0;

  auto KeyOf() const {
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
    order.Insert(idx, items[idx].timestamp, KeyOf());
    if (items[idx].IncomingUnread()) unread.push_back(idx);
  }

  // Indexes what load put into items, dropping repeated IDs (the first one stays). Uses
  // loadedHashes when it holds one hash per item, and empties it.
  void IndexLoaded();

  // Changes the read flag, keeping the unread list in step.
  void SetRead(uint32_t idx, bool read);
};

}  // namespace vyn::whatsapp
