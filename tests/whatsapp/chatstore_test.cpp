/*
 * Checks the chat store end to end against a real database file: each fixture test opens the store
 * with OpenChatDB over its own temporary directory, acts only through the store's public methods,
 * then calls Open again to rebuild the store from that same file and checks that the reloaded
 * state matches what memory held. Small builders make incoming and own text messages that differ
 * only in direction and sender, so each test sets just the fields it cares about. Triggers created
 * on the raw connection make the database refuse chosen inserts, updates or deletes, which is how
 * the tests check that a refused write changes neither file nor memory. Dump turns the three
 * tables into sorted text rows so that two files can be compared row by row.
 */
#include "whatsapp/chatstore.hpp"

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/tempdir.hpp"

namespace vyn::whatsapp {
namespace {

using base::sqlite::Row;
using ::testing::ElementsAreArray;

// Builds an incoming text message with content "oi" from one fixed sender; DeliveryStatus, IsRead
// and FromMe keep the Message defaults, which the tests expect the store to treat as an unread
// message with the derived status "received".
Message In(std::string chat, std::string id, int64_t ts) {
  return {.ID = std::move(id), .ChatJID = std::move(chat), .Sender = "p@s.whatsapp.net", .SenderName = "Ana",
          .Content = "oi", .Type = "text", .Timestamp = ts};
}

Message Own(std::string chat, std::string id, int64_t ts) {
  // Starts from In so that an own message differs from an incoming one only in FromMe and the two
  // sender fields; the name "Eu" is what a chat created by an own message ends up named.
  Message m = In(std::move(chat), std::move(id), ts);
  m.FromMe = true;
  m.Sender = "me@s.whatsapp.net";
  m.SenderName = "Eu";
  return m;
}

std::vector<std::string> IDs(const std::vector<Message>& ms) {
  // Keeps the given order, so comparisons on its result also check the order the store returned.
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.ID);
  return out;
}

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> out;
  // Both ends are included: Range(71, 120) gives the 50 IDs "m71" through "m120", in rising order,
  // matching how a page is returned.
  for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

// Every row of the three tables, for comparing two files.
std::vector<std::string> Dump(base::sqlite::Db& db) {
  std::vector<std::string> rows;
  // Each query has a full ORDER BY, so two files holding the same rows give equal dumps whatever
  // order the rows were inserted in.
  for (const char* sql :
       {"SELECT * FROM chats ORDER BY jid", "SELECT * FROM messages ORDER BY chat_jid, id",
        "SELECT * FROM message_activities ORDER BY chat_jid, message_id, activity, actor_jid"}) {
    // A failing query is reported through EXPECT_TRUE, but the rows gathered so far are still
    // returned, so a later comparison shows the gap.
    EXPECT_TRUE(db.Query(sql, {}, [&](const Row& r) {
      std::string line;
      // Each column is read as text and followed by "|", giving one string per row; the trailing
      // separator keeps an empty last column visible.
      for (int i = 0; i < r.Columns(); ++i) line += r.Text(i) + "|";
      rows.push_back(line);
    }));
  }
  return rows;
}

// tmp_ is declared before db_ and store_, so it is built first and destroyed last, and the
// directory outlives every handle opened on it.
class ChatStoreTest : public ::testing::Test {
 protected:
  // Every fixture test starts with a store already open over its own tmp_ directory.
  void SetUp() override { Open(); }
  void Open() {
    // The store is dropped before the fixture's database handle, and OpenChatDB then reopens the
    // same directory, so a call to Open rebuilds the store only from what the previous store wrote
    // to the file.
    store_.reset();
    db_.reset();
    auto db = OpenChatDB(tmp_.Path());
    // A failed ASSERT here returns from Open alone, not from the test, leaving store_ null; the
    // error text is streamed so the cause shows.
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    store_ = NewChatStore(db_);
  }
  testutil::TempDir tmp_;
  std::shared_ptr<ChatDB> db_;
  std::unique_ptr<ChatStore> store_;
};

TEST_F(ChatStoreTest, AddMessageDedupesAndCounts) {
  const std::string c = "55@s.whatsapp.net";
  Message reaction = In(c, "r", 1);
  reaction.Type = "reaction";
  Message system = In(c, "s", 1);
  system.Type = "system";
  // Reaction and system messages are not stored: AddMessage reports false, and no chat is created
  // for them.
  EXPECT_FALSE(*store_->AddMessage(reaction));
  EXPECT_FALSE(*store_->AddMessage(system));
  EXPECT_FALSE(store_->GetChat(c));

  EXPECT_TRUE(*store_->AddMessage(Own(c, "a", 100)));
  auto chat = store_->GetChat(c);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Name, "Eu");  // an unknown chat takes the sender name, even of an own message
  EXPECT_EQ(chat->UnreadCount, 0);
  EXPECT_FALSE(chat->IsGroup);
  // The own message was given no status of its own beyond In's default, and the store derives
  // "sent" for it.
  EXPECT_EQ(chat->LastMessage->DeliveryStatus, "sent");

  EXPECT_TRUE(*store_->AddMessage(In(c, "b", 50)));
  // A second copy with the same chat and ID but another timestamp is refused, and the first copy
  // keeps its time: the page below still puts "b" at 50 before "a" at 100.
  EXPECT_FALSE(*store_->AddMessage(In(c, "b", 60)));
  chat = store_->GetChat(c);
  // Only the incoming message counts as unread; the own message added first left the count at 0.
  EXPECT_EQ(chat->UnreadCount, 1);
  EXPECT_EQ(chat->LastMessage->ID, "b");  // the latest arrival, whatever its time
  // The chat timestamp keeps the larger value 100 even though the last message is "b" at 50.
  EXPECT_EQ(chat->Timestamp, 100);
  EXPECT_EQ(IDs(store_->GetMessages(c, 50, 0)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages(c)), (std::vector<std::string>{"b"}));

  // A chat whose JID ends in "@g.us" is created as a group; the earlier "@s.whatsapp.net" chat was
  // not.
  EXPECT_TRUE(*store_->AddMessage(In("g@g.us", "x", 1)));
  EXPECT_TRUE(store_->GetChat("g@g.us")->IsGroup);

  // Known chat without a name takes an incoming sender name.
  store_->UpsertChat({.JID = "n@s.whatsapp.net", .Timestamp = 1});
  // An own message leaves a nameless known chat without a name; only the incoming message that
  // follows fills in its sender's name.
  EXPECT_TRUE(*store_->AddMessage(Own("n@s.whatsapp.net", "o", 2)));
  EXPECT_EQ(store_->GetChat("n@s.whatsapp.net")->Name, "");
  EXPECT_TRUE(*store_->AddMessage(In("n@s.whatsapp.net", "i", 3)));
  EXPECT_EQ(store_->GetChat("n@s.whatsapp.net")->Name, "Ana");

  Open();  // what was written through comes back
  // After the reopen, order, unread count and last message are the same as before it.
  EXPECT_EQ(IDs(store_->GetMessages(c, 50, 0)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(store_->GetChat(c)->UnreadCount, 1);
  EXPECT_EQ(store_->GetChat(c)->LastMessage->ID, "b");
}

TEST_F(ChatStoreTest, StatusMovesOnlyForward) {
  struct {
    // Expected transitions, read off the cases: "read" and "played" do not go back, "played" beats
    // "read", "pending" may become "failed" but "sent" may not, "failed" may become "sent", and an
    // unknown status such as "bogus" changes nothing; IsRead ends true exactly when the final
    // status is "read" or "played".
    const char* initial;  // "" = derived ("received" for incoming, "sent" for own)
    bool own;
    const char* next;
    bool changed;
    const char* want;
    bool read;
  } cases[] = {
      {"read", true, "delivered", false, "read", true},   {"sent", true, "failed", false, "sent", false},
      {"pending", true, "failed", true, "failed", false}, {"", false, "read", true, "read", true},
      {"", true, "delivered", true, "delivered", false},  {"delivered", true, "played", true, "played", true},
      {"sent", true, "bogus", false, "sent", false},      {"", false, "bogus", false, "received", false},
      {"failed", true, "sent", true, "sent", false},      {"played", true, "read", false, "played", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "m" + std::to_string(n++);
    // n has already been incremented, so the message "m0" gets timestamp 1 and each later case a
    // larger one; each new message is therefore the chat's latest, which the last-message check
    // below relies on.
    Message m = c.own ? Own("c@s.whatsapp.net", id, n) : In("c@s.whatsapp.net", id, n);
    m.DeliveryStatus = c.initial;
    ASSERT_TRUE(*store_->AddMessage(m));
    // The result is true only when the status actually changed; the streamed "initial→next" names
    // the failing case.
    EXPECT_EQ(store_->AdvanceMessageStatus("c@s.whatsapp.net", id, c.next), c.changed) << c.initial << "→" << c.next;
    auto got = store_->GetMessage("c@s.whatsapp.net", id);
    EXPECT_EQ(got->DeliveryStatus, c.want) << c.initial << "→" << c.next;
    EXPECT_EQ(got->IsRead, c.read) << c.initial << "→" << c.next;
    // The chat's last message is this one and follows the change.
    EXPECT_EQ(store_->GetChat("c@s.whatsapp.net")->LastMessage, got);
  }
  // An unknown message ID or an unknown chat gives false and changes nothing.
  EXPECT_FALSE(store_->AdvanceMessageStatus("c@s.whatsapp.net", "nope", "read"));
  EXPECT_FALSE(store_->AdvanceMessageStatus("other", "m0", "read"));
  Open();
  // "m2" is the "pending" to "failed" case, and "m9", the last one added, is the "delivered" to
  // "played" case that the chat's last message must still show after the reopen.
  EXPECT_EQ(store_->GetMessage("c@s.whatsapp.net", "m2")->DeliveryStatus, "failed");
  EXPECT_EQ(store_->GetChat("c@s.whatsapp.net")->LastMessage->DeliveryStatus, "played");
}

TEST_F(ChatStoreTest, MessagePages) {
  const std::string c = "c@s.whatsapp.net";
  // Added newest first, so the page order comes from the timestamps, not from arrival.
  for (int i = 120; i >= 1; --i) ASSERT_TRUE(*store_->AddMessage(In(c, "m" + std::to_string(i), 1000 + i)));
  struct {
    int limit, offset;
    std::vector<std::string> want;
  } cases[] = {
      {50, 0, Range(71, 120)}, {50, 50, Range(21, 70)}, {50, 100, Range(1, 20)}, {50, 120, {}},
      {50, 500, {}},           {0, 0, {}},              {-1, 0, {}},           {50, -5, {}},
  };
  // The same cases run once on the store that wrote the messages and once after a reopen; the
  // final Open only reloads the file again.
  for (int reopen = 0; reopen < 2; ++reopen) {
    for (const auto& p : cases)
      EXPECT_EQ(IDs(store_->GetMessages(c, p.limit, p.offset)), p.want) << p.limit << "/" << p.offset;
    EXPECT_TRUE(store_->GetMessages("unknown", 50, 0).empty());
    Open();
  }
}

// Loading reads the rows of all chats interleaved and indexes each chat afterwards; every index
// must come back whole, for chats written in time order and for one whose rows go back in time.
TEST_F(ChatStoreTest, ReopenRestoresEveryIndexOfInterleavedChats) {
  const std::string a = "a@s.whatsapp.net", b = "b@g.us", c = "c@s.whatsapp.net";
  struct Row {
    // Holds a reference to a, b or c, which are declared above and outlive this vector.
    const std::string& chat;
    std::string id;
    int64_t ts;
    bool own, read;
  };
  // Rows of the three chats are interleaved, and chat c is written going back in time: "c2" at 20
  // comes before "c1" and "c3", both at 5.
  const std::vector<Row> rows = {
      {a, "a1", 10, false, true}, {b, "b1", 11, true, false},  {a, "a2", 12, false, false},
      {c, "c2", 20, false, false}, {b, "b2", 13, false, false}, {c, "c1", 5, false, true},
      {a, "a3", 14, true, false}, {c, "c3", 5, false, false},   {b, "b3", 13, false, true},
  };
  for (const auto& r : rows) {
    Message m = r.own ? Own(r.chat, r.id, r.ts) : In(r.chat, r.id, r.ts);
    m.IsRead = r.read;
    ASSERT_TRUE(*store_->AddMessage(m));
  }
  Open();
  struct {
    const std::string& chat;
    std::vector<std::string> pages, unread;
  } want[] = {
      {a, {"a1", "a2", "a3"}, {"a2"}},
      {b, {"b1", "b2", "b3"}, {"b2"}},
      {c, {"c1", "c3", "c2"}, {"c3", "c2"}},
  };
  for (const auto& w : want) {
    EXPECT_EQ(IDs(store_->GetMessages(w.chat, 50, 0)), w.pages) << w.chat;
    EXPECT_EQ(IDs(store_->UnreadIncomingMessages(w.chat)), w.unread) << w.chat;
    for (const auto& id : w.pages) {
      EXPECT_TRUE(store_->HasMessage(w.chat, id)) << id;
      // The timestamp 99 differs from the stored one, yet the message is still refused, so the
      // reloaded lookup goes by chat and ID alone.
      EXPECT_FALSE(*store_->AddMessage(In(w.chat, id, 99))) << id;  // still known: not stored twice
    }
    // "a9" was never added to any chat, so an unknown ID gives false in every chat.
    EXPECT_FALSE(store_->HasMessage(w.chat, "a9"));
  }
}

// Loading packs every row straight from the file: each stored field comes back as it was kept
// before the restart, and a loaded message can be changed and stored again.
TEST_F(ChatStoreTest, EveryStoredFieldSurvivesARestart) {
  const std::string c = "c@g.us";
  // Fills every field the test names, including a 300-character caption, negative coordinates and
  // one reaction, so that a field lost or changed on the way to the file and back breaks the
  // equality below.
  const Message full{.ID = "full", .ChatJID = c, .Sender = "p@s.whatsapp.net", .SenderName = "Ana",
                     .Content = "📷 Foto", .Type = "image", .Timestamp = 10, .FromMe = false, .IsRead = true,
                     .DeliveryStatus = "read", .IsStarred = true, .IsEdited = true, .ReplyTo = "earlier",
                     .MediaURL = "/media/x", .MediaMime = "image/jpeg", .MediaSize = 1234, .MediaSHA256 = "abc",
                     .MediaFileName = "x.jpg", .MediaTransferStatus = "done", .PTT = true,
                     .Caption = std::string(300, 'c'), .Latitude = -23.5, .Longitude = -46.6,
                     .Reactions = {{"👍", "q@s.whatsapp.net", 11}}};
  Message bare = Own(c, "bare", 11);
  bare.Content.clear();
  bare.DeliveryStatus.clear();  // derived: "sent"
  Message other = In(c, "other", 12);
  other.Sender = "q@s.whatsapp.net";
  other.SenderName = "Bia";
  other.Type = "audio";
  // Timestamps 10 to 13 rise in the order of this list, so the page below has the same order as
  // the list.
  for (const auto& m : {full, bare, other, In(c, "again", 13)}) ASSERT_TRUE(*store_->AddMessage(m));
  const auto before = store_->GetMessages(c, 10, 0);
  ASSERT_EQ(before.size(), 4u);
  // The whole message compares equal, so a fully filled message is kept exactly as given.
  EXPECT_EQ(before[0], full);
  EXPECT_EQ(before[1].DeliveryStatus, "sent");
  Open();
  // After the reopen the full page must equal the one read before it, field by field, for all four
  // messages.
  EXPECT_EQ(store_->GetMessages(c, 10, 0), before);
  // The last message is "again", the latest arrival at 13, and it is restored as the chat's last
  // message.
  EXPECT_EQ(store_->GetChat(c)->LastMessage, before.back());

  auto edited = store_->ApplyEdit(c, "full", "outra", MessageEdit{.EditorJID = "p@s.whatsapp.net", .Timestamp = 20});
  // The outer value says the call succeeded, the inner optional that the message changed; both
  // must be set.
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ(store_->GetMessage(c, "full")->Content, "outra");
  // An edit replaces the content but leaves the long caption untouched.
  EXPECT_EQ(store_->GetMessage(c, "full")->Caption, full.Caption);
  Open();
  EXPECT_EQ(store_->GetMessage(c, "full")->Content, "outra");
  // The bare own message, stored with empty content and a derived "sent", reloads equal to the
  // copy read before the first reopen.
  EXPECT_EQ(store_->GetMessage(c, "bare"), before[1]);
}

TEST_F(ChatStoreTest, EqualTimestampsKeepArrivalOrder) {
  const std::string c = "c@s.whatsapp.net";
  for (const char* id : {"x", "y", "z"}) ASSERT_TRUE(*store_->AddMessage(In(c, id, 5)));
  // "early" arrives last but has the smallest time, so it sorts first; x, y and z share time 5 and
  // keep their arrival order.
  ASSERT_TRUE(*store_->AddMessage(In(c, "early", 1)));
  EXPECT_EQ(IDs(store_->GetMessages(c, 10, 0)), (std::vector<std::string>{"early", "x", "y", "z"}));
  // Offset 1 skips the newest, "z", and limit 2 then takes "y" and "x", returned oldest first as
  // x, y.
  EXPECT_EQ(IDs(store_->GetMessages(c, 2, 1)), (std::vector<std::string>{"x", "y"}));
}

TEST_F(ChatStoreTest, EqualTimestampsKeepArrivalOrderInTheChatListAcrossARestart) {
  // Reads the chat list as JIDs, newest first.
  auto jids = [&] {
    std::vector<std::string> out;
    for (const auto& ch : store_->GetChats(50, 0)) out.push_back(ch.JID);
    return out;
  };
  // Arrival order differs from both the JIDs' order and the order the chats were created in.
  for (const char* c : {"b", "a", "d", "c"}) ASSERT_TRUE(*store_->AddMessage(In(c, std::string("first-") + c, 7)));
  // Every message has time 7 except "e" at 3, so among chats with equal times the last arrival
  // goes first: "a" then "c" from the second round, then "d" and "b" from the first, with "e"
  // last.
  for (const char* c : {"c", "a"}) ASSERT_TRUE(*store_->AddMessage(In(c, std::string("again-") + c, 7)));
  ASSERT_TRUE(*store_->AddMessage(In("e", "old", 3)));
  const std::vector<std::string> want{"a", "c", "d", "b", "e"};
  EXPECT_EQ(jids(), want);
  EXPECT_EQ(IDs(store_->GetMessages("c", 10, 0)), (std::vector<std::string>{"first-c", "again-c"}));
  // The same list must come back after a reopen, so the tie order is kept across a restart, not
  // only in memory.
  Open();
  EXPECT_EQ(jids(), want);
  EXPECT_EQ(IDs(store_->GetMessages("c", 10, 0)), (std::vector<std::string>{"first-c", "again-c"}));
  // A further arrival at the same time 7 moves "b" to the top.
  ASSERT_TRUE(*store_->AddMessage(In("b", "late", 7)));  // the next arrival goes on top
  EXPECT_EQ(jids().front(), "b");
}

// Each step changes the message or must leave it as it was; memory and a reopened file agree.
TEST_F(ChatStoreTest, EditsReactionsAndRevocationsPersist) {
  const std::string c = "c@s.whatsapp.net";
  Message base = In(c, "m", 10);
  base.Type = "image";
  base.Content = base.Caption = "foto";
  base.MediaURL = "/media/x";
  base.MediaMime = "image/jpeg";
  base.MediaSize = 42;
  // "other" at 5 is added first, so "m" at 10 is the chat's last message and the chat list must
  // follow every change to it.
  ASSERT_TRUE(*store_->AddMessage(In(c, "other", 5)));
  ASSERT_TRUE(*store_->AddMessage(base));  // the chat's last message

  struct Want {
    std::string content, type;
    bool edited;
    // Reactions are listed in the order the store returns them, as pairs of sender and emoji.
    std::vector<std::pair<std::string, std::string>> reactions;  // sender, emoji
    std::vector<std::string> history;
  };
  using Change = std::function<base::Result<std::optional<Message>>()>;
  auto edit = [&](std::string text, std::string id = "m") -> Change {
    // The lambda reads store_ through this when it runs, not when it is built, so each step runs
    // on the store current after the previous step's reopen.
    return [=, this] { return store_->ApplyEdit(c, id, text, MessageEdit{.EditorJID = "p@s.whatsapp.net", .Timestamp = 20}); };
  };
  auto react = [&](std::string sender, std::string emoji, int64_t ts) -> Change {
    // Reactions are keyed by sender: a later one from the same sender replaces the kept one, an
    // older one is ignored, and an empty emoji removes that sender's reaction.
    return [=, this] { return store_->ApplyReaction(c, "m", MessageReaction{emoji, sender, ts}); };
  };
  auto revoke = [&]() -> Change {
    return [=, this] {
      // The revocation carries its own activity record; the last activity of "m" must equal it at
      // the end.
      return store_->ApplyRevoke(c, "m", MessageActivity{.ChatJID = c, .MessageID = "m", .Activity = "revoked",
                                                          .ActorJID = "p@s.whatsapp.net", .Timestamp = 30,
                                                          .Source = "whatsapp"});
    };
  };
  struct Step {
    std::string what;
    Change change;
    bool changes;
    Want want;
  };
  // After the first edit the history holds the replaced text "foto" and the message is marked
  // edited; each further edit appends the text it replaced.
  const Want edited{"legenda nova", "image", true, {}, {"foto"}};
  // A step either changes the message or must leave it as it was: repeating an edit or a
  // revocation, touching an unknown message, or anything after a revocation leaves it unchanged,
  // and a revocation sets content "Mensagem apagada", type "revoked", and clears the edited flag,
  // reactions and edit history.
  std::vector<Step> steps = {
      {"edit", edit("legenda nova"), true, edited},
      {"edit to the same text", edit("legenda nova"), false, edited},
      {"edit of an unknown message", edit("x", "nope"), false, edited},
      {"reaction", react("a@s.whatsapp.net", "👍", 10), true, {"legenda nova", "image", true, {{"a@s.whatsapp.net", "👍"}}, {"foto"}}},
      {"second sender", react("b@s.whatsapp.net", "❤️", 11), true,
       {"legenda nova", "image", true, {{"a@s.whatsapp.net", "👍"}, {"b@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"replaced", react("a@s.whatsapp.net", "❤️", 12), true,
       {"legenda nova", "image", true, {{"a@s.whatsapp.net", "❤️"}, {"b@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"older than the kept one", react("a@s.whatsapp.net", "😂", 5), false,
       {"legenda nova", "image", true, {{"a@s.whatsapp.net", "❤️"}, {"b@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"removed", react("b@s.whatsapp.net", "", 13), true, {"legenda nova", "image", true, {{"a@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"removing none", react("z@s.whatsapp.net", "", 14), false,
       {"legenda nova", "image", true, {{"a@s.whatsapp.net", "❤️"}}, {"foto"}}},
      {"second edit", edit("terceira"), true, {"terceira", "image", true, {{"a@s.whatsapp.net", "❤️"}}, {"foto", "legenda nova"}}},
      {"revoke", revoke(), true, {"Mensagem apagada", "revoked", false, {}, {}}},
      {"revoke again", revoke(), false, {"Mensagem apagada", "revoked", false, {}, {}}},
      {"edit after revoke", edit("volta"), false, {"Mensagem apagada", "revoked", false, {}, {}}},
      {"reaction after revoke", react("a@s.whatsapp.net", "👍", 40), false, {"Mensagem apagada", "revoked", false, {}, {}}},
  };
  // Checks content, type, edited flag, reactions, edit history and the chat's last message; media
  // fields and caption must be cleared only once the message is revoked, and sender and timestamp
  // must never change.
  auto check = [&](const Want& w, const std::string& when) {
    auto m = store_->GetMessage(c, "m");
    ASSERT_TRUE(m) << when;
    EXPECT_EQ(m->Content, w.content) << when;
    EXPECT_EQ(m->Type, w.type) << when;
    EXPECT_EQ(m->IsEdited, w.edited) << when;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : m->Reactions) got.emplace_back(r.Sender, r.Emoji);
    EXPECT_EQ(got, w.reactions) << when;
    std::vector<std::string> history;
    for (const auto& e : store_->GetMessageEdits(c, "m")) history.push_back(e.PreviousContent);
    EXPECT_EQ(history, w.history) << when;
    auto last = store_->GetChat(c)->LastMessage;
    ASSERT_TRUE(last) << when;
    EXPECT_EQ(last->Content, w.content) << when;  // edits and revocations show in the chat list
    if (w.type == "revoked") {
      EXPECT_EQ(m->MediaURL, "") << when;
      EXPECT_EQ(m->MediaMime, "") << when;
      EXPECT_EQ(m->MediaSize, 0) << when;
      EXPECT_EQ(m->Caption, "") << when;
    } else {
      EXPECT_EQ(m->MediaURL, "/media/x") << when;
    }
    EXPECT_EQ(m->Sender, "p@s.whatsapp.net") << when;
    EXPECT_EQ(m->Timestamp, 10) << when;
  };
  // Each step is checked in memory, then after a reopen, so the next step runs on a store loaded
  // from the file.
  for (const auto& st : steps) {
    auto r = st.change();
    ASSERT_TRUE(r) << st.what << ": " << r.error().Message();
    // An empty optional means the step made no change; a set one must equal the message as now
    // stored.
    EXPECT_EQ(r->has_value(), st.changes) << st.what;
    if (*r) EXPECT_EQ(**r, *store_->GetMessage(c, "m")) << st.what;
    check(st.want, st.what);
    Open();
    check(st.want, st.what + ", after a restart");
  }
  // The revocation is the latest activity recorded for "m", with its actor, time and source kept.
  auto acts = store_->GetMessageActivities(c, "m");
  ASSERT_FALSE(acts.empty());
  EXPECT_EQ(acts.back(), (MessageActivity{c, "m", "revoked", "p@s.whatsapp.net", 30, "whatsapp"}));
  // No step touches the other message in the chat.
  EXPECT_EQ(store_->GetMessage(c, "other")->Content, "oi");
}

TEST_F(ChatStoreTest, RefusedMessageChangesLeaveMemoryAsTheFileIs) {
  const std::string c = "c@s.whatsapp.net";
  ASSERT_TRUE(*store_->AddMessage(In(c, "m", 10)));
  // This trigger refuses every update of a message row, so edits, reactions and revocations all
  // fail in the file.
  ASSERT_TRUE(db_->Raw().Exec("CREATE TRIGGER full BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // Each refused change returns an error, and the message read back below shows that memory kept
  // the old content, flag and reactions.
  EXPECT_FALSE(store_->ApplyEdit(c, "m", "novo", MessageEdit{}));
  EXPECT_FALSE(store_->ApplyReaction(c, "m", MessageReaction{"👍", "a@s.whatsapp.net", 1}));
  EXPECT_FALSE(store_->ApplyRevoke(c, "m", MessageActivity{.ChatJID = c, .MessageID = "m", .Activity = "revoked"}));
  auto m = store_->GetMessage(c, "m");
  EXPECT_EQ(m->Content, "oi");
  EXPECT_FALSE(m->IsEdited);
  EXPECT_TRUE(m->Reactions.empty());
  EXPECT_TRUE(store_->GetMessageEdits(c, "m").empty());  // the history row went with the transaction
  EXPECT_TRUE(store_->GetMessageActivities(c, "m").empty());
}

TEST_F(ChatStoreTest, ChatListNewestFirst) {
  // Chats created with upserts alone, no messages, sorted by timestamp newest first.
  store_->UpsertChat({.JID = "a", .Timestamp = 10});
  store_->UpsertChat({.JID = "b", .Timestamp = 30});
  store_->UpsertChat({.JID = "c", .Timestamp = 20});
  auto names = [&](int limit, int offset) {
    std::vector<std::string> out;
    for (const auto& ch : store_->GetChats(limit, offset)) out.push_back(ch.JID);
    return out;
  };
  EXPECT_EQ(names(50, 0), (std::vector<std::string>{"b", "c", "a"}));
  // Limit 1 at offset 1 gives the second newest, "c"; offset 3 is past all three chats.
  EXPECT_EQ(names(1, 1), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(names(50, 3).empty());
  // A message at 40 carries chat "a" to the top.
  ASSERT_TRUE(*store_->AddMessage(In("a", "m", 40)));
  store_->UpsertChat({.JID = "b", .Timestamp = 5});  // never moves back
  EXPECT_EQ(names(50, 0), (std::vector<std::string>{"a", "b", "c"}));
  // Deleting a chat also removes its messages, and the deletion holds after a reopen.
  EXPECT_TRUE(store_->DeleteChat("a"));
  EXPECT_EQ(names(50, 0), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(store_->GetMessages("a", 50, 0).empty());
  Open();
  EXPECT_EQ(names(50, 0), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ChatStoreTest, UpsertChatMergeRules) {
  store_->UpsertChat({.JID = "c", .Name = "Ana", .Phone = "+551", .UnreadCount = 2, .IsPinned = true,
                      .Avatar = "a", .Timestamp = 10});
  // The second upsert gives empty or lower values: name and phone stay, unread stays 2, pin stays
  // on, group stays off and the timestamp stays 10; only the avatar is replaced, here with an
  // empty one.
  store_->UpsertChat({.JID = "c", .UnreadCount = 0, .IsGroup = true, .IsPinned = false, .Timestamp = 5});
  auto c = store_->GetChat("c");
  EXPECT_EQ(c->Name, "Ana");
  EXPECT_EQ(c->Phone, "+551");
  EXPECT_EQ(c->UnreadCount, 2);
  EXPECT_TRUE(c->IsPinned);
  EXPECT_FALSE(c->IsGroup);
  EXPECT_EQ(c->Avatar, "");  // the avatar is always replaced
  EXPECT_EQ(c->Timestamp, 10);
  // Dedicated actions do change what an upsert cannot: here pinning is turned off and stays off
  // after the reopen.
  EXPECT_TRUE(store_->PinChat("c", false));
  EXPECT_TRUE(store_->MuteChat("c", true));
  EXPECT_TRUE(store_->ArchiveChat("c", true));
  // Acting on an unknown chat reports success but creates no chat.
  EXPECT_TRUE(store_->PinChat("unknown", true));
  EXPECT_FALSE(store_->GetChat("unknown"));
  Open();
  c = store_->GetChat("c");
  EXPECT_FALSE(c->IsPinned);
  EXPECT_TRUE(c->IsMuted);
  EXPECT_TRUE(c->IsArchived);
}

TEST_F(ChatStoreTest, HistoryUnreadReconciliation) {
  struct {
    int count;
    std::vector<std::string> unread;
  } cases[] = {{2, {"i4", "i5"}}, {-3, {}}, {0, {}}, {7, {"i1", "i2", "i3", "i4", "i5"}}};
  int n = 0;
  for (const auto& tc : cases) {
    // Each case uses a new chat, c0 to c3, so the cases do not affect one another.
    std::string c = "c" + std::to_string(n++) + "@s.whatsapp.net";
    // Five incoming messages (arriving out of time order) and one own one.
    for (int i : {3, 1, 5, 2, 4}) ASSERT_TRUE(*store_->AddMessage(In(c, "i" + std::to_string(i), i * 10)));
    ASSERT_TRUE(*store_->AddMessage(Own(c, "own", 25)));
    ASSERT_TRUE(store_->ApplyHistoryUnreadState(c, tc.count));
    auto unread = IDs(store_->UnreadIncomingMessages(c));
    // Sorting the IDs checks only which messages stay unread, not their order.
    std::sort(unread.begin(), unread.end());
    EXPECT_EQ(unread, tc.unread) << tc.count;
    EXPECT_EQ(store_->GetChat(c)->UnreadCount, static_cast<int>(tc.unread.size()));
    for (int i = 1; i <= 5; ++i) {
      std::string id = "i" + std::to_string(i);
      bool isUnread = std::find(tc.unread.begin(), tc.unread.end(), id) != tc.unread.end();
      auto m = store_->GetMessage(c, id);
      // Messages marked read by the reconciliation get status "read" and one "read" activity
      // stamped with the message's own time and source "history_sync"; those left unread get
      // neither.
      EXPECT_EQ(m->DeliveryStatus, isUnread ? "received" : "read") << tc.count << id;
      auto acts = store_->GetMessageActivities(c, id);
      EXPECT_EQ(acts.size(), isUnread ? 0u : 1u) << tc.count << id;
      if (!acts.empty()) {
        EXPECT_EQ(acts[0], (MessageActivity{c, id, "read", "", i * 10, "history_sync"}));
      }
    }
    // The own message at 25 arrived last, so it stays the last message even though i5 at 50 is
    // newer.
    EXPECT_EQ(store_->GetChat(c)->LastMessage->ID, "own");
  }
  Open();
  EXPECT_EQ(store_->GetChat("c0@s.whatsapp.net")->UnreadCount, 2);
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages("c0@s.whatsapp.net")), (std::vector<std::string>{"i4", "i5"}));
}

TEST_F(ChatStoreTest, CommitChatRead) {
  const std::string c = "c@s.whatsapp.net";
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(*store_->AddMessage(In(c, "i" + std::to_string(i), i)));
  ASSERT_TRUE(*store_->AddMessage(Own(c, "own", 5)));
  ASSERT_TRUE(*store_->AddMessage(In(c, "last", 6)));
  auto readAt = base::FromUnixSeconds(1000);
  // The ID list mixes incoming IDs with the own message, an unknown ID and a repeated one; only
  // i1, i3 and "last" become read, and nothing is reported as a failure.
  ASSERT_TRUE(store_->CommitChatRead(c, {"i1", "i3", "own", "last", "nope", "i1"}, readAt));
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages(c)), (std::vector<std::string>{"i2", "i4"}));
  EXPECT_EQ(store_->GetChat(c)->LastMessage->DeliveryStatus, "read");
  EXPECT_EQ(store_->GetMessage(c, "own")->DeliveryStatus, "sent");
  // The read activity takes readAt as its time, 1000 seconds, with an empty actor and source
  // "local"; the own message keeps "sent" and gets no activity.
  EXPECT_EQ(store_->GetMessageActivities(c, "i3"), (std::vector<MessageActivity>{{c, "i3", "read", "", 1000, "local"}}));
  EXPECT_TRUE(store_->GetMessageActivities(c, "own").empty());

  // A failing database leaves memory as it was.
  ASSERT_TRUE(db_->Raw().ExecScript("CREATE TRIGGER boom BEFORE UPDATE OF unread_count ON chats BEGIN "
                                    "SELECT RAISE(ABORT, 'boom'); END;"));
  EXPECT_FALSE(store_->CommitChatRead(c, {"i2"}, readAt));
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages(c)), (std::vector<std::string>{"i2", "i4"}));
  ASSERT_TRUE(db_->Raw().ExecScript("DROP TRIGGER boom"));

  Open();
  // After the reopen the file agrees with memory: only the first commit was written.
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages(c)), (std::vector<std::string>{"i2", "i4"}));
}

TEST_F(ChatStoreTest, MediaStarAndActivities) {
  const std::string c = "c@s.whatsapp.net";
  Message img = In(c, "img", 1);
  img.Type = "image";
  img.MediaMime = "image/jpeg";
  ASSERT_TRUE(*store_->AddMessage(img));
  // Only the fields given are replaced: the unset MediaMime keeps "image/jpeg". The updated
  // message is returned, and the chat's last message shows it.
  auto upd = store_->UpdateMessageMedia(c, "img", {.MediaURL = "/media/abc", .MediaSize = 42, .PTT = true});
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->MediaURL, "/media/abc");
  EXPECT_EQ(upd->MediaMime, "image/jpeg");
  EXPECT_EQ(upd->MediaSize, 42);
  EXPECT_TRUE(upd->PTT);
  EXPECT_EQ(store_->GetChat(c)->LastMessage, upd);
  // An unknown message gives an empty result.
  EXPECT_FALSE(store_->UpdateMessageMedia(c, "nope", {.MediaURL = "x"}));
  EXPECT_TRUE(store_->StarMessage(c, "img", true));
  EXPECT_TRUE(store_->GetMessage(c, "img")->IsStarred);

  // A zero timestamp is replaced with the current time when the activity is recorded.
  ASSERT_TRUE(store_->RecordMessageActivity({c, "img", "received", "p@s.whatsapp.net", 0, "whatsapp"}));
  auto acts = store_->GetMessageActivities(c, "img");
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_GT(acts[0].Timestamp, 1700000000);  // zero became now
  Open();
  // Media fields and the star survive a reopen.
  auto m = store_->GetMessage(c, "img");
  EXPECT_EQ(m->MediaURL, "/media/abc");
  EXPECT_EQ(m->MediaSize, 42);
  EXPECT_TRUE(m->IsStarred);
}

TEST_F(ChatStoreTest, FindChatJIDByPhone) {
  store_->UpsertChat({.JID = "5511912345678@s.whatsapp.net", .Timestamp = 1});
  store_->UpsertChat({.JID = "999@lid", .Phone = "+55 11 1234-5678", .Timestamp = 2});
  store_->UpsertChat({.JID = "5521912345678@s.whatsapp.net", .Timestamp = 3});
  store_->UpsertChat({.JID = "5531912345678@g.us", .IsGroup = true, .Timestamp = 4});
  store_->UpsertChat({.JID = "777@lid", .Timestamp = 5});
  struct {
    const char* phone;
    const char* want;
  } cases[] = {
      {"+55 (11) 91234-5678", "999@lid"},                       // the "@lid" chat wins
      {"552112345678", "5521912345678@s.whatsapp.net"},         // matched through the JID
      {"5531912345678", ""},                                    // groups never match
      {"777", ""},                                              // nor an "@lid" JID without a phone
      {"abc", ""},
  };
  // An empty string means no chat matched.
  for (const auto& tc : cases) EXPECT_EQ(store_->FindChatJIDByPhone(tc.phone), tc.want) << tc.phone;
}

TEST_F(ChatStoreTest, CRMHooks) {
  store_->UpsertChat({.JID = "1@lid", .Name = "Lid", .Phone = "+55 11 5555-0000", .Timestamp = 1});
  store_->UpsertChat({.JID = "2@lid", .Name = "NoPhone", .Phone = "  ", .Timestamp = 1});
  store_->UpsertChat({.JID = "55@s.whatsapp.net", .Name = "Bia", .Timestamp = 1});
  struct {
    Message in;
    std::optional<std::pair<std::string, std::string>> want;  // chat JID, sender name
  } cases[] = {
      {Own("1@lid", "a", 1), std::pair{"551155550000@s.whatsapp.net", "Eu"}},
      {Own("2@lid", "b", 1), std::nullopt},
      {Own("3@lid", "b2", 1), std::nullopt},
      {Message{.ID = "c", .ChatJID = "55@s.whatsapp.net", .Type = "text"}, std::pair{"55@s.whatsapp.net", "Bia"}},
      {Message{.ID = "d", .ChatJID = "56@s.whatsapp.net", .Type = "text"}, std::pair{"56@s.whatsapp.net", ""}},
      {Message{.ID = "e", .ChatJID = "55@s.whatsapp.net", .Type = "reaction"}, std::nullopt},
      {Own("g@g.us", "f", 1), std::nullopt},
      {Own("status@broadcast", "g", 1), std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = store_->PrepareCRMSyncMessage(tc.in);
    ASSERT_EQ(got.has_value(), tc.want.has_value()) << tc.in.ID;
    if (!got) continue;
    EXPECT_EQ(got->ChatJID, tc.want->first) << tc.in.ID;
    EXPECT_EQ(got->SenderName, tc.want->second) << tc.in.ID;
  }

  Message unnamed = In("55@s.whatsapp.net", "s2", 10);
  unnamed.SenderName = "";
  // "s2" is stored with no sender name, so the snapshot must take the chat name for it.
  ASSERT_TRUE(*store_->AddMessage(unnamed));
  ASSERT_TRUE(*store_->AddMessage(In("55@s.whatsapp.net", "s1", 10)));
  ASSERT_TRUE(*store_->AddMessage(In("1@lid", "l1", 10)));
  ASSERT_TRUE(*store_->AddMessage(In("2@lid", "l2", 5)));
  ASSERT_TRUE(*store_->AddMessage(In("g@g.us", "g1", 1)));
  ASSERT_TRUE(*store_->AddMessage(In("55@s.whatsapp.net", "s0", 3)));
  auto snap = store_->CRMSyncSnapshot();
  std::vector<std::string> got;
  for (const auto& m : snap) got.push_back(m.ChatJID + "/" + m.ID + "/" + m.SenderName);
  // The snapshot has s0 at 3 first; l2 from the "@lid" chat without a phone and g1 from the group
  // are left out, and l1 appears under its phone-based JID.
  EXPECT_EQ(got, (std::vector<std::string>{"55@s.whatsapp.net/s0/Ana", "551155550000@s.whatsapp.net/l1/Ana",
                                           "55@s.whatsapp.net/s1/Ana", "55@s.whatsapp.net/s2/Bia"}));

  // A message counts as sourced from the CRM only once an activity with source "crm" is recorded
  // for it.
  EXPECT_TRUE(store_->CRMSourcedMessageIDs().empty());
  ASSERT_TRUE(store_->RecordMessageActivity({"55@s.whatsapp.net", "s1", "sent", "", 1, "crm"}));
  EXPECT_EQ(store_->CRMSourcedMessageIDs(), (std::unordered_set<std::string>{"s1"}));
}

TEST_F(ChatStoreTest, TechnicalMessagesInAnOldFileArePrunedAtOpen) {
  // Rows are inserted straight into the file, past the store: a chat with one unread message and a
  // reaction as its only message.
  auto& raw = db_->Raw();
  ASSERT_TRUE(raw.Exec("INSERT INTO chats (jid, timestamp, unread_count) VALUES ('only@s.whatsapp.net', 1, 1)"));
  ASSERT_TRUE(raw.Exec("INSERT INTO messages (id, chat_jid, type, timestamp) VALUES "
                       "('r', 'only@s.whatsapp.net', 'reaction', 1)"));
  // Opening drops the reaction, and the chat, which has nothing else, goes with it.
  Open();
  EXPECT_FALSE(store_->GetChat("only@s.whatsapp.net"));
  EXPECT_TRUE(store_->GetMessages("only@s.whatsapp.net", 50, 0).empty());
}

TEST_F(ChatStoreTest, InMemoryOnly) {
  // A store with no database keeps everything in memory; writes succeed, but activities are not
  // kept.
  ChatStore mem(nullptr);
  ASSERT_TRUE(*mem.AddMessage(In("c", "a", 1)));
  EXPECT_TRUE(mem.RecordMessageActivity({"c", "a", "read", "", 0, "local"}));
  EXPECT_TRUE(mem.GetMessageActivities("c", "a").empty());
  ASSERT_TRUE(mem.CommitChatRead("c", {"a"}, base::Now()));
  EXPECT_EQ(mem.GetChat("c")->UnreadCount, 0);
  // Reset clears every chat and message.
  mem.Reset();
  EXPECT_FALSE(mem.GetChat("c"));
  EXPECT_TRUE(mem.GetChats(50, 0).empty());
}

// The same calls, one by one and inside one batch, leave the same file.
TEST(ChatStoreIngest, BatchStoresWhatSingleCallsStore) {
  // Runs the same steps on a fresh file either one call at a time or inside one Ingest batch, and
  // returns what each add reported, the dumped rows and the chat list as JSON.
  auto run = [](const std::string& dir, bool batch) {
    auto db = OpenChatDB(dir);
    EXPECT_TRUE(db);
    std::shared_ptr<ChatDB> shared = std::move(*db);
    auto store = NewChatStore(shared);
    // The existing named chat lets the batch show the same merge of names and timestamps as single
    // calls.
    store->UpsertChat({.JID = "a@s.whatsapp.net", .Name = "Antes", .Timestamp = 5});
    std::vector<bool> stored;
    auto steps = [&](auto& target) {
      for (int i = 0; i < 30; ++i) {
        // Chats rotate over three JIDs, every fourth message is own and times fall from 100 as i
        // rises; IDs repeat from i = 25 on, each time in another chat than the first use, and i =
        // 7 is a reaction the store refuses.
        std::string chat = i % 3 == 0 ? "a@s.whatsapp.net" : i % 3 == 1 ? "b@s.whatsapp.net" : "g@g.us";
        Message m = i % 4 == 0 ? Own(chat, "m" + std::to_string(i % 25), 100 - i) : In(chat, "m" + std::to_string(i % 25), 100 - i);
        if (i == 7) m.Type = "reaction";
        auto added = target.AddMessage(m);
        // The generic lambda serves both targets: a batch's AddMessage gives a plain bool, the
        // store's a result that is unwrapped with value().
        if constexpr (std::is_same_v<decltype(added), bool>) stored.push_back(added);
        else stored.push_back(added.value());
        (void)target.RecordMessageActivity({chat, m.ID, m.FromMe ? "sent" : "received", "", m.Timestamp, "history_sync"});
      }
      // The later upsert and history reconciliation come after the messages, so their merge
      // happens on chats the steps created.
      target.UpsertChat({.JID = "b@s.whatsapp.net", .Phone = "+55", .Timestamp = 1});
      (void)target.ApplyHistoryUnreadState("b@s.whatsapp.net", 2);
    };
    if (batch) EXPECT_TRUE(store->Ingest([&](ChatStore::Batch& b) { steps(b); }));
    else steps(*store);
    auto rows = Dump(shared->Raw());
    std::vector<std::string> chats;
    // Whole chats are compared as JSON, so every field the conversion writes must match between
    // the runs.
    for (const auto& ch : store->GetChats(50, 0)) chats.push_back(base::Json(ch).dump());
    return std::tuple{stored, rows, chats};
  };
  testutil::TempDir tmp;
  auto one = run(tmp.Join("one"), false);
  auto batch = run(tmp.Join("batch"), true);
  EXPECT_EQ(std::get<0>(one), std::get<0>(batch));
  EXPECT_THAT(std::get<1>(batch), ElementsAreArray(std::get<1>(one)));
  EXPECT_EQ(std::get<2>(one), std::get<2>(batch));
  // More than 40 rows in the dump ensures that both runs actually wrote, so equality is not two
  // empty files.
  EXPECT_GT(std::get<1>(one).size(), 40u);
}

TEST_F(ChatStoreTest, ConcurrentReadersAndWriters) {
  const std::string c = "c@s.whatsapp.net";
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto page = store_->GetMessages(c, 50, 0);
      // Pages read while writes are under way must still be in time order; a failed ASSERT here
      // returns only from this lambda.
      for (size_t i = 1; i < page.size(); ++i) ASSERT_LE(page[i - 1].Timestamp, page[i].Timestamp);
      (void)store_->GetChats(50, 0);
    }
  });
  std::thread batcher([&] {
    EXPECT_TRUE(store_->Ingest([&](ChatStore::Batch& b) {
      // The batch adds times 0 to 199 while the main thread adds 1000 down to 801, with distinct
      // ID prefixes.
      for (int i = 0; i < 200; ++i) b.AddMessage(In(c, "b" + std::to_string(i), i));
    }));
  });
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(*store_->AddMessage(In(c, "s" + std::to_string(i), 1000 - i)));
  batcher.join();
  done = true;
  reader.join();
  // All 400 distinct messages are kept and all are incoming, so the unread count is 400.
  EXPECT_EQ(store_->GetMessages(c, 1000, 0).size(), 400u);
  EXPECT_EQ(store_->GetChat(c)->UnreadCount, 400);
}

// A write that chats.db refuses (a full disk, here a trigger that fails inserts of chosen IDs)
// leaves memory as the file is, and the same message offered again is written then.
TEST_F(ChatStoreTest, RefusedWritesLeaveMemoryAsTheFileIs) {
  const std::string c = "c@s.whatsapp.net";
  auto refuse = [&](const char* when) {
    ASSERT_TRUE(db_->Raw().Exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN ") + when +
                                " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  };
  auto allow = [&] { ASSERT_TRUE(db_->Raw().Exec("DROP TRIGGER refuse")); };
  auto rows = [&](const std::string& id) {
    int64_t n = -1;
    EXPECT_TRUE(db_->Raw().QueryRow("SELECT COUNT(*) FROM messages WHERE id = ?", {id},
                                    [&](const base::sqlite::Row& r) { n = r.Int(0); }));
    return n;
  };

  // One message: the error comes back, nothing is kept.
  refuse("1");
  auto r = store_->AddMessage(In(c, "a", 1));
  // The add returns an error carrying the database's message, and memory keeps nothing, so the
  // same add succeeds once the trigger is gone.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("database or disk is full"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(store_->HasMessage(c, "a"));
  allow();
  ASSERT_TRUE(*store_->AddMessage(In(c, "a", 1)));
  EXPECT_EQ(rows("a"), 1);

  // A batch: the refused row is reported and marked; offering it again writes it, once.
  refuse("NEW.id = 'b2'");
  auto st = store_->Ingest([&](ChatStore::Batch& b) {
    // Each add inside the batch reports true, even for b2; the refusal comes back from Ingest.
    for (const char* id : {"b1", "b2", "b3"}) EXPECT_TRUE(b.AddMessage(In(c, id, 2)));
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("database or disk is full"), std::string::npos) << st.error().Message();
  // b1 and b3 are written even though b2 was refused in the same batch.
  EXPECT_EQ(rows("b1"), 1);
  EXPECT_EQ(rows("b2"), 0);
  EXPECT_EQ(rows("b3"), 1);
  allow();
  EXPECT_FALSE(*store_->AddMessage(In(c, "b1", 2)));  // stored before: nothing to do
  EXPECT_TRUE(*store_->AddMessage(In(c, "b2", 2)));   // the retry that writes it
  EXPECT_FALSE(*store_->AddMessage(In(c, "b2", 2)));
  EXPECT_EQ(rows("b2"), 1);
  // Memory ends with the same four messages as the file holds; the order is not checked.
  EXPECT_THAT(IDs(store_->GetMessages(c, 10, 0)), ::testing::UnorderedElementsAre("a", "b1", "b2", "b3"));

  // After a restart the file holds exactly what memory held.
  Open();
  EXPECT_THAT(IDs(store_->GetMessages(c, 10, 0)), ::testing::UnorderedElementsAre("a", "b1", "b2", "b3"));
}

// Chat actions write the file first: refused, they change nothing and say so.
TEST_F(ChatStoreTest, RefusedChatActionsChangeNothing) {
  const std::string c = "c@s.whatsapp.net";
  ASSERT_TRUE(*store_->AddMessage(In(c, "a", 1)));
  // These two triggers refuse every update and every delete of a chat row.
  ASSERT_TRUE(db_->Raw().Exec("CREATE TRIGGER refuse_u BEFORE UPDATE ON chats BEGIN SELECT RAISE(ABORT, 'full'); END"));
  ASSERT_TRUE(db_->Raw().Exec(
      "CREATE TRIGGER refuse_d BEFORE DELETE ON chats BEGIN SELECT RAISE(ABORT, 'full'); END"));
  // The refused pin returns false and memory stays unpinned.
  EXPECT_FALSE(store_->PinChat(c, true));
  EXPECT_FALSE(store_->GetChat(c)->IsPinned);
  // The deletion is one transaction: the messages deleted before the chat row failed come back.
  EXPECT_FALSE(store_->DeleteChat(c));
  // The chat is still there in memory after the refused deletion.
  EXPECT_TRUE(store_->GetChat(c));
  Open();
  // After the reopen the file still holds the message and the chat, so the failed deletion removed
  // nothing.
  EXPECT_THAT(IDs(store_->GetMessages(c, 10, 0)), ::testing::ElementsAre("a"));
  EXPECT_TRUE(store_->GetChat(c));
}

}  // namespace
}  // namespace vyn::whatsapp
