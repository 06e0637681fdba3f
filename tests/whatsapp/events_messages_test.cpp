// Events from the network that carry messages: stored, announced and notified once; edits,
// reactions and revocations; statuses; and media handed to the pipeline.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "events_fixture.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each event type gives one emitted name and payload, in delivery order. Unavailable true gives
// "unavailable" and false gives "available". PairSuccess adds nothing, so there are four names.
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
  // A live incoming message is stored as received and raises the chat's unread count to one.
  EXPECT_EQ(stored[0].DeliveryStatus, "received");
  EXPECT_EQ(svc_->StoredChats().GetChat(kAna)->UnreadCount, 1);
  EXPECT_EQ(emits_.Count("wa:message"), 1);
  EXPECT_EQ(emits_.Count("wa:chat-list-update"), 1);
  EXPECT_EQ(emits_.Payloads("wa:message")[0]["content"], "olá");
  // The message gets one activity: received, from source "whatsapp", with the sender as actor.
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
  // An empty extended text next to an image gives the body "[image]", with "Ana" as title.
  emptyText.Message->ExtendedText = wa::ExtendedTextMessage{};
  emptyText.Message->Image = wa::MediaMessage{.Mimetype = "image/jpeg"};
  Deliver(emptyText);
  auto own = TextEvent(kAna, "5511900000000@s.whatsapp.net", "m4", "eu");
  own.Info.IsFromMe = true;
  Deliver(own);  // own messages are not notified
  // Own messages arriving from the network are stored as sent.
  EXPECT_EQ(Status(kAna, "m4"), "sent");
  EXPECT_THAT(Shown(), ElementsAre(std::pair<std::string, std::string>{"Ana", "olá"},
                                   std::pair<std::string, std::string>{"5511911111111", "📷 Foto"},
                                   std::pair<std::string, std::string>{"Ana", "[image]"}));
}

// A message that chats.db refuses (full disk) is neither announced nor acknowledged: the network
// keeps it, and its redelivery once the disk has room is stored, announced and notified once.
TEST_F(EventsTest, UnstoredMessageIsNotAcknowledgedAndItsRedeliveryIsStoredOnce) {
  // A second connection to the service's chats.db installs a trigger that makes every insert into
  // messages fail, as a full disk would.
  auto raw = base::sqlite::Db::Open(tmp_.Join("chats.db"));
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_TRUE((*raw)->Exec("CREATE TRIGGER full BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, "
                           "'database or disk is full'); END"));
  auto& client = net_.Last();
  // Baseline, since the client may have acknowledged events before this test.
  const int acked = client.Acked();
  auto e = TextEvent(kAna, kAna, "m1", "olá");
  Deliver(e);
  // Refused counts deliveries the service handed back unacknowledged.
  EXPECT_EQ(client.Refused(), 1);
  EXPECT_EQ(client.Acked(), acked);
  EXPECT_FALSE(svc_->StoredChats().HasMessage(kAna, "m1"));
  EXPECT_EQ(emits_.Count("wa:message"), 0);

  ASSERT_TRUE((*raw)->Exec("DROP TRIGGER full"));
  // Once the trigger is gone, both redeliveries are acknowledged (acked + 2). The message is still
  // stored, announced and shown only once.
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
    // Carla is added with the second field set. The rows below expect her revoke of ana's message
    // to apply as an admin's, while bia's revoke is ignored.
    for (const auto& p : {me, ana, bia}) g.Participants.push_back({J(p)});
    g.Participants.push_back({J(carla), true});
    net_.groups[kGroup] = g;
  }
  // Targets for the rows: a1 and a2 from ana and b1 from bia in the group, d1 from ana directly,
  // and our own o1 with content "x".
  Deliver(TextEvent(kGroup, ana, "a1", "oi"));
  Deliver(TextEvent(kGroup, ana + "", "a2", "apaga"));
  Deliver(TextEvent(kGroup, bia, "b1", "meu"));
  Deliver(TextEvent(kAna, ana, "d1", "direto", 1700000005));
  Own(kAna, "o1");
  // Kept so the end can check that no change counted as unread.
  const int unread = svc_->StoredChats().GetChat(kAna)->UnreadCount;
  emits_.Clear();

  // Shared by event and react. Each change gets its own id (c0, c1, ...) and a later timestamp.
  // Each reaction gets a later SenderTimestampMS, so a replacing reaction is newer than the one it
  // replaces.
  int n = 0;
  // Wraps change content in a message event from the given sender; fromMe marks changes made on
  // our own phone.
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
  // What a row checks of its target after the change: content, type, edited flag, and reactions as
  // "sender emoji" in stored order.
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
  // Rows run in order, and each builds on the state the earlier ones left. "reaction replaced"
  // comes from bia's device 2 and swaps her 👍 for 😂. "reaction removed" sends an empty emoji to
  // drop carla's. Edits apply only from the sender on any device, or, for our messages, from our
  // phone.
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
  // Emits are cleared per row, so each row sees only what its own change produced.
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
  // kAna holds only d1 and o1: the changes updated their targets and added no rows.
  EXPECT_EQ(svc_->StoredChats().GetMessages(kAna, 10, 0).size(), 2u);  // no change became a message
  EXPECT_EQ(svc_->StoredChats().GetChat(kAna)->UnreadCount, unread);
  EXPECT_EQ(Shown().size(), 4u);  // the four original messages only
  // The edit's activity keeps the pre-edit text "oi" and has the editor as actor.
  auto history = svc_->GetMessageActivities(kGroup, "a1");
  auto edited = std::find_if(history.begin(), history.end(), [](const auto& a) { return a.Activity == "edited"; });
  ASSERT_NE(edited, history.end());
  EXPECT_EQ(edited->Content, "oi");
  EXPECT_EQ(edited->ActorJID, ana);
  // The revoke is attributed to the admin who made it, not to a2's sender.
  auto acts = svc_->GetMessageActivities(kGroup, "a2");
  EXPECT_TRUE(std::any_of(acts.begin(), acts.end(),
                          [&](const auto& a) { return a.Activity == "revoked" && a.ActorJID == carla; }));

  // Several rows share a target, so only each target's final state is compared across the restart.
  std::vector<State> before;
  for (const auto& r : rows) before.push_back(state(r.chat, r.id));
  svc_.reset();
  Start();
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_TRUE(same(state(rows[i].chat, rows[i].id), before[i])) << rows[i].what << ", after a restart";
}

TEST_F(EventsTest, StatusUpdatesGoToTheStatusStore) {
  // Statuses are keyed by the full sender JID, device part included. The second delivery of s1
  // adds nothing, and no chat is created.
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

// With no content at all, the message is still stored, as empty text.
TEST_F(EventsTest, MessageWithoutContentIsAnEmptyText) {
  auto e = TextEvent(kAna, kAna, "m1", "");
  e.Message.reset();
  Deliver(e);
  auto m = svc_->StoredChats().GetMessage(kAna, "m1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "text");
  EXPECT_EQ(m->Content, "");
}

// ---- Media hand-off ----

struct FakePipeline : MediaPipelineLink {
  std::mutex mu;
  bool eligible = true;
  std::vector<std::string> calls;
  std::optional<std::string> cached;
  bool Eligible(const Message& m, const Descriptor&) override {
    std::lock_guard lk(mu);
    calls.push_back("eligible " + m.ID);
    return eligible;
  }
  // Register always fails. The test shows that a failed registration leaves the message stored and
  // pending.
  base::Status Register(const Message& m, const Descriptor& d, std::string_view source) override {
    std::lock_guard lk(mu);
    calls.push_back("register " + m.ID + " " + m.MediaTransferStatus + " " + d.Kind + " " + std::string(source));
    return base::Error("store busy");
  }
  void Wake() override {
    std::lock_guard lk(mu);
    calls.push_back("wake");
  }
  // Records the id and returns cached, which these tests leave unset.
  std::optional<std::string> CachedPath(std::string_view, std::string_view id) override {
    std::lock_guard lk(mu);
    calls.push_back("cached " + std::string(id));
    return cached;
  }
};

// The expected calls show the order: eligibility first, then Register with the message already
// marked pending. The observer also sees it pending.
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
  // An empty mimetype still registers as kind "audio", and PTT is kept.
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
  // CRM-sourced sends bypass the pipeline: no call and no transfer status.
  ASSERT_TRUE(*svc_->Intake().StoreMessageWithMedia("sent", kSourceCRM, d,
                              Message{.ID = "c1", .ChatJID = kAna, .Type = "image", .Timestamp = 5, .FromMe = true}));
  EXPECT_THAT(pipeline->calls, IsEmpty());
  EXPECT_EQ(svc_->StoredChats().GetMessage(kAna, "c1")->MediaTransferStatus, "");

  // Not eligible: stored as a plain message.
  pipeline->eligible = false;
  // When the pipeline declines, neither a transfer status nor the descriptor's MIME is stored.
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
