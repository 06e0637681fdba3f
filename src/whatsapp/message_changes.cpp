// Edits, reactions and revocations of stored messages: from the network and from this desktop.
#include <chrono>
#include <mutex>

#include "base/log.hpp"
#include "whatsapp/convert.hpp"
#include "whatsapp/intake.hpp"
#include "whatsapp/service_internal.hpp"
#include "whatsapp/service_shared.hpp"

namespace vyn::whatsapp {

namespace {

// Text that does not parse as a JID is compared as it stands.
std::string WithoutDevice(std::string_view jid) {
  auto parsed = wa::ParseJIDText(jid);
  return parsed ? parsed->ToNonAD().String() : std::string(jid);
}

// Whether the message is the actor's own: edits and revocations by anyone else are ignored.
bool SentBy(const Message& m, bool me, std::string_view jid, std::string_view alt) {
  // When either the message or the actor is the account's, they match only if both are. So the
  // account never matches another person's message, and nobody else matches the account's.
  if (m.FromMe || me) return m.FromMe && me;
  std::string sender = WithoutDevice(m.Sender);
  return sender == jid || (!alt.empty() && sender == alt);
}

}  // namespace

// An own actor has no alternate address. Without a client or a stored identity there is no actor.
std::optional<Intake::ChangeActor> Intake::OwnActor() {
  auto client = s_.client.Current();
  if (!client) return std::nullopt;
  auto id = client->Store().ID();
  if (!id) return std::nullopt;
  return ChangeActor{.JID = id->ToNonAD().String(), .Me = true};
}

// Expects content with a message and either a reaction or a protocol part, since both are
// dereferenced without a check.
base::Status Intake::HandleMessageChange(const wa::MessageEvent& e) {
  const wa::MessageContent& c = *e.Message;
  std::string chat = e.Info.Chat.String();
  ChangeActor actor{.JID = e.Info.Sender.ToNonAD().String(), .Me = e.Info.IsFromMe};
  if (!e.Info.SenderAlt.User.empty()) actor.AltJID = e.Info.SenderAlt.ToNonAD().String();
  // The account's own changes are attributed to its stored identity without device, not to the
  // event's sender.
  if (actor.Me) {
    if (auto own = OwnActor()) actor.JID = own->JID;
  }
  if (c.Reaction) {
    // Reaction times come in milliseconds and are turned into seconds, so 5000 gives 5. A missing
    // or zero value falls back to the event's time.
    int64_t ts = c.Reaction->SenderTimestampMS > 0 ? c.Reaction->SenderTimestampMS / 1000 : e.Info.Timestamp;
    return ApplyReaction(chat, c.Reaction->Key.ID, actor, c.Reaction->Text, ts);
  }
  const wa::ProtocolMessage& p = *c.Protocol;
  if (p.Type == wa::ProtocolType::MessageEdit) {
    std::string text = ExtractContent(p.EditedMessage.get());
    if (text.empty()) return base::Ok();  // an edit never empties a message
    return ApplyEdit(chat, p.Key.ID, actor, text, e.Info.Timestamp, kSourceWhatsApp);
  }
  // Any protocol type other than an edit is applied as a revocation.
  return ApplyRevoke(chat, p.Key.ID, actor, e.Info.Timestamp, kSourceWhatsApp);
}

base::Status Intake::ApplyEdit(const std::string& chat, const std::string& id, const ChangeActor& actor,
                                const std::string& newText, int64_t timestamp, std::string_view source) {
  auto m = s_.chats->GetMessage(chat, id);
  // An unknown message and an edit by anyone but the author are both ignored with success, so the
  // event is still acknowledged.
  if (!m || !SentBy(*m, actor.Me, actor.JID, actor.AltJID)) {
    base::Logf("[WA-EDIT] ignoring edit of {} in {} by {}", id, chat, actor.JID);
    return base::Ok();
  }
  auto changed = s_.chats->ApplyEdit(
      chat, id, newText, MessageEdit{.EditorJID = actor.JID, .Timestamp = timestamp, .Source = std::string(source)});
  if (!changed) return base::Wrap("store edit of " + id, std::move(changed).error());
  // When the store reports no change, no event is emitted.
  if (!*changed) return base::Ok();
  s_.wiring.EmitGuarded("wa:message-edited", base::Json(**changed));
  s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
  return base::Ok();
}

base::Status Intake::ApplyReaction(const std::string& chat, const std::string& id, const ChangeActor& actor,
                                    const std::string& emoji, int64_t timestamp) {
  // No existence or author check is made here; the store decides whether anything changed.
  auto changed =
      s_.chats->ApplyReaction(chat, id, MessageReaction{.Emoji = emoji, .Sender = actor.JID, .Timestamp = timestamp});
  if (!changed) return base::Wrap("store reaction to " + id, std::move(changed).error());
  if (!*changed) return base::Ok();
  s_.wiring.EmitGuarded("wa:message-reaction", base::Json(**changed));
  return base::Ok();
}

base::Status Intake::ApplyRevoke(const std::string& chat, const std::string& id, const ChangeActor& actor,
                                  int64_t timestamp, std::string_view source) {
  auto m = s_.chats->GetMessage(chat, id);
  // An unknown or already revoked message is a no-op, so a redelivered revocation succeeds.
  if (!m || m->Type == kRevokedType) return base::Ok();
  // Allowed when the actor wrote the message, or when someone other than the account revokes in a
  // group where they are an admin. The network is asked only when the author check fails.
  if (!SentBy(*m, actor.Me, actor.JID, actor.AltJID) && !(IsGroupChat(chat) && !actor.Me && IsGroupAdmin(chat, actor))) {
    base::Logf("[WA-REVOKE] ignoring revocation of {} in {} by {}", id, chat, actor.JID);
    return base::Ok();
  }
  // The file goes first: a message shown as deleted must not leave its media readable.
  DropCachedMedia(chat, id);
  // The revocation and its activity are stored together by the chat store.
  auto changed = s_.chats->ApplyRevoke(chat, id,
                                         MessageActivity{.ChatJID = chat,
                                                         .MessageID = id,
                                                         .Activity = "revoked",
                                                         .ActorJID = actor.JID,
                                                         .Timestamp = timestamp,
                                                         .Source = std::string(source)});
  if (!changed) return base::Wrap("store revocation of " + id, std::move(changed).error());
  if (!*changed) return base::Ok();
  s_.wiring.EmitGuarded("wa:message-revoked", base::Json(**changed));
  s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
  return base::Ok();
}

bool Intake::IsGroupAdmin(const std::string& chat, const ChangeActor& actor) {
  auto client = s_.client.Current();
  auto group = wa::ParseJIDText(chat);
  if (!client || !group) return false;
  // The call gets a 5-second deadline, and the context is cancelled as soon as the group info
  // returns.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto info = client->GetGroupInfo(ctx, *group);
  cancel();
  // A failed lookup counts as not an admin, so the revocation is ignored.
  if (!info) {
    base::Logf("[WA-REVOKE] get group admins chat={}: {}", chat, info.error().Message());
    return false;
  }
  for (const auto& p : info->Participants) {
    std::string who = p.JID.ToNonAD().String();
    // The actor matches by its own or its alternate address, and either admin flag is enough.
    if ((who == actor.JID || (!actor.AltJID.empty() && who == actor.AltJID)) && (p.IsAdmin || p.IsSuperAdmin))
      return true;
  }
  return false;
}

void Intake::DropCachedMedia(const std::string& chat, const std::string& id) {
  std::vector<std::string> paths;
  if (std::shared_ptr<MediaPipelineLink> pipeline = s_.wiring.Pipeline()) {
    if (auto p = pipeline->CachedPath(chat, id)) paths.push_back(*p);
  }
  // Both the pipeline's file and the cache entry kept under the message ID are candidates for
  // removal.
  paths.push_back(s_.mediaCache.Get(id));
  // Only files inside the cache: a sent message's media URL is the user's own file.
  std::string dir = s_.mediaCache.Dir();
  // Without a cache directory nothing is removed.
  if (dir.empty()) return;
  for (const auto& path : paths) {
    // Only files directly inside the cache qualify. With dir "/c", "/c/a.jpg" gives "a.jpg", while
    // "/c/x/a.jpg" and "/cx/a.jpg" are skipped.
    if (path.size() <= dir.size() + 1 || !path.starts_with(dir + "/")) continue;
    std::string name = path.substr(dir.size() + 1);
    if (name.find('/') != std::string::npos) continue;
    // A failed removal is only logged, and the revocation goes on.
    if (auto st = s_.mediaCache.RemoveWithinRoot(name); !st)
      base::Logf("[WA-REVOKE] remove media of {}: {}", id, st.error().Message());
  }
}

}  // namespace vyn::whatsapp
