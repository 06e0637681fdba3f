// Download secrets erased from the database file and its log once a transfer no longer needs them,
// also after a crash or while a reader keeps the log from being truncated.
#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "transfer_store_fixture.hpp"

namespace vyn::media {
namespace {

using base::Context;
using base::sqlite::Db;
using base::sqlite::Row;
using namespace testing;

std::string FileBytes(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// Whether any of the secrets (as stored: the path as text, the bytes in Base64) is in the
// database file or its write-ahead log.
std::vector<std::string> SecretsOnDisk(const std::string& dbPath, const Secrets& s) {
  std::vector<std::string> found;
  for (const std::string& file : {dbPath, dbPath + "-wal"}) {
    std::string bytes = FileBytes(file);
    for (const std::string& needle : {s.directPath, base::Base64Encode(s.mediaKey), base::Base64Encode(s.encSHA256)})
      if (bytes.find(needle) != std::string::npos) found.push_back(file + ": " + needle);
  }
  return found;
}

TEST_F(TransferStoreTest, ErasureLeavesNoSecretInTheDatabaseFileOrItsLog) {
  struct Case {
    const char* name;
    std::string_view target;
    bool checkpointFirst;  // the secrets reached the main file before the move
  };
  const std::vector<Case> cases = {
      {"cached, secrets only in the log", kStateCached, false},
      {"cached, secrets in the main file", kStateCached, true},
      {"failed, secrets only in the log", kStatePermanentFailed, false},
      {"failed, secrets in the main file", kStatePermanentFailed, true},
  };
  // Secure deletion is a setting of the connection: the store turns it on for its writes.
  ASSERT_TRUE(db_->Exec("PRAGMA secure_delete=OFF"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neighbours in the same page keep their secrets: the search must find them, which shows
    // that it would find erased ones too.
    Transfer keep = NewTransfer("keep" + std::to_string(n));
    Transfer t = NewTransfer("erase" + std::to_string(n++));
    MustCreate(keep);
    MustCreate(t);
    if (c.checkpointFirst) {
      ASSERT_TRUE(db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    EXPECT_EQ(SecretsOnDisk(Path(), SecretsFor(t.Key.MessageID)).size(), 3u);
    ASSERT_TRUE(store_->Transition(kCtx, t.Key, c.target, FullUpdate()));
    EXPECT_EQ(Int("PRAGMA secure_delete"), 1);
    EXPECT_EQ(SecretsOnDisk(Path(), SecretsFor(t.Key.MessageID)), std::vector<std::string>{});
    EXPECT_GE(SecretsOnDisk(Path(), SecretsFor(keep.Key.MessageID)).size(), 3u);
  }
}

TEST_F(TransferStoreTest, ACrashBeforeTheLogTruncationIsCompletedNextTime) {
  struct Step {
    const char* name;
    std::function<base::Status()> run;
  };
  const std::vector<Step> steps = {
      {"Init", [&] { return store_->Init(kCtx); }},
      {"ScheduleRetry", [&] { return store_->ScheduleRetry(kCtx, {7, "x@s.whatsapp.net", "none"}, base::Now(), ""); }},
      {"Transition", [&] { return store_->Transition(kCtx, {7, "x@s.whatsapp.net", "none"}, kStateCached, {}); }},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string id = "crash" + std::to_string(n++);
    MustCreate(NewTransfer(id));
    // What the scrubbing commit leaves when the process dies before the log is truncated: the
    // scrubbed row with its marker, and the old row image still in the log.
    ASSERT_TRUE(db_->Exec("PRAGMA secure_delete=ON"));
    ASSERT_TRUE(db_->Exec(
        "UPDATE media_transfers SET state = 'cached', descriptor_json = '{}', cache_path = '/c', actual_size = 1, "
        "actual_sha256 = X'01', secure_erase_pending = 1 WHERE message_id = ?",
        {id}));
    ASSERT_EQ(SecretsOnDisk(Path(), SecretsFor(id)).size(), 3u);
    (void)s.run();  // the later two then fail on their own missing key
    EXPECT_EQ(Int("SELECT COUNT(*) FROM media_transfers WHERE secure_erase_pending = 1"), 0);
    EXPECT_EQ(SecretsOnDisk(Path(), SecretsFor(id)), std::vector<std::string>{});
  }
}

TEST_F(TransferStoreTest, ABusyLogKeepsTheMarkerAndBlocksWritesUntilTheEraseCompletes) {
  Open(/*busyTimeoutMs=*/50);
  TransferKey key = CreateIn("busy", kStatePendingDownload);
  TransferKey other = CreateIn("other", kStatePendingDownload);
  // A reader of another connection holds a snapshot: the log cannot be truncated.
  auto reader = Db::Open(Path());
  ASSERT_TRUE(reader);
  auto held = (*reader)->Hold();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->ExecScript("BEGIN"));
  ASSERT_TRUE(held->QueryRow("SELECT COUNT(*) FROM media_transfers", {}, [](const Row&) {}));

  auto st = store_->Transition(kCtx, key, kStateCached, FullUpdate());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrSecureEraseBusy)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with(
      "media transfer state committed; retry the same target state to complete secure erase: "
      "media descriptor secure erase checkpoint is busy: busy=1 log_frames="))
      << st.error().Message();
  EXPECT_EQ(MustGet(key).State, kStateCached);
  EXPECT_EQ(Int("SELECT secure_erase_pending FROM media_transfers WHERE message_id = 'busy'"), 1);

  auto blocked = store_->Transition(kCtx, other, kStatePermanentFailed, {});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("media transition blocked by pending secure erase: "));
  auto retry = store_->ScheduleRetry(kCtx, other, base::Now(), "cdn_5xx");
  ASSERT_FALSE(retry);
  EXPECT_TRUE(retry.error().Message().starts_with("media retry blocked by pending secure erase: "));
  EXPECT_EQ(MustGet(other).State, kStatePendingDownload);
  EXPECT_EQ(MustGet(other).Attempts, 0);

  // A cancelled context stops the waits between checkpoint runs at once.
  auto [cancelled, cancel] = Context::WithCancel(kCtx);
  cancel();
  auto stopped = store_->Transition(cancelled, key, kStateCached, {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kCanceled)) << stopped.error().Message();

  ASSERT_TRUE(held->ExecScript("COMMIT"));
  ASSERT_TRUE(store_->Transition(kCtx, key, kStateCached, {}));  // the no-op finishes the erase
  EXPECT_EQ(Int("SELECT secure_erase_pending FROM media_transfers WHERE message_id = 'busy'"), 0);
  EXPECT_EQ(SecretsOnDisk(Path(), SecretsFor("busy")), std::vector<std::string>{});
  ASSERT_TRUE(store_->Transition(kCtx, other, kStatePermanentFailed, {}));
}

}  // namespace
}  // namespace vyn::media
