// The chat store and its file: writes chats.db refuses, batches that store what single calls do,
// readers beside writers, what is pruned at open, and a store with no file at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "chatstore_fixture.hpp"

namespace vyn::whatsapp {
namespace {

using base::sqlite::Row;
using ::testing::ElementsAreArray;
using namespace testing;

// Every row of the three tables, for comparing two files.
std::vector<std::string> Dump(base::sqlite::Db& db) {
  std::vector<std::string> rows;
  for (const char* sql :
       {"SELECT * FROM chats ORDER BY jid", "SELECT * FROM messages ORDER BY chat_jid, id",
        "SELECT * FROM message_activities ORDER BY chat_jid, message_id, activity, actor_jid"}) {
    EXPECT_TRUE(db.Query(sql, {}, [&](const Row& r) {
      std::string line;
      for (int i = 0; i < r.Columns(); ++i) line += r.Text(i) + "|";
      rows.push_back(line);
    }));
  }
  return rows;
}

TEST_F(ChatStoreTest, TechnicalMessagesInAnOldFileArePrunedAtOpen) {
  auto& raw = db_->Raw();
  ASSERT_TRUE(raw.Exec("INSERT INTO chats (jid, timestamp, unread_count) VALUES ('only@s.whatsapp.net', 1, 1)"));
  ASSERT_TRUE(raw.Exec("INSERT INTO messages (id, chat_jid, type, timestamp) VALUES "
                       "('r', 'only@s.whatsapp.net', 'reaction', 1)"));
  Open();
  EXPECT_FALSE(store_->GetChat("only@s.whatsapp.net"));
  EXPECT_TRUE(store_->GetMessages("only@s.whatsapp.net", 50, 0).empty());
}

TEST_F(ChatStoreTest, InMemoryOnly) {
  ChatStore mem(nullptr);
  ASSERT_TRUE(*mem.AddMessage(In("c", "a", 1)));
  EXPECT_TRUE(mem.RecordMessageActivity({"c", "a", "read", "", 0, "local"}));
  EXPECT_TRUE(mem.GetMessageActivities("c", "a").empty());
  ASSERT_TRUE(mem.CommitChatRead("c", {"a"}, base::Now()));
  EXPECT_EQ(mem.GetChat("c")->UnreadCount, 0);
  mem.Reset();
  EXPECT_FALSE(mem.GetChat("c"));
  EXPECT_TRUE(mem.GetChats(50, 0).empty());
}

// The same calls, one by one and inside one batch, leave the same file.
TEST(ChatStoreIngest, BatchStoresWhatSingleCallsStore) {
  auto run = [](const std::string& dir, bool batch) {
    auto db = OpenChatDB(dir);
    EXPECT_TRUE(db);
    std::shared_ptr<ChatDB> shared = std::move(*db);
    auto store = NewChatStore(shared);
    store->UpsertChat({.JID = "a@s.whatsapp.net", .Name = "Antes", .Timestamp = 5});
    std::vector<bool> stored;
    auto steps = [&](auto& target) {
      for (int i = 0; i < 30; ++i) {
        std::string chat = i % 3 == 0 ? "a@s.whatsapp.net" : i % 3 == 1 ? "b@s.whatsapp.net" : "g@g.us";
        Message m = i % 4 == 0 ? Own(chat, "m" + std::to_string(i % 25), 100 - i) : In(chat, "m" + std::to_string(i % 25), 100 - i);
        if (i == 7) m.Type = "reaction";
        auto added = target.AddMessage(m);
        if constexpr (std::is_same_v<decltype(added), bool>) stored.push_back(added);
        else stored.push_back(added.value());
        (void)target.RecordMessageActivity({chat, m.ID, m.FromMe ? "sent" : "received", "", m.Timestamp, "history_sync"});
      }
      target.UpsertChat({.JID = "b@s.whatsapp.net", .Phone = "+55", .Timestamp = 1});
      (void)target.ApplyHistoryUnreadState("b@s.whatsapp.net", 2);
    };
    if (batch) EXPECT_TRUE(store->Ingest([&](ChatStore::Batch& b) { steps(b); }));
    else steps(*store);
    auto rows = Dump(shared->Raw());
    std::vector<std::string> chats;
    for (const auto& ch : store->GetChats(50, 0)) chats.push_back(base::Json(ch).dump());
    return std::tuple{stored, rows, chats};
  };
  testutil::TempDir tmp;
  auto one = run(tmp.Join("one"), false);
  auto batch = run(tmp.Join("batch"), true);
  EXPECT_EQ(std::get<0>(one), std::get<0>(batch));
  EXPECT_THAT(std::get<1>(batch), ElementsAreArray(std::get<1>(one)));
  EXPECT_EQ(std::get<2>(one), std::get<2>(batch));
  EXPECT_GT(std::get<1>(one).size(), 40u);
}

TEST_F(ChatStoreTest, ConcurrentReadersAndWriters) {
  const std::string c = "c@s.whatsapp.net";
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto page = store_->GetMessages(c, 50, 0);
      for (size_t i = 1; i < page.size(); ++i) ASSERT_LE(page[i - 1].Timestamp, page[i].Timestamp);
      (void)store_->GetChats(50, 0);
    }
  });
  std::thread batcher([&] {
    EXPECT_TRUE(store_->Ingest([&](ChatStore::Batch& b) {
      for (int i = 0; i < 200; ++i) b.AddMessage(In(c, "b" + std::to_string(i), i));
    }));
  });
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(*store_->AddMessage(In(c, "s" + std::to_string(i), 1000 - i)));
  batcher.join();
  done = true;
  reader.join();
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
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("database or disk is full"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(store_->HasMessage(c, "a"));
  allow();
  ASSERT_TRUE(*store_->AddMessage(In(c, "a", 1)));
  EXPECT_EQ(rows("a"), 1);

  // A batch: the refused row is reported and marked; offering it again writes it, once.
  refuse("NEW.id = 'b2'");
  auto st = store_->Ingest([&](ChatStore::Batch& b) {
    for (const char* id : {"b1", "b2", "b3"}) EXPECT_TRUE(b.AddMessage(In(c, id, 2)));
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("database or disk is full"), std::string::npos) << st.error().Message();
  EXPECT_EQ(rows("b1"), 1);
  EXPECT_EQ(rows("b2"), 0);
  EXPECT_EQ(rows("b3"), 1);
  allow();
  EXPECT_FALSE(*store_->AddMessage(In(c, "b1", 2)));  // stored before: nothing to do
  EXPECT_TRUE(*store_->AddMessage(In(c, "b2", 2)));   // the retry that writes it
  EXPECT_FALSE(*store_->AddMessage(In(c, "b2", 2)));
  EXPECT_EQ(rows("b2"), 1);
  EXPECT_THAT(IDs(store_->GetMessages(c, 10, 0)), ::testing::UnorderedElementsAre("a", "b1", "b2", "b3"));

  // After a restart the file holds exactly what memory held.
  Open();
  EXPECT_THAT(IDs(store_->GetMessages(c, 10, 0)), ::testing::UnorderedElementsAre("a", "b1", "b2", "b3"));
}

// Chat actions write the file first: refused, they change nothing and say so.
TEST_F(ChatStoreTest, RefusedChatActionsChangeNothing) {
  const std::string c = "c@s.whatsapp.net";
  ASSERT_TRUE(*store_->AddMessage(In(c, "a", 1)));
  ASSERT_TRUE(db_->Raw().Exec("CREATE TRIGGER refuse_u BEFORE UPDATE ON chats BEGIN SELECT RAISE(ABORT, 'full'); END"));
  ASSERT_TRUE(db_->Raw().Exec(
      "CREATE TRIGGER refuse_d BEFORE DELETE ON chats BEGIN SELECT RAISE(ABORT, 'full'); END"));
  EXPECT_FALSE(store_->PinChat(c, true));
  EXPECT_FALSE(store_->GetChat(c)->IsPinned);
  // The deletion is one transaction: the messages deleted before the chat row failed come back.
  EXPECT_FALSE(store_->DeleteChat(c));
  EXPECT_TRUE(store_->GetChat(c));
  Open();
  EXPECT_THAT(IDs(store_->GetMessages(c, 10, 0)), ::testing::ElementsAre("a"));
  EXPECT_TRUE(store_->GetChat(c));
}

}  // namespace
}  // namespace vyn::whatsapp
