// Messages in the chat store: what is kept and counted, statuses that only move forward, pages in
// time order, and every index and field as it was after a reopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chatstore_fixture.hpp"

namespace vyn::whatsapp {
namespace {

using namespace testing;

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

TEST_F(ChatStoreTest, AddMessageDedupesAndCounts) {
  const std::string c = "55@s.whatsapp.net";
  Message reaction = In(c, "r", 1);
  reaction.Type = "reaction";
  Message system = In(c, "s", 1);
  system.Type = "system";
  EXPECT_FALSE(*store_->AddMessage(reaction));
  EXPECT_FALSE(*store_->AddMessage(system));
  EXPECT_FALSE(store_->GetChat(c));

  EXPECT_TRUE(*store_->AddMessage(Own(c, "a", 100)));
  auto chat = store_->GetChat(c);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Name, "Eu");  // an unknown chat takes the sender name, even of an own message
  EXPECT_EQ(chat->UnreadCount, 0);
  EXPECT_FALSE(chat->IsGroup);
  EXPECT_EQ(chat->LastMessage->DeliveryStatus, "sent");

  EXPECT_TRUE(*store_->AddMessage(In(c, "b", 50)));
  EXPECT_FALSE(*store_->AddMessage(In(c, "b", 60)));
  chat = store_->GetChat(c);
  EXPECT_EQ(chat->UnreadCount, 1);
  EXPECT_EQ(chat->LastMessage->ID, "b");  // the latest arrival, whatever its time
  EXPECT_EQ(chat->Timestamp, 100);
  EXPECT_EQ(IDs(store_->GetMessages(c, 50, 0)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages(c)), (std::vector<std::string>{"b"}));

  EXPECT_TRUE(*store_->AddMessage(In("g@g.us", "x", 1)));
  EXPECT_TRUE(store_->GetChat("g@g.us")->IsGroup);

  // Known chat without a name takes an incoming sender name.
  store_->UpsertChat({.JID = "n@s.whatsapp.net", .Timestamp = 1});
  EXPECT_TRUE(*store_->AddMessage(Own("n@s.whatsapp.net", "o", 2)));
  EXPECT_EQ(store_->GetChat("n@s.whatsapp.net")->Name, "");
  EXPECT_TRUE(*store_->AddMessage(In("n@s.whatsapp.net", "i", 3)));
  EXPECT_EQ(store_->GetChat("n@s.whatsapp.net")->Name, "Ana");

  Open();  // what was written through comes back
  EXPECT_EQ(IDs(store_->GetMessages(c, 50, 0)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(store_->GetChat(c)->UnreadCount, 1);
  EXPECT_EQ(store_->GetChat(c)->LastMessage->ID, "b");
}

TEST_F(ChatStoreTest, StatusMovesOnlyForward) {
  struct {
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
    Message m = c.own ? Own("c@s.whatsapp.net", id, n) : In("c@s.whatsapp.net", id, n);
    m.DeliveryStatus = c.initial;
    ASSERT_TRUE(*store_->AddMessage(m));
    EXPECT_EQ(store_->AdvanceMessageStatus("c@s.whatsapp.net", id, c.next), c.changed) << c.initial << "→" << c.next;
    auto got = store_->GetMessage("c@s.whatsapp.net", id);
    EXPECT_EQ(got->DeliveryStatus, c.want) << c.initial << "→" << c.next;
    EXPECT_EQ(got->IsRead, c.read) << c.initial << "→" << c.next;
    // The chat's last message is this one and follows the change.
    EXPECT_EQ(store_->GetChat("c@s.whatsapp.net")->LastMessage, got);
  }
  EXPECT_FALSE(store_->AdvanceMessageStatus("c@s.whatsapp.net", "nope", "read"));
  EXPECT_FALSE(store_->AdvanceMessageStatus("other", "m0", "read"));
  Open();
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
    const std::string& chat;
    std::string id;
    int64_t ts;
    bool own, read;
  };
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
      EXPECT_FALSE(*store_->AddMessage(In(w.chat, id, 99))) << id;  // still known: not stored twice
    }
    EXPECT_FALSE(store_->HasMessage(w.chat, "a9"));
  }
}

// Loading packs every row straight from the file: each stored field comes back as it was kept
// before the restart, and a loaded message can be changed and stored again.
TEST_F(ChatStoreTest, EveryStoredFieldSurvivesARestart) {
  const std::string c = "c@g.us";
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
  for (const auto& m : {full, bare, other, In(c, "again", 13)}) ASSERT_TRUE(*store_->AddMessage(m));
  const auto before = store_->GetMessages(c, 10, 0);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0], full);
  EXPECT_EQ(before[1].DeliveryStatus, "sent");
  Open();
  EXPECT_EQ(store_->GetMessages(c, 10, 0), before);
  EXPECT_EQ(store_->GetChat(c)->LastMessage, before.back());

  auto edited = store_->ApplyEdit(c, "full", "outra", MessageEdit{.EditorJID = "p@s.whatsapp.net", .Timestamp = 20});
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ(store_->GetMessage(c, "full")->Content, "outra");
  EXPECT_EQ(store_->GetMessage(c, "full")->Caption, full.Caption);
  Open();
  EXPECT_EQ(store_->GetMessage(c, "full")->Content, "outra");
  EXPECT_EQ(store_->GetMessage(c, "bare"), before[1]);
}

TEST_F(ChatStoreTest, EqualTimestampsKeepArrivalOrder) {
  const std::string c = "c@s.whatsapp.net";
  for (const char* id : {"x", "y", "z"}) ASSERT_TRUE(*store_->AddMessage(In(c, id, 5)));
  ASSERT_TRUE(*store_->AddMessage(In(c, "early", 1)));
  EXPECT_EQ(IDs(store_->GetMessages(c, 10, 0)), (std::vector<std::string>{"early", "x", "y", "z"}));
  EXPECT_EQ(IDs(store_->GetMessages(c, 2, 1)), (std::vector<std::string>{"x", "y"}));
}

TEST_F(ChatStoreTest, EqualTimestampsKeepArrivalOrderInTheChatListAcrossARestart) {
  auto jids = [&] {
    std::vector<std::string> out;
    for (const auto& ch : store_->GetChats(50, 0)) out.push_back(ch.JID);
    return out;
  };
  // Arrival order differs from both the JIDs' order and the order the chats were created in.
  for (const char* c : {"b", "a", "d", "c"}) ASSERT_TRUE(*store_->AddMessage(In(c, std::string("first-") + c, 7)));
  for (const char* c : {"c", "a"}) ASSERT_TRUE(*store_->AddMessage(In(c, std::string("again-") + c, 7)));
  ASSERT_TRUE(*store_->AddMessage(In("e", "old", 3)));
  const std::vector<std::string> want{"a", "c", "d", "b", "e"};
  EXPECT_EQ(jids(), want);
  EXPECT_EQ(IDs(store_->GetMessages("c", 10, 0)), (std::vector<std::string>{"first-c", "again-c"}));
  Open();
  EXPECT_EQ(jids(), want);
  EXPECT_EQ(IDs(store_->GetMessages("c", 10, 0)), (std::vector<std::string>{"first-c", "again-c"}));
  ASSERT_TRUE(*store_->AddMessage(In("b", "late", 7)));  // the next arrival goes on top
  EXPECT_EQ(jids().front(), "b");
}

}  // namespace
}  // namespace vyn::whatsapp
