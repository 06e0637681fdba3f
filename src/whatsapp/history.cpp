// History syncs and the names and phones of chats from the client's contact store.
#include <climits>
#include <mutex>

#include "base/log.hpp"
#include "whatsapp/convert.hpp"
#include "whatsapp/jid_helpers.hpp"
#include "whatsapp/service_internal.hpp"

namespace vyn::whatsapp {

namespace {

// The converted messages of one conversation, ready for the store.
struct PreparedConversation {
  const wa::Conversation* conv = nullptr;
  std::vector<Service::Prepared> messages;
  const Message* newest = nullptr;  // into messages
  std::string lastPushName;
  std::string avatar;  // the upsert always takes the avatar, so the known one goes along
};

std::string firstName(const wa::ContactInfo& c) {
  if (!c.FullName.empty()) return c.FullName;
  if (!c.PushName.empty()) return c.PushName;
  return c.BusinessName;
}

}  // namespace

std::string Service::ownJID(wa::Client& client) const {
  auto id = client.Store().ID();
  return id ? id->String() : std::string();
}

base::Status Service::handleHistorySync(const wa::HistorySyncEvent& e) {
  base::Logf("[HISTORY-SYNC] Processing {} conversations (type: {})", e.Conversations.size(), e.SyncType);
  std::string own;
  if (auto client = currentClient()) own = ownJID(*client);

  // Conversations are stored in batches of about historyBatchMessages, each in one transaction:
  // conversion and the media pipeline's decisions happen before the store's lock is taken, the
  // hand-offs after it is released.
  // A batch that could not be written does not stop the others; its error leaves the whole chunk
  // unacknowledged, and the redelivered chunk writes what is missing.
  base::Status result = base::Ok();
  size_t next = 0;
  while (next < e.Conversations.size()) {
    std::vector<PreparedConversation> batch;
    size_t count = 0;
    for (; next < e.Conversations.size() && (batch.empty() || count < opts_.historyBatchMessages); ++next) {
      const wa::Conversation& conv = e.Conversations[next];
      PreparedConversation pc;
      pc.conv = &conv;
      if (auto known = chatStore_->GetChat(conv.ID)) pc.avatar = known->Avatar;
      pc.messages.reserve(conv.Messages.size());
      for (const wa::HistoryMessage& hm : conv.Messages) {
        if (!hm.Message) continue;
        const wa::MessageContent* content = &*hm.Message;
        Message m;
        bool fromMe = hm.Key && hm.Key->FromMe;
        if (hm.Key) {
          m.ID = hm.Key->ID;
          if (!hm.Key->Participant.empty()) m.Sender = hm.Key->Participant;
          else if (fromMe) m.Sender = own.empty() ? conv.ID : own;
          else m.Sender = conv.ID;
        }
        m.ChatJID = conv.ID;
        m.SenderName = hm.PushName;
        m.Content = extractContent(content);
        m.Type = detectType(content);
        m.Timestamp = hm.MessageTimestamp > 0 ? hm.MessageTimestamp : 0;
        m.FromMe = fromMe;
        if (IsTechnicalType(m.Type)) continue;
        m.DeliveryStatus = fromMe ? historyDeliveryStatus(hm.Status) : "received";
        pc.messages.push_back(prepare(kSourceHistorySync, ExtractMediaDescriptor(*content), std::move(m)));
      }
      for (const auto& p : pc.messages) {
        if (p.message.Timestamp > 0 && (!pc.newest || p.message.Timestamp > pc.newest->Timestamp))
          pc.newest = &p.message;
        if (!p.message.FromMe && !p.message.SenderName.empty()) pc.lastPushName = p.message.SenderName;
      }
      count += pc.messages.size();
      batch.push_back(std::move(pc));
    }

    std::vector<const Prepared*> stored;
    auto ingested = chatStore_->Ingest([&](ChatStore::Batch& b) {
      for (const auto& pc : batch) {
        for (const auto& p : pc.messages) {
          if (!b.AddMessage(p.message)) continue;
          auto st = b.RecordMessageActivity(MessageActivity{.ChatJID = p.message.ChatJID,
                                                            .MessageID = p.message.ID,
                                                            .Activity = p.message.FromMe ? "sent" : "received",
                                                            .ActorJID = p.message.Sender,
                                                            .Timestamp = p.message.Timestamp,
                                                            .Source = std::string(kSourceHistorySync)});
          if (!st)
            base::Logf("[SERVICE] record {} activity for {}: {}", p.message.FromMe ? "sent" : "received",
                       p.message.ID, st.error().Message());
          stored.push_back(&p);
        }
        if (!pc.newest) continue;
        b.UpsertChat(Chat{.JID = pc.conv->ID,
                          .Name = pc.conv->Name.empty() ? pc.lastPushName : pc.conv->Name,
                          .LastMessage = *pc.newest,
                          .UnreadCount = 0,
                          .IsGroup = IsGroupChat(pc.conv->ID),
                          .Avatar = pc.avatar,
                          .Timestamp = pc.newest->Timestamp});
        if (auto st = b.ApplyHistoryUnreadState(pc.conv->ID, static_cast<int>(pc.conv->UnreadCount)); !st)
          base::Logf("[HISTORY-SYNC] reconcile unread chat={}: {}", pc.conv->ID, st.error().Message());
      }
    });
    if (!ingested) {
      base::Logf("[HISTORY-SYNC] store batch: {}", ingested.error().Message());
      if (result) result = base::Wrap("store history", std::move(ingested).error());
    }
    for (const Prepared* p : stored) afterStored(*p, kSourceHistorySync);
  }

  resolveContactNames();
  base::Logf("[HISTORY-SYNC] Done. Total chats in store: {}", chatStore_->GetChats(INT_MAX, 0).size());
  emitGuarded("wa:chat-list-update", base::Json());
  return result;
}

std::string Service::getContactName(const wa::JID& jid) {
  if (auto client = currentClient()) {
    if (auto c = client->Store().GetContact(jid); c) {
      if (std::string n = firstName(*c); !n.empty()) return n;
    }
  }
  if (jid.Server == wa::kUserServer) return "+" + jid.User;
  return {};
}

void Service::resolveContactNames() {
  auto client = currentClient();
  if (!client) return;
  wa::DeviceStore& store = client->Store();
  auto lookup = [&](const wa::JID& jid) -> std::string {
    auto c = store.GetContact(jid);
    return c ? firstName(*c) : std::string();
  };

  // The contact store is read without the chat store's lock; the results are applied under it
  // only to chats that still need them.
  std::vector<ChatStore::NameUpdate> updates;
  for (const Chat& chat : chatStore_->GetChats(INT_MAX, 0)) {
    auto jid = ParseJID(chat.JID);
    if (!jid) continue;
    ChatStore::NameUpdate u{.JID = chat.JID};
    std::string name = chat.Name;
    std::string phone = chat.Phone;
    bool lid = jid->Server == wa::kHiddenUserServer;
    if (lid && !name.empty() && name == jid->User) {
      u.ClearNameIf = name;
      name.clear();
    }
    if (name.empty()) {
      name = lookup(*jid);
      u.Name = name;
    }
    if (phone.empty() && !IsGroupChat(chat.JID) && jid->Server == wa::kUserServer) {
      phone = "+" + jid->User;
      u.Phone = phone;
    }
    if (lid) {
      auto pn = store.GetPNForLID(*jid);
      if (pn && *pn) {
        if (phone.empty()) {
          phone = "+" + (*pn)->User;
          u.Phone = phone;
        }
        if (name.empty()) {
          name = lookup(**pn);
          u.Name = name;
        }
      }
      if (name.empty()) {
        if (phone.empty()) base::Logf("[RESOLVE] LID contact {}: no mapping or name found", chat.JID);
        else base::Logf("[RESOLVE] LID contact {}: phone={} but no name found", chat.JID, phone);
      }
    }
    if (!u.ClearNameIf.empty() || !u.Name.empty() || !u.Phone.empty()) updates.push_back(std::move(u));
  }
  if (updates.empty()) return;
  int changed = chatStore_->ApplyNameUpdates(updates);
  if (changed > 0) base::Logf("[RESOLVE] Updated {} chats with names/phones", changed);
}

}  // namespace vyn::whatsapp
