/*
 * Turns an event name and its JSON data from the network into a DecodedEvent: the event to hand
 * on, the store changes it implies, and the sequence number to acknowledge. The J* readers turn
 * every missing or mistyped field into an empty value, so malformed data from a peer yields
 * defaults rather than exceptions. DecodeEvent picks a builder by name. Message, receipt, history,
 * group_info, push_name, presence and chat_presence take the frame's seq. Pair.success, logged_out
 * and contacts never set one, and contacts yields store changes with no event at all.
 */
#include "wa/sim/event_decode.hpp"

#include <algorithm>

namespace vyn::wa::sim {

using base::Json;

std::string JStr(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t JInt(const Json& j, const char* key) {
  auto it = j.find(key);
  // Only integer JSON numbers count, so 3.5 or the text "7" give 0.
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool JBool(const Json& j, const char* key) {
  auto it = j.find(key);
  // True only for a JSON true; the text "true" or the number 1 give false.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
JID JJid(const Json& j, const char* key) {
  // A missing key and text that does not parse both give the empty JID.
  auto p = ParseJIDText(JStr(j, key));
  return p ? *p : JID();
}
std::vector<JID> JJids(const Json& j, const char* key) {
  std::vector<JID> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  // Non-text entries and unparseable addresses are dropped instead of failing the whole list.
  for (const auto& e : *it)
    if (e.is_string())
      if (auto p = ParseJIDText(e.get<std::string>())) out.push_back(*p);
  return out;
}

// The network adds seq only to events it queued for the device; events it sends straight to a
// connection arrive without one.
std::optional<int64_t> EventSeq(const Json& data) {
  if (auto it = data.find("seq"); it != data.end() && it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

namespace {

// A message object that ContentFromJson rejects is treated like a missing one, so the event still
// arrives, only without content.
std::optional<MessageContent> JContent(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  auto c = ContentFromJson(*it);
  if (!c) return std::nullopt;
  return std::move(*c);
}

DecodedEvent PairSuccessEvent(const Json& d) {
  DecodedEvent out;
  auto jid = ParseJIDText(JStr(d, "jid"));
  // Without a user part the device would count as paired under no address.
  if (!jid || jid->User.empty()) return out;
  // The token is what later logins present, so it is saved with the identity; the event itself
  // carries only the address and platform.
  out.saveIdentity = IdentityToSave{*jid, JStr(d, "push_name"), JStr(d, "platform"), JStr(d, "token")};
  out.event = PairSuccess{*jid, JStr(d, "platform")};
  return out;
}

DecodedEvent ContactsEvent(const Json& d) {
  DecodedEvent out;
  if (auto it = d.find("contacts"); it != d.end() && it->is_array())
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      auto pn = ParseJIDText(JStr(c, "jid"));
      // A contact without a usable phone address is skipped together with its hidden identity.
      if (!pn || pn->User.empty()) continue;
      out.changes.push_back(
          PutContact{*pn, {true, "", JStr(c, "full_name"), JStr(c, "push_name"), JStr(c, "business_name")}});
      auto lid = ParseJIDText(JStr(c, "lid"));
      // A contact that carries both addresses yields two changes: the contact under its phone
      // address and the mapping from its hidden identity to that phone address.
      if (lid && !lid->User.empty()) out.changes.push_back(PutLIDMapping{*lid, *pn});
    }
  return out;
}

DecodedEvent MessageEventOf(const Json& d) {
  DecodedEvent out;
  auto infoIt = d.find("info");
  if (infoIt == d.end() || !infoIt->is_object()) return out;
  const Json& i = *infoIt;
  MessageEvent m;
  m.Info.Chat = JJid(i, "chat");
  m.Info.Sender = JJid(i, "sender");
  m.Info.SenderAlt = JJid(i, "sender_alt");
  m.Info.IsFromMe = JBool(i, "from_me");
  m.Info.IsGroup = JBool(i, "is_group");
  m.Info.ID = JStr(i, "id");
  m.Info.PushName = JStr(i, "push_name");
  m.Info.Timestamp = JInt(i, "ts");
  m.Message = JContent(d, "message");
  // When the sender shows a hidden identity, sender_alt carries its phone address, and the store
  // learns the pair before the event is handed on.
  if (!m.Info.SenderAlt.IsEmpty() && m.Info.Sender.Server == kHiddenUserServer)
    out.changes.push_back(PutLIDMapping{m.Info.Sender, m.Info.SenderAlt});
  if (!m.Info.IsFromMe && !m.Info.PushName.empty()) {
    // The push name goes under the phone address when one is known, else under the sender without
    // its device part, so every device of one account updates the same contact.
    JID who = m.Info.SenderAlt.IsEmpty() ? m.Info.Sender.ToNonAD() : m.Info.SenderAlt;
    out.changes.push_back(PutContact{who, {true, "", "", m.Info.PushName, ""}});
  }
  out.event = std::move(m);
  out.seq = EventSeq(d);
  return out;
}

ReceiptEvent ReceiptOf(const Json& d) {
  ReceiptEvent r;
  r.Chat = JJid(d, "chat");
  r.Sender = JJid(d, "sender");
  r.IsGroup = JBool(d, "is_group");
  if (auto it = d.find("ids"); it != d.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) r.MessageIDs.push_back(e.get<std::string>());
  r.Type = JStr(d, "type");
  r.Timestamp = JInt(d, "ts");
  return r;
}

HistorySyncEvent HistoryOf(const Json& d) {
  HistorySyncEvent h;
  h.SyncType = JStr(d, "sync_type");
  if (auto it = d.find("conversations"); it != d.end() && it->is_array())
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      Conversation conv;
      conv.ID = JStr(c, "id");
      conv.Name = JStr(c, "name");
      // Negative counts become 0 and counts above the uint32_t range are capped, so a large value
      // cannot wrap when cast.
      conv.UnreadCount = static_cast<uint32_t>(std::clamp<int64_t>(JInt(c, "unread"), 0, UINT32_MAX));
      if (auto mi = c.find("messages"); mi != c.end() && mi->is_array())
        for (const auto& m : *mi) {
          if (!m.is_object()) continue;
          HistoryMessage hm;
          if (auto k = m.find("key"); k != m.end() && k->is_object())
            hm.Key = MessageKey{JStr(*k, "remoteJid"), JBool(*k, "fromMe"), JStr(*k, "id"), JStr(*k, "participant")};
          hm.Message = JContent(m, "message");
          hm.MessageTimestamp = JInt(m, "ts");
          hm.PushName = JStr(m, "push_name");
          // A status outside 0..16 is pinned to the nearer end, so -1 gives 0 and 40 gives 16.
          hm.Status = static_cast<int32_t>(std::clamp<int64_t>(JInt(m, "status"), 0, 16));
          conv.Messages.push_back(std::move(hm));
        }
      h.Conversations.push_back(std::move(conv));
    }
  return h;
}

GroupInfoEvent GroupInfoOf(const Json& d) {
  GroupInfoEvent g;
  g.JID = JJid(d, "jid");
  g.Sender = JJid(d, "sender");
  g.Timestamp = JInt(d, "ts");
  // contains separates an absent field from an empty one, so a topic cleared to "" still shows up
  // as a change while an untouched topic stays unset.
  if (d.contains("name")) g.Name = JStr(d, "name");
  if (d.contains("topic")) g.Topic = JStr(d, "topic");
  g.Join = JJids(d, "join");
  g.Leave = JJids(d, "leave");
  g.Promote = JJids(d, "promote");
  g.Demote = JJids(d, "demote");
  return g;
}

DecodedEvent PushNameOf(const Json& d) {
  DecodedEvent out;
  PushNameEvent p{JJid(d, "jid"), JStr(d, "old"), JStr(d, "new")};
  // An empty new name changes nothing in the store, but the event is still handed on and
  // acknowledged.
  if (!p.NewPushName.empty()) out.changes.push_back(PushNameChange{p.JID, p.NewPushName});
  out.event = std::move(p);
  out.seq = EventSeq(d);
  return out;
}

DecodedEvent Numbered(Event e, const Json& d) {
  DecodedEvent out;
  out.event = std::move(e);
  out.seq = EventSeq(d);
  return out;
}

}  // namespace

std::optional<DecodedEvent> DecodeEvent(const std::string& name, const Json& d) {
  if (name == "pair.success") return PairSuccessEvent(d);
  // It carries no seq and asks the client to clear its identity instead of reconnecting.
  if (name == "logged_out") {
    DecodedEvent out;
    out.clearIdentity = true;
    out.event = LoggedOut{false, JStr(d, "reason")};
    return out;
  }
  if (name == "contacts") return ContactsEvent(d);
  if (name == "message") return MessageEventOf(d);
  if (name == "receipt") return Numbered(ReceiptOf(d), d);
  if (name == "history") return Numbered(HistoryOf(d), d);
  if (name == "group_info") return Numbered(GroupInfoOf(d), d);
  if (name == "push_name") return PushNameOf(d);
  if (name == "presence") return Numbered(PresenceEvent{JJid(d, "from"), JBool(d, "unavailable"), JInt(d, "last_seen")}, d);
  if (name == "chat_presence")
    return Numbered(ChatPresenceEvent{JJid(d, "chat"), JJid(d, "sender"), JStr(d, "state"), JStr(d, "media")}, d);
  // Names outside the list above yield no value at all, which is different from a DecodedEvent
  // with no event.
  return std::nullopt;
}

}  // namespace vyn::wa::sim
