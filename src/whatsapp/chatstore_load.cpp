// ChatStore: loading chats.db into memory when the store is made.
#include "whatsapp/chatstore.hpp"

#include <algorithm>
#include <functional>

#include "base/log.hpp"
#include "whatsapp/chat_records.hpp"

namespace vyn::whatsapp {

// Runs from the constructor, before any other thread can reach the store: nothing here takes mu_.
void ChatStore::Load() {
  if (auto pruned = db_->PruneTechnicalMessages(); !pruned) {
    base::Logf("[CHATSTORE] Error pruning technical messages: {}", pruned.error().Message());
  } else if (*pruned > 0) {
    base::Logf("[CHATSTORE] Pruned {} technical messages from SQLite", *pruned);
  }
  int64_t nChats = 0, nMessages = 0;
  auto chats = db_->LoadChats([&](Chat&& c) {
    ChatEntry& e = Entry(c.JID);
    int64_t ts = c.Timestamp;
    e.chat = std::move(c);
    SetChatTimestamp(e, ts);
  });
  if (!chats) base::Logf("[CHATSTORE] Error loading chats: {}", chats.error().Message());
  else nChats = *chats;

  // Rows arrive in table order, the chats interleaved. They are only appended here, with their ID
  // hashes while a chat's rows come in time order; each chat is indexed afterwards in one go, which
  // keeps its ID table in cache instead of touching a thousand of them in turn. A chat whose rows
  // go back in time is sorted first.
  // The rows' chats by JID hash in a flat table: the map's lookup, a division and a hop to a
  // node for every row, was a tenth of the load.
  std::vector<std::pair<size_t, ChatEntry*>> byHash(64);
  size_t chatsSeen = 0;
  auto chatOf = [&](std::string_view jid) -> ChatEntry& {
    size_t h = std::hash<std::string_view>{}(jid);
    size_t mask = byHash.size() - 1;
    size_t i = h & mask;
    for (; byHash[i].second; i = (i + 1) & mask)
      if (byHash[i].first == h && byHash[i].second->jid == jid) return *byHash[i].second;
    ChatEntry& e = Entry(jid);
    byHash[i] = {h, &e};
    if (++chatsSeen * 2 > byHash.size()) {
      std::vector<std::pair<size_t, ChatEntry*>> old(byHash.size() * 2);
      old.swap(byHash);
      mask = byHash.size() - 1;
      for (const auto& slot : old) {
        if (!slot.second) continue;
        size_t j = slot.first & mask;
        while (byHash[j].second) j = (j + 1) & mask;
        byHash[j] = slot;
      }
    }
    return e;
  };
  auto messages = db_->LoadMessageRows([&](const MessageRow& m) {
    ChatEntry& e = chatOf(m.ChatJID);
    Packed p;
    p.Pack(m, *strings_, e.memo);
    if (e.loadedInOrder && !e.items.empty() && p.timestamp < e.loadedLastTs) {
      e.loadedInOrder = false;
      e.loadedHashes = {};
    }
    if (e.loadedInOrder) e.loadedHashes.push_back(IdTable::Hash(m.ID));
    e.loadedLastTs = p.timestamp;
    e.items.push_back(std::move(p));
    e.seq = ++arrivals_;  // rows come in insertion order
  });
  if (!messages) base::Logf("[CHATSTORE] Error loading messages: {}", messages.error().Message());
  else nMessages = *messages;

  for (auto& [_, e] : chats_) {
    if (e->items.empty()) continue;
    if (!e->loadedInOrder) {
      auto byTs = [](const Packed& a, const Packed& b) { return a.timestamp < b.timestamp; };
      std::stable_sort(e->items.begin(), e->items.end(), byTs);
    }
    e->IndexLoaded();
    e->loadedInOrder = true;
    if (e->chat) SetChatTimestamp(*e, e->chat->Timestamp);  // listed again under its arrival number
  }
  base::Logf("[CHATSTORE] Loaded {} chats and {} messages from SQLite", nChats, nMessages);
}

}  // namespace vyn::whatsapp
