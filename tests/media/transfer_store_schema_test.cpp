// The transfer table itself: older tables brought up to date with their rows, the route's
// identifier, and rows or a store that cannot be read.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "media/opaque_id.hpp"
#include "transfer_store_fixture.hpp"

namespace vyn::media {
namespace {

using base::sqlite::Db;
using base::sqlite::Row;
using namespace testing;

// The test deletes the database file and builds the table with its first 24 columns and one cached
// row. It then reopens through Open, so Init must bring that table up to date without losing the
// row.
TEST_F(TransferStoreTest, OpaqueIdentifierAndMigrationOfAnOlderTable) {
  // The store goes first because it was built on db_'s raw pointer. Both must be gone before the
  // file is unlinked.
  store_.reset();
  db_.reset();
  // Only the main file is sure to exist. The -wal and -shm companions may be absent, so their
  // unlink results are not checked.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  ::unlink((Path() + "-wal").c_str());
  ::unlink((Path() + "-shm").c_str());
  {
    // A bare connection with no store, closed at the end of the block. Open below then meets only
    // this table and its row.
    auto db = Db::Open(Path());
    ASSERT_TRUE(db);
    // The table as it was before the erase marker and the route column.
    ASSERT_TRUE((*db)->ExecScript(
        "CREATE TABLE media_transfers (instance_id INTEGER NOT NULL, chat_jid TEXT NOT NULL, message_id TEXT NOT NULL, "
        "state TEXT NOT NULL, kind TEXT NOT NULL, mime TEXT NOT NULL, file_name TEXT NOT NULL DEFAULT '', "
        "descriptor_json TEXT NOT NULL, temporary_path TEXT NOT NULL DEFAULT '', cache_path TEXT NOT NULL DEFAULT '', "
        "expected_size INTEGER NOT NULL, actual_size INTEGER NOT NULL DEFAULT 0, expected_sha256 BLOB NOT NULL, "
        "actual_sha256 BLOB NOT NULL DEFAULT X'', crm_url TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, "
        "next_attempt_at TEXT, last_error_category TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL, cached_at TEXT, uploaded_at TEXT, synchronized_at TEXT, failed_at TEXT, "
        "PRIMARY KEY (instance_id, chat_jid, message_id));"
        "INSERT INTO media_transfers (instance_id, chat_jid, message_id, state, kind, mime, descriptor_json, "
        "cache_path, expected_size, actual_size, expected_sha256, created_at, updated_at) VALUES "
        "(7, 'old@s.whatsapp.net', 'old', 'cached', 'image', 'image/png', '{}', '/c/old.png', 3, 3, X'01', "
        "'2026-01-02T03:04:05.5Z', '2026-01-02T03:04:05.5Z');"));
  }
  // Open reconnects and runs Init, which must add the two missing columns.
  Open();
  std::vector<std::string> columns;
  ASSERT_TRUE(db_->Query("PRAGMA table_info(media_transfers)", {}, [&](const Row& r) { columns.push_back(r.Text(1)); }));
  ASSERT_EQ(columns.size(), 26u);
  EXPECT_EQ(columns[24], "secure_erase_pending");
  EXPECT_EQ(columns[25], "opaque_id");
  // Writing 2 into the marker must be refused, so the column was added with its CHECK and not as a
  // bare column.
  auto bad = db_->Exec("UPDATE media_transfers SET secure_erase_pending = 2");
  EXPECT_FALSE(bad);  // the CHECK came with the column

  Transfer old = MustGet({7, "old@s.whatsapp.net", "old"});
  EXPECT_EQ(old.CachePath, "/c/old.png");
  // OpaqueID depends only on instance, chat and message ID, so this is the identifier the old row
  // would have. The lookup by it must succeed and return no row.
  const std::string oldID = OpaqueID(7, "old@s.whatsapp.net", "old");
  auto none = store_->GetByOpaqueID(kCtx, oldID);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // rows from before the column are not reachable by the route

  // Create on the migrated table fills the route column for the new row, unlike the migrated one.
  Transfer t = NewTransfer("new");
  MustCreate(t);
  const std::string id = OpaqueID(t.Key.InstanceID, t.Key.ChatJID, t.Key.MessageID);
  // The identifier is the URL-safe Base64 of the 32-byte SHA-256 of a versioned, bar-separated
  // text of instance 7, the default chat and "new".
  EXPECT_EQ(id, base::Base64URLEncode(std::string(
                    reinterpret_cast<const char*>(
                        base::Sha256("vyn-media-v1|7|5511999990001@s.whatsapp.net|new").data()),
                    32)));
  auto found = store_->GetByOpaqueID(kCtx, id);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Key, t.Key);
  // An empty identifier is not an error: it succeeds and finds nothing.
  auto empty = store_->GetByOpaqueID(kCtx, "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // Init again on the migrated table is a no-op.
  ASSERT_TRUE(store_->Init(kCtx));
}

// A table made when only images, videos and audio were kept takes documents after Init: rebuilt
// with its rows, their route identifiers and both indexes.
TEST_F(TransferStoreTest, ATableFromBeforeDocumentsIsRebuiltWithItsRows) {
  // The row is moved to cached so that the rebuilt table must carry a changed state and a cache
  // path, not only a fresh row.
  Transfer kept = NewTransfer("kept");
  MustCreate(kept);
  ASSERT_TRUE(store_->Transition(kCtx, kept.Key, kStateCached, FullUpdate()));
  std::string sql;
  // sqlite_master keeps the CREATE statement of the current table. The test edits that text to
  // recreate the earlier form.
  ASSERT_TRUE(db_->QueryRow("SELECT sql FROM sqlite_master WHERE name = 'media_transfers'", {},
                            [&](const Row& r) { sql = r.Text(0); }));
  // The quoted list of kinds with and without 'document'. The assert below requires the current
  // text to contain the longer one.
  const std::string now = "'image', 'video', 'audio', 'document'", before = "'image', 'video', 'audio'";
  ASSERT_NE(sql.find(now), std::string::npos);
  // Only the first occurrence is replaced; the assert above guarantees one exists.
  sql.replace(sql.find(now), now.size(), before);
  // The same table as the earlier release made it, row included.
  ASSERT_TRUE(db_->ExecScript("ALTER TABLE media_transfers RENAME TO t_old; DROP INDEX idx_media_transfers_due; "
                              "DROP INDEX idx_media_transfers_opaque;" +
                              sql + "; INSERT INTO media_transfers SELECT * FROM t_old; DROP TABLE t_old; "
                              "CREATE INDEX idx_media_transfers_due ON media_transfers(state, next_attempt_at, created_at); "
                              "CREATE UNIQUE INDEX idx_media_transfers_opaque ON media_transfers(opaque_id) WHERE opaque_id <> '';"));
  // The descriptor must agree with kind and MIME, so it is rebuilt after both change. Otherwise
  // Create would refuse it for the mismatch rather than because of the table.
  Transfer doc = NewTransfer("doc");
  doc.Kind = "document";
  doc.MIME = "application/pdf";
  doc.DescriptorJSON = DescriptorJSON(doc.Kind, doc.MIME, SecretsFor("doc"), doc.ExpectedSHA256, doc.ExpectedSize);
  // The same transfer is accepted after Init below, so this refusal comes from the old table and
  // not from the store's checks.
  EXPECT_FALSE(store_->Create(kCtx, doc)) << "the old table refuses a document";

  // Init must notice the shorter kind list and rebuild the table in place.
  ASSERT_TRUE(store_->Init(kCtx));
  MustCreate(doc);
  EXPECT_EQ(MustGet(doc.Key).Kind, "document");
  // The kept row is still found by its route identifier, so the rebuild copied the opaque_id
  // values and the cached state and path.
  auto found = store_->GetByOpaqueID(kCtx, OpaqueID(kept.Key.InstanceID, kept.Key.ChatJID, kept.Key.MessageID));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->State, "cached");
  EXPECT_EQ((*found)->CachePath, "/cache/file.jpg");
  // Both indexes must exist again on the rebuilt table under their own names.
  EXPECT_EQ(Int("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_media_transfers_due', 'idx_media_transfers_opaque') "
                "AND tbl_name = 'media_transfers'"),
            2);
  // GLOB 'media_transfers?*' matches any table whose name extends media_transfers by at least one
  // character, such as a leftover copy from the rebuild.
  EXPECT_EQ(Int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name GLOB 'media_transfers?*'"), 0)
      << "the old table is gone";
  // Giving doc the kept row's identifier must break the unique partial index, so the rebuild
  // recreated it as unique.
  auto dup = db_->Exec("UPDATE media_transfers SET opaque_id = (SELECT opaque_id FROM media_transfers WHERE message_id = 'kept') "
                       "WHERE message_id = 'doc'");
  EXPECT_FALSE(dup) << "the route identifier stays unique";
}

// A created_at that is not a timestamp makes both Get and Due fail instead of yielding a zero
// time. Each error starts with the failing operation, then the parse step.
TEST_F(TransferStoreTest, UnreadableTimesFailTheRead) {
  TransferKey key = CreateIn("t1", kStatePendingDownload);
  ASSERT_TRUE(db_->Exec("UPDATE media_transfers SET created_at = 'yesterday' WHERE message_id = 't1'"));
  auto got = store_->Get(kCtx, key);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("get media transfer: parse media transfer time: ")) << got.error().Message();
  // The row is pending download with no next attempt, so Due reads it too and meets the same parse
  // error.
  auto due = store_->Due(kCtx, base::Now(), 10);
  ASSERT_FALSE(due);
  EXPECT_TRUE(due.error().Message().starts_with("scan due media transfer: parse media transfer time: "));
}

// Init checks the database pointer before using it. The error carries both the detail text and the
// invalid-transfer class.
TEST_F(TransferStoreTest, InitWithoutDatabase) {
  TransferStore none(nullptr);
  auto st = none.Init(kCtx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid media transfer: database is required");
  EXPECT_TRUE(st.error().Is(kErrInvalidTransfer));
}

}  // namespace
}  // namespace vyn::media
