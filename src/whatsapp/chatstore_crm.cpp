// ChatStore: how its messages look to the CRM.
#include "whatsapp/chatstore.hpp"

#include <algorithm>
#include <mutex>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "whatsapp/chat_records.hpp"
#include "whatsapp/jid_helpers.hpp"

namespace vyn::whatsapp {

// Expects mu_ to be held by the caller. Technical types and group chats are dropped, and so is any
// chat not ending in "@s.whatsapp.net" or "@lid". An "@lid" message is moved under its chat's
// phone JID, and is dropped when that chat has no stored record or its phone is blank after
// trimming.
std::optional<Message> ChatStore::PrepareCRMSyncMessageLocked(const Message& m) const {
  if (IsTechnicalType(m.Type) || IsGroupJID(m.ChatJID)) return std::nullopt;
  bool lid = IsLidJID(m.ChatJID);
  if (!lid && !HasSuffix(m.ChatJID, "@s.whatsapp.net")) return std::nullopt;
  const ChatEntry* e = FindEntry(m.ChatJID);
  const Chat* c = e && e->chat ? &*e->chat : nullptr;
  Message out = m;
  if (lid) {
    if (!c || base::TrimSpace(c->Phone).empty()) return std::nullopt;
    out.ChatJID = PhoneToJID(c->Phone);
  }
  // The chat's name fills in only when the chat record exists; for an unknown chat the sender name
  // stays empty.
  if (out.SenderName.empty() && c) out.SenderName = c->Name;
  return out;
}

std::optional<Message> ChatStore::PrepareCRMSyncMessage(const Message& message) const {
  std::shared_lock lk(mu_);
  return PrepareCRMSyncMessageLocked(message);
}

std::vector<Message> ChatStore::CRMSyncSnapshot() const {
  std::shared_lock lk(mu_);
  std::vector<Message> out;
  for (const auto& [jid, e] : chats_) {
    // Checks the chat's JID before unpacking, which skips whole chats the per-message check would
    // reject anyway.
    if (IsGroupJID(jid) || !(HasSuffix(jid, "@s.whatsapp.net") || IsLidJID(jid))) continue;
    for (const auto& p : e->items) {
      if (auto m = PrepareCRMSyncMessageLocked(p.Unpack(*strings_, e->jid))) out.push_back(std::move(*m));
    }
  }
  // Compares the rewritten ChatJID, so an "@lid" chat's messages sort under its phone's JID.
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

}  // namespace vyn::whatsapp
