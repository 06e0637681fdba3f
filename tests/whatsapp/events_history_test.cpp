// History sync from the network, whatever the batch size, and the names chats take: push names,
// contact names and hidden identities.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "events_fixture.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::IsEmpty;

// Builds one history entry: a key with the given direction, id and participant, plain-text
// content, a timestamp, a push name and the raw status number. Content is always set, so a caller
// can add fields to it, as the reaction in SampleHistory does.
wa::HistoryMessage H(std::string id, bool fromMe, int64_t ts, std::string text, std::string push = "",
                     int32_t status = 0, std::string participant = "") {
  wa::HistoryMessage h;
  h.Key = wa::MessageKey{.FromMe = fromMe, .ID = std::move(id), .Participant = std::move(participant)};
  h.Message = wa::MessageContent{.Conversation = std::move(text)};
  h.MessageTimestamp = ts;
  h.PushName = std::move(push);
  h.Status = status;
  return h;
}

// Three conversations, each for a different path. Ana's has seven texts at 100 to 160, a reaction
// at 170 and an empty entry. The group's incoming g1 at 200 comes before its outgoing g2 at 190.
// The third has one message with timestamp 0. Both history tests deliver this event, so changing
// it moves the expectations of both.
wa::HistorySyncEvent SampleHistory() {
  wa::HistorySyncEvent e{.SyncType = "INITIAL_BOOTSTRAP"};
  wa::Conversation a{.ID = kAna, .UnreadCount = 1};
  a.Messages = {H("a1", false, 100, "oi", "Ana"), H("a2", true, 110, "tudo bem?", "", 3),
                H("a3", true, 120, "?", "", 4), H("a4", true, 130, "ok", "", 5),
                H("a5", true, 140, "!", "", 9), H("a6", false, 150, "sim", "Ana B"), H("a7", false, 160, "tchau")};
  wa::HistoryMessage reaction = H("a8", false, 170, "");
  reaction.Message->Reaction = wa::ReactionMessage{.Text = "👍"};
  a.Messages.push_back(reaction);
  wa::HistoryMessage bare;  // no key, no content: skipped
  a.Messages.push_back(bare);
  wa::Conversation g{.ID = kGroup, .Name = "Equipe", .UnreadCount = 5};
  g.Messages = {H("g1", false, 200, "a", "", 0, "5511922222222@s.whatsapp.net"), H("g2", true, 190, "b")};
  wa::Conversation untimed{.ID = "5511944444444@s.whatsapp.net", .UnreadCount = 3};
  untimed.Messages = {H("u1", false, 0, "sem hora", "Zé")};
  e.Conversations = {a, g, untimed};
  return e;
}

TEST_F(EventsTest, HistorySyncStoresAndReconcilesUnread) {
  Deliver(SampleHistory());
  auto& store = svc_->StoredChats();
  auto ana = store.GetChat(kAna);
  ASSERT_TRUE(ana);
  EXPECT_EQ(ana->Name, "Ana B");  // the last incoming push name
  // 160 is a7's time. a8 at 170 is a reaction and is not stored, so it cannot move the chat
  // forward.
  EXPECT_EQ(ana->Timestamp, 160);
  EXPECT_EQ(ana->LastMessage->ID, "a7");
  // The conversation reports one unread, so only the newest incoming message, a7, stays unread.
  EXPECT_EQ(ana->UnreadCount, 1);
  EXPECT_EQ(ana->Phone, "+5511911111111");  // the pass after the sync
  // The sample's raw statuses are expected to become: 3 delivered, 4 read, 5 played, 9 sent.
  EXPECT_EQ(store.GetMessage(kAna, "a2")->DeliveryStatus, "delivered");
  EXPECT_EQ(store.GetMessage(kAna, "a3")->DeliveryStatus, "read");
  EXPECT_EQ(store.GetMessage(kAna, "a4")->DeliveryStatus, "played");
  EXPECT_EQ(store.GetMessage(kAna, "a5")->DeliveryStatus, "sent");
  // Outgoing history messages take the own JID on device 7; incoming one-to-one messages take the
  // chat's JID.
  EXPECT_EQ(store.GetMessage(kAna, "a2")->Sender, "5511900000000:7@s.whatsapp.net");
  EXPECT_EQ(store.GetMessage(kAna, "a1")->Sender, kAna);
  EXPECT_FALSE(store.GetMessage(kAna, "a8"));
  EXPECT_TRUE(store.GetMessage(kAna, "a6")->IsRead);  // older incoming ones are read
  EXPECT_FALSE(store.GetMessage(kAna, "a7")->IsRead);

  auto g = store.GetChat(kGroup);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->IsGroup);
  EXPECT_EQ(g->Name, "Equipe");
  // The conversation reports five unread, but only g1 is incoming (g2 is outgoing), so the count
  // becomes 1.
  EXPECT_EQ(g->UnreadCount, 1);  // only one incoming message to leave unread
  EXPECT_EQ(store.GetMessage(kGroup, "g1")->Sender, "5511922222222@s.whatsapp.net");

  // A conversation without times: its messages are stored but the chat gets no update from it.
  auto untimed = store.GetChat("5511944444444@s.whatsapp.net");
  ASSERT_TRUE(untimed);
  EXPECT_EQ(untimed->Timestamp, 0);
  EXPECT_EQ(untimed->UnreadCount, 1);  // as the store counted it, not reconciled to 3
  // One list update for the whole sync, not one per conversation.
  EXPECT_EQ(emits_.Count("wa:chat-list-update"), 1);
  EXPECT_EQ(store.GetMessageActivities(kAna, "a1")[0].Source, "history_sync");
}

// Every row of the three tables of a chats.db.
std::vector<std::string> Dump(const std::string& dir) {
  // Opens chats.db directly and renders each row as its columns joined by "|". Each query has an
  // ORDER BY, so two stores holding the same rows give equal vectors whatever order they were
  // written in.
  auto db = base::sqlite::Db::Open(dir + "/chats.db");
  std::vector<std::string> rows;
  for (const char* sql : {"SELECT * FROM chats ORDER BY jid", "SELECT * FROM messages ORDER BY chat_jid, id",
                          "SELECT chat_jid, message_id, activity, actor_jid, source FROM message_activities "
                          "ORDER BY chat_jid, message_id, activity, actor_jid"}) {
    EXPECT_TRUE((*db)->Query(sql, {}, [&](const base::sqlite::Row& r) {
      std::string line;
      for (int i = 0; i < r.Columns(); ++i) line += r.Text(i) + "|";
      rows.push_back(line);
    }));
  }
  return rows;
}

// The first store takes the sample with the default batch size. The second service uses a batch of
// one message. Equal dumps show that batching changes nothing stored.
TEST_F(EventsTest, HistoryBatchSizeDoesNotChangeWhatIsStored) {
  Deliver(SampleHistory());
  svc_.reset();
  testutil::TempDir other;
  {
    ServiceOptions o = Options();
    o.historyBatchMessages = 1;
    auto svc = NewService(other.Path(), media::Cache(), o);
    // The own JID comes from the client's device store, as in the first service.
    auto store = wa::DeviceStore::Open(other.Path() + "/" + kDeviceStoreFile);
    wa::JID dev = kOwnDevice;
    // Device 7 matches the sender the first service gave outgoing messages, so the sender columns
    // agree.
    dev.Device = 7;
    ASSERT_TRUE((*store)->SaveIdentity(dev, "Loja", "android", "token"));
    ASSERT_TRUE((*store)->Close());
    ASSERT_TRUE(svc->Session().Connect());
    // net_.Last() is the client made by the second service's Connect. WaitIdle blocks until that
    // client has handled the sample, before the scope ends and the service is destroyed.
    net_.Last().Deliver(SampleHistory());
    net_.Last().WaitIdle();
  }
  auto a = Dump(tmp_.Path());
  auto b = Dump(other.Path());
  ASSERT_FALSE(a.empty());
  // Stored times of activities differ only where "now" filled them; they are left out above.
  EXPECT_EQ(a, b);
}

// m1 makes Ana a known chat. After that, a non-empty push name renames it, an empty one is
// ignored, and a name for a number with no chat creates no chat. No rename emits anything.
TEST_F(EventsTest, PushNameRenamesKnownChatsOnly) {
  Deliver(TextEvent(kAna, kAna, "m1", "oi"));
  emits_.Clear();
  Deliver(wa::PushNameEvent{.JID = J(kAna), .NewPushName = "Ana Maria"});
  Deliver(wa::PushNameEvent{.JID = J(kAna), .NewPushName = ""});
  Deliver(wa::PushNameEvent{.JID = J("5511955555555@s.whatsapp.net"), .NewPushName = "X"});
  EXPECT_EQ(svc_->StoredChats().GetChat(kAna)->Name, "Ana Maria");
  EXPECT_FALSE(svc_->StoredChats().GetChat("5511955555555@s.whatsapp.net"));
  EXPECT_THAT(emits_.Names(), IsEmpty());
}

TEST_F(EventsTest, ContactNamesAndHiddenIdentities) {
  auto& devStore = net_.Last().Store();
  const std::string lid = "98765432101234@lid";
  const std::string lidUnknown = "11112222333344@lid";
  // The lid maps to a phone JID whose contact has only a push name, so the lid chat should take
  // "Bia" and that phone. The other lid has no mapping.
  ASSERT_TRUE(devStore.PutLIDMapping(J(lid), J("5511966666666@s.whatsapp.net")));
  ASSERT_TRUE(devStore.PutContact(J("5511966666666@s.whatsapp.net"), {.Found = true, .PushName = "Bia"}));
  ASSERT_TRUE(devStore.PutContact(J("5511977777777@s.whatsapp.net"),
                                  {.Found = true, .FullName = "Carlos Souza", .PushName = "Cadu"}));
  auto& store = svc_->StoredChats();
  store.UpsertChat(Chat{.JID = lid, .Name = "98765432101234", .Timestamp = 1});
  store.UpsertChat(Chat{.JID = lidUnknown, .Name = "11112222333344", .Timestamp = 1});
  store.UpsertChat(Chat{.JID = "5511977777777@s.whatsapp.net", .Timestamp = 1});
  store.UpsertChat(Chat{.JID = kGroup, .Name = "Equipe", .Timestamp = 1});

  svc_->Account().ResolveContactNames();
  EXPECT_EQ(store.GetChat(lid)->Name, "Bia");
  EXPECT_EQ(store.GetChat(lid)->Phone, "+5511966666666");
  // With no mapping, the lid chat's number-like name is cleared and no phone is set.
  EXPECT_EQ(store.GetChat(lidUnknown)->Name, "");
  EXPECT_EQ(store.GetChat(lidUnknown)->Phone, "");
  EXPECT_EQ(store.GetChat("5511977777777@s.whatsapp.net")->Name, "Carlos Souza");
  EXPECT_EQ(store.GetChat("5511977777777@s.whatsapp.net")->Phone, "+5511977777777");
  EXPECT_EQ(store.GetChat(kGroup)->Phone, "");

  // What the pass cleared and found is in chats.db too.
  svc_.reset();
  // Start reopens the service on the same directory, so these reads come from chats.db. Unlike
  // StartConnected, it leaves no connected client.
  Start();
  EXPECT_EQ(svc_->StoredChats().GetChat(lidUnknown)->Name, "");
  EXPECT_EQ(svc_->StoredChats().GetChat(lid)->Name, "Bia");

  EXPECT_EQ(svc_->Account().GetContactName(J("5511977777777@s.whatsapp.net")), "+5511977777777");  // no client yet
}

// A contact with only a business name gets that name. An unknown phone number falls back to "+"
// and its digits. A lid with nothing known gets an empty name.
TEST_F(EventsTest, GetContactNameFallsBackToTheNumber) {
  ASSERT_TRUE(net_.Last().Store().PutContact(J("5511977777777@s.whatsapp.net"),
                                             {.Found = true, .BusinessName = "Padaria"}));
  EXPECT_EQ(svc_->Account().GetContactName(J("5511977777777@s.whatsapp.net")), "Padaria");
  EXPECT_EQ(svc_->Account().GetContactName(J("5511988888888@s.whatsapp.net")), "+5511988888888");
  EXPECT_EQ(svc_->Account().GetContactName(J("123@lid")), "");
}

}  // namespace
}  // namespace vyn::whatsapp::testing
