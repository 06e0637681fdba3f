/*
 * Drives the messaging service with events from a fake network and checks what it stores in
 * chats.db, what it emits and which notifications it shows. EventsTest starts a connected service
 * through ServiceFixture, then swaps in a Notifier built by NotifierProbe, whose clock and display
 * both write into the probe. Tests feed events with Deliver, read back stored chats, messages,
 * activities and statuses, and compare emitted names and payloads. Shown ends notifications, so it
 * is read last. TearDown destroys the service before shutting down the notifier.
 */
#include <algorithm>
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "service_fixture.hpp"
#include "whatsapp/convert.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The one-to-one chat used throughout; Receipt treats it as not a group.
const std::string kAna = "5511911111111@s.whatsapp.net";
// The only JID for which Receipt sets IsGroup.
const std::string kGroup = "120363000000000001@g.us";

// Counts notifications; the clock moves ten seconds per request so none is rate-limited.
struct NotifierProbe {
  // Guards shown, which the display function writes whenever the notifier shows a toast.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  // Atomic, so concurrent clock calls each get their own tick. Call k returns k × 10 seconds past
  // the epoch: 10 s, 20 s, 30 s, and so on.
  std::atomic<int64_t> ticks{0};
  // The notifier gets the fake clock and a display that records each title and body and always
  // returns Ok.
  std::shared_ptr<notify::Notifier> Make() {
    return std::make_shared<notify::Notifier>(
        [this] { return notify::Clock::time_point{} + std::chrono::seconds(10 * ++ticks); },
        [this](const std::string& t, const std::string& b) {
          std::lock_guard lk(mu);
          shown.emplace_back(t, b);
          return base::Ok();
        });
  }
};

class EventsTest : public ServiceFixture {
 protected:
  // StartConnected gives a service with a connected client. The probe's notifier is set before any
  // event is delivered.
  void SetUp() override {
    StartConnected();
    notifier_ = probe_.Make();
    svc_->SetNotifier(notifier_);
  }
  // The service holds the notifier, whose toasts write into the probe: both go first.
  void TearDown() override {
    svc_.reset();
    // Joins toasts still in flight even if something else keeps the notifier alive.
    notifier_->Shutdown();
    notifier_.reset();
  }
  // Shutting down first guarantees every toast already requested is in shown. It also ends
  // notifications for the rest of the test, so each test reads this last.
  std::vector<std::pair<std::string, std::string>> Shown() {
    notifier_->Shutdown();  // waits for the toasts in flight
    std::lock_guard lk(probe_.mu);
    return probe_.shown;
  }
  // Stores an outgoing text as if sent locally: our device 7, content "x", time 10, status sent.
  // The stored copy is read back. Edit rows expect "x" when a change is refused.
  Message Own(const std::string& chat, const std::string& id) {
    EXPECT_TRUE(*svc_->Intake().StoreMessageWithMedia("sent", kSourceLocal, std::nullopt,
                                             Message{.ID = id, .ChatJID = chat, .Sender = "5511900000000:7@s.whatsapp.net",
                                                     .Content = "x", .Type = "text", .Timestamp = 10, .FromMe = true,
                                                     .DeliveryStatus = "sent"}));
    return *svc_->StoredChats().GetMessage(chat, id);
  }
  // Delivery status of a stored message; the message must exist.
  std::string Status(const std::string& chat, const std::string& id) {
    return svc_->StoredChats().GetMessage(chat, id)->DeliveryStatus;
  }
  // Every receipt carries timestamp 1700000100, the value the receipt payload check expects.
  wa::ReceiptEvent Receipt(const std::string& chat, const std::string& sender, std::vector<std::string> ids,
                           std::string type) {
    return wa::ReceiptEvent{.Chat = J(chat), .Sender = J(sender), .IsGroup = chat == kGroup,
                            .MessageIDs = std::move(ids), .Type = std::move(type), .Timestamp = 1700000100};
  }

  NotifierProbe probe_;
  std::shared_ptr<notify::Notifier> notifier_;
};

// Each event type gives one emitted name and payload, in order. PairSuccess emits nothing, so
// there are four names.
TEST_F(EventsTest, DispatchRowsEmitTheirEvents) {
  Deliver(wa::ChatPresenceEvent{.Chat = J(kAna), .Sender = J(kAna), .State = "composing"});
  Deliver(wa::PresenceEvent{.From = J(kAna), .Unavailable = true});
  Deliver(wa::PresenceEvent{.From = J(kAna), .Unavailable = false});
  Deliver(wa::GroupInfoEvent{.JID = J(kGroup)});
  Deliver(wa::PairSuccess{});  // logged only
  EXPECT_THAT(emits_.Names(), ElementsAre("wa:chat-presence", "wa:presence", "wa:presence", "wa:group-update"));
  EXPECT_EQ(emits_.Payloads("wa:chat-presence")[0], (base::Json{{"jid", kAna}, {"state", "composing"}}));
  EXPECT_EQ(emits_.Payloads("wa:presence")[0], (base::Json{{"jid", kAna}, {"type", "unavailable"}}));
  EXPECT_EQ(emits_.Payloads("wa:presence")[1], (base::Json{{"jid", kAna}, {"type", "available"}}));
  EXPECT_EQ(emits_.Payloads("wa:group-update")[0], (base::Json{{"jid", kGroup}}));
}

TEST_F(EventsTest, LiveMessageIsStoredAnnouncedAndNotified) {
  auto e = TextEvent(kAna, kAna, "m1", "olá");
  Deliver(e);
  Deliver(e);  // delivered twice (a redelivery): stored, announced and notified once
  auto stored = svc_->StoredChats().GetMessages(kAna, 10, 0);
  ASSERT_EQ(stored.size(), 1u);
  // A live incoming message is stored as received and makes one unread.
  EXPECT_EQ(stored[0].DeliveryStatus, "received");
  EXPECT_EQ(svc_->StoredChats().GetChat(kAna)->UnreadCount, 1);
  EXPECT_EQ(emits_.Count("wa:message"), 1);
  EXPECT_EQ(emits_.Count("wa:chat-list-update"), 1);
  EXPECT_EQ(emits_.Payloads("wa:message")[0]["content"], "olá");
  // One activity per stored message: received, source "whatsapp", sender as actor.
  auto acts = svc_->StoredChats().GetMessageActivities(kAna, "m1");
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].Activity, "received");
  EXPECT_EQ(acts[0].Source, "whatsapp");
  EXPECT_EQ(acts[0].ActorJID, kAna);

  // Without push name the title is the number; an empty content of another type shows the type.
  auto img = TextEvent(kAna, kAna, "m2", "", 1700000001, "");
  img.Message = wa::MessageContent{};
  img.Message->Image = wa::MediaMessage{.Mimetype = "image/jpeg"};
  Deliver(img);
  auto emptyText = TextEvent(kAna, kAna, "m3", "", 1700000002, "Ana");
  emptyText.Message = wa::MessageContent{};
  // Empty extended text beside an image still gives "[image]".
  emptyText.Message->ExtendedText = wa::ExtendedTextMessage{};
  emptyText.Message->Image = wa::MediaMessage{.Mimetype = "image/jpeg"};
  Deliver(emptyText);
  auto own = TextEvent(kAna, "5511900000000@s.whatsapp.net", "m4", "eu");
  own.Info.IsFromMe = true;
  Deliver(own);  // own messages are not notified
  // Own network messages are stored as sent.
  EXPECT_EQ(Status(kAna, "m4"), "sent");
  EXPECT_THAT(Shown(), ElementsAre(std::pair<std::string, std::string>{"Ana", "olá"},
                                   std::pair<std::string, std::string>{"5511911111111", "📷 Foto"},
                                   std::pair<std::string, std::string>{"Ana", "[image]"}));
}

// A message that chats.db refuses (full disk) is neither announced nor acknowledged: the network
// keeps it, and its redelivery once the disk has room is stored, announced and notified once.
TEST_F(EventsTest, UnstoredMessageIsNotAcknowledgedAndItsRedeliveryIsStoredOnce) {
  // A second connection installs a trigger that fails every insert into messages, as a full disk
  // would.
  auto raw = base::sqlite::Db::Open(tmp_.Join("chats.db"));
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_TRUE((*raw)->Exec("CREATE TRIGGER full BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, "
                           "'database or disk is full'); END"));
  auto& client = net_.Last();
  // Baseline, since the client may have acknowledged events before this test.
  const int acked = client.Acked();
  auto e = TextEvent(kAna, kAna, "m1", "olá");
  Deliver(e);
  // One delivery refused and none acknowledged: the network keeps the message.
  EXPECT_EQ(client.Refused(), 1);
  EXPECT_EQ(client.Acked(), acked);
  EXPECT_FALSE(svc_->StoredChats().HasMessage(kAna, "m1"));
  EXPECT_EQ(emits_.Count("wa:message"), 0);

  ASSERT_TRUE((*raw)->Exec("DROP TRIGGER full"));
  // Both redeliveries are acknowledged (acked + 2); only the first is stored, announced and shown.
  Deliver(e);
  Deliver(e);
  EXPECT_EQ(client.Refused(), 1);
  EXPECT_EQ(client.Acked(), acked + 2);
  EXPECT_EQ(svc_->StoredChats().GetMessages(kAna, 10, 0).size(), 1u);
  EXPECT_EQ(emits_.Count("wa:message"), 1);
  EXPECT_EQ(Shown().size(), 1u);  // the refused delivery showed nothing either
}

// Each row: a change arriving from the network, the event it announces (none: ignored) and the
// state of its target afterwards. A restart keeps every state.
TEST_F(EventsTest, EditsReactionsAndRevocationsFromTheNetwork) {
  const std::string ana = "5511911111111@s.whatsapp.net", bia = "5511922222222@s.whatsapp.net",
                    carla = "5511933333333@s.whatsapp.net", me = "5511900000000@s.whatsapp.net";
  {
    std::lock_guard lk(net_.mu);
    wa::GroupMetadata g{.JID = J(kGroup)};
    for (const auto& p : {me, ana, bia}) g.Participants.push_back({J(p)});
    // Carla is added with the second field set. Her revoke of ana's message is expected to apply
    // as an admin's; bia's is ignored.
    g.Participants.push_back({J(carla), true});
    net_.groups[kGroup] = g;
  }
  // Targets: a1 and a2 from ana and b1 from bia in the group, d1 from ana directly, and our own o1
  // with content "x".
  Deliver(TextEvent(kGroup, ana, "a1", "oi"));
  Deliver(TextEvent(kGroup, ana + "", "a2", "apaga"));
  Deliver(TextEvent(kGroup, bia, "b1", "meu"));
  Deliver(TextEvent(kAna, ana, "d1", "direto", 1700000005));
  Own(kAna, "o1");
  // Kept to check at the end that no change counted as unread.
  const int unread = svc_->StoredChats().GetChat(kAna)->UnreadCount;
  emits_.Clear();

  // Gives each change a distinct id and a later timestamp. Each reaction gets a later
  // SenderTimestampMS, so a replacing reaction is the newer one.
  int n = 0;
  // Wraps change content in a message event; fromMe marks changes from our own phone.
  auto event = [&](const std::string& chat, const std::string& sender, wa::MessageContent c, bool fromMe = false) {
    auto e = TextEvent(chat, sender, "c" + std::to_string(n++), "", 1700000100 + n);
    e.Info.IsFromMe = fromMe;
    e.Message = std::move(c);
    return e;
  };
  auto edit = [](const std::string& chat, const std::string& id, const std::string& text) {
    return wa::BuildEdit(chat, id, wa::MessageContent{.Conversation = text});
  };
  auto react = [&](const std::string& chat, const std::string& id, const std::string& emoji) {
    wa::MessageContent c;
    c.Reaction = wa::ReactionMessage{.Key = {chat, false, id, ""}, .Text = emoji, .SenderTimestampMS = 1700000200000 + n * 1000};
    return c;
  };
  // The part of a target that rows compare: content, type, edited flag and "sender emoji"
  // reactions.
  struct State {
    std::string content, type;
    bool edited;
    std::vector<std::string> reactions;  // "sender emoji"
  };
  struct Row {
    std::string what;
    wa::MessageEvent e;
    std::string chat, id, announced;
    State want;
  };
  // Rows build on one another. bia's device 2 replaces her 👍 with 😂, and carla's empty emoji
  // removes her reaction. Edits apply only from the sender's devices, or from our phone for our
  // messages. Revokes apply from the sender or an admin.
  std::vector<Row> rows = {
      {"edit by the sender", event(kGroup, ana + "", edit(kGroup, "a1", "editado")), kGroup, "a1", "wa:message-edited",
       {"editado", "text", true, {}}},
      {"edit by someone else", event(kGroup, bia, edit(kGroup, "a1", "outro")), kGroup, "a1", "", {"editado", "text", true, {}}},
      {"reaction", event(kGroup, bia, react(kGroup, "a1", "👍")), kGroup, "a1", "wa:message-reaction",
       {"editado", "text", true, {bia + " 👍"}}},
      {"reaction of a second member", event(kGroup, carla, react(kGroup, "a1", "❤️")), kGroup, "a1", "wa:message-reaction",
       {"editado", "text", true, {bia + " 👍", carla + " ❤️"}}},
      {"reaction replaced", event(kGroup, "5511922222222:2@s.whatsapp.net", react(kGroup, "a1", "😂")), kGroup, "a1",
       "wa:message-reaction", {"editado", "text", true, {bia + " 😂", carla + " ❤️"}}},
      {"reaction removed", event(kGroup, carla, react(kGroup, "a1", "")), kGroup, "a1", "wa:message-reaction",
       {"editado", "text", true, {bia + " 😂"}}},
      {"revoke by a stranger", event(kGroup, bia, wa::BuildRevoke(kGroup, ana, "a2")), kGroup, "a2", "",
       {"apaga", "text", false, {}}},
      {"revoke by a group admin", event(kGroup, carla, wa::BuildRevoke(kGroup, ana, "a2")), kGroup, "a2",
       "wa:message-revoked", {"Mensagem apagada", "revoked", false, {}}},
      {"revoke by the sender", event(kGroup, bia, wa::BuildRevoke(kGroup, "", "b1")), kGroup, "b1", "wa:message-revoked",
       {"Mensagem apagada", "revoked", false, {}}},
      {"edit from the sender's second device", event(kAna, "5511911111111:4@s.whatsapp.net", edit(kAna, "d1", "corrigido")),
       kAna, "d1", "wa:message-edited", {"corrigido", "text", true, {}}},
      {"edit of our message by the contact", event(kAna, ana, edit(kAna, "o1", "não")), kAna, "o1", "", {"x", "text", false, {}}},
      {"edit of our message from our phone", event(kAna, me, edit(kAna, "o1", "do celular"), true), kAna, "o1",
       "wa:message-edited", {"do celular", "text", true, {}}},
      {"our reaction from our phone", event(kAna, "5511900000000:1@s.whatsapp.net", react(kAna, "d1", "🙏"), true), kAna,
       "d1", "wa:message-reaction", {"corrigido", "text", true, {me + " 🙏"}}},
  };
  auto state = [&](const std::string& chat, const std::string& id) {
    auto m = svc_->StoredChats().GetMessage(chat, id);
    EXPECT_TRUE(m);
    State s{m->Content, m->Type, m->IsEdited, {}};
    for (const auto& r : m->Reactions) s.reactions.push_back(r.Sender + " " + r.Emoji);
    return s;
  };
  auto same = [](const State& a, const State& b) {
    return a.content == b.content && a.type == b.type && a.edited == b.edited && a.reactions == b.reactions;
  };
  // Emits are cleared per row, so each row checks only its own events.
  for (auto& r : rows) {
    emits_.Clear();
    Deliver(r.e);
    EXPECT_TRUE(same(state(r.chat, r.id), r.want)) << r.what << ": " << state(r.chat, r.id).content;
    std::vector<std::string> names = emits_.Names();
    if (r.announced.empty()) {
      EXPECT_THAT(names, IsEmpty()) << r.what;
    } else {
      ASSERT_FALSE(names.empty()) << r.what;
      EXPECT_EQ(names[0], r.announced) << r.what;
      EXPECT_EQ(emits_.Payloads(r.announced)[0]["id"], r.id) << r.what;
      // A reaction leaves the chat list as it was; edits and revocations change its preview.
      EXPECT_EQ(emits_.Count("wa:chat-list-update"), r.announced == "wa:message-reaction" ? 0 : 1) << r.what;
    }
  }
  // kAna holds d1 and o1 only: no change was stored as a new message.
  EXPECT_EQ(svc_->StoredChats().GetMessages(kAna, 10, 0).size(), 2u);  // no change became a message
  EXPECT_EQ(svc_->StoredChats().GetChat(kAna)->UnreadCount, unread);
  EXPECT_EQ(Shown().size(), 4u);  // the four original messages only
  // The edit activity keeps the old text "oi" and the editor ana as actor.
  auto history = svc_->GetMessageActivities(kGroup, "a1");
  auto edited = std::find_if(history.begin(), history.end(), [](const auto& a) { return a.Activity == "edited"; });
  ASSERT_NE(edited, history.end());
  EXPECT_EQ(edited->Content, "oi");
  EXPECT_EQ(edited->ActorJID, ana);
  // The revoke is credited to the admin carla, not to a2's sender.
  auto acts = svc_->GetMessageActivities(kGroup, "a2");
  EXPECT_TRUE(std::any_of(acts.begin(), acts.end(),
                          [&](const auto& a) { return a.Activity == "revoked" && a.ActorJID == carla; }));

  // Final states are snapshotted, since rows share targets, and compared after Start reopens
  // chats.db.
  std::vector<State> before;
  for (const auto& r : rows) before.push_back(state(r.chat, r.id));
  svc_.reset();
  Start();
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_TRUE(same(state(rows[i].chat, rows[i].id), before[i])) << rows[i].what << ", after a restart";
}

TEST_F(EventsTest, StatusUpdatesGoToTheStatusStore) {
  // Keyed by the full sender JID including ":2"; the redelivery adds nothing, and no chat appears.
  auto e = TextEvent("status@s.whatsapp.net", "5511911111111:2@s.whatsapp.net", "s1", "bom dia");
  Deliver(e);
  Deliver(e);
  EXPECT_TRUE(svc_->StoredChats().GetChats(10, 0).empty());
  auto st = svc_->StoredStatuses().Snapshot();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].JID, "5511911111111:2@s.whatsapp.net");
  EXPECT_EQ(st[0].Name, "Ana");
  ASSERT_EQ(st[0].Statuses.size(), 1u);
  EXPECT_EQ(st[0].Statuses[0], (StatusEntry{.ID = "s1", .Type = "text", .Content = "bom dia", .Timestamp = 1700000000}));
  EXPECT_EQ(emits_.Payloads("wa:status-update")[0], (base::Json{{"sender", "5511911111111:2@s.whatsapp.net"}}));
}

// A message with no content is stored as empty text.
TEST_F(EventsTest, MessageWithoutContentIsAnEmptyText) {
  auto e = TextEvent(kAna, kAna, "m1", "");
  e.Message.reset();
  Deliver(e);
  auto m = svc_->StoredChats().GetMessage(kAna, "m1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "text");
  EXPECT_EQ(m->Content, "");
}

TEST_F(EventsTest, ReceiptsMoveOneToOneStatusesForward) {
  Own(kAna, "o1");
  // A receipt with empty type from Ana's device 4 counts as delivered. Both ids, including one
  // never stored, go into the payload.
  Deliver(Receipt(kAna, "5511911111111:4@s.whatsapp.net", {"o1", "unknown"}, ""));
  EXPECT_EQ(Status(kAna, "o1"), "delivered");
  Deliver(Receipt(kAna, kAna, {"o1"}, "read"));
  EXPECT_EQ(Status(kAna, "o1"), "read");
  Deliver(Receipt(kAna, kAna, {"o1"}, ""));  // late delivery does not move it back
  EXPECT_EQ(Status(kAna, "o1"), "read");
  Deliver(Receipt(kAna, kAna, {"o1"}, "sender"));  // untracked: the event only
  // Four receipts give four events, but the "sender" one moves no status, so there are three list
  // updates.
  EXPECT_EQ(emits_.Count("wa:receipt"), 4);
  EXPECT_EQ(emits_.Count("wa:chat-list-update"), 3);
  EXPECT_EQ(emits_.Payloads("wa:receipt")[0], (base::Json{{"ids", {"o1", "unknown"}},
                                                           {"type", ""},
                                                           {"chat", kAna},
                                                           {"actor_jid", kAna},
                                                           {"timestamp", 1700000100}}));
  // Sent from Own, plus one delivered and one read; the late delivery and the "sender" receipt add
  // no activity.
  std::vector<std::string> acts;
  for (const auto& a : svc_->StoredChats().GetMessageActivities(kAna, "o1")) acts.push_back(a.Activity);
  std::sort(acts.begin(), acts.end());
  EXPECT_THAT(acts, ElementsAre("delivered", "read", "sent"));
}

// The network may report a delivery before the send that caused it is recorded: the receipt
// waits for the message instead of being lost.
TEST_F(EventsTest, ReceiptsBeforeTheSendIsRecordedAreKept) {
  // SENT1 is not stored yet, so its delivery and read are held; no message is created for
  // never-sent.
  Deliver(Receipt(kAna, kAna, {"SENT1"}, ""));
  Deliver(Receipt(kAna, kAna, {"SENT1"}, "read"));
  Deliver(Receipt(kAna, kAna, {"never-sent"}, ""));
  EXPECT_FALSE(svc_->StoredChats().HasMessage(kAna, "never-sent"));
  int before = emits_.Count("wa:receipt");
  // The first send is expected to be stored as SENT1 and to take both held receipts, ending at
  // read.
  ASSERT_TRUE(svc_->Sending().SendText(kAna, "oi", ""));
  EXPECT_EQ(Status(kAna, "SENT1"), "read");
  // Both held receipts are emitted when applied.
  EXPECT_EQ(emits_.Count("wa:receipt"), before + 2);
  std::vector<std::string> acts;
  for (const auto& a : svc_->StoredChats().GetMessageActivities(kAna, "SENT1")) acts.push_back(a.Activity);
  std::sort(acts.begin(), acts.end());
  EXPECT_THAT(acts, ElementsAre("delivered", "read", "sent"));
  // Taken once: the next message with another id starts as sent.
  ASSERT_TRUE(svc_->Sending().SendText(kAna, "de novo", ""));
  EXPECT_EQ(Status(kAna, "SENT2"), "sent");
}

TEST_F(EventsTest, GroupReceiptsCountDistinctRecipients) {
  {
    std::lock_guard lk(net_.mu);
    wa::GroupMetadata g{.JID = J(kGroup)};
    for (const char* p : {"5511900000000@s.whatsapp.net", "5511911111111@s.whatsapp.net",
                          "5511922222222@s.whatsapp.net", "5511933333333@s.whatsapp.net"})
      g.Participants.push_back({J(p)});
    net_.groups[kGroup] = g;
  }
  // Four participants including us leaves three recipients who must read before g1 is read.
  Own(kGroup, "g1");
  Deliver(Receipt(kGroup, "5511911111111@s.whatsapp.net", {"g1"}, "read"));
  Deliver(Receipt(kGroup, "5511922222222:3@s.whatsapp.net", {"g1"}, "read"));
  // Device 3 and the bare JID are one reader, so two of three have read and g1 stays sent.
  Deliver(Receipt(kGroup, "5511922222222@s.whatsapp.net", {"g1"}, "read"));  // same reader again
  EXPECT_EQ(Status(kGroup, "g1"), "sent");
  Deliver(Receipt(kGroup, "5511933333333@s.whatsapp.net", {"g1"}, "read"));
  // The group's size is fetched off the event thread; the status follows once it is known.
  EXPECT_TRUE(Eventually([&] { return Status(kGroup, "g1") == "read"; }));
  auto queries = [&] {
    std::lock_guard lk(net_.mu);
    return net_.groupQueries;
  };
  EXPECT_EQ(queries(), 1);  // the size is cached (and fetched once while unknown)
  // A group info event drops the cached size; the next receipt fetches it again.
  Deliver(wa::GroupInfoEvent{.JID = J(kGroup)});
  Deliver(Receipt(kGroup, "5511933333333@s.whatsapp.net", {"g1"}, "played"));
  EXPECT_TRUE(Eventually([&] { return queries() == 2; }));  // a group change drops the cached size
}

// Each case gives a fallback, activities and a recipient count. A count of 0 yields sent; -1
// yields the fallback. Otherwise the result is the lowest status every recipient reached. Actors
// count once, empty actors are ignored, and sent and received do not count. For example, read and
// delivered from two recipients give delivered.
TEST(GroupReceiptAggregation, Table) {
  auto act = [](std::string actor, std::string a) { return MessageActivity{.Activity = a, .ActorJID = actor}; };
  struct Case {
    std::string fallback;
    std::vector<MessageActivity> acts;
    int recipients;
    std::string want;
  } cases[] = {
      {"", {act("a", "read")}, 0, "sent"},
      {"delivered", {}, -1, "delivered"},
      {"sent", {act("a", "read"), act("b", "delivered")}, 2, "delivered"},
      {"sent", {act("a", "played"), act("b", "read")}, 2, "read"},
      {"sent", {act("a", "played"), act("b", "played")}, 2, "played"},
      {"sent", {act("a", "read"), act("a", "read"), act("", "read")}, 2, "sent"},
      {"sent", {act("a", "sent"), act("b", "received")}, 1, "sent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AggregateGroupReceiptStatus(c.fallback, c.acts, c.recipients), c.want) << c.recipients;
}

// ---- History sync ----

wa::HistoryMessage H(std::string id, bool fromMe, int64_t ts, std::string text, std::string push = "",
                     int32_t status = 0, std::string participant = "") {
  // One history entry with key, plain-text content, time, push name and raw status. Content is
  // always set, so the reaction below can extend it.
  wa::HistoryMessage h;
  h.Key = wa::MessageKey{.FromMe = fromMe, .ID = std::move(id), .Participant = std::move(participant)};
  h.Message = wa::MessageContent{.Conversation = std::move(text)};
  h.MessageTimestamp = ts;
  h.PushName = std::move(push);
  h.Status = status;
  return h;
}

// Ana's chat: texts at 100 to 160, a reaction at 170 and an empty entry. Group: incoming g1 at 200
// before outgoing g2 at 190. The third chat has time 0. Both history tests share this event.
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
  // 160 comes from a7, because the reaction a8 at 170 is not stored.
  EXPECT_EQ(ana->Timestamp, 160);
  EXPECT_EQ(ana->LastMessage->ID, "a7");
  // One reported unread leaves only the newest incoming message, a7, unread.
  EXPECT_EQ(ana->UnreadCount, 1);
  EXPECT_EQ(ana->Phone, "+5511911111111");  // the pass after the sync
  // Raw statuses are expected to become: 3 delivered, 4 read, 5 played, 9 sent.
  EXPECT_EQ(store.GetMessage(kAna, "a2")->DeliveryStatus, "delivered");
  EXPECT_EQ(store.GetMessage(kAna, "a3")->DeliveryStatus, "read");
  EXPECT_EQ(store.GetMessage(kAna, "a4")->DeliveryStatus, "played");
  EXPECT_EQ(store.GetMessage(kAna, "a5")->DeliveryStatus, "sent");
  // Outgoing history messages take our device-7 JID; incoming ones take the chat JID.
  EXPECT_EQ(store.GetMessage(kAna, "a2")->Sender, "5511900000000:7@s.whatsapp.net");
  EXPECT_EQ(store.GetMessage(kAna, "a1")->Sender, kAna);
  EXPECT_FALSE(store.GetMessage(kAna, "a8"));
  EXPECT_TRUE(store.GetMessage(kAna, "a6")->IsRead);  // older incoming ones are read
  EXPECT_FALSE(store.GetMessage(kAna, "a7")->IsRead);

  auto g = store.GetChat(kGroup);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->IsGroup);
  EXPECT_EQ(g->Name, "Equipe");
  // Five reported unread are cut to the incoming messages present: g1 only.
  EXPECT_EQ(g->UnreadCount, 1);  // only one incoming message to leave unread
  EXPECT_EQ(store.GetMessage(kGroup, "g1")->Sender, "5511922222222@s.whatsapp.net");

  // A conversation without times: its messages are stored but the chat gets no update from it.
  auto untimed = store.GetChat("5511944444444@s.whatsapp.net");
  ASSERT_TRUE(untimed);
  EXPECT_EQ(untimed->Timestamp, 0);
  EXPECT_EQ(untimed->UnreadCount, 1);  // as the store counted it, not reconciled to 3
  // One list update for the whole sync.
  EXPECT_EQ(emits_.Count("wa:chat-list-update"), 1);
  // History activities use source "history_sync".
  EXPECT_EQ(store.GetMessageActivities(kAna, "a1")[0].Source, "history_sync");
}

// Every row of the three tables of a chats.db.
std::vector<std::string> Dump(const std::string& dir) {
  // Rows rendered as "|"-joined columns. ORDER BY makes equal content compare equal regardless of
  // insert order.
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

// The same sample is stored once with the default batch size and once with one message per batch;
// the dumps must match.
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
    // Device 7 matches the first service's outgoing senders, so the sender columns agree.
    dev.Device = 7;
    ASSERT_TRUE((*store)->SaveIdentity(dev, "Loja", "android", "token"));
    ASSERT_TRUE((*store)->Close());
    ASSERT_TRUE(svc->Session().Connect());
    // WaitIdle blocks until this client has handled the sample, before the service is destroyed.
    net_.Last().Deliver(SampleHistory());
    net_.Last().WaitIdle();
  }
  auto a = Dump(tmp_.Path());
  auto b = Dump(other.Path());
  ASSERT_FALSE(a.empty());
  // Stored times of activities differ only where "now" filled them; they are left out above.
  EXPECT_EQ(a, b);
}

// Only a known chat is renamed; an empty push name is ignored, and no event is emitted.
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
  // This lid maps to a phone whose contact has only a push name; the other lid has no mapping.
  ASSERT_TRUE(devStore.PutLIDMapping(J(lid), J("5511966666666@s.whatsapp.net")));
  ASSERT_TRUE(devStore.PutContact(J("5511966666666@s.whatsapp.net"), {.Found = true, .PushName = "Bia"}));
  // The full name is expected to win over the push name.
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
  // An unmapped lid chat has its number-like name cleared and gets no phone.
  EXPECT_EQ(store.GetChat(lidUnknown)->Name, "");
  EXPECT_EQ(store.GetChat(lidUnknown)->Phone, "");
  EXPECT_EQ(store.GetChat("5511977777777@s.whatsapp.net")->Name, "Carlos Souza");
  EXPECT_EQ(store.GetChat("5511977777777@s.whatsapp.net")->Phone, "+5511977777777");
  EXPECT_EQ(store.GetChat(kGroup)->Phone, "");

  // What the pass cleared and found is in chats.db too.
  svc_.reset();
  // Start reopens chats.db without a connected client, which GetContactName needs for names.
  Start();
  EXPECT_EQ(svc_->StoredChats().GetChat(lidUnknown)->Name, "");
  EXPECT_EQ(svc_->StoredChats().GetChat(lid)->Name, "Bia");

  EXPECT_EQ(svc_->Account().GetContactName(J("5511977777777@s.whatsapp.net")), "+5511977777777");  // no client yet
}

// Business name when present, otherwise "+" and the number; a lid with nothing known gets an empty
// name.
TEST_F(EventsTest, GetContactNameFallsBackToTheNumber) {
  ASSERT_TRUE(net_.Last().Store().PutContact(J("5511977777777@s.whatsapp.net"),
                                             {.Found = true, .BusinessName = "Padaria"}));
  EXPECT_EQ(svc_->Account().GetContactName(J("5511977777777@s.whatsapp.net")), "Padaria");
  EXPECT_EQ(svc_->Account().GetContactName(J("5511988888888@s.whatsapp.net")), "+5511988888888");
  EXPECT_EQ(svc_->Account().GetContactName(J("123@lid")), "");
}

// ---- Media hand-off ----

struct FakePipeline : MediaPipelineLink {
  std::mutex mu;
  // Toggled by the test to decline media.
  bool eligible = true;
  std::vector<std::string> calls;
  std::optional<std::string> cached;
  bool Eligible(const Message& m, const Descriptor&) override {
    std::lock_guard lk(mu);
    calls.push_back("eligible " + m.ID);
    return eligible;
  }
  // Always fails: a failed registration still leaves the message stored and pending.
  base::Status Register(const Message& m, const Descriptor& d, std::string_view source) override {
    std::lock_guard lk(mu);
    calls.push_back("register " + m.ID + " " + m.MediaTransferStatus + " " + d.Kind + " " + std::string(source));
    return base::Error("store busy");
  }
  void Wake() override {
    std::lock_guard lk(mu);
    calls.push_back("wake");
  }
  std::optional<std::string> CachedPath(std::string_view, std::string_view id) override {
    std::lock_guard lk(mu);
    calls.push_back("cached " + std::string(id));
    return cached;
  }
};

// Eligibility comes first, then Register on a message already marked pending; the observer sees it
// pending too.
TEST_F(EventsTest, EligibleMediaIsMarkedPendingAndRegisteredAfterStoring) {
  auto pipeline = std::make_shared<FakePipeline>();
  svc_->SetMediaPipeline(pipeline);
  svc_->StoredChats().UpsertChat(Chat{.JID = kAna, .Phone = "+5511911111111", .Timestamp = 1});
  std::vector<std::string> observed;
  svc_->SetMessageObserver([&](const Message& m, const std::string& source) {
    observed.push_back(m.ID + " " + source + " " + m.MediaTransferStatus);
  });
  auto e = TextEvent(kAna, kAna, "v1", "");
  e.Message = wa::MessageContent{};
  e.Message->Audio = wa::MediaMessage{.DirectPath = "/mms/a", .MediaKey = "k", .FileSHA256 = "s",
                                      .FileEncSHA256 = "e", .FileLength = 9, .PTT = true};
  // An empty mimetype still registers as "audio".
  e.Message->Audio->Mimetype = "";
  Deliver(e);
  auto m = svc_->StoredChats().GetMessage(kAna, "v1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MediaTransferStatus, "pending");
  EXPECT_TRUE(m->PTT);
  EXPECT_THAT(pipeline->calls, ElementsAre("eligible v1", "register v1 pending audio whatsapp"));
  EXPECT_THAT(observed, ElementsAre("v1 whatsapp pending"));

  // Messages sent for the CRM are never offered.
  pipeline->calls.clear();
  Descriptor d{.Kind = "image", .MIME = "image/png"};
  // CRM-sourced sends never reach the pipeline.
  ASSERT_TRUE(*svc_->Intake().StoreMessageWithMedia("sent", kSourceCRM, d,
                              Message{.ID = "c1", .ChatJID = kAna, .Type = "image", .Timestamp = 5, .FromMe = true}));
  EXPECT_THAT(pipeline->calls, IsEmpty());
  EXPECT_EQ(svc_->StoredChats().GetMessage(kAna, "c1")->MediaTransferStatus, "");

  // Not eligible: stored as a plain message.
  pipeline->eligible = false;
  // When the pipeline declines, neither a transfer status nor a MIME is stored.
  ASSERT_TRUE(*svc_->Intake().StoreMessageWithMedia("received", kSourceWhatsApp, d,
                              Message{.ID = "i1", .ChatJID = kAna, .Type = "image", .Timestamp = 6}));
  EXPECT_EQ(svc_->StoredChats().GetMessage(kAna, "i1")->MediaTransferStatus, "");
  EXPECT_EQ(svc_->StoredChats().GetMessage(kAna, "i1")->MediaMime, "");
}

// A refresh emits the message with its id, then a chat-list update.
TEST_F(EventsTest, MediaRefreshIsAnnounced) {
  Message m{.ID = "x", .ChatJID = kAna, .Type = "image"};
  svc_->Intake().EmitMediaRefresh(m);
  EXPECT_THAT(emits_.Names(), ElementsAre("wa:message", "wa:chat-list-update"));
  EXPECT_EQ(emits_.Payloads("wa:message")[0]["id"], "x");
}

}  // namespace
}  // namespace vyn::whatsapp::testing
