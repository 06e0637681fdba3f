// The intake's history syncs: conversations converted, then stored in batches.
#include <climits>
#include <mutex>

#include "base/log.hpp"
#include "whatsapp/convert.hpp"
#include "whatsapp/account.hpp"
#include "whatsapp/intake.hpp"
#include "whatsapp/service_internal.hpp"
#include "whatsapp/service_shared.hpp"

namespace vyn::whatsapp {

namespace {

// The converted messages of one conversation, ready for the store.
struct PreparedConversation {
  // Points into the event's conversation list, so a prepared batch is valid only while the event
  // is being handled.
  const wa::Conversation* conv = nullptr;
  std::vector<Intake::Prepared> messages;
  const Message* newest = nullptr;  // into messages
  // The push name of the last message in the list that was not the account's and carried one. It
  // names the chat when the conversation has no name.
  std::string lastPushName;
  std::string avatar;  // the upsert always takes the avatar, so the known one goes along
};

}  // namespace

base::Status Intake::HandleHistorySync(const wa::HistorySyncEvent& e) {
  base::Logf("[HISTORY-SYNC] Processing {} conversations (type: {})", e.Conversations.size(), e.SyncType);
  std::string own;
  // Without a current client this stays empty, and the account's messages then take the chat's
  // address as their sender.
  if (auto client = s_.client.Current()) own = OwnJID(*client);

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
    // A batch always takes its first conversation, so one larger than the limit still makes
    // progress; the batch closes once the count reaches the limit. With a limit of 500 and
    // conversations of 300, 300 and 100 messages, the first batch holds 600 messages and the
    // second 100.
    for (; next < e.Conversations.size() && (batch.empty() || count < s_.opts.historyBatchMessages); ++next) {
      const wa::Conversation& conv = e.Conversations[next];
      PreparedConversation pc;
      pc.conv = &conv;
      // The known avatar is read before the transaction, so that the upsert, which always writes
      // the avatar, keeps it.
      if (auto known = s_.chats->GetChat(conv.ID)) pc.avatar = known->Avatar;
      pc.messages.reserve(conv.Messages.size());
      for (const wa::HistoryMessage& hm : conv.Messages) {
        if (!hm.Message) continue;
        const wa::MessageContent* content = &*hm.Message;
        Message m;
        bool fromMe = hm.Key && hm.Key->FromMe;
        if (hm.Key) {
          m.ID = hm.Key->ID;
          // A participant, when set, names the sender. Otherwise the account's messages get its
          // own address and all others the chat's.
          if (!hm.Key->Participant.empty()) m.Sender = hm.Key->Participant;
          else if (fromMe) m.Sender = own.empty() ? conv.ID : own;
          else m.Sender = conv.ID;
        }
        m.ChatJID = conv.ID;
        m.SenderName = hm.PushName;
        m.Content = ExtractContent(content);
        m.Type = DetectType(content);
        // A missing or negative timestamp becomes 0.
        m.Timestamp = hm.MessageTimestamp > 0 ? hm.MessageTimestamp : 0;
        m.FromMe = fromMe;
        // The type is detected from the content, and technical messages are dropped here and never
        // stored.
        if (IsTechnicalType(m.Type)) continue;
        m.DeliveryStatus = fromMe ? HistoryDeliveryStatus(hm.Status) : "received";
        // Media eligibility is decided now, before the store's lock is taken.
        pc.messages.push_back(Prepare(kSourceHistorySync, ExtractMediaDescriptor(*content), std::move(m)));
      }
      for (const auto& p : pc.messages) {
        // Only dated messages can be the newest, and on equal timestamps the earlier one wins. The
        // pointer stays valid when pc moves into the batch, since moving a vector keeps its
        // element buffer.
        if (p.message.Timestamp > 0 && (!pc.newest || p.message.Timestamp > pc.newest->Timestamp))
          pc.newest = &p.message;
        if (!p.message.FromMe && !p.message.SenderName.empty()) pc.lastPushName = p.message.SenderName;
      }
      count += pc.messages.size();
      batch.push_back(std::move(pc));
    }

    std::vector<const Prepared*> stored;
    auto ingested = s_.chats->Ingest([&](ChatStore::Batch& b) {
      for (const auto& pc : batch) {
        for (const auto& p : pc.messages) {
          // A message the store does not add gets no activity and no hand-off after the
          // transaction.
          if (!b.AddMessage(p.message)) continue;
          auto st = b.RecordMessageActivity(MessageActivity{.ChatJID = p.message.ChatJID,
                                                            .MessageID = p.message.ID,
                                                            .Activity = p.message.FromMe ? "sent" : "received",
                                                            .ActorJID = p.message.Sender,
                                                            .Timestamp = p.message.Timestamp,
                                                            .Source = std::string(kSourceHistorySync)});
          // A failed activity record is only logged; the message still counts as stored.
          if (!st)
            base::Logf("[SERVICE] record {} activity for {}: {}", p.message.FromMe ? "sent" : "received",
                       p.message.ID, st.error().Message());
          stored.push_back(&p);
        }
        // A conversation without a dated message gets no chat row and no unread reconciliation.
        if (!pc.newest) continue;
        // UnreadCount is written as 0 here, and the following call sets it from the conversation's
        // count.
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
      // Only the first batch error becomes the result; later ones are only logged.
      if (result) result = base::Wrap("store history", std::move(ingested).error());
    }
    // The hand-offs run after Ingest has returned, outside the store's lock.
    for (const Prepared* p : stored) AfterStored(*p, kSourceHistorySync);
  }

  // Runs once per sync, after every batch.
  account_.ResolveContactNames();
  base::Logf("[HISTORY-SYNC] Done. Total chats in store: {}", s_.chats->GetChats(INT_MAX, 0).size());
  // Emitted once per sync, whatever the batches stored.
  s_.wiring.EmitGuarded("wa:chat-list-update", base::Json());
  return result;
}

}  // namespace vyn::whatsapp
