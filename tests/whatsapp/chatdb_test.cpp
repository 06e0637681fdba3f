#include "whatsapp/chatdb.hpp"

#include <mutex>

#include <set>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::whatsapp {
namespace {

using base::sqlite::Row;

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // Replaces the process-wide log sink. The destructor clears the sink rather than restoring an
    // earlier one, so captures do not nest.
    base::SetLogSink([this](std::string_view l) {
      // mu_ guards lines_, because the sink can run on whatever thread logs while Has reads.
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

int64_t Count(base::sqlite::Db& db, const std::string& sql, const base::sqlite::Params& p = {}) {
  // -1 means no row reached the callback.
  int64_t n = -1;
  auto st = db.QueryRow(sql, p, [&](const Row& r) { n = r.Int(0); });
  EXPECT_TRUE(st) << st.error().Message();
  return n;
}

std::string Text(base::sqlite::Db& db, const std::string& sql, const base::sqlite::Params& p = {}) {
  // Stays empty when no row came back.
  std::string s;
  auto st = db.QueryRow(sql, p, [&](const Row& r) { s = r.Text(0); });
  EXPECT_TRUE(st) << st.error().Message();
  return s;
}

Message Msg(std::string id, std::string chat, int64_t ts, bool fromMe = false, bool read = false) {
  Message m{.ID = std::move(id), .ChatJID = std::move(chat), .Sender = "s@s.whatsapp.net", .Content = "hi",
            .Type = "text", .Timestamp = ts, .FromMe = fromMe, .IsRead = read};
  ApplyDerivedStatus(m);
  return m;
}

class ChatDBTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    // The old handle is dropped first, so the file is closed before it is opened again.
    db_.reset();
    auto db = OpenChatDB(tmp_.Join("inst"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  testutil::TempDir tmp_;
  std::unique_ptr<ChatDB> db_;
};

TEST_F(ChatDBTest, SchemaAfterOpen) {
  // Every column added after the first schema is present on a fresh file, as on a migrated one.
  for (const char* col : {"delivery_status", "media_url", "media_size", "media_sha256", "media_file_name",
                          "media_transfer_status", "is_ptt", "reactions_json"})
    EXPECT_TRUE(*db_->Raw().HasColumn("messages", col)) << col;
  EXPECT_EQ(Count(db_->Raw(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                              "('idx_messages_chat_ts', 'idx_message_activities_message')"),
            2);
  // WAL journaling and foreign-key enforcement are both on after open. foreign_keys is a
  // per-connection setting, so OpenChatDB itself turns it on.
  EXPECT_EQ(Text(db_->Raw(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Count(db_->Raw(), "PRAGMA foreign_keys"), 1);
}

TEST_F(ChatDBTest, PruneQueriesUseThePartialIndex) {
  // The prune runs at every start; on a large file a scan of messages would cost seconds.
  std::string plan;
  // Column 3 of EXPLAIN QUERY PLAN holds the readable detail of each step.
  ASSERT_TRUE(db_->Raw().Query(
      "EXPLAIN QUERY PLAN SELECT chat_jid, COUNT(*) FROM messages WHERE type IN ('system', 'reaction') "
      "GROUP BY chat_jid",
      {}, [&](const Row& r) { plan += r.Text(3) + "\n"; }));
  EXPECT_NE(plan.find("idx_messages_technical"), std::string::npos) << plan;
  // The newline limits the match to a bare table scan; a line such as "SCAN messages USING INDEX
  // ..." does not match.
  EXPECT_EQ(plan.find("SCAN messages\n"), std::string::npos) << plan;
}

TEST_F(ChatDBTest, OpenErrors) {
  // A regular file where the data directory should be makes the directory creation fail.
  ASSERT_TRUE(base::WriteFile(tmp_.Join("file"), "x"));
  auto r = OpenChatDB(tmp_.Join("file"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("create data dir: ")) << r.error().Message();

  ASSERT_TRUE(base::MkdirAll(tmp_.Join("bad")));
  // Writes 4096 bytes that are not a SQLite file. Which step notices depends on SQLite, so any of
  // three prefixes is accepted.
  ASSERT_TRUE(base::WriteFile(tmp_.Join("bad/chats.db"), std::string(4096, 'z')));
  r = OpenChatDB(tmp_.Join("bad"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ping chats db: ") ||
              r.error().Message().starts_with("open chats db: ") ||
              r.error().Message().starts_with("migrate chats db: "))
      << r.error().Message();
}

TEST_F(ChatDBTest, ChatUpsertRules) {
  Chat c{.JID = "c@s.whatsapp.net", .Name = "Ana", .Phone = "+55", .LastMessage = Msg("M1", "c@s.whatsapp.net", 10),
         .UnreadCount = 3, .IsPinned = true, .Timestamp = 100};
  ASSERT_TRUE(db_->SaveChat(c));
  // Empty name/phone and no last message keep the stored ones; the timestamp never goes back.
  Chat upd{.JID = c.JID, .UnreadCount = 0, .IsMuted = true, .Timestamp = 50};
  ASSERT_TRUE(db_->SaveChat(upd));
  auto& raw = db_->Raw();
  // Booleans and counts are always written: upd's false is_pinned clears the stored true, and its
  // unread_count 0 replaces 3.
  ASSERT_TRUE(raw.QueryRow("SELECT name, phone, timestamp, unread_count, is_pinned, is_muted, last_message_json "
                           "FROM chats WHERE jid = ?",
                           {c.JID}, [&](const Row& r) {
                             EXPECT_EQ(r.Text(0), "Ana");
                             EXPECT_EQ(r.Text(1), "+55");
                             EXPECT_EQ(r.Int(2), 100);
                             EXPECT_EQ(r.Int(3), 0);
                             EXPECT_EQ(r.Int(4), 0);
                             EXPECT_EQ(r.Int(5), 1);
                             EXPECT_NE(r.Text(6).find("\"M1\""), std::string::npos);
                           }));
  // A newer save with a name and a last message replaces both and moves the timestamp on to 200.
  // The phone is not given and is not checked here.
  Chat renamed{.JID = c.JID, .Name = "Bia", .LastMessage = Msg("M2", c.JID, 20), .Timestamp = 200};
  ASSERT_TRUE(db_->SaveChat(renamed));
  EXPECT_EQ(Text(raw, "SELECT name FROM chats"), "Bia");
  EXPECT_EQ(Count(raw, "SELECT timestamp FROM chats"), 200);
  EXPECT_NE(Text(raw, "SELECT last_message_json FROM chats").find("\"M2\""), std::string::npos);
}

TEST_F(ChatDBTest, MessageUpsertRules) {
  Message m = Msg("M1", "c", 10);
  m.SenderName = "Ana";
  m.MediaURL = "/media/1";
  m.MediaSize = 5;
  m.PTT = true;
  m.Reactions = {{"❤", "x", 1}};
  ASSERT_TRUE(db_->SaveMessage(m));
  Message upd = m;
  upd.SenderName = "Other";  // kept from the first insert
  upd.Content = "edited";
  upd.IsEdited = true;
  upd.IsRead = true;
  upd.DeliveryStatus = "read";
  upd.MediaURL.clear();  // empty: kept
  upd.MediaSize = 0;     // zero: kept
  upd.PTT = false;       // never cleared
  upd.MediaMime = "audio/ogg";  // not an updated column
  upd.Reactions.clear();
  ASSERT_TRUE(db_->SaveMessage(upd));
  // The cleared reactions are stored as the text "null", not "[]". media_mime reads empty because
  // the first insert had none and the update does not write it.
  ASSERT_TRUE(db_->Raw().QueryRow(
      "SELECT sender_name, content, is_edited, is_read, delivery_status, media_url, media_size, is_ptt, media_mime, "
      "reactions_json FROM messages",
      {}, [&](const Row& r) {
        EXPECT_EQ(r.Text(0), "Ana");
        EXPECT_EQ(r.Text(1), "edited");
        EXPECT_EQ(r.Int(2), 1);
        EXPECT_EQ(r.Int(3), 1);
        EXPECT_EQ(r.Text(4), "read");
        EXPECT_EQ(r.Text(5), "/media/1");
        EXPECT_EQ(r.Int(6), 5);
        EXPECT_EQ(r.Int(7), 1);
        EXPECT_EQ(r.Text(8), "");
        EXPECT_EQ(r.Text(9), "null");
      }));
}

TEST_F(ChatDBTest, ActivitiesUpsertAndQueries) {
  ASSERT_TRUE(db_->SaveMessageActivity({"c", "M1", "sent", "", 20, "crm"}));
  ASSERT_TRUE(db_->SaveMessageActivity({"c", "M1", "sent", "", 10, ""}));  // older, no source: nothing changes
  ASSERT_TRUE(db_->SaveMessageActivity({"c", "M1", "delivered", "p@s.whatsapp.net", 20, "whatsapp"}));
  ASSERT_TRUE(db_->SaveMessageActivity({"c", "M1", "read", "", 5, "local"}));
  ASSERT_TRUE(db_->SaveMessageActivity({"d", "M9", "sent", "", 5, "crm"}));
  // M1 ends with three activities, one per kind. The expected order is read, delivered, sent,
  // which is neither timestamp order nor name order.
  auto acts = db_->GetMessageActivities("c", "M1");
  ASSERT_TRUE(acts);
  ASSERT_EQ(acts->size(), 3u);
  EXPECT_EQ((*acts)[0], (MessageActivity{"c", "M1", "read", "", 5, "local"}));
  EXPECT_EQ((*acts)[1], (MessageActivity{"c", "M1", "delivered", "p@s.whatsapp.net", 20, "whatsapp"}));
  EXPECT_EQ((*acts)[2], (MessageActivity{"c", "M1", "sent", "", 20, "crm"}));
  // The lookup by source spans chats: M1 is in c and M9 in d.
  auto ids = db_->ListMessageIDsByActivitySource("crm");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{"M1", "M9"}));
}

TEST_F(ChatDBTest, CommitChatReadIsOneTransaction) {
  ASSERT_TRUE(db_->SaveChat({.JID = "c", .UnreadCount = 2}));
  ASSERT_TRUE(db_->SaveMessage(Msg("M1", "c", 10)));
  ASSERT_TRUE(db_->SaveMessage(Msg("M2", "c", 11)));
  ASSERT_TRUE(db_->SaveMessageActivity({"c", "M1", "read", "", 500, "history_sync"}));
  // Both messages become read with status read and unread_count becomes 0. M2 gets a read activity
  // at 300 with source local; M1's existing read activity at 500 keeps its timestamp and source.
  ASSERT_TRUE(db_->CommitChatRead("c", {Msg("M1", "c", 10), Msg("M2", "c", 11)}, 300, 0));
  auto& raw = db_->Raw();
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM messages WHERE is_read = 1 AND delivery_status = 'read'"), 2);
  EXPECT_EQ(Count(raw, "SELECT unread_count FROM chats"), 0);
  // The later timestamp and the existing source stay.
  EXPECT_EQ(Text(raw, "SELECT source || ':' || timestamp FROM message_activities WHERE message_id = 'M1'"),
            "history_sync:500");
  EXPECT_EQ(Text(raw, "SELECT source || ':' || timestamp FROM message_activities WHERE message_id = 'M2'"), "local:300");

  // A failure inside rolls everything back.
  ASSERT_TRUE(raw.ExecScript("CREATE TRIGGER boom BEFORE UPDATE OF unread_count ON chats BEGIN "
                             "SELECT RAISE(ABORT, 'boom'); END;"));
  ASSERT_TRUE(db_->SaveMessage(Msg("M3", "c", 12)));
  EXPECT_FALSE(db_->CommitChatRead("c", {Msg("M3", "c", 12)}, 400, 0));
  EXPECT_EQ(Count(raw, "SELECT is_read FROM messages WHERE id = 'M3'"), 0);
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM message_activities WHERE message_id = 'M3'"), 0);
}

TEST_F(ChatDBTest, UpdateChatFieldAcceptsOnlyKnownColumns) {
  ASSERT_TRUE(db_->SaveChat({.JID = "c", .Name = "Ana"}));
  LogCapture logs;
  struct {
    const char* field;
    base::sqlite::Value value;
    const char* check;
    int64_t want;
  } cases[] = {
      {"is_pinned", true, "SELECT is_pinned FROM chats", 1},
      {"unread_count", 7, "SELECT unread_count FROM chats", 7},
      {"timestamp", 99, "SELECT timestamp FROM chats", 0},
      {"name = 'x' --", "y", "SELECT name = 'Ana' FROM chats", 1},
      {"IS_MUTED", true, "SELECT is_muted FROM chats", 0},
  };
  // "timestamp" is a real column but is outside the accepted set, so it stays 0. The text with a
  // quote and a comment marker is refused whole, so the name stays Ana, and upper case is refused
  // as well.
  for (const auto& c : cases) {
    auto st = db_->UpdateChatField("c", c.field, c.value);
    // Only the lower-case column names are accepted; a refusal is an error, not a silent no-op.
    static const std::set<std::string_view> accepted{"is_pinned", "unread_count", "name", "phone", "is_archived", "is_muted"};
    EXPECT_EQ(bool(st), accepted.contains(c.field)) << c.field;
    EXPECT_EQ(Count(db_->Raw(), c.check), c.want) << c.field;
  }
  // Each refusal is logged with the field quoted as given.
  EXPECT_TRUE(logs.Has("[CHATDB] UpdateChatField: rejected invalid field \"timestamp\""));
  EXPECT_TRUE(logs.Has("[CHATDB] UpdateChatField: rejected invalid field \"name = 'x' --\""));
  // The ChatField overload writes the same column, and ClearChatName leaves an empty name.
  EXPECT_TRUE(db_->UpdateChatField("c", ChatField::Name, "Bia"));
  EXPECT_EQ(Text(db_->Raw(), "SELECT name FROM chats"), "Bia");
  EXPECT_TRUE(db_->ClearChatName("c"));
  EXPECT_EQ(Text(db_->Raw(), "SELECT name FROM chats"), "");
}

TEST_F(ChatDBTest, DeleteChatRemovesEverything) {
  ASSERT_TRUE(db_->SaveChat({.JID = "c"}));
  ASSERT_TRUE(db_->SaveChat({.JID = "d"}));
  ASSERT_TRUE(db_->SaveMessage(Msg("M1", "c", 1)));
  ASSERT_TRUE(db_->SaveMessage(Msg("M1", "d", 1)));
  ASSERT_TRUE(db_->SaveMessageActivity({"c", "M1", "sent", "", 1, "local"}));
  // Deletion goes by chat: the chat row, its messages and its activities go, while message M1 of
  // chat d stays.
  EXPECT_TRUE(db_->DeleteChat("c"));
  auto& raw = db_->Raw();
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM chats"), 1);
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM messages WHERE chat_jid = 'c'"), 0);
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM message_activities"), 0);
}

TEST_F(ChatDBTest, LoadSkipsUnreadableRowsAndCorruptJSON) {
  auto& raw = db_->Raw();
  ASSERT_TRUE(db_->SaveChat({.JID = "good", .LastMessage = Msg("M1", "good", 1), .Timestamp = 1}));
  // These raw rows bypass SaveChat: bad JSON, an id of the wrong JSON type, a timestamp that is
  // not a number and a NULL jid.
  ASSERT_TRUE(raw.Exec("INSERT INTO chats (jid, timestamp, last_message_json) VALUES ('corrupt', 3, '{nope')"));
  ASSERT_TRUE(raw.Exec("INSERT INTO chats (jid, timestamp, last_message_json) VALUES ('wrongtype', 2, "
                       "'{\"id\": 5}')"));
  ASSERT_TRUE(raw.Exec("INSERT INTO chats (jid, timestamp) VALUES ('unreadable', 'abc')"));
  ASSERT_TRUE(raw.Exec("INSERT INTO chats (jid, timestamp) VALUES (NULL, 4)"));  // a NULL is no text
  std::vector<Chat> chats;
  // Returns the number of chats given to the callback. Unreadable rows are skipped, and rows with
  // unusable JSON are kept without a last message. Order is newest first: corrupt at 3, wrongtype
  // at 2, good at 1. The NULL-jid row at 4 would have come first.
  auto n = db_->LoadChats([&](Chat&& c) { chats.push_back(std::move(c)); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0].JID, "corrupt");  // newest first
  EXPECT_FALSE(chats[0].LastMessage);
  EXPECT_FALSE(chats[1].LastMessage);
  ASSERT_TRUE(chats[2].LastMessage);
  EXPECT_EQ(chats[2].LastMessage->ID, "M1");

  Message withReactions = Msg("R", "good", 2);
  withReactions.Reactions = {{"👍", "x", 3}};
  ASSERT_TRUE(db_->SaveMessage(withReactions));
  ASSERT_TRUE(db_->SaveMessage(Msg("M1", "good", 1)));
  // 'bad' has reactions that do not parse and no timestamp; 'skip' has a timestamp that is not a
  // number.
  ASSERT_TRUE(raw.Exec("INSERT INTO messages (id, chat_jid, reactions_json, is_read) VALUES ('bad', 'good', '[{', 1)"));
  ASSERT_TRUE(raw.Exec("INSERT INTO messages (id, chat_jid, timestamp) VALUES ('skip', 'good', 'soon')"));
  // Empty texts, even an empty blob, are texts.
  ASSERT_TRUE(raw.Exec("INSERT INTO messages (id, chat_jid, sender, content) VALUES ('empty', 'good', X'', '')"));
  LogCapture logs;
  std::vector<Message> msgs;
  // Four messages load and 'skip' is dropped. By falling timestamp they are R (2), M1 (1), then
  // bad and empty at 0.
  n = db_->LoadMessages([&](Message& m) { msgs.push_back(m); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3].ID, "empty");
  EXPECT_EQ(msgs[3].Sender, "");
  EXPECT_EQ(msgs[0].Reactions, withReactions.Reactions);
  EXPECT_TRUE(msgs[1].Reactions.empty());
  EXPECT_EQ(msgs[2].ID, "bad");
  EXPECT_TRUE(msgs[2].Reactions.empty());
  EXPECT_EQ(msgs[2].DeliveryStatus, "read");  // derived on load
  // The reaction parse failure is logged with the message id, and the row still loads with no
  // reactions.
  EXPECT_TRUE(logs.Has("[CHATDB] Failed to unmarshal reactions for msg bad: "));
}

TEST_F(ChatDBTest, PruneTechnicalMessages) {
  auto& raw = db_->Raw();
  // Chat a: a text message and two technical ones (one unread); chat b: only a reaction.
  ASSERT_TRUE(db_->SaveChat({.JID = "a", .UnreadCount = 3, .Timestamp = 30}));
  ASSERT_TRUE(db_->SaveChat({.JID = "b", .UnreadCount = 1, .Timestamp = 5}));
  Message text = Msg("T1", "a", 10);
  text.Reactions = {{"👍", "x", 11}};
  Message reaction = Msg("R1", "a", 30);
  reaction.Type = "reaction";
  Message system = Msg("S1", "a", 20, false, true);
  system.Type = "system";
  Message onlyReaction = Msg("R2", "b", 5);
  onlyReaction.Type = "reaction";
  for (const auto& m : {text, reaction, system, onlyReaction}) {
    ASSERT_TRUE(db_->SaveMessage(m));
    ASSERT_TRUE(db_->SaveMessageActivity({m.ChatJID, m.ID, "received", "", m.Timestamp, "whatsapp"}));
  }
  // Removes R1, S1 and R2, every system and reaction message, 3 in all.
  auto removed = db_->PruneTechnicalMessages();
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 3);
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM messages"), 1);
  // Chat b had only a reaction, so the chat itself goes; only T1's activity remains.
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM chats WHERE jid = 'b'"), 0);
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM message_activities"), 1);
  ASSERT_TRUE(raw.QueryRow("SELECT timestamp, unread_count, last_message_json FROM chats WHERE jid = 'a'", {},
                           [&](const Row& r) {
                             // Chat a is rebuilt from its newest remaining message. The timestamp
                             // falls from 30 to T1's 10. unread_count 3 drops by the one unread
                             // message removed (R1; S1 was read), giving 2. The last message is T1
                             // with its reactions.
                             EXPECT_EQ(r.Int(0), 10);
                             EXPECT_EQ(r.Int(1), 2);
                             auto j = base::ParseJson(r.Text(2));
                             ASSERT_TRUE(j);
                             EXPECT_EQ(j->get<Message>(), text);
                           }));
  // A second prune finds nothing and returns 0.
  removed = db_->PruneTechnicalMessages();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
}

TEST_F(ChatDBTest, PruneAbortsOnCorruptReactionsOfTheNewRemainder) {
  auto& raw = db_->Raw();
  ASSERT_TRUE(db_->SaveChat({.JID = "a", .Timestamp = 30}));
  // T is inserted raw with reactions that do not parse, and it becomes the newest remaining
  // message once R goes.
  ASSERT_TRUE(raw.Exec("INSERT INTO messages (id, chat_jid, timestamp, reactions_json) VALUES ('T', 'a', 1, '[x')"));
  Message reaction = Msg("R", "a", 30);
  reaction.Type = "reaction";
  ASSERT_TRUE(db_->SaveMessage(reaction));
  // Rebuilding the chat from T fails, so the prune fails as a whole and no row is removed.
  EXPECT_FALSE(db_->PruneTechnicalMessages());
  EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM messages"), 2);  // rolled back
}

TEST(ChatDBMigration, OldFileGainsColumnsStatusesAndActivitiesOnce) {
  testutil::TempDir tmp;
  {
    // Builds a file with the first schema by hand. It is closed at the end of the block, before
    // OpenChatDB sees it.
    auto old = base::sqlite::Db::Open(tmp.Join("chats.db"));
    ASSERT_TRUE(old);
    // The first release: no delivery status, no media columns.
    ASSERT_TRUE((*old)->ExecScript(
        "CREATE TABLE messages (id TEXT NOT NULL, chat_jid TEXT NOT NULL, sender TEXT NOT NULL DEFAULT '', "
        "sender_name TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', type TEXT NOT NULL DEFAULT 'text', "
        "timestamp INTEGER NOT NULL DEFAULT 0, from_me INTEGER NOT NULL DEFAULT 0, is_read INTEGER NOT NULL DEFAULT 0, "
        "is_starred INTEGER NOT NULL DEFAULT 0, is_edited INTEGER NOT NULL DEFAULT 0, reply_to TEXT NOT NULL DEFAULT '', "
        "caption TEXT NOT NULL DEFAULT '', media_mime TEXT NOT NULL DEFAULT '', latitude REAL NOT NULL DEFAULT 0, "
        "longitude REAL NOT NULL DEFAULT 0, reactions_json TEXT NOT NULL DEFAULT '[]', PRIMARY KEY (id, chat_jid));"
        "INSERT INTO messages (id, chat_jid, sender, timestamp, from_me, is_read) VALUES "
        "('in-read', 'c', 'p', 10, 0, 1), ('in-unread', 'c', 'p', 11, 0, 0), ('own', 'c', 'me', 12, 1, 0);"));
  }
  // Opening twice shows that migration and back-fill take effect once: the second open leaves the
  // same statuses and 4 activities, not 8.
  for (int open = 0; open < 2; ++open) {
    auto db = OpenChatDB(tmp.Path());
    ASSERT_TRUE(db) << db.error().Message();
    auto& raw = (*db)->Raw();
    for (const char* col : {"delivery_status", "media_url", "media_size", "media_sha256", "media_file_name",
                            "media_transfer_status", "is_ptt"})
      EXPECT_TRUE(*raw.HasColumn("messages", col)) << col;
    struct {
      const char* id;
      const char* status;
      const char* activities;  // activity:actor:source, by activity
    } want[] = {
        {"in-read", "read", "read::history_sync,received:p:history_sync"},
        {"in-unread", "received", "received:p:history_sync"},
        {"own", "sent", "sent:me:history_sync"},
    };
    // Status follows from_me and is_read: in-read gives read, with read and received activities;
    // in-unread gives received; own gives sent. The actor of received and sent is the sender, read
    // has none, and every back-filled activity has source history_sync.
    for (const auto& w : want) {
      EXPECT_EQ(Text(raw, "SELECT delivery_status FROM messages WHERE id = ?", {w.id}), w.status);
      EXPECT_EQ(Text(raw,
                     "SELECT group_concat(activity || ':' || actor_jid || ':' || source, ',') FROM "
                     "(SELECT * FROM message_activities WHERE message_id = ? ORDER BY activity)",
                     {w.id}),
                w.activities);
    }
    EXPECT_EQ(Count(raw, "SELECT COUNT(*) FROM message_activities"), 4);
  }
}

}  // namespace
}  // namespace vyn::whatsapp

namespace vyn::whatsapp {
namespace {

// Reopening back-fills only what changed since the last open; the result must be what a
// back-fill over every row gives.
TEST(ChatDBBackfill, QueuedRowsGiveTheSameTableAsAFullPass) {
  // Builds the same history in dir. After a final open it returns, as text lines, the messages,
  // the activities and the back-fill queue count.
  auto run = [](const std::string& dir, bool forceFull) {
    auto open = [&] {
      auto db = OpenChatDB(dir);
      EXPECT_TRUE(db) << db.error().Message();
      return std::move(*db);
    };
    auto db = open();
    Message own = Msg("own", "c", 2, true);
    Message read = Msg("read", "c", 3, false, true);
    EXPECT_TRUE(db->SaveMessage(Msg("in", "c", 1)));
    EXPECT_TRUE(db->SaveMessage(own));
    EXPECT_TRUE(db->SaveMessage(read));
    EXPECT_TRUE(db->SaveMessageActivity({"c", "in", "received", "s@s.whatsapp.net", 1, "whatsapp"}));
    // Reopening runs the first back-fill over the three saved messages.
    db = open();
    // Changes after the first back-fill: a message becomes read, another loses its status, a new
    // one arrives without status, and one chat disappears.
    Message nowRead = Msg("in", "c", 1, false, true);
    EXPECT_TRUE(db->SaveMessage(nowRead));
    EXPECT_TRUE(db->Raw().Exec("UPDATE messages SET delivery_status = '' WHERE id = 'own'"));
    EXPECT_TRUE(db->Raw().Exec("INSERT INTO messages (id, chat_jid, sender, is_read) VALUES ('late', 'd', 'x', 1)"));
    EXPECT_TRUE(db->SaveMessage(Msg("gone", "e", 1)));
    EXPECT_TRUE(db->DeleteChat("e"));
    if (forceFull) {
      // Without the two triggers the changes above are never queued, so the third open has to find
      // them by a pass over every row.
      EXPECT_TRUE(db->Raw().ExecScript("DROP TRIGGER messages_backfill_insert; DROP TRIGGER messages_backfill_update;"));
    }
    db = open();
    std::vector<std::string> rows;
    // The last query's single row, "0|", shows that the queue is empty after this open.
    for (const char* sql : {"SELECT id, delivery_status FROM messages ORDER BY chat_jid, id",
                            "SELECT * FROM message_activities ORDER BY chat_jid, message_id, activity, actor_jid",
                            "SELECT COUNT(*) FROM message_backfill"}) {
      EXPECT_TRUE(db->Raw().Query(sql, {}, [&](const Row& r) {
        std::string line;
        // Cells are joined with "|", including a trailing one, so an empty cell shows as "||".
        for (int i = 0; i < r.Columns(); ++i) line += r.Text(i) + "|";
        rows.push_back(line);
      }));
    }
    return rows;
  };
  testutil::TempDir tmp;
  auto queued = run(tmp.Join("queued"), false);
  auto full = run(tmp.Join("full"), true);
  EXPECT_EQ(queued, full);
  // From these rows: own's cleared status is filled in again as sent. late, in chat d, becomes
  // read with read and received activities at 0. in keeps its whatsapp received row and gains a
  // read row. Nothing of chat e remains.
  std::vector<std::string> want = {
      "in|read|", "own|sent|", "read|read|", "late|read|",
      "c|in|read||1|history_sync|", "c|in|received|s@s.whatsapp.net|1|whatsapp|",
      "c|own|sent|s@s.whatsapp.net|2|history_sync|", "c|read|read||3|history_sync|",
      "c|read|received|s@s.whatsapp.net|3|history_sync|", "d|late|read||0|history_sync|",
      "d|late|received|x|0|history_sync|", "0|",
  };
  EXPECT_EQ(queued, want);
}

}  // namespace
}  // namespace vyn::whatsapp
