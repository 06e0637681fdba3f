/*
 * Tests the media transfer store against a real SQLite file in a temporary directory: its state
 * machine, checks on create and move, scrubbing of download secrets from the row and from the
 * database file and its log, retry scheduling, due-row selection, schema migration, route
 * identifiers and metrics, plus the retry policy's delay formula. SetUp opens the connection and
 * runs Init before any test step, so every test starts on the current schema. NewTransfer and
 * FullUpdate build a transfer and an update that pass every check, so each case changes one field
 * at a time. CreateIn reaches any state only through allowed moves, and MustGet and Int read back
 * what the store wrote.
 */
#include "media/transfer_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "media/opaque_id.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::media {
namespace {

using base::Context;
using base::SysTime;
using base::sqlite::Db;
using base::sqlite::Row;
using namespace std::chrono_literals;

// Background context shared by every call; only the busy-log test uses a cancelled one.
const Context kCtx = Context::Background();

// Download secrets that must leave no trace once erased: distinctive, so that a search of the
// database files' bytes cannot meet them by chance.
struct Secrets {
  std::string directPath;
  std::string mediaKey;
  std::string encSHA256;
};

// Each secret embeds the message ID, so rows never share one. For "c1" the media key is 34 bytes:
// the 9-character prefix, 2 of ID and 23 'k'.
Secrets SecretsFor(const std::string& messageID) {
  return {"/mms/image/SECRET-DIRECT-PATH-" + messageID, "MEDIAKEY-" + messageID + std::string(23, 'k'),
          "ENCSHA256-" + messageID + std::string(22, 'e')};
}

// The binary values are stored as Base64 text, which is also the form SecretsOnDisk searches for.
// The direct path is stored as plain text.
std::string DescriptorJSON(const std::string& kind, const std::string& mime, const Secrets& s,
                           const std::string& sha, int64_t length) {
  base::Json j = {{"kind", kind},
                  {"mime", mime},
                  {"direct_path", s.directPath},
                  {"media_key", base::Base64Encode(s.mediaKey)},
                  {"file_sha256", base::Base64Encode(sha)},
                  {"file_enc_sha256", base::Base64Encode(s.encSHA256)},
                  {"file_length", length},
                  {"ptt", false}};
  return j.dump();
}

// Returns a transfer that passes every check in Create: pending download, image/jpeg, 1234 bytes,
// a 32-byte digest and a descriptor that agrees with all of them. Chat and instance default to the
// ones most tests use.
Transfer NewTransfer(const std::string& messageID, const std::string& chat = "5511999990001@s.whatsapp.net",
                     int64_t instance = 7) {
  Transfer t;
  t.Key = {instance, chat, messageID};
  t.State = std::string(kStatePendingDownload);
  t.Kind = "image";
  t.MIME = "image/jpeg";
  t.FileName = "foto.jpg";
  t.ExpectedSize = 1234;
  t.ExpectedSHA256 = std::string(32, 's');
  t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, SecretsFor(messageID), t.ExpectedSHA256, t.ExpectedSize);
  return t;
}

// Path, size and digest satisfy the move to cached, and the URL satisfies the move to uploaded.
// The state tests pass it to every other target as well.
TransitionUpdate FullUpdate() {
  TransitionUpdate u;
  u.CachePath = "/cache/file.jpg";
  u.ActualSize = 1234;
  u.ActualSHA256 = std::string(32, 'a');
  u.CRMURL = "https://crm.quil.example/media/1";
  return u;
}

// An update with only an error category and an optional cache path, for failures and for moves to
// the current state.
TransitionUpdate Category(const std::string& category, const std::string& cachePath = "") {
  TransitionUpdate u;
  u.LastErrorCategory = category;
  u.CachePath = cachePath;
  return u;
}

// Each test owns a temporary directory with one database file. store_ keeps db_'s raw pointer, so
// store_ must never outlive the connection it was built on.
class TransferStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // Replaces the connection and store and runs Init, so the schema is current before any step. The
  // busy timeout bounds how long SQLite waits on a locked database.
  void Open(int busyTimeoutMs = 5000) {
    base::sqlite::OpenOptions opts;
    opts.busy_timeout_ms = busyTimeoutMs;
    auto db = Db::Open(Path(), opts);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    store_ = std::make_unique<TransferStore>(db_.get());
    auto st = store_->Init(kCtx);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Every connection in a test, including extra readers, must use this same path.
  std::string Path() const { return tmp_.Join("contacts.db"); }

  void MustCreate(const Transfer& t) {
    auto st = store_->Create(kCtx, t);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // On an error or a missing row it records a failure and returns an empty Transfer, so the test
  // goes on and reports the key.
  Transfer MustGet(const TransferKey& k) {
    auto got = store_->Get(kCtx, k);
    EXPECT_TRUE(got) << got.error().Message();
    if (!got || !*got) {
      ADD_FAILURE() << "no transfer " << k.MessageID;
      return {};
    }
    return **got;
  }

  // Walks a new transfer forward to state.
  TransferKey CreateIn(const std::string& messageID, std::string_view state) {
    Transfer t = NewTransfer(messageID);
    MustCreate(t);
    // Failed is reached directly from pending download. Any other state lies on the forward path,
    // and the loop stops on reaching it: pending_upload takes cached, then pending_upload.
    const std::vector<std::string_view> path =
        state == kStatePermanentFailed
            ? std::vector<std::string_view>{kStatePermanentFailed}
            : std::vector<std::string_view>{kStateCached, kStatePendingUpload, kStateUploaded, kStateSynchronized};
    // Pending download is the state Create leaves, so no move is made.
    if (state == kStatePendingDownload) return t.Key;
    for (auto s : path) {
      auto st = store_->Transition(kCtx, t.Key, s, FullUpdate());
      EXPECT_TRUE(st) << s << ": " << st.error().Message();
      if (s == state) break;
    }
    return t.Key;
  }

  // Returns the first column of the first row, or -1 if the query yields no row.
  int64_t Int(const std::string& sql) {
    int64_t v = -1;
    auto st = db_->QueryRow(sql, {}, [&](const Row& r) { v = r.Int(0); });
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<TransferStore> store_;
};

// All 36 ordered pairs of the six states are tried, each on a new row. Staying put and the eight
// listed moves succeed. The other 22 fail with a message naming both states and leave the row
// where it was.
TEST_F(TransferStoreTest, StateMachine) {
  const std::vector<std::string_view> states = {kStatePendingDownload, kStateCached,       kStatePendingUpload,
                                                kStateUploaded,        kStateSynchronized, kStatePermanentFailed};
  struct Move {
    std::string_view from, to;
  };
  const std::vector<Move> allowed = {
      {kStatePendingDownload, kStateCached},        {kStateCached, kStatePendingUpload},
      {kStatePendingUpload, kStateUploaded},        {kStateUploaded, kStateSynchronized},
      {kStatePendingDownload, kStatePermanentFailed}, {kStateCached, kStatePermanentFailed},
      {kStatePendingUpload, kStatePermanentFailed}, {kStateUploaded, kStatePermanentFailed},
  };
  int n = 0;
  for (auto from : states) {
    for (auto to : states) {
      // True on the diagonal or when the pair appears in allowed.
      bool want = from == to;
      for (const auto& m : allowed) want = want || (m.from == from && m.to == to);
      std::string id = "m" + std::to_string(n++);
      // Each pair gets a new message ID, because a moved row cannot return to its start.
      TransferKey key = CreateIn(id, from);
      ASSERT_EQ(MustGet(key).State, from);
      auto st = store_->Transition(kCtx, key, to, FullUpdate());
      SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
      if (want) {
        EXPECT_TRUE(st) << st.error().Message();
        EXPECT_EQ(MustGet(key).State, to);
      } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(kErrInvalidTransition));
        EXPECT_EQ(st.error().Message(),
                  "invalid media transfer transition: " + std::string(from) + " -> " + std::string(to));
        EXPECT_EQ(MustGet(key).State, from);
      }
    }
  }
  // Unknown target and unknown key.
  auto bad = store_->Transition(kCtx, {7, "x@s.whatsapp.net", "m0"}, "done", {});
  // The key does not exist, yet the error is the transition error and not not-found, so the target
  // is checked before the lookup.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid media transfer transition");
  auto missing = store_->Transition(kCtx, {7, "x@s.whatsapp.net", "nope"}, kStateCached, FullUpdate());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "media transfer not found");
  EXPECT_TRUE(missing.error().Is(kErrTransferNotFound));
}

// A transfer breaking one rule is refused without writing a row. A second Create under an existing
// key returns success and leaves the first row's values in place.
TEST_F(TransferStoreTest, CreateValidatesAndTheFirstRegistrationWins) {
  struct Case {
    const char* name;
    std::function<void(Transfer&)> change;
  };
  const std::vector<Case> invalid = {
      {"instance 0", [](Transfer& t) { t.Key.InstanceID = 0; }},
      {"no chat", [](Transfer& t) { t.Key.ChatJID.clear(); }},
      {"no message id", [](Transfer& t) { t.Key.MessageID.clear(); }},
      {"state cached", [](Transfer& t) { t.State = "cached"; }},
      {"kind document", [](Transfer& t) { t.Kind = "document"; }},
      {"no mime", [](Transfer& t) { t.MIME.clear(); }},
      {"size 0", [](Transfer& t) { t.ExpectedSize = 0; }},
      {"no digest", [](Transfer& t) { t.ExpectedSHA256.clear(); }},
      {"descriptor not JSON", [](Transfer& t) { t.DescriptorJSON = "{"; }},
      {"descriptor kind differs",
       [](Transfer& t) { t.DescriptorJSON = DescriptorJSON("video", t.MIME, SecretsFor("a"), t.ExpectedSHA256, 1234); }},
      {"descriptor mime differs in case",
       [](Transfer& t) {
         // Only the case of the MIME differs, and that alone is refused.
         t.DescriptorJSON = DescriptorJSON(t.Kind, "image/JPEG", SecretsFor("a"), t.ExpectedSHA256, 1234);
       }},
      {"descriptor length differs",
       [](Transfer& t) { t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, SecretsFor("a"), t.ExpectedSHA256, 1235); }},
      {"descriptor digest differs",
       [](Transfer& t) {
         t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, SecretsFor("a"), std::string(32, 'z'), 1234);
       }},
      {"descriptor without direct path",
       [](Transfer& t) {
         Secrets s = SecretsFor("a");
         s.directPath.clear();
         t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, s, t.ExpectedSHA256, 1234);
       }},
      {"descriptor without media key",
       [](Transfer& t) {
         Secrets s = SecretsFor("a");
         s.mediaKey.clear();
         t.DescriptorJSON = DescriptorJSON(t.Kind, t.MIME, s, t.ExpectedSHA256, 1234);
       }},
      {"cache path set", [](Transfer& t) { t.CachePath = "/x"; }},
      {"attempts set", [](Transfer& t) { t.Attempts = 1; }},
      {"next attempt set", [](Transfer& t) { t.NextAttemptAt = base::Now(); }},
      {"category set", [](Transfer& t) { t.LastErrorCategory = "cdn_5xx"; }},
      {"cached time set", [](Transfer& t) { t.CachedAt = base::Now(); }},
  };
  for (const auto& c : invalid) {
    Transfer t = NewTransfer("a");
    c.change(t);
    auto st = store_->Create(kCtx, t);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "invalid media transfer") << c.name;
    EXPECT_TRUE(st.error().Is(kErrInvalidTransfer)) << c.name;
  }
  // The table is still empty after all the refusals.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media_transfers"), 0);

  Transfer first = NewTransfer("dup");
  // The 123 ms part must come back exactly as written.
  first.CreatedAt = SysTime{} + std::chrono::seconds(1'700'000'000) + 123ms;
  MustCreate(first);
  Transfer second = NewTransfer("dup");
  second.FileName = "other.jpg";
  second.CreatedAt = first.CreatedAt + 1h;
  // Succeeds although it changes nothing.
  MustCreate(second);
  Transfer got = MustGet(first.Key);
  EXPECT_EQ(got.FileName, "foto.jpg");
  EXPECT_EQ(got.CreatedAt, first.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, first.CreatedAt);  // zero update time takes the creation time
  EXPECT_EQ(got.ExpectedSHA256, first.ExpectedSHA256);
  EXPECT_EQ(got.DescriptorJSON, first.DescriptorJSON);
  EXPECT_FALSE(got.NextAttemptAt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM media_transfers"), 1);
}

// Moves to cached without path, size or digest, and to uploaded without URL, are refused. The row
// keeps its state, descriptor and update time.
TEST_F(TransferStoreTest, MovesCheckTheirUpdateAndLeaveTheRowAsItWas) {
  TransferKey key = CreateIn("u1", kStatePendingDownload);
  struct Case {
    const char* name;
    std::function<void(TransitionUpdate&)> change;
  };
  const std::vector<Case> cases = {
      {"no cache path", [](TransitionUpdate& u) { u.CachePath.clear(); }},
      {"size 0", [](TransitionUpdate& u) { u.ActualSize = 0; }},
      {"no digest", [](TransitionUpdate& u) { u.ActualSHA256.clear(); }},
  };
  Transfer before = MustGet(key);
  for (const auto& c : cases) {
    TransitionUpdate u = FullUpdate();
    c.change(u);
    auto st = store_->Transition(kCtx, key, kStateCached, u);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "invalid media transfer") << c.name;
    Transfer after = MustGet(key);
    EXPECT_EQ(after.State, kStatePendingDownload);
    EXPECT_EQ(after.DescriptorJSON, before.DescriptorJSON);
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  }
  TransferKey up = CreateIn("u2", kStatePendingUpload);
  TransitionUpdate noURL = FullUpdate();
  noURL.CRMURL.clear();
  auto st = store_->Transition(kCtx, up, kStateUploaded, noURL);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid media transfer");
  EXPECT_EQ(MustGet(up).State, kStatePendingUpload);
}

// After a retry, the move to cached clears the retry time, category and temporary path but keeps
// the attempt count. It sets the cached time as the update time and strips the descriptor's
// secrets while keeping its other fields.
TEST_F(TransferStoreTest, CachedMoveScrubsTheDescriptorAndSetsTheColumns) {
  Transfer t = NewTransfer("c1");
  t.TemporaryPath = "/cache/.download-1";
  MustCreate(t);
  ASSERT_TRUE(store_->ScheduleRetry(kCtx, t.Key, base::Now() - 1s, "cdn_5xx"));
  auto st = store_->Transition(kCtx, t.Key, kStateCached, FullUpdate());
  ASSERT_TRUE(st) << st.error().Message();
  Transfer got = MustGet(t.Key);
  EXPECT_EQ(got.State, kStateCached);
  EXPECT_EQ(got.TemporaryPath, "");
  EXPECT_EQ(got.CachePath, "/cache/file.jpg");
  EXPECT_EQ(got.ActualSize, 1234);
  EXPECT_EQ(got.ActualSHA256, std::string(32, 'a'));
  EXPECT_EQ(got.Attempts, 1);
  EXPECT_FALSE(got.NextAttemptAt);
  EXPECT_EQ(got.LastErrorCategory, "");
  ASSERT_TRUE(got.CachedAt);
  EXPECT_FALSE(got.FailedAt);
  EXPECT_EQ(got.UpdatedAt, *got.CachedAt);
  auto j = nlohmann::json::parse(got.DescriptorJSON);
  // The direct path becomes an empty string while the two Base64 secrets become null.
  EXPECT_EQ(j["direct_path"], "");
  EXPECT_TRUE(j["media_key"].is_null());
  EXPECT_TRUE(j["file_enc_sha256"].is_null());
  EXPECT_EQ(j["file_sha256"], base::Base64Encode(t.ExpectedSHA256));
  EXPECT_EQ(j["file_length"], 1234);
  EXPECT_EQ(j["ptt"], false);
  // Keys in sorted order.
  EXPECT_EQ(got.DescriptorJSON.find("\"direct_path\""), got.DescriptorJSON.find('"'));
  EXPECT_EQ(Int("SELECT secure_erase_pending FROM media_transfers WHERE message_id = 'c1'"), 0);

  // The same state again changes nothing.
  ASSERT_TRUE(store_->Transition(kCtx, t.Key, kStateCached, Category("", "/elsewhere")));
  // Neither the cache path nor the update time changes on the repeated move.
  EXPECT_EQ(MustGet(t.Key).CachePath, "/cache/file.jpg");
  EXPECT_EQ(MustGet(t.Key).UpdatedAt, got.UpdatedAt);

  // A failure records the normalised category; a later path keeps the cache columns.
  TransferKey f = CreateIn("c2", kStatePendingUpload);
  // The unknown category is stored as "unknown". The cache columns from the earlier cached move
  // remain.
  ASSERT_TRUE(store_->Transition(kCtx, f, kStatePermanentFailed, Category("boom")));
  Transfer failed = MustGet(f);
  EXPECT_EQ(failed.LastErrorCategory, "unknown");
  EXPECT_EQ(failed.CachePath, "/cache/file.jpg");
  EXPECT_TRUE(failed.FailedAt);
  TransferKey g = CreateIn("c3", kStatePendingDownload);
  ASSERT_TRUE(store_->Transition(kCtx, g, kStatePermanentFailed, Category("cdn_timeout")));
  EXPECT_EQ(MustGet(g).LastErrorCategory, "cdn_timeout");
  // Failing from pending download removes the media key as well.
  EXPECT_TRUE(nlohmann::json::parse(MustGet(g).DescriptorJSON)["media_key"].is_null());
}

// A missing or unreadable file reads as empty, so none of its secrets count as found.
std::string FileBytes(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// Whether any of the secrets (as stored: the path as text, the bytes in Base64) is in the
// database file or its write-ahead log.
std::vector<std::string> SecretsOnDisk(const std::string& dbPath, const Secrets& s) {
  std::vector<std::string> found;
  // Only the main file and the write-ahead log are searched. Each hit names the file and the
  // secret, so a failure shows where it remained.
  for (const std::string& file : {dbPath, dbPath + "-wal"}) {
    std::string bytes = FileBytes(file);
    for (const std::string& needle : {s.directPath, base::Base64Encode(s.mediaKey), base::Base64Encode(s.encSHA256)})
      if (bytes.find(needle) != std::string::npos) found.push_back(file + ": " + needle);
  }
  return found;
}

// Four cases cover moves to cached and to failed, with the secrets either only in the log or
// already checkpointed into the main file. Each move must remove all three secrets from both
// files, while a neighbour row's secrets stay findable.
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
  // n numbers each pair of rows, so every case uses new keys.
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
      // TRUNCATE copies the log into the main file and empties the log, so the secrets then sit in
      // the main file.
      ASSERT_TRUE(db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    // All three secrets must be found before the move, or an empty search after it would prove
    // nothing.
    EXPECT_EQ(SecretsOnDisk(Path(), SecretsFor(t.Key.MessageID)).size(), 3u);
    ASSERT_TRUE(store_->Transition(kCtx, t.Key, c.target, FullUpdate()));
    // The store switched secure deletion back on for this connection during the move, after the
    // test had turned it off.
    EXPECT_EQ(Int("PRAGMA secure_delete"), 1);
    EXPECT_EQ(SecretsOnDisk(Path(), SecretsFor(t.Key.MessageID)), std::vector<std::string>{});
    // At least three, because the neighbour's secrets may appear in both files.
    EXPECT_GE(SecretsOnDisk(Path(), SecretsFor(keep.Key.MessageID)).size(), 3u);
  }
}

// Recreates the state after the scrubbing commit but before the log was cleared. Each entry point
// must then finish that erase first, even when its own work fails afterwards.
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
    // The secrets must still be on disk before the step runs.
    ASSERT_EQ(SecretsOnDisk(Path(), SecretsFor(id)).size(), 3u);
    (void)s.run();  // the later two then fail on their own missing key
    // After the step, no row is marked and the secrets are gone from both files.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM media_transfers WHERE secure_erase_pending = 1"), 0);
    EXPECT_EQ(SecretsOnDisk(Path(), SecretsFor(id)), std::vector<std::string>{});
  }
}

// A reader on another connection holds a snapshot, so the log cannot be cleared. The move commits
// but fails with the busy-erase error and leaves the marker set. While it is set, other moves and
// retries are refused. Once the reader ends, repeating the same target completes the erase.
TEST_F(TransferStoreTest, ABusyLogKeepsTheMarkerAndBlocksWritesUntilTheEraseCompletes) {
  // A 50 ms busy timeout keeps each wait on the held log short.
  Open(/*busyTimeoutMs=*/50);
  TransferKey key = CreateIn("busy", kStatePendingDownload);
  TransferKey other = CreateIn("other", kStatePendingDownload);
  // A reader of another connection holds a snapshot: the log cannot be truncated.
  auto reader = Db::Open(Path());
  ASSERT_TRUE(reader);
  auto held = (*reader)->Hold();
  ASSERT_TRUE(held);
  // BEGIN alone takes no snapshot in SQLite. The read that follows starts it, and it lasts until
  // the COMMIT below.
  ASSERT_TRUE(held->ExecScript("BEGIN"));
  ASSERT_TRUE(held->QueryRow("SELECT COUNT(*) FROM media_transfers", {}, [](const Row&) {}));

  auto st = store_->Transition(kCtx, key, kStateCached, FullUpdate());
  ASSERT_FALSE(st);
  // The message says the state is already committed and that repeating the same target completes
  // the erase. It ends with the busy flag and log frame counts.
  EXPECT_TRUE(st.error().Is(kErrSecureEraseBusy)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with(
      "media transfer state committed; retry the same target state to complete secure erase: "
      "media descriptor secure erase checkpoint is busy: busy=1 log_frames="))
      << st.error().Message();
  // The state moved even though the call returned an error.
  EXPECT_EQ(MustGet(key).State, kStateCached);
  EXPECT_EQ(Int("SELECT secure_erase_pending FROM media_transfers WHERE message_id = 'busy'"), 1);

  // While the marker is set, an unrelated row's move is refused, and so is its retry. Neither
  // changes that row.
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
  // Cancelled before the call, so the repeat returns the cancel error at once instead of waiting
  // between checkpoint runs.
  cancel();
  auto stopped = store_->Transition(cancelled, key, kStateCached, {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kCanceled)) << stopped.error().Message();

  ASSERT_TRUE(held->ExecScript("COMMIT"));
  // With the snapshot released, a move to the current state leaves the row alone but finishes the
  // pending erase.
  ASSERT_TRUE(store_->Transition(kCtx, key, kStateCached, {}));  // the no-op finishes the erase
  EXPECT_EQ(Int("SELECT secure_erase_pending FROM media_transfers WHERE message_id = 'busy'"), 0);
  EXPECT_EQ(SecretsOnDisk(Path(), SecretsFor("busy")), std::vector<std::string>{});
  // The block lifts once no row is marked.
  ASSERT_TRUE(store_->Transition(kCtx, other, kStatePermanentFailed, {}));
}

// Each retry adds one attempt, stores the given time to the nanosecond and keeps the state. A
// category is stored only when it matches a known one exactly; others become "unknown", and an
// empty one stays empty.
TEST_F(TransferStoreTest, ScheduleRetryCountsAndNormalises) {
  TransferKey key = CreateIn("r1", kStatePendingUpload);
  // The 5 ns part checks that the stored retry time keeps full precision.
  const SysTime next = SysTime{} + std::chrono::seconds(1'800'000'000) + 5ns;
  struct Case {
    const char* category;
    const char* stored;
  };
  const std::vector<Case> cases = {{"boom", "unknown"}, {"cdn_timeout", "cdn_timeout"}, {"CDN_TIMEOUT", "unknown"},
                                   {"", ""}};
  int attempts = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->ScheduleRetry(kCtx, key, next, c.category));
    Transfer got = MustGet(key);
    EXPECT_EQ(got.LastErrorCategory, c.stored) << c.category;
    EXPECT_EQ(got.Attempts, ++attempts);
    EXPECT_EQ(got.State, kStatePendingUpload);
    ASSERT_TRUE(got.NextAttemptAt);
    EXPECT_EQ(*got.NextAttemptAt, next);
  }
  // A zero time is refused as invalid rather than taken as now.
  auto zero = store_->ScheduleRetry(kCtx, key, SysTime{}, "cdn_5xx");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "invalid media transfer");

  // A synchronized row is final: the retry is refused as an invalid transition and the attempt
  // count stays 0.
  TransferKey done = CreateIn("r2", kStateSynchronized);
  auto final = store_->ScheduleRetry(kCtx, done, next, "cdn_5xx");
  ASSERT_FALSE(final);
  EXPECT_EQ(final.error().Message(), "invalid media transfer transition");
  EXPECT_EQ(MustGet(done).Attempts, 0);
  auto missing = store_->ScheduleRetry(kCtx, {7, "x@s.whatsapp.net", "none"}, next, "cdn_5xx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "media transfer not found");
}

// Due returns non-final rows whose next attempt is unset or not after now, oldest first, with the
// message ID breaking ties. A limit of 0 gives 50 rows.
TEST_F(TransferStoreTest, DueReturnsTheOldestDueRowsThroughItsIndex) {
  const SysTime t0 = SysTime{} + std::chrono::seconds(1'750'000'000);
  for (int i = 0; i < 60; ++i) {
    // Row i gets ID d(59-i) and time t0+i seconds. IDs count down while times count up, so only
    // ordering by time gives d59, d58, and so on to d00.
    Transfer t = NewTransfer(fmt::format("d{:02}", 59 - i));
    t.CreatedAt = t0 + std::chrono::seconds(i);
    MustCreate(t);
  }
  // Same creation time: the message ID decides.
  Transfer tieB = NewTransfer("tie-b");
  Transfer tieA = NewTransfer("tie-a");
  // Both tie rows precede every d row by one second. tie-a is created second but must come first
  // by ID.
  tieA.CreatedAt = tieB.CreatedAt = t0 - 1s;
  MustCreate(tieB);
  MustCreate(tieA);
  const SysTime now = t0 + 1h;
  // d59, the oldest, is pushed one second past now and left out. d58 is due exactly at now, so the
  // bound is inclusive. d57 becomes final.
  ASSERT_TRUE(store_->ScheduleRetry(kCtx, {7, tieA.Key.ChatJID, "d59"}, now + 1s, "cdn_5xx"));  // future
  ASSERT_TRUE(store_->ScheduleRetry(kCtx, {7, tieA.Key.ChatJID, "d58"}, now, "cdn_5xx"));       // due exactly now
  ASSERT_TRUE(store_->Transition(kCtx, {7, tieA.Key.ChatJID, "d57"}, kStatePermanentFailed, {}));

  // A limit of 0 means the default of 50 rows.
  auto due = store_->Due(kCtx, now, 0);
  ASSERT_TRUE(due) << due.error().Message();
  ASSERT_EQ(due->size(), 50u);
  EXPECT_EQ((*due)[0].Key.MessageID, "tie-a");
  EXPECT_EQ((*due)[1].Key.MessageID, "tie-b");
  // After the two ties come d58 and then d56, because d59 is in the future and d57 has failed.
  EXPECT_EQ((*due)[2].Key.MessageID, "d58");
  EXPECT_EQ((*due)[3].Key.MessageID, "d56");
  for (size_t i = 1; i < due->size(); ++i) EXPECT_LE((*due)[i - 1].CreatedAt, (*due)[i].CreatedAt);
  auto few = store_->Due(kCtx, now, 3);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 3u);
  auto all = store_->Due(kCtx, now, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 60u);  // 62 rows less the future and the failed one

  std::string plan;
  ASSERT_TRUE(db_->Query(
      "EXPLAIN QUERY PLAN SELECT * FROM media_transfers "
      "WHERE state IN ('pending_download', 'cached', 'pending_upload', 'uploaded') "
      "AND (next_attempt_at IS NULL OR next_attempt_at <= ?) ORDER BY created_at ASC, message_id ASC LIMIT ?",
      {"x", 50}, [&](const Row& r) { plan += r.Text(3) + "\n"; }));
  EXPECT_NE(plan.find("idx_media_transfers_due"), std::string::npos) << plan;
  plan.clear();
  // SQLite uses a partial index only when the query's WHERE implies the index's, so the lookup
  // repeats opaque_id <> '' to be planned on the unique index.
  ASSERT_TRUE(db_->Query("EXPLAIN QUERY PLAN SELECT * FROM media_transfers WHERE opaque_id = ? AND opaque_id <> ''",
                         {"x"},
                         [&](const Row& r) { plan += r.Text(3) + "\n"; }));
  EXPECT_NE(plan.find("idx_media_transfers_opaque"), std::string::npos) << plan;
}

// The old 24-column table, with no marker and no route column, is built directly in a new file.
// Init must add both columns, keep the old row readable by key and leave it unreachable by route
// identifier.
TEST_F(TransferStoreTest, OpaqueIdentifierAndMigrationOfAnOlderTable) {
  // The store is reset first because it holds db_'s raw pointer.
  store_.reset();
  db_.reset();
  // The main file must exist; the log and shared-memory files may not.
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  ::unlink((Path() + "-wal").c_str());
  ::unlink((Path() + "-shm").c_str());
  {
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
  Open();
  std::vector<std::string> columns;
  ASSERT_TRUE(db_->Query("PRAGMA table_info(media_transfers)", {}, [&](const Row& r) { columns.push_back(r.Text(1)); }));
  // 24 old columns plus the 2 added ones, which come last.
  ASSERT_EQ(columns.size(), 26u);
  EXPECT_EQ(columns[24], "secure_erase_pending");
  EXPECT_EQ(columns[25], "opaque_id");
  // The value 2 is refused by the CHECK added with the marker.
  auto bad = db_->Exec("UPDATE media_transfers SET secure_erase_pending = 2");
  EXPECT_FALSE(bad);  // the CHECK came with the column

  Transfer old = MustGet({7, "old@s.whatsapp.net", "old"});
  EXPECT_EQ(old.CachePath, "/c/old.png");
  const std::string oldID = OpaqueID(7, "old@s.whatsapp.net", "old");
  auto none = store_->GetByOpaqueID(kCtx, oldID);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // rows from before the column are not reachable by the route

  Transfer t = NewTransfer("new");
  MustCreate(t);
  const std::string id = OpaqueID(t.Key.InstanceID, t.Key.ChatJID, t.Key.MessageID);
  // The URL-safe Base64 of the 32-byte SHA-256 of a versioned prefix, instance, chat and message
  // ID joined by bars.
  EXPECT_EQ(id, base::Base64URLEncode(std::string(
                    reinterpret_cast<const char*>(
                        base::Sha256("vyn-media-v1|7|5511999990001@s.whatsapp.net|new").data()),
                    32)));
  auto found = store_->GetByOpaqueID(kCtx, id);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Key, t.Key);
  // An empty identifier succeeds with no row.
  auto empty = store_->GetByOpaqueID(kCtx, "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // Init again on the migrated table is a no-op.
  ASSERT_TRUE(store_->Init(kCtx));
}

// A table made when only images, videos and audio were kept takes documents after Init: rebuilt
// with its rows, their route identifiers and both indexes.
TEST_F(TransferStoreTest, ATableFromBeforeDocumentsIsRebuiltWithItsRows) {
  // The cached state and path let the check after the rebuild tell a copied row from a new one.
  Transfer kept = NewTransfer("kept");
  MustCreate(kept);
  ASSERT_TRUE(store_->Transition(kCtx, kept.Key, kStateCached, FullUpdate()));
  std::string sql;
  // The stored CREATE text is edited to rebuild the table in its earlier form.
  ASSERT_TRUE(db_->QueryRow("SELECT sql FROM sqlite_master WHERE name = 'media_transfers'", {},
                            [&](const Row& r) { sql = r.Text(0); }));
  const std::string now = "'image', 'video', 'audio', 'document'", before = "'image', 'video', 'audio'";
  ASSERT_NE(sql.find(now), std::string::npos);
  // Removes 'document' from the kind list; the assert above ensures the text is present.
  sql.replace(sql.find(now), now.size(), before);
  // The same table as the earlier release made it, row included.
  ASSERT_TRUE(db_->ExecScript("ALTER TABLE media_transfers RENAME TO t_old; DROP INDEX idx_media_transfers_due; "
                              "DROP INDEX idx_media_transfers_opaque;" +
                              sql + "; INSERT INTO media_transfers SELECT * FROM t_old; DROP TABLE t_old; "
                              "CREATE INDEX idx_media_transfers_due ON media_transfers(state, next_attempt_at, created_at); "
                              "CREATE UNIQUE INDEX idx_media_transfers_opaque ON media_transfers(opaque_id) WHERE opaque_id <> '';"));
  Transfer doc = NewTransfer("doc");
  doc.Kind = "document";
  doc.MIME = "application/pdf";
  doc.DescriptorJSON = DescriptorJSON(doc.Kind, doc.MIME, SecretsFor("doc"), doc.ExpectedSHA256, doc.ExpectedSize);
  // The descriptor matches the new kind and MIME, so only the table's kind list can refuse it.
  EXPECT_FALSE(store_->Create(kCtx, doc)) << "the old table refuses a document";

  // Init must detect the shorter kind list and rebuild the table with its rows.
  ASSERT_TRUE(store_->Init(kCtx));
  MustCreate(doc);
  EXPECT_EQ(MustGet(doc.Key).Kind, "document");
  // The kept row is still reachable by its route identifier after the rebuild.
  auto found = store_->GetByOpaqueID(kCtx, OpaqueID(kept.Key.InstanceID, kept.Key.ChatJID, kept.Key.MessageID));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->State, "cached");
  EXPECT_EQ((*found)->CachePath, "/cache/file.jpg");
  EXPECT_EQ(Int("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_media_transfers_due', 'idx_media_transfers_opaque') "
                "AND tbl_name = 'media_transfers'"),
            2);
  // No table named media_transfers plus extra characters may remain after the rebuild.
  EXPECT_EQ(Int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name GLOB 'media_transfers?*'"), 0)
      << "the old table is gone";
  auto dup = db_->Exec("UPDATE media_transfers SET opaque_id = (SELECT opaque_id FROM media_transfers WHERE message_id = 'kept') "
                       "WHERE message_id = 'doc'");
  // Copying another row's identifier must break the unique partial index.
  EXPECT_FALSE(dup) << "the route identifier stays unique";
}

// An unparsable created_at fails both Get and Due instead of returning a zero time. Each error is
// prefixed by its operation.
TEST_F(TransferStoreTest, UnreadableTimesFailTheRead) {
  TransferKey key = CreateIn("t1", kStatePendingDownload);
  ASSERT_TRUE(db_->Exec("UPDATE media_transfers SET created_at = 'yesterday' WHERE message_id = 't1'"));
  auto got = store_->Get(kCtx, key);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("get media transfer: parse media transfer time: ")) << got.error().Message();
  auto due = store_->Due(kCtx, base::Now(), 10);
  ASSERT_FALSE(due);
  EXPECT_TRUE(due.error().Message().starts_with("scan due media transfer: parse media transfer time: "));
}

// Uploaded rows of instance 7 with message "same" become synchronized in every chat. The pending
// row in chat c and the instance-8 row are left alone.
TEST_F(TransferStoreTest, MarkSynchronizedByMessageMovesOnlyUploadedRows) {
  const std::vector<std::string> chats = {"a@s.whatsapp.net", "b@lid", "c@s.whatsapp.net"};
  for (const auto& chat : chats) {
    Transfer t = NewTransfer("same", chat);
    MustCreate(t);
  }
  for (const auto& chat : {chats[0], chats[1]})
    for (auto s : {kStateCached, kStatePendingUpload, kStateUploaded})
      ASSERT_TRUE(store_->Transition(kCtx, {7, chat, "same"}, s, FullUpdate()));
  Transfer elsewhere = NewTransfer("same", chats[0], 8);  // another instance
  MustCreate(elsewhere);

  ASSERT_TRUE(store_->MarkSynchronizedByMessage(kCtx, 7, "same"));
  EXPECT_EQ(MustGet({7, chats[0], "same"}).State, kStateSynchronized);
  EXPECT_TRUE(MustGet({7, chats[0], "same"}).SynchronizedAt);
  EXPECT_EQ(MustGet({7, chats[1], "same"}).State, kStateSynchronized);
  EXPECT_EQ(MustGet({7, chats[2], "same"}).State, kStatePendingDownload);
  EXPECT_EQ(MustGet(elsewhere.Key).State, kStatePendingDownload);
  // Nothing to do, or already done: no error.
  EXPECT_TRUE(store_->MarkSynchronizedByMessage(kCtx, 7, "same"));
  // No matching row is still a success, for instance 0 and for an empty message ID.
  EXPECT_TRUE(store_->MarkSynchronizedByMessage(kCtx, 0, "same"));
  EXPECT_TRUE(store_->MarkSynchronizedByMessage(kCtx, 7, ""));
}

// From uploaded, a move to synchronized and a move to failed race in each of 20 rounds. The row
// must end in one target, and the loser gets an invalid-transition error.
TEST_F(TransferStoreTest, ConcurrentMovesFromOneStateLetExactlyOneWin) {
  for (int round = 0; round < 20; ++round) {
    TransferKey key = CreateIn("race" + std::to_string(round), kStateUploaded);
    std::atomic<int> go = 0;
    base::Status results[2];
    const std::string_view targets[2] = {kStateSynchronized, kStatePermanentFailed};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, i] {
        // Both threads wait here until each has arrived, so their calls overlap.
        ++go;
        while (go < 2) std::this_thread::yield();
        results[i] = store_->Transition(kCtx, key, targets[i], {});
      });
    for (auto& t : ts) t.join();
    const Transfer got = MustGet(key);
    const int winner = got.State == kStateSynchronized ? 0 : 1;
    ASSERT_EQ(got.State, targets[winner]);
    EXPECT_TRUE(results[winner]) << results[winner].error().Message();
    ASSERT_FALSE(results[1 - winner]);
    EXPECT_TRUE(results[1 - winner].error().Is(kErrInvalidTransition));
  }
}

// Init refuses a null database with an invalid-transfer error that names the cause.
TEST_F(TransferStoreTest, InitWithoutDatabase) {
  TransferStore none(nullptr);
  auto st = none.Init(kCtx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid media transfer: database is required");
  EXPECT_TRUE(st.error().Is(kErrInvalidTransfer));
}

// Metrics rejects unknown or capitalised labels and negative byte counts, and needs a store.
// Snapshot sums counters per label set in sorted order and counts rows that are pending, retrying
// with a future next attempt, and permanently failed. It also reports the oldest pending row's age
// in whole seconds.
TEST_F(TransferStoreTest, Metrics) {
  Metrics m(store_.get());
  struct Bad {
    const char* phase;
    const char* kind;
    const char* outcome;
    int64_t bytes;
  };
  // Each entry breaks one rule: a capitalised phase, a kind outside the set, an unknown outcome,
  // negative bytes.
  const std::vector<Bad> badOutcomes = {{"Download", "image", "success", 1},
                                        {"download", "sticker", "success", 1},
                                        {"download", "image", "ok", 1},
                                        {"download", "image", "success", -1}};
  for (const auto& b : badOutcomes) {
    auto st = m.RecordOutcome(kCtx, b.phase, b.kind, b.outcome, b.bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid media metric values");
  }
  // Attempts check labels too: a capitalised phase and a kind outside the set.
  for (auto [phase, kind] : std::vector<std::pair<const char*, const char*>>{{"Download", "image"}, {"upload", "sticker"}}) {
    auto st = m.RecordAttempt(kCtx, phase, kind);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid media metric labels");
  }
  // Construction with no store succeeds; the call is what fails.
  Metrics none(nullptr);
  auto st = none.RecordAttempt(kCtx, "download", "image");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "media metrics store is required");

  auto empty = m.Snapshot(kCtx, base::Now());
  ASSERT_TRUE(empty);
  base::Json ej = *empty;
  // An empty snapshot still writes every field, with empty arrays and zero counts, in this key
  // order.
  EXPECT_EQ(ej.dump(),
            R"({"attempts":[],"outcomes":[],"pending":0,"retrying":0,"permanent_failed":0,"oldest_pending_age_seconds":0})");

  ASSERT_TRUE(m.RecordAttempt(kCtx, "upload", "video"));
  ASSERT_TRUE(m.RecordAttempt(kCtx, "download", "image"));
  ASSERT_TRUE(m.RecordAttempt(kCtx, "download", "image"));
  ASSERT_TRUE(m.RecordOutcome(kCtx, "download", "image", "success", 100));
  ASSERT_TRUE(m.RecordOutcome(kCtx, "download", "image", "success", 50));
  ASSERT_TRUE(m.RecordOutcome(kCtx, "download", "audio", "timeout", 0));

  const SysTime t0 = SysTime{} + std::chrono::seconds(1'750'000'000);
  Transfer oldest = NewTransfer("g1");
  oldest.CreatedAt = t0;
  MustCreate(oldest);
  Transfer retrying = NewTransfer("g2");
  retrying.CreatedAt = t0 + 10s;
  MustCreate(retrying);
  // A future next attempt makes g2 count as retrying rather than pending.
  ASSERT_TRUE(store_->ScheduleRetry(kCtx, retrying.Key, t0 + 1h, "cdn_5xx"));
  Transfer failed = NewTransfer("g3");
  failed.CreatedAt = t0 - 1h;  // final rows do not count as pending
  MustCreate(failed);
  ASSERT_TRUE(store_->Transition(kCtx, failed.Key, kStatePermanentFailed, {}));

  auto snap = m.Snapshot(kCtx, t0 + 90s + 999ms);
  ASSERT_TRUE(snap) << snap.error().Message();
  // Counters are grouped by labels. Two image download successes of 100 and 50 bytes give count 2
  // and 150 bytes, and the lists come sorted by phase, then kind.
  EXPECT_EQ(snap->Attempts, (std::vector<AttemptCounter>{{"download", "image", 2}, {"upload", "video", 1}}));
  EXPECT_EQ(snap->Outcomes, (std::vector<OutcomeCounter>{{"download", "audio", "timeout", 1, 0},
                                                         {"download", "image", "success", 2, 150}}));
  EXPECT_EQ(snap->Pending, 1);
  EXPECT_EQ(snap->Retrying, 1);
  EXPECT_EQ(snap->PermanentFailed, 1);
  // Only g1 is pending, created at t0. At t0 plus 90.999 s the age truncates to 90.
  EXPECT_EQ(snap->OldestPendingAgeSeconds, 90);
  auto early = m.Snapshot(kCtx, t0 - 5s);
  ASSERT_TRUE(early);
  // A now before the oldest creation gives 0 rather than a negative age.
  EXPECT_EQ(early->OldestPendingAgeSeconds, 0);
}

// The delay is the base doubled for each attempt after the first, capped at the maximum, and
// attempts below 1 count as 1. Attempt 8 gives 5 s times 128, which is 640 s; attempt 9 would be
// 1280 s, so the cap of 900 s applies.
TEST(RetryPolicy, NextAttempt) {
  const SysTime now = SysTime{} + std::chrono::seconds(1'750'000'000);
  RetryPolicy plain{5s, 900s, nullptr};
  struct Case {
    int attempt;
    std::chrono::seconds delay;
  };
  const std::vector<Case> cases = {{1, 5s},  {2, 10s},  {3, 20s},  {4, 40s}, {8, 640s},
                                   {9, 900s}, {30, 900s}, {0, 5s}, {-3, 5s}};
  for (const auto& c : cases) EXPECT_EQ(plain.NextAttempt(now, c.attempt) - now, c.delay) << c.attempt;

  // A zero base becomes 5 s and a zero maximum becomes the base, so attempt 4 waits 5 s instead of
  // 40 s.
  RetryPolicy defaults{0s, 0s, nullptr};  // base 5 s; a maximum below it is the base
  EXPECT_EQ(defaults.NextAttempt(now, 4) - now, 5s);

  // Jitter from an injected source: the draw's ends are -20 % and +20 %, kept inside [0, max].
  const std::vector<std::pair<RandIntn, std::chrono::nanoseconds>> draws = {
      {[](int64_t) { return int64_t{0}; }, 4s},
      {[](int64_t n) { return n - 1; }, 6s},
      {[](int64_t n) { return n / 2; }, 5s},
  };
  // Attempt 1 waits 5 s, so the jitter spans 1 s either way. A draw of 0 gives 4 s, n-1 gives 6 s
  // and n/2 gives the middle, 5 s.
  for (const auto& [intn, want] : draws) {
    RetryPolicy p{5s, 900s, ProportionalJitter(intn)};
    EXPECT_EQ(p.NextAttempt(now, 1) - now, want);
  }
  RetryPolicy high{5s, 900s, ProportionalJitter([](int64_t n) { return n - 1; })};
  // Attempt 9 is already at the 900 s cap, and the highest draw cannot push it past.
  EXPECT_EQ(high.NextAttempt(now, 9) - now, 900s);
  RetryPolicy negative{5s, 900s, [](std::chrono::nanoseconds d) { return -2 * d; }};
  // A jitter that returns minus twice the delay, -10 s, is clamped so the next attempt is now.
  EXPECT_EQ(negative.NextAttempt(now, 1) - now, 0s);

  // The default policy has a 5 s base and a 15 minute cap. Its jitter keeps attempt 2's 10 s
  // between 8 s and 12 s in every one of 100 draws.
  RetryPolicy real = DefaultRetryPolicy();
  EXPECT_EQ(real.BaseDelay, 5s);
  EXPECT_EQ(real.MaxDelay, 15min);
  for (int i = 0; i < 100; ++i) {
    auto d = real.NextAttempt(now, 2) - now;
    EXPECT_GE(d, 8s);
    EXPECT_LE(d, 12s);
  }
}

}  // namespace
}  // namespace vyn::media
