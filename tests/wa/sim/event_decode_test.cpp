/*
 * Tests DecodeEvent, which turns a named event and its JSON data into a DecodedEvent: an optional
 * event value, an optional sequence number, identity to save or clear, and a list of store changes
 * such as contacts, LID mappings and push names. One table gives a typical payload for each event
 * name and checks every part of the result. Further tests show that unknown names give no result,
 * that no malformed body throws, and that readable fields survive around bad ones.
 */
#include "wa/sim/event_decode.hpp"

#include <gtest/gtest.h>

namespace vyn::wa::sim {
namespace {

using base::Json;

// Parses a literal known to be valid; the result is dereferenced unchecked.
JID J(const char* text) { return *ParseJIDText(text); }

// Returns the event as type T, or records a test failure and returns a static default when the
// event is missing or of another kind, so a check can keep reading fields without crashing.
template <typename T>
const T& As(const DecodedEvent& d) {
  static const T none{};
  if (!d.event || !std::holds_alternative<T>(*d.event)) {
    ADD_FAILURE() << "event is not the expected kind";
    return none;
  }
  return std::get<T>(*d.event);
}

TEST(EventDecode, TypicalPayloadOfEveryEvent) {
  // Each case pairs an event name and data with the sequence number DecodeEvent must report and a
  // check of the rest; pair.success and logged_out expect none even though their data carries seq
  // 4 and 9.
  struct Case {
    std::string name;
    Json data;
    std::optional<int64_t> seq;
    std::function<void(const DecodedEvent&)> check;
  } cases[] = {
      {"pair.success",
       Json{{"jid", "15550001:3@s.whatsapp.net"}, {"push_name", "Ann"}, {"platform", "android"}, {"token", "T"},
            {"seq", 4}},
       std::nullopt,
       [](const DecodedEvent& d) {
         // A pairing asks the store to save the new identity with its push name, platform and
         // token, and also yields the PairSuccess event, with no store changes.
         ASSERT_TRUE(d.saveIdentity);
         EXPECT_EQ(d.saveIdentity->jid, J("15550001:3@s.whatsapp.net"));
         EXPECT_EQ(d.saveIdentity->pushName, "Ann");
         EXPECT_EQ(d.saveIdentity->platform, "android");
         EXPECT_EQ(d.saveIdentity->token, "T");
         EXPECT_EQ(As<PairSuccess>(d).ID, J("15550001:3@s.whatsapp.net"));
         EXPECT_EQ(As<PairSuccess>(d).Platform, "android");
         EXPECT_FALSE(d.clearIdentity);
         EXPECT_TRUE(d.changes.empty());
       }},
      {"logged_out", Json{{"reason", "unlinked from the phone"}, {"seq", 9}}, std::nullopt,
       [](const DecodedEvent& d) {
         // A logout asks for the identity to be cleared, and the event built from it has OnConnect
         // false.
         EXPECT_TRUE(d.clearIdentity);
         EXPECT_FALSE(d.saveIdentity);
         EXPECT_FALSE(As<LoggedOut>(d).OnConnect);
         EXPECT_EQ(As<LoggedOut>(d).Reason, "unlinked from the phone");
       }},
      {"contacts",
       Json{{"contacts",
             Json::array({Json{{"jid", "1555@s.whatsapp.net"},
                               {"lid", "987@lid"},
                               {"full_name", "Bo Smith"},
                               {"push_name", "Bo"},
                               {"business_name", "Bo Ltd"}},
                          Json{{"jid", "1666@s.whatsapp.net"}, {"push_name", "Cy"}}})}},
       std::nullopt,
       [](const DecodedEvent& d) {
         // A contacts list yields no event, only changes: each contact becomes a PutContact,
         // followed by a PutLIDMapping when it carries a lid, so two contacts give three changes
         // here.
         EXPECT_FALSE(d.event);
         ASSERT_EQ(d.changes.size(), 3u);
         auto* c = std::get_if<PutContact>(&d.changes[0]);
         ASSERT_TRUE(c);
         EXPECT_EQ(c->jid, J("1555@s.whatsapp.net"));
         EXPECT_TRUE(c->info.Found);
         EXPECT_EQ(c->info.FullName, "Bo Smith");
         EXPECT_EQ(c->info.PushName, "Bo");
         EXPECT_EQ(c->info.BusinessName, "Bo Ltd");
         auto* m = std::get_if<PutLIDMapping>(&d.changes[1]);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->lid, J("987@lid"));
         EXPECT_EQ(m->pn, J("1555@s.whatsapp.net"));
         auto* c2 = std::get_if<PutContact>(&d.changes[2]);
         ASSERT_TRUE(c2);
         EXPECT_EQ(c2->jid, J("1666@s.whatsapp.net"));
         EXPECT_EQ(c2->info.PushName, "Cy");
       }},
      {"message",
       Json{{"seq", 12},
            {"info",
             {{"chat", "987@lid"},
              {"sender", "987:2@lid"},
              {"sender_alt", "1555@s.whatsapp.net"},
              {"from_me", false},
              {"is_group", false},
              {"id", "M1"},
              {"push_name", "Bo"},
              {"ts", 1700000000}}},
            {"message", {{"conversation", "hello"}}}},
       12,
       [](const DecodedEvent& d) {
         const auto& m = As<MessageEvent>(d);
         EXPECT_EQ(m.Info.Chat, J("987@lid"));
         EXPECT_EQ(m.Info.Sender, J("987:2@lid"));
         EXPECT_EQ(m.Info.SenderAlt, J("1555@s.whatsapp.net"));
         EXPECT_EQ(m.Info.ID, "M1");
         EXPECT_EQ(m.Info.Timestamp, 1700000000);
         ASSERT_TRUE(m.Message);
         EXPECT_EQ(m.Message->Conversation, "hello");
         // A lid sender with a phone-number alternative first records the mapping, keeping the
         // sender's device part 987:2@lid, then a contact under the phone number with the sender's
         // push name.
         ASSERT_EQ(d.changes.size(), 2u);
         auto* map = std::get_if<PutLIDMapping>(&d.changes[0]);
         ASSERT_TRUE(map);
         EXPECT_EQ(map->lid, J("987:2@lid"));
         EXPECT_EQ(map->pn, J("1555@s.whatsapp.net"));
         auto* c = std::get_if<PutContact>(&d.changes[1]);
         ASSERT_TRUE(c);
         EXPECT_EQ(c->jid, J("1555@s.whatsapp.net"));  // the phone number, not the hidden identity
         EXPECT_EQ(c->info.PushName, "Bo");
       }},
      {"message",  // from a phone-number sender: its own address without device names the contact
       Json{{"seq", 13},
            {"info", {{"chat", "1555@s.whatsapp.net"}, {"sender", "1555:4@s.whatsapp.net"}, {"push_name", "Bo"}}}},
       13,
       [](const DecodedEvent& d) {
         ASSERT_EQ(d.changes.size(), 1u);
         auto* c = std::get_if<PutContact>(&d.changes[0]);
         ASSERT_TRUE(c);
         EXPECT_EQ(c->jid, J("1555@s.whatsapp.net"));
       }},
      {"message",  // the device's own: its push name is not a contact's
       Json{{"seq", 14}, {"info", {{"sender", "1777@s.whatsapp.net"}, {"from_me", true}, {"push_name", "Me"}}}}, 14,
       [](const DecodedEvent& d) {
         // Even with a sender and push name present, from_me suppresses every store change.
         EXPECT_TRUE(As<MessageEvent>(d).Info.IsFromMe);
         EXPECT_TRUE(d.changes.empty());
       }},
      {"receipt",
       Json{{"seq", 20},
            {"chat", "1555@s.whatsapp.net"},
            {"sender", "1555@s.whatsapp.net"},
            {"is_group", false},
            {"ids", Json::array({"M1", "M2"})},
            {"type", "read"},
            {"ts", 1700000001}},
       20,
       [](const DecodedEvent& d) {
         // A receipt keeps all listed message IDs in order and changes nothing in the store.
         const auto& r = As<ReceiptEvent>(d);
         EXPECT_EQ(r.Chat, J("1555@s.whatsapp.net"));
         EXPECT_EQ(r.MessageIDs, (std::vector<std::string>{"M1", "M2"}));
         EXPECT_EQ(r.Type, "read");
         EXPECT_EQ(r.Timestamp, 1700000001);
         EXPECT_TRUE(d.changes.empty());
       }},
      {"history",
       Json{{"seq", 21},
            {"sync_type", "INITIAL_BOOTSTRAP"},
            {"conversations",
             Json::array({Json{{"id", "1555@s.whatsapp.net"},
                               {"name", "Bo"},
                               {"unread", 2},
                               {"messages",
                                Json::array({Json{{"key",
                                                   {{"remoteJid", "1555@s.whatsapp.net"},
                                                    {"fromMe", true},
                                                    {"id", "H1"},
                                                    {"participant", ""}}},
                                                  {"message", {{"conversation", "old"}}},
                                                  {"ts", 1600000000},
                                                  {"push_name", "Bo"},
                                                  {"status", 4}}})}}})}},
       21,
       [](const DecodedEvent& d) {
         // History keeps the sync type and each conversation with its unread count and messages; a
         // message's key is read from remoteJid, fromMe, id and participant.
         const auto& h = As<HistorySyncEvent>(d);
         EXPECT_EQ(h.SyncType, "INITIAL_BOOTSTRAP");
         ASSERT_EQ(h.Conversations.size(), 1u);
         const auto& c = h.Conversations[0];
         EXPECT_EQ(c.ID, "1555@s.whatsapp.net");
         EXPECT_EQ(c.Name, "Bo");
         EXPECT_EQ(c.UnreadCount, 2u);
         ASSERT_EQ(c.Messages.size(), 1u);
         ASSERT_TRUE(c.Messages[0].Key);
         EXPECT_EQ(*c.Messages[0].Key, (MessageKey{"1555@s.whatsapp.net", true, "H1", ""}));
         ASSERT_TRUE(c.Messages[0].Message);
         EXPECT_EQ(c.Messages[0].Message->Conversation, "old");
         EXPECT_EQ(c.Messages[0].MessageTimestamp, 1600000000);
         EXPECT_EQ(c.Messages[0].Status, 4);
       }},
      {"group_info",
       Json{{"seq", 22},
            {"jid", "120363@g.us"},
            {"sender", "1555@s.whatsapp.net"},
            {"ts", 1700000002},
            {"name", "Sales"},
            {"join", Json::array({"1666@s.whatsapp.net"})},
            {"promote", Json::array({"1666@s.whatsapp.net"})}},
       22,
       [](const DecodedEvent& d) {
         // Name is set because the payload has it; lists missing from the payload, such as leave,
         // come back empty.
         const auto& g = As<GroupInfoEvent>(d);
         EXPECT_EQ(g.JID, J("120363@g.us"));
         EXPECT_EQ(g.Name, std::optional<std::string>("Sales"));
         EXPECT_FALSE(g.Topic);  // absent: unchanged
         EXPECT_EQ(g.Join, std::vector<JID>{J("1666@s.whatsapp.net")});
         EXPECT_EQ(g.Promote, std::vector<JID>{J("1666@s.whatsapp.net")});
         EXPECT_TRUE(g.Leave.empty());
       }},
      {"push_name", Json{{"seq", 23}, {"jid", "987:1@lid"}, {"old", "Bo"}, {"new", "Bobby"}}, 23,
       [](const DecodedEvent& d) {
         // A push name change yields both the event and a PushNameChange for the same JID, device
         // part included.
         const auto& p = As<PushNameEvent>(d);
         EXPECT_EQ(p.JID, J("987:1@lid"));
         EXPECT_EQ(p.OldPushName, "Bo");
         EXPECT_EQ(p.NewPushName, "Bobby");
         ASSERT_EQ(d.changes.size(), 1u);
         auto* c = std::get_if<PushNameChange>(&d.changes[0]);
         ASSERT_TRUE(c);
         EXPECT_EQ(c->jid, J("987:1@lid"));
         EXPECT_EQ(c->name, "Bobby");
       }},
      {"push_name",  // a cleared name changes nothing in the store
       Json{{"jid", "1555@s.whatsapp.net"}, {"old", "Bo"}, {"new", ""}}, std::nullopt,
       [](const DecodedEvent& d) {
         EXPECT_EQ(As<PushNameEvent>(d).OldPushName, "Bo");
         EXPECT_TRUE(d.changes.empty());
       }},
      {"presence", Json{{"seq", 24}, {"from", "1555@s.whatsapp.net"}, {"unavailable", true}, {"last_seen", 1700000003}},
       24,
       [](const DecodedEvent& d) {
         // Presence keeps the sender, the unavailable flag and the last-seen time as given.
         const auto& p = As<PresenceEvent>(d);
         EXPECT_EQ(p.From, J("1555@s.whatsapp.net"));
         EXPECT_TRUE(p.Unavailable);
         EXPECT_EQ(p.LastSeen, 1700000003);
       }},
      {"chat_presence",
       Json{{"chat", "1555@s.whatsapp.net"}, {"sender", "1555@s.whatsapp.net"}, {"state", "composing"}, {"media", "audio"}},
       std::nullopt,
       [](const DecodedEvent& d) {
         // Chat presence data here has no seq, so the case expects none.
         const auto& p = As<ChatPresenceEvent>(d);
         EXPECT_EQ(p.Chat, J("1555@s.whatsapp.net"));
         EXPECT_EQ(p.State, "composing");
         EXPECT_EQ(p.Media, "audio");
       }},
  };
  for (const auto& c : cases) {
    // The trace names the case and its payload, since several cases share an event name.
    SCOPED_TRACE(c.name + " " + c.data.dump());
    auto d = DecodeEvent(c.name, c.data);
    ASSERT_TRUE(d);
    // seq is compared for every case, including those expecting none.
    EXPECT_EQ(d->seq, c.seq);
    c.check(*d);
  }
}

TEST(EventDecode, UnknownEventIsLeftToTheCaller) {
  // An unknown or empty name gives no result at all, not an empty DecodedEvent, leaving the event
  // to the caller.
  EXPECT_FALSE(DecodeEvent("call_offer", Json{{"seq", 5}}));
  EXPECT_FALSE(DecodeEvent("", Json::object()));
  // EventSeq accepts only an integer seq inside an object: the text 5 or an array root gives none.
  EXPECT_EQ(EventSeq(Json{{"seq", 5}}), std::optional<int64_t>(5));
  EXPECT_FALSE(EventSeq(Json{{"seq", "5"}}));
  EXPECT_FALSE(EventSeq(Json::array({1})));
}

TEST(EventDecode, MalformedPayloadsNeverThrow) {
  // Every known name plus one unknown is paired with every body, so each decoder also meets bodies
  // shaped for the others.
  const char* names[] = {"pair.success", "logged_out", "contacts", "message", "receipt", "history",
                         "group_info", "push_name", "presence", "chat_presence", "unknown"};
  // Bodies cover null and non-object roots, a text or fractional seq, and fields of the wrong
  // type, nulls and bad JIDs inside each event's shape.
  const Json bodies[] = {
      Json(),
      Json::object(),
      Json::array({1, "x"}),
      Json("text"),
      Json(7),
      Json{{"seq", "12"}},
      Json{{"seq", 1.5}},
      Json{{"jid", 5}, {"push_name", Json::array()}, {"token", nullptr}, {"platform", true}},
      Json{{"contacts", "none"}},
      Json{{"contacts", Json::array({1, nullptr, Json{{"jid", 3}}, Json{{"jid", "@s.whatsapp.net"}},
                                     Json{{"jid", "1@s.whatsapp.net"}, {"lid", Json::object()}}})}},
      Json{{"info", "x"}},
      Json{{"info", Json{{"chat", 1}, {"sender", Json::array()}, {"ts", "now"}, {"from_me", "yes"}}},
           {"message", Json{{"conversation", 5}}}},
      Json{{"info", Json::object()}, {"message", "hi"}},
      Json{{"ids", Json::array({1, nullptr, "ok"})}, {"chat", "::bad::"}, {"ts", -1}},
      Json{{"conversations", Json::array({1, Json{{"messages", 2}},
                                          Json{{"unread", -5}, {"messages", Json::array({3, Json{{"key", 1}},
                                                                                         Json{{"status", 99}}})}}})}},
      Json{{"conversations", Json::object()}, {"sync_type", 1}},
      Json{{"name", nullptr}, {"topic", 5}, {"join", "x"}, {"leave", Json::array({1, "2@g.us"})}},
      Json{{"jid", Json::object()}, {"new", 4}},
      Json{{"from", true}, {"unavailable", "true"}, {"last_seen", 1.5}},
  };
  for (const char* name : names)
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(name) + " " + body.dump());
      EXPECT_NO_THROW({
        auto d = DecodeEvent(name, body);
        (void)d;
      });
    }
}

TEST(EventDecode, MalformedPayloadsKeepWhatCanBeRead) {
  // A message without its info, or a pairing without an address, is dropped: no event, no
  // store change, nothing to acknowledge.
  for (auto [name, body] : {std::pair<const char*, Json>{"message", Json{{"seq", 3}}},
                            {"message", Json{{"seq", 3}, {"info", "x"}}},
                            {"pair.success", Json{{"push_name", "Ann"}, {"token", "T"}}},
                            {"pair.success", Json{{"jid", 7}}},
                            {"pair.success", Json{{"jid", "s.whatsapp.net"}, {"token", "T"}}}}) {
    SCOPED_TRACE(std::string(name) + " " + body.dump());
    // A result is still returned, empty in every part, so even the seq 3 of the message bodies is
    // not reported; the last pairing is dropped because s.whatsapp.net parses with an empty user.
    auto d = DecodeEvent(name, body);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->event);
    EXPECT_FALSE(d->seq);
    EXPECT_FALSE(d->saveIdentity);
    EXPECT_TRUE(d->changes.empty());
  }

  // Fields of the wrong type read as empty; the rest of the event stays.
  auto m = DecodeEvent("message", Json{{"seq", 8},
                                       {"info", {{"chat", 1}, {"sender", "1555@s.whatsapp.net"}, {"ts", "x"}, {"id", "M"}}},
                                       {"message", "not an object"}});
  ASSERT_TRUE(m);
  // The seq is kept because the info object exists, even though chat, ts and message are
  // unreadable.
  EXPECT_EQ(m->seq, std::optional<int64_t>(8));
  const auto& me = As<MessageEvent>(*m);
  // A chat given as the number 1 reads as an empty JID, and a ts given as text reads as 0.
  EXPECT_TRUE(me.Info.Chat.IsEmpty());
  EXPECT_EQ(me.Info.Sender, J("1555@s.whatsapp.net"));
  EXPECT_EQ(me.Info.Timestamp, 0);
  EXPECT_EQ(me.Info.ID, "M");
  // A message body that is not an object leaves Message empty rather than dropping the event.
  EXPECT_FALSE(me.Message);

  // The last entry still becomes a contact although its lid is a number; only its mapping is
  // skipped.
  auto c = DecodeEvent("contacts", Json{{"contacts", Json::array({1, Json{{"jid", "@s.whatsapp.net"}},
                                                                  Json{{"jid", "s.whatsapp.net"}},
                                                                  Json{{"jid", "1555@s.whatsapp.net"}, {"lid", 4}}})}});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->changes.size(), 1u);  // no user part, not an object, no readable hidden identity
  EXPECT_TRUE(std::holds_alternative<PutContact>(c->changes[0]));

  auto h = DecodeEvent("history", Json{{"conversations", Json::array({Json{
                                                             {"unread", -5},
                                                             {"messages", Json::array({Json{{"status", 99}}, 3})}}})}});
  ASSERT_TRUE(h);
  const auto& hs = As<HistorySyncEvent>(*h);
  ASSERT_EQ(hs.Conversations.size(), 1u);
  // A negative unread count reads as 0, and the non-object message 3 is skipped, leaving one
  // message.
  EXPECT_EQ(hs.Conversations[0].UnreadCount, 0u);
  ASSERT_EQ(hs.Conversations[0].Messages.size(), 1u);
  // A status of 99 reads as 16, and without a key object the message has no Key.
  EXPECT_EQ(hs.Conversations[0].Messages[0].Status, 16);
  EXPECT_FALSE(hs.Conversations[0].Messages[0].Key);

  auto g = DecodeEvent("group_info", Json{{"name", nullptr}, {"topic", 5}, {"leave", Json::array({1, "2@g.us"})}});
  ASSERT_TRUE(g);
  const auto& gi = As<GroupInfoEvent>(*g);
  EXPECT_EQ(gi.Name, std::optional<std::string>(""));  // present, even if unreadable: cleared
  EXPECT_EQ(gi.Topic, std::optional<std::string>(""));
  // Only the text entry of leave is kept; the number 1 is skipped.
  EXPECT_EQ(gi.Leave, std::vector<JID>{J("2@g.us")});
}

}  // namespace
}  // namespace vyn::wa::sim
