// Chats in the chat store: the list's order, merged upserts, unread counts from history and reads,
// the phone lookup and what the CRM sync takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chatstore_fixture.hpp"

namespace vyn::whatsapp {
namespace {

using namespace testing;

TEST_F(ChatStoreTest, ChatListNewestFirst) {
  store_->UpsertChat({.JID = "a", .Timestamp = 10});
  store_->UpsertChat({.JID = "b", .Timestamp = 30});
  store_->UpsertChat({.JID = "c", .Timestamp = 20});
  auto names = [&](int limit, int offset) {
    std::vector<std::string> out;
    for (const auto& ch : store_->GetChats(limit, offset)) out.push_back(ch.JID);
    return out;
  };
  EXPECT_EQ(names(50, 0), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(names(1, 1), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(names(50, 3).empty());
  ASSERT_TRUE(*store_->AddMessage(In("a", "m", 40)));
  store_->UpsertChat({.JID = "b", .Timestamp = 5});  // never moves back
  EXPECT_EQ(names(50, 0), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(store_->DeleteChat("a"));
  EXPECT_EQ(names(50, 0), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(store_->GetMessages("a", 50, 0).empty());
  Open();
  EXPECT_EQ(names(50, 0), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ChatStoreTest, UpsertChatMergeRules) {
  store_->UpsertChat({.JID = "c", .Name = "Ana", .Phone = "+551", .UnreadCount = 2, .IsPinned = true,
                      .Avatar = "a", .Timestamp = 10});
  store_->UpsertChat({.JID = "c", .UnreadCount = 0, .IsGroup = true, .IsPinned = false, .Timestamp = 5});
  auto c = store_->GetChat("c");
  EXPECT_EQ(c->Name, "Ana");
  EXPECT_EQ(c->Phone, "+551");
  EXPECT_EQ(c->UnreadCount, 2);
  EXPECT_TRUE(c->IsPinned);
  EXPECT_FALSE(c->IsGroup);
  EXPECT_EQ(c->Avatar, "");  // the avatar is always replaced
  EXPECT_EQ(c->Timestamp, 10);
  EXPECT_TRUE(store_->PinChat("c", false));
  EXPECT_TRUE(store_->MuteChat("c", true));
  EXPECT_TRUE(store_->ArchiveChat("c", true));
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
    std::string c = "c" + std::to_string(n++) + "@s.whatsapp.net";
    // Five incoming messages (arriving out of time order) and one own one.
    for (int i : {3, 1, 5, 2, 4}) ASSERT_TRUE(*store_->AddMessage(In(c, "i" + std::to_string(i), i * 10)));
    ASSERT_TRUE(*store_->AddMessage(Own(c, "own", 25)));
    ASSERT_TRUE(store_->ApplyHistoryUnreadState(c, tc.count));
    auto unread = IDs(store_->UnreadIncomingMessages(c));
    std::sort(unread.begin(), unread.end());
    EXPECT_EQ(unread, tc.unread) << tc.count;
    EXPECT_EQ(store_->GetChat(c)->UnreadCount, static_cast<int>(tc.unread.size()));
    for (int i = 1; i <= 5; ++i) {
      std::string id = "i" + std::to_string(i);
      bool isUnread = std::find(tc.unread.begin(), tc.unread.end(), id) != tc.unread.end();
      auto m = store_->GetMessage(c, id);
      EXPECT_EQ(m->DeliveryStatus, isUnread ? "received" : "read") << tc.count << id;
      auto acts = store_->GetMessageActivities(c, id);
      EXPECT_EQ(acts.size(), isUnread ? 0u : 1u) << tc.count << id;
      if (!acts.empty()) {
        EXPECT_EQ(acts[0], (MessageActivity{c, id, "read", "", i * 10, "history_sync"}));
      }
    }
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
  ASSERT_TRUE(store_->CommitChatRead(c, {"i1", "i3", "own", "last", "nope", "i1"}, readAt));
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages(c)), (std::vector<std::string>{"i2", "i4"}));
  EXPECT_EQ(store_->GetChat(c)->LastMessage->DeliveryStatus, "read");
  EXPECT_EQ(store_->GetMessage(c, "own")->DeliveryStatus, "sent");
  EXPECT_EQ(store_->GetMessageActivities(c, "i3"), (std::vector<MessageActivity>{{c, "i3", "read", "", 1000, "local"}}));
  EXPECT_TRUE(store_->GetMessageActivities(c, "own").empty());

  // A failing database leaves memory as it was.
  ASSERT_TRUE(db_->Raw().ExecScript("CREATE TRIGGER boom BEFORE UPDATE OF unread_count ON chats BEGIN "
                                    "SELECT RAISE(ABORT, 'boom'); END;"));
  EXPECT_FALSE(store_->CommitChatRead(c, {"i2"}, readAt));
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages(c)), (std::vector<std::string>{"i2", "i4"}));
  ASSERT_TRUE(db_->Raw().ExecScript("DROP TRIGGER boom"));

  Open();
  EXPECT_EQ(IDs(store_->UnreadIncomingMessages(c)), (std::vector<std::string>{"i2", "i4"}));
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
  ASSERT_TRUE(*store_->AddMessage(unnamed));
  ASSERT_TRUE(*store_->AddMessage(In("55@s.whatsapp.net", "s1", 10)));
  ASSERT_TRUE(*store_->AddMessage(In("1@lid", "l1", 10)));
  ASSERT_TRUE(*store_->AddMessage(In("2@lid", "l2", 5)));
  ASSERT_TRUE(*store_->AddMessage(In("g@g.us", "g1", 1)));
  ASSERT_TRUE(*store_->AddMessage(In("55@s.whatsapp.net", "s0", 3)));
  auto snap = store_->CRMSyncSnapshot();
  std::vector<std::string> got;
  for (const auto& m : snap) got.push_back(m.ChatJID + "/" + m.ID + "/" + m.SenderName);
  EXPECT_EQ(got, (std::vector<std::string>{"55@s.whatsapp.net/s0/Ana", "551155550000@s.whatsapp.net/l1/Ana",
                                           "55@s.whatsapp.net/s1/Ana", "55@s.whatsapp.net/s2/Bia"}));

  EXPECT_TRUE(store_->CRMSourcedMessageIDs().empty());
  ASSERT_TRUE(store_->RecordMessageActivity({"55@s.whatsapp.net", "s1", "sent", "", 1, "crm"}));
  EXPECT_EQ(store_->CRMSourcedMessageIDs(), (std::unordered_set<std::string>{"s1"}));
}

}  // namespace
}  // namespace vyn::whatsapp
