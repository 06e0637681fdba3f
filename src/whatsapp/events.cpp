// The intake's events: the dispatcher, the connection, live messages, statuses, receipts, push
// names, and the recording path every stored message takes.
#include <mutex>
#include <type_traits>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "whatsapp/account.hpp"
#include "whatsapp/convert.hpp"
#include "whatsapp/intake.hpp"
#include "whatsapp/service_internal.hpp"
#include "whatsapp/service_shared.hpp"

namespace vyn::whatsapp {

Intake::Intake(Shared& shared, Account& account) : s_(shared), account_(account) {}

// Logs every event, then dispatches on the variant's alternative. Only the message and
// history-sync handlers can return an error; every other branch reports Ok after its side effects.
base::Status Intake::EventHandler(const wa::Event& event) {
  base::Logf("[WA-EVENT] {}", wa::EventTypeName(event));
  return std::visit(
      [this](const auto& e) -> base::Status {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wa::MessageEvent>) {
          return HandleMessage(e);
        } else if constexpr (std::is_same_v<T, wa::ReceiptEvent>) {
          HandleReceipt(e);
        } else if constexpr (std::is_same_v<T, wa::HistorySyncEvent>) {
          return HandleHistorySync(e);
        } else if constexpr (std::is_same_v<T, wa::PushNameEvent>) {
          HandlePushNameUpdate(e);
        } else if constexpr (std::is_same_v<T, wa::ChatPresenceEvent>) {
          s_.wiring.EmitGuarded("wa:chat-presence", base::Json{{"jid", e.Chat.String()}, {"state", e.State}});
        } else if constexpr (std::is_same_v<T, wa::PresenceEvent>) {
          const char* type = e.Unavailable ? "unavailable" : "available";
          s_.wiring.EmitGuarded("wa:presence", base::Json{{"jid", e.From.String()}, {"type", type}});
        } else if constexpr (std::is_same_v<T, wa::GroupInfoEvent>) {
          // Membership may have changed, so the cached recipient count is dropped. The next group
          // receipt finds no count and fetches it again.
          ForgetGroupSize(e.JID.String());
          s_.wiring.EmitGuarded("wa:group-update", base::Json{{"jid", e.JID.String()}});
        } else if constexpr (std::is_same_v<T, wa::Connected>) {
          HandleConnected();
        } else if constexpr (std::is_same_v<T, wa::Disconnected>) {
          HandleDisconnected();
        } else if constexpr (std::is_same_v<T, wa::LoggedOut>) {
          HandleLoggedOut();
        }
        // Anything else (pairing success, ...) is only logged.
        return base::Ok();
      },
      event);
}

void Intake::HandleConnected() {
  // SetConnected hands back a reference to the client, which is read here for the own JID and push
  // name.
  ClientSlot::Ref client = s_.client.SetConnected(true);
  ConnectionStatus s{.Status = "connected"};
  if (client) {
    if (auto id = client->Store().ID()) {
      s.JID = id->String();
      s.Name = client->Store().PushName();
    }
  }
  // The reference is released before the events go out, so listeners run without it held.
  client = ClientSlot::Ref();
  base::Logf("[CONNECTED] JID={} Name={}", s.JID, s.Name);
  s_.wiring.EmitGuarded("wa:connected", base::Json(s));
  s_.wiring.NotifyConnectionChanged(true);
  StartNamePasses();
}

// Runs one background task that waits each configured delay in turn, then resolves contact names
// and asks for a chat-list refresh. When WaitFor reports true, the task ends without a further
// pass. With no task group, nothing runs.
void Intake::StartNamePasses() {
  std::shared_ptr<base::TaskGroup> tasks = s_.client.Tasks();
  if (!tasks) return;
  tasks->Go([this](const base::Context& ctx) {
    for (auto wait : s_.opts.namePassWaits) {
      if (ctx.WaitFor(wait)) return;
      account_.ResolveContactNames();
      s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
    }
  });
}

void Intake::HandleDisconnected() {
  (void)s_.client.SetConnected(false);
  s_.wiring.EmitGuarded("wa:disconnected", DisconnectedStatus());
  s_.wiring.NotifyConnectionChanged(false);
}

void Intake::HandleLoggedOut() {
  (void)s_.client.SetConnected(false);
  s_.wiring.EmitGuarded("wa:logged-out", base::Json());
  s_.wiring.NotifyConnectionChanged(false);
}

void Intake::ForgetGroupSize(const std::string& group) {
  std::lock_guard lk(groupMu_);
  groupRecipientCounts_.erase(group);
}

base::Status Intake::HandleMessage(const wa::MessageEvent& e) {
  // Status-chat posts go to the status store and are never stored as chat messages.
  if (IsStatusChat(e.Info.Chat)) {
    HandleStatusMessage(e);
    return base::Ok();
  }
  // Reactions, edits and revokes change an existing message rather than adding one. Other protocol
  // types continue below as a new message.
  if (e.Message && (e.Message->Reaction || (e.Message->Protocol &&
                                             (e.Message->Protocol->Type == wa::ProtocolType::MessageEdit ||
                                              e.Message->Protocol->Type == wa::ProtocolType::Revoke))))
    return HandleMessageChange(e);
  Message msg = ConvertMessage(e);
  // Types accepted by IsTechnicalType are dropped here without storing or emitting anything.
  if (IsTechnicalType(msg.Type)) return base::Ok();
  std::optional<Descriptor> descriptor;
  if (e.Message) descriptor = ExtractMediaDescriptor(*e.Message);
  // The activity recorded is "sent" for own messages and "received" for everyone else's.
  auto stored = StoreMessageWithMedia(msg.FromMe ? "sent" : "received", kSourceWhatsApp, descriptor, msg);
  if (!stored) return base::Wrap("store message " + msg.ID, std::move(stored).error());
  // A redelivered message changes nothing: no second announcement or notification.
  if (!*stored) return base::Ok();
  s_.wiring.EmitGuarded("wa:message", base::Json(msg));
  s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());

  // Only incoming messages notify. The title falls back to the sender's user part, and an empty
  // non-text body becomes, for example, "[image]".
  if (msg.FromMe) return base::Ok();
  std::shared_ptr<notify::Notifier> notifier = s_.wiring.Notifier();
  if (!notifier) return base::Ok();
  std::string title = e.Info.PushName.empty() ? e.Info.Sender.User : e.Info.PushName;
  std::string body = msg.Content;
  if (body.empty() && msg.Type != "text") body = "[" + msg.Type + "]";
  notifier->Send(title, body);
  return base::Ok();
}

void Intake::HandleStatusMessage(const wa::MessageEvent& e) {
  const wa::MessageContent* m = e.Message ? &*e.Message : nullptr;
  std::string author = e.Info.Sender.String();
  s_.statuses.AddStatus(author, e.Info.PushName,
                         StatusEntry{.ID = e.Info.ID,
                                     .Type = DetectType(m),
                                     .Content = ExtractContent(m),
                                     .Timestamp = e.Info.Timestamp});
  s_.wiring.EmitGuarded("wa:status-update", base::Json{{"sender", author}});
}

void Intake::HandleReceipt(const wa::ReceiptEvent& e) {
  std::string chat = e.Chat.String();
  // ToNonAD drops the device part, so receipts from several devices of one account count as one
  // actor in group aggregation.
  std::string actor = e.Sender.ToNonAD().String();
  auto activity = ReceiptActivity(e.Type);
  if (activity) {
    bool group = e.IsGroup || e.Chat.Server == wa::kGroupServer;
    for (const auto& id : e.MessageIDs) {
      {
        // Checked and parked under one lock so that RecordSent, which takes the parked
        // receipts after storing, cannot miss one.
        std::lock_guard lk(pendingMu_);
        if (!s_.chats->HasMessage(chat, id)) {
          base::Logf("[WA-RECEIPT] holding receipt for unknown message chat={} id={} type={}", chat, id,
                     base::Quote(e.Type));
          // Receipts are parked per chat and message, each as a copy of the event narrowed to that
          // single id. pendingOrder_ keeps keys in first-arrival order. Once it exceeds
          // kMaxPendingReceipts, the oldest key is evicted together with all its parked receipts.
          std::string key = chat + "\n" + id;
          wa::ReceiptEvent one = e;
          one.MessageIDs = {id};
          auto [it, fresh] = pendingReceipts_.try_emplace(key);
          it->second.push_back(PendingReceipt{std::move(one), *activity});
          if (fresh) pendingOrder_.push_back(key);
          while (pendingOrder_.size() > kMaxPendingReceipts) {
            pendingReceipts_.erase(pendingOrder_.front());
            pendingOrder_.pop_front();
          }
          continue;
        }
      }
      ApplyReceipt(chat, id, *activity, actor, e.Timestamp, e.Chat, group);
    }
  }
  // "wa:receipt" goes out for every receipt, including untracked types and parked ones. The
  // chat-list refresh goes out only for tracked activities.
  s_.wiring.EmitGuarded("wa:receipt", ReceiptPayload(e));
  if (activity) s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
}

void Intake::ApplyReceipt(const std::string& chat, const std::string& id, const std::string& activity,
                           const std::string& actor, int64_t timestamp, const wa::JID& chatJID, bool group) {
  // A failure to persist the activity is only logged; the status is still advanced.
  auto st = s_.chats->RecordMessageActivity(MessageActivity{.ChatJID = chat,
                                                              .MessageID = id,
                                                              .Activity = activity,
                                                              .ActorJID = actor,
                                                              .Timestamp = timestamp,
                                                              .Source = std::string(kSourceWhatsApp)});
  if (!st) base::Logf("[WA-RECEIPT] persist activity chat={} id={}: {}", chat, id, st.error().Message());
  std::string status = activity;
  // A group message's status is the aggregate over all stored activities. While the recipient
  // count is unknown (0), the aggregate is the "sent" fallback, and a fetch is started that
  // re-aggregates this message later.
  if (group) {
    int recipients = GroupRecipientCount(chatJID);
    if (recipients == 0) FetchGroupRecipients(chatJID, chat, id);
    status = AggregateGroupReceiptStatus("sent", s_.chats->GetMessageActivities(chat, id), recipients);
  }
  s_.chats->AdvanceMessageStatus(chat, id, status);
}

int Intake::GroupRecipientCount(const wa::JID& group) {
  std::lock_guard lk(groupMu_);
  auto it = groupRecipientCounts_.find(group.String());
  // Missing entries and non-positive counts both read as 0, meaning unknown.
  return it != groupRecipientCounts_.end() && it->second > 0 ? it->second : 0;
}

void Intake::FetchGroupRecipients(const wa::JID& group, const std::string& chat, const std::string& id) {
  std::string key = group.String();
  std::shared_ptr<base::TaskGroup> tasks = s_.client.ConnectedTasks();
  if (!tasks) return;
  {
    std::lock_guard lk(groupMu_);
    // groupFetches_ limits each group to one fetch in flight. A receipt arriving meanwhile for
    // another message gets "sent" until a later receipt finds the cached count.
    if (!groupFetches_.insert(key).second) return;  // one fetch per group at a time
  }
  bool started = tasks->Go([this, group, key, chat, id](const base::Context& ctx) {
    ClientSlot::Ref client = s_.client.Current();
    int n = 0;
    if (client) {
      // Group info is fetched with a five-second timeout.
      auto [c, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(5));
      auto info = client->GetGroupInfo(c, group);
      cancel();
      if (!info) base::Logf("[WA-RECEIPT] get group recipients chat={}: {}", key, info.error().Message());
      else if (info->Participants.size() >= 2) n = static_cast<int>(info->Participants.size()) - 1;
    }
    client = ClientSlot::Ref();
    {
      std::lock_guard lk(groupMu_);
      // The in-flight mark is cleared whatever the outcome, so a failed fetch can be retried by
      // the next receipt.
      groupFetches_.erase(key);
      if (n > 0) groupRecipientCounts_[key] = n;
    }
    // Only the message that triggered the fetch is re-aggregated; a cancelled context skips this.
    if (n <= 0 || ctx.Done()) return;
    std::string status = AggregateGroupReceiptStatus("sent", s_.chats->GetMessageActivities(chat, id), n);
    if (s_.chats->AdvanceMessageStatus(chat, id, status)) s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
  });
  // If the task group refuses the task, the mark is cleared here so later receipts can still
  // fetch.
  if (!started) {
    std::lock_guard lk(groupMu_);
    groupFetches_.erase(key);
  }
}

void Intake::HandlePushNameUpdate(const wa::PushNameEvent& e) {
  // Empty names and chats not already known are ignored, so a push name never creates a chat.
  if (e.NewPushName.empty()) return;
  std::string jid = e.JID.String();
  auto chat = s_.chats->GetChat(jid);
  if (!chat) return;
  // The upsert always takes the avatar, so the known one goes along.
  s_.chats->UpsertChat(Chat{.JID = jid, .Name = e.NewPushName, .Avatar = chat->Avatar});
}

// ---- Recording ----

Intake::Prepared Intake::Prepare(std::string_view source, const std::optional<Descriptor>& descriptor,
                                   Message message) {
  Prepared p{.message = std::move(message), .descriptor = descriptor};
  // The copy handed on afterwards must be the one the store keeps.
  ApplyDerivedStatus(p.message);
  // CRM-sourced messages never enter the media pipeline, and a message without a descriptor never
  // does either.
  if (descriptor && source != kSourceCRM) {
    std::shared_ptr<MediaPipelineLink> pipeline = s_.wiring.Pipeline();
    p.eligible = pipeline && pipeline->Eligible(p.message, *descriptor);
  }
  // An eligible message is stored with a pending transfer and the descriptor's PTT. It takes the
  // descriptor's MIME only when it has none of its own.
  if (p.eligible) {
    p.message.MediaTransferStatus = "pending";
    p.message.PTT = descriptor->PTT;
    if (p.message.MediaMime.empty()) p.message.MediaMime = descriptor->MIME;
  }
  return p;
}

void Intake::AfterStored(const Prepared& p, std::string_view source) {
  if (p.eligible) {
    if (std::shared_ptr<MediaPipelineLink> pipeline = s_.wiring.Pipeline()) {
      // Registration happens only after the message is stored. A failure is logged and the stored
      // message keeps its pending mark.
      if (auto st = pipeline->Register(p.message, *p.descriptor, source); !st)
        base::Logf("[SERVICE] register media transfer for {}: {}", p.message.ID, st.error().Message());
    }
  }
  MessageObserver observer = s_.wiring.MessageStored();
  if (!observer) return;
  // The observer gets the CRM sync form only when PrepareCRMSyncMessage yields one.
  if (auto crm = s_.chats->PrepareCRMSyncMessage(p.message)) observer(*crm, std::string(source));
}

base::Result<bool> Intake::StoreMessageWithMedia(std::string_view activity, std::string_view source,
                                                  const std::optional<Descriptor>& descriptor, Message message) {
  // Returns false for technical types and for messages the store already holds, true for a new
  // one, and an error when the store write fails.
  if (IsTechnicalType(message.Type)) return false;
  Prepared p = Prepare(source, descriptor, std::move(message));
  auto added = s_.chats->AddMessage(p.message);
  // Activity, pipeline registration and observer calls follow only a first-time store, so
  // redelivery repeats none of them.
  if (!added || !*added) return added;
  auto st = s_.chats->RecordMessageActivity(MessageActivity{.ChatJID = p.message.ChatJID,
                                                              .MessageID = p.message.ID,
                                                              .Activity = std::string(activity),
                                                              .ActorJID = p.message.Sender,
                                                              .Timestamp = p.message.Timestamp,
                                                              .Source = std::string(source)});
  // A failure to record the activity is logged and does not turn the result into an error.
  if (!st) base::Logf("[SERVICE] record {} activity for {}: {}", activity, p.message.ID, st.error().Message());
  AfterStored(p, source);
  return true;
}

void Intake::RecordSent(Message m, const std::optional<Descriptor>& descriptor) {
  m.FromMe = true;
  m.DeliveryStatus = "sent";
  if (auto client = s_.client.Current()) m.Sender = OwnJID(*client);
  // Chat and id are copied before the message is moved into the store call.
  const std::string chat = m.ChatJID, id = m.ID;
  // The network has the message already; a local write failure is all that can be reported.
  if (auto stored = StoreMessageWithMedia("sent", kSourceLocal, descriptor, std::move(m)); !stored)
    base::Logf("[SERVICE] store sent message {}: {}", id, stored.error().Message());

  // Receipts that arrived before the message was stored.
  std::vector<PendingReceipt> early;
  {
    std::lock_guard lk(pendingMu_);
    auto it = pendingReceipts_.find(chat + "\n" + id);
    // With nothing parked, the function returns here and no chat-list refresh is emitted.
    if (it == pendingReceipts_.end()) return;
    early = std::move(it->second);
    pendingReceipts_.erase(it);
    // Removes the key from the arrival order too; this is a linear scan of the deque.
    std::erase(pendingOrder_, chat + "\n" + id);
  }
  for (const auto& r : early) {
    const wa::ReceiptEvent& e = r.event;
    // Each parked receipt is applied now that the message exists, with the same actor and group
    // rules HandleReceipt uses.
    ApplyReceipt(chat, id, r.activity, e.Sender.ToNonAD().String(), e.Timestamp, e.Chat,
                 e.IsGroup || e.Chat.Server == wa::kGroupServer);
    s_.wiring.EmitGuarded("wa:receipt", ReceiptPayload(e));
  }
  s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
}

void Intake::EmitMediaRefresh(const Message& message) {
  s_.wiring.EmitGuarded("wa:message", base::Json(message));
  s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
}

}  // namespace vyn::whatsapp
