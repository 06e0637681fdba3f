// What the client reports: the dispatcher, live messages, statuses, receipts and push names.
#include <mutex>
#include <type_traits>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "whatsapp/convert.hpp"
#include "whatsapp/service_internal.hpp"

namespace vyn::whatsapp {

base::Status Service::eventHandler(const wa::Event& event) {
  base::Logf("[WA-EVENT] {}", wa::EventTypeName(event));
  return std::visit(
      [this](const auto& e) -> base::Status {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wa::MessageEvent>) {
          return handleMessage(e);
        } else if constexpr (std::is_same_v<T, wa::ReceiptEvent>) {
          handleReceipt(e);
        } else if constexpr (std::is_same_v<T, wa::HistorySyncEvent>) {
          return handleHistorySync(e);
        } else if constexpr (std::is_same_v<T, wa::PushNameEvent>) {
          handlePushNameUpdate(e);
        } else if constexpr (std::is_same_v<T, wa::ChatPresenceEvent>) {
          emitGuarded("wa:chat-presence", base::Json{{"jid", e.Chat.String()}, {"state", e.State}});
        } else if constexpr (std::is_same_v<T, wa::PresenceEvent>) {
          emitGuarded("wa:presence",
                      base::Json{{"jid", e.From.String()}, {"type", e.Unavailable ? "unavailable" : "available"}});
        } else if constexpr (std::is_same_v<T, wa::GroupInfoEvent>) {
          {
            std::unique_lock lk(mu_);
            groupRecipientCounts_.erase(e.JID.String());
          }
          emitGuarded("wa:group-update", base::Json{{"jid", e.JID.String()}});
        } else if constexpr (std::is_same_v<T, wa::Connected>) {
          handleConnected();
        } else if constexpr (std::is_same_v<T, wa::Disconnected>) {
          handleDisconnected();
        } else if constexpr (std::is_same_v<T, wa::LoggedOut>) {
          handleLoggedOut();
        }
        // Anything else (pairing success, ...) is only logged.
        return base::Ok();
      },
      event);
}

base::Status Service::handleMessage(const wa::MessageEvent& e) {
  if (IsStatusChat(e.Info.Chat)) {
    handleStatusMessage(e);
    return base::Ok();
  }
  if (e.Message && (e.Message->Reaction || (e.Message->Protocol &&
                                             (e.Message->Protocol->Type == wa::ProtocolType::MessageEdit ||
                                              e.Message->Protocol->Type == wa::ProtocolType::Revoke))))
    return handleMessageChange(e);
  Message msg = convertMessage(e);
  if (IsTechnicalType(msg.Type)) return base::Ok();
  std::optional<Descriptor> descriptor;
  if (e.Message) descriptor = ExtractMediaDescriptor(*e.Message);
  auto stored = storeMessageWithMedia(msg.FromMe ? "sent" : "received", kSourceWhatsApp, descriptor, msg);
  if (!stored) return base::Wrap("store message " + msg.ID, std::move(stored).error());
  // A redelivered message changes nothing: no second announcement or notification.
  if (!*stored) return base::Ok();
  emitGuarded("wa:message", base::Json(msg));
  emitGuarded("wa:chat-list-update", base::Json());

  if (msg.FromMe) return base::Ok();
  std::shared_ptr<notify::Notifier> notifier;
  {
    std::lock_guard lk(wiringMu_);
    notifier = notifier_;
  }
  if (!notifier) return base::Ok();
  std::string title = e.Info.PushName.empty() ? e.Info.Sender.User : e.Info.PushName;
  std::string body = msg.Content;
  if (body.empty() && msg.Type != "text") body = "[" + msg.Type + "]";
  notifier->Send(title, body);
  return base::Ok();
}

void Service::handleStatusMessage(const wa::MessageEvent& e) {
  const wa::MessageContent* m = e.Message ? &*e.Message : nullptr;
  std::string author = e.Info.Sender.String();
  statusStore_.addStatus(author, e.Info.PushName,
                         StatusEntry{.ID = e.Info.ID,
                                     .Type = detectType(m),
                                     .Content = extractContent(m),
                                     .Timestamp = e.Info.Timestamp});
  emitGuarded("wa:status-update", base::Json{{"sender", author}});
}

void Service::handleReceipt(const wa::ReceiptEvent& e) {
  std::string chat = e.Chat.String();
  std::string actor = e.Sender.ToNonAD().String();
  auto activity = receiptActivity(e.Type);
  if (activity) {
    bool group = e.IsGroup || e.Chat.Server == wa::kGroupServer;
    for (const auto& id : e.MessageIDs) {
      {
        // Checked and parked under one lock so that recordSent, which takes the parked
        // receipts after storing, cannot miss one.
        std::lock_guard lk(pendingMu_);
        if (!chatStore_->HasMessage(chat, id)) {
          base::Logf("[WA-RECEIPT] holding receipt for unknown message chat={} id={} type={}", chat, id,
                     base::Quote(e.Type));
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
      applyReceipt(chat, id, *activity, actor, e.Timestamp, e.Chat, group);
    }
  }
  emitGuarded("wa:receipt", receiptPayload(e));
  if (activity) emitGuarded("wa:chat-list-update", base::Json());
}

void Service::applyReceipt(const std::string& chat, const std::string& id, const std::string& activity,
                           const std::string& actor, int64_t timestamp, const wa::JID& chatJID, bool group) {
  auto st = chatStore_->RecordMessageActivity(MessageActivity{.ChatJID = chat,
                                                              .MessageID = id,
                                                              .Activity = activity,
                                                              .ActorJID = actor,
                                                              .Timestamp = timestamp,
                                                              .Source = std::string(kSourceWhatsApp)});
  if (!st) base::Logf("[WA-RECEIPT] persist activity chat={} id={}: {}", chat, id, st.error().Message());
  std::string status = activity;
  if (group) {
    int recipients = groupRecipientCount(chatJID);
    if (recipients == 0) fetchGroupRecipients(chatJID, chat, id);
    status = aggregateGroupReceiptStatus("sent", chatStore_->GetMessageActivities(chat, id), recipients);
  }
  chatStore_->AdvanceMessageStatus(chat, id, status);
}

int Service::groupRecipientCount(const wa::JID& group) {
  std::shared_lock lk(mu_);
  auto it = groupRecipientCounts_.find(group.String());
  return it != groupRecipientCounts_.end() && it->second > 0 ? it->second : 0;
}

void Service::fetchGroupRecipients(const wa::JID& group, const std::string& chat, const std::string& id) {
  std::string key = group.String();
  std::shared_ptr<base::TaskGroup> tasks;
  {
    std::unique_lock lk(mu_);
    if (!client_ || !connected_ || !tasks_) return;
    if (!groupFetches_.insert(key).second) return;  // one fetch per group at a time
    tasks = tasks_;
  }
  bool started = tasks->Go([this, group, key, chat, id](const base::Context& ctx) {
    ClientRef client = currentClient();
    int n = 0;
    if (client) {
      auto [c, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(5));
      auto info = client->GetGroupInfo(c, group);
      cancel();
      if (!info) base::Logf("[WA-RECEIPT] get group recipients chat={}: {}", key, info.error().Message());
      else if (info->Participants.size() >= 2) n = static_cast<int>(info->Participants.size()) - 1;
    }
    client = ClientRef();
    {
      std::unique_lock lk(mu_);
      groupFetches_.erase(key);
      if (n > 0) groupRecipientCounts_[key] = n;
    }
    if (n <= 0 || ctx.Done()) return;
    std::string status = aggregateGroupReceiptStatus("sent", chatStore_->GetMessageActivities(chat, id), n);
    if (chatStore_->AdvanceMessageStatus(chat, id, status)) emitGuarded("wa:chat-list-update", base::Json());
  });
  if (!started) {
    std::unique_lock lk(mu_);
    groupFetches_.erase(key);
  }
}

void Service::handlePushNameUpdate(const wa::PushNameEvent& e) {
  if (e.NewPushName.empty()) return;
  std::string jid = e.JID.String();
  auto chat = chatStore_->GetChat(jid);
  if (!chat) return;
  // The upsert always takes the avatar, so the known one goes along.
  chatStore_->UpsertChat(Chat{.JID = jid, .Name = e.NewPushName, .Avatar = chat->Avatar});
}

// ---- Recording ----

Service::Prepared Service::prepare(std::string_view source, const std::optional<Descriptor>& descriptor,
                                   Message message) {
  Prepared p{.message = std::move(message), .descriptor = descriptor};
  // The copy handed on afterwards must be the one the store keeps.
  ApplyDerivedStatus(p.message);
  if (descriptor && source != kSourceCRM) {
    std::shared_ptr<MediaPipelineLink> pipeline;
    {
      std::lock_guard lk(wiringMu_);
      pipeline = pipeline_;
    }
    p.eligible = pipeline && pipeline->Eligible(p.message, *descriptor);
  }
  if (p.eligible) {
    p.message.MediaTransferStatus = "pending";
    p.message.PTT = descriptor->PTT;
    if (p.message.MediaMime.empty()) p.message.MediaMime = descriptor->MIME;
  }
  return p;
}

void Service::afterStored(const Prepared& p, std::string_view source) {
  if (p.eligible) {
    std::shared_ptr<MediaPipelineLink> pipeline;
    {
      std::lock_guard lk(wiringMu_);
      pipeline = pipeline_;
    }
    if (pipeline) {
      if (auto st = pipeline->Register(p.message, *p.descriptor, source); !st)
        base::Logf("[SERVICE] register media transfer for {}: {}", p.message.ID, st.error().Message());
    }
  }
  MessageObserver observer;
  {
    std::shared_lock lk(mu_);
    observer = onMessageStored_;
  }
  if (!observer) return;
  if (auto crm = chatStore_->PrepareCRMSyncMessage(p.message)) observer(*crm, std::string(source));
}

base::Result<bool> Service::storeMessageWithMedia(std::string_view activity, std::string_view source,
                                                  const std::optional<Descriptor>& descriptor, Message message) {
  if (IsTechnicalType(message.Type)) return false;
  Prepared p = prepare(source, descriptor, std::move(message));
  auto added = chatStore_->AddMessage(p.message);
  if (!added || !*added) return added;
  auto st = chatStore_->RecordMessageActivity(MessageActivity{.ChatJID = p.message.ChatJID,
                                                              .MessageID = p.message.ID,
                                                              .Activity = std::string(activity),
                                                              .ActorJID = p.message.Sender,
                                                              .Timestamp = p.message.Timestamp,
                                                              .Source = std::string(source)});
  if (!st) base::Logf("[SERVICE] record {} activity for {}: {}", activity, p.message.ID, st.error().Message());
  afterStored(p, source);
  return true;
}

void Service::emitMediaRefresh(const Message& message) {
  emitGuarded("wa:message", base::Json(message));
  emitGuarded("wa:chat-list-update", base::Json());
}

}  // namespace vyn::whatsapp
