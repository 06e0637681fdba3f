/*
 * Packs a message's text fields into one buffer of length-prefixed strings with a bit mask of
 * which fields are present, and rebuilds a Message from it; it also indexes the items of a chat
 * that were just loaded and keeps a chat's sorted list of unread items in step. PackFields
 * measures every text before it writes anything, and Unpack walks the same fields in the same
 * order, so the order of kTextFields is the buffer's format. IndexLoaded packs the items down in
 * place as it drops repeated IDs, and reuses the ID hashes gathered while loading when there is
 * one per item.
 */
#include "whatsapp/chat_records.hpp"

#include <algorithm>
#include <cstring>

#include "whatsapp/chatdb.hpp"

namespace vyn::whatsapp {

namespace {

// The text fields packed into one buffer per message, in this order; bit i of the mask says the
// i-th one is non-empty. The same fields of a loaded row, in the same order.
constexpr std::string Message::*kTextFields[] = {
    &Message::ID,          &Message::Content,       &Message::ReplyTo,
    &Message::MediaURL,    &Message::MediaMime,     &Message::MediaSHA256,
    &Message::MediaFileName, &Message::MediaTransferStatus, &Message::Caption,
    &Message::PollQuestion,
};
// Must list the same fields as kTextFields, index for index: a row is packed through this table
// and read back through kTextFields, so bit i has to mean the same field in both.
constexpr std::string_view MessageRow::*kRowTextFields[] = {
    &MessageRow::ID,          &MessageRow::Content,       &MessageRow::ReplyTo,
    &MessageRow::MediaURL,    &MessageRow::MediaMime,     &MessageRow::MediaSHA256,
    &MessageRow::MediaFileName, &MessageRow::MediaTransferStatus, &MessageRow::Caption,
    &MessageRow::PollQuestion,
};
constexpr size_t kNumText = std::size(kTextFields);
static_assert(std::size(kRowTextFields) == kNumText);

std::string_view TextField(const Message& m, size_t i) { return m.*kTextFields[i]; }
std::string_view TextField(const MessageRow& m, size_t i) { return m.*kRowTextFields[i]; }

// Base-128 with the low seven bits first; each byte but the last has its high bit set. For
// example, 300 is written as 0xAC then 0x02.
void PutVarint(char*& p, size_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
}

// The number of bytes PutVarint writes for v: 127 takes 1 and 128 takes 2. PackFields sizes the
// buffer with this before writing anything.
size_t VarintLen(size_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

}  // namespace

// The ten text fields fit in the low bits of the 16-bit mask. Empty texts take no bytes and leave
// their bit clear.
template <typename M>
void Packed::PackFields(const M& m, StringPool& pool, Memo& memo, bool pooled) {
  std::string_view texts[kNumText];
  size_t total = 0;
  uint16_t mask = 0;
  for (size_t i = 0; i < kNumText; ++i) {
    texts[i] = TextField(m, i);
    if (texts[i].empty()) continue;
    mask |= static_cast<uint16_t>(1u << i);
    total += VarintLen(texts[i].size()) + texts[i].size();
  }
  // When every text is empty, text stays null and the mask is 0, so Unpack reads no bytes.
  char* buf = nullptr;
  if (total > 0) {
    // Pooled bytes live until the pool goes and are never freed here. Otherwise the buffer is
    // owned and FreeText deletes it.
    buf = pooled ? pool.Block(total) : new char[total];
    char* p = buf;
    for (size_t i = 0; i < kNumText; ++i) {
      if (texts[i].empty()) continue;
      PutVarint(p, texts[i].size());
      std::memcpy(p, texts[i].data(), texts[i].size());
      p += texts[i].size();
    }
  }
  // Must run while flags still describe the old buffer: FreeText reads kPooledText, and flags are
  // cleared a few lines below.
  FreeText();
  text = buf;
  textMask = mask;
  timestamp = m.Timestamp;
  // Each field has its own memo, so a chat that alternates between two senders hits the memo
  // rather than the pool's map.
  sender = pool.Intern(m.Sender, memo.sender);
  senderName = pool.Intern(m.SenderName, memo.senderName);
  type = pool.Intern(m.Type, memo.type);
  status = pool.Intern(m.DeliveryStatus, memo.status);
  flags = 0;
  // Marked pooled only when a buffer exists. A null text is then never treated as owned memory
  // with a pool origin.
  Set(kPooledText, pooled && buf);
  Set(kFromMe, m.FromMe);
  Set(kIsRead, m.IsRead);
  Set(kIsStarred, m.IsStarred);
  Set(kIsEdited, m.IsEdited);
  Set(kIsForwarded, m.IsForwarded);
  Set(kPTT, m.PTT);
  // Extra is allocated only when one of these fields is set. Repacking a message that no longer
  // has any drops its old Extra.
  if (m.Latitude != 0 || m.Longitude != 0 || m.MediaSize != 0 || !m.Reactions.empty() || !m.PollOptions.empty()) {
    extra = std::make_unique<Extra>(Extra{m.Latitude, m.Longitude, m.MediaSize, m.Reactions, m.PollOptions});
  } else {
    extra.reset();
  }
}

void Packed::Pack(const Message& m, StringPool& pool, Memo& memo) { PackFields(m, pool, memo, false); }
void Packed::Pack(const MessageRow& m, StringPool& pool, Memo& memo) { PackFields(m, pool, memo, true); }

Message Packed::Unpack(const StringPool& pool, const std::string& chatJID) const {
  Message m;
  m.ChatJID = chatJID;
  const char* p = text;
  // Bits are read in the order they were written, so p moves forward through the buffer one
  // present field at a time.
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
  // With no Extra, the Message keeps its zero and empty defaults for these fields.
  if (extra) {
    m.Latitude = extra->latitude;
    m.Longitude = extra->longitude;
    m.MediaSize = extra->mediaSize;
    m.Reactions = extra->reactions;
    m.PollOptions = extra->pollOptions;
  }
  return m;
}

void ChatEntry::IndexLoaded() {
  // Moving the hashes out and then assigning {} leaves loadedHashes empty whatever the move left
  // behind.
  std::vector<uint32_t> hashes = std::move(loadedHashes);
  loadedHashes = {};
  // Any count mismatch falls back to hashing each ID again.
  bool hashed = hashes.size() == items.size();
  ids.Reserve(items.size());
  size_t w = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // w trails i once a duplicate has been skipped, so the item moves into its final slot before
    // it is hashed and inserted, and idx always names that slot. For IDs a, b, a, c: the second a
    // is rejected and w stays 2; c then moves to 2, and the resize leaves 3 items.
    if (w != i) items[w] = std::move(items[i]);
    auto idx = static_cast<uint32_t>(w);
    uint32_t h = hashed ? hashes[i] : IdTable::Hash(items[w].ID());
    if (!ids.InsertIfAbsent(idx, h, idOf())) continue;
    index(idx);
    ++w;
  }
  items.resize(w);
}

// unread stays in ascending order, found with lower_bound. The list changes only when the
// incoming-unread state actually flips, so a message from me, or a read set that does nothing,
// leaves it alone.
void ChatEntry::SetRead(uint32_t idx, bool read) {
  Packed& p = items[idx];
  bool was = p.IncomingUnread();
  p.Set(kIsRead, read);
  bool now = p.IncomingUnread();
  if (was == now) return;
  auto it = std::lower_bound(unread.begin(), unread.end(), idx);
  if (now) unread.insert(it, idx);
  else unread.erase(it);
}

}  // namespace vyn::whatsapp
