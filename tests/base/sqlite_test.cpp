/*
 * Checks the SQLite wrapper against a database file in a temporary folder. Each test gets a fresh
 * Db with a parent table p and a child table c that references it. The tests cover the connection
 * settings, owner-only file modes, bound parameters, error kinds, and transactions that commit
 * only on Commit or on an Ok return. They also cover closing, storage classes, concurrent writers,
 * and Hold, which keeps one connection for its caller until Release while other callers wait.
 */
#include "base/sqlite.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/tempdir.hpp"

namespace vyn::base::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::Open(tmp_.Join("t.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // The UNIQUE name in p and the reference from c.p_id to p are the two constraints that
    // ErrorsCarryKinds trips.
    ASSERT_TRUE(db_->ExecScript(
        "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
        "CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER NOT NULL REFERENCES p(id) ON DELETE CASCADE, v BLOB);"));
  }
  testutil::TempDir tmp_;
  std::unique_ptr<Db> db_;
};

TEST_F(SqliteTest, ConnectionSettings) {
  std::string mode;
  int64_t fk = 0, busy = 0;
  ASSERT_TRUE(db_->QueryRow("PRAGMA journal_mode", {}, [&](const Row& r) { mode = r.Text(0); }));
  ASSERT_TRUE(db_->QueryRow("PRAGMA foreign_keys", {}, [&](const Row& r) { fk = r.Int(0); }));
  ASSERT_TRUE(db_->QueryRow("PRAGMA busy_timeout", {}, [&](const Row& r) { busy = r.Int(0); }));
  // Opening the Db is expected to set WAL journalling, foreign key enforcement and a 5000 ms busy
  // timeout. Without foreign_keys on, the insert with p_id 999 in ErrorsCarryKinds would succeed.
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(busy, 5000);
}

TEST_F(SqliteTest, NewFilesAreOwnerOnly) {
  // After a write, the WAL file exists alongside the database, so both files can be checked.
  ASSERT_TRUE(db_->Exec("INSERT INTO p (name) VALUES ('x')"));
  for (const char* f : {"t.db", "t.db-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp_.Join(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(SqliteTest, BoundValuesAreDataNotSql) {
  // Spliced into SQL, this string would end the statement. Bound as a parameter, it is stored
  // verbatim and p survives.
  const std::string evil = "x'); DROP TABLE p; --";
  auto id = db_->Insert("INSERT INTO p (name) VALUES (?)", {evil});
  ASSERT_TRUE(id);
  std::string got;
  ASSERT_TRUE(db_->QueryRow("SELECT name FROM p WHERE id = ?", {*id}, [&](const Row& r) { got = r.Text(0); }));
  EXPECT_EQ(got, evil);
  // Blob binds the value as bytes, and the embedded NUL comes back intact through Row::Blob.
  ASSERT_TRUE(db_->Exec("INSERT INTO c (p_id, v) VALUES (?, ?)", {*id, Blob{std::string("\0\1", 2)}}));
  std::string blob;
  ASSERT_TRUE(db_->QueryRow("SELECT v FROM c", {}, [&](const Row& r) { blob = r.Blob(0); }));
  EXPECT_EQ(blob, std::string("\0\1", 2));
}

TEST_F(SqliteTest, ErrorsCarryKinds) {
  ASSERT_TRUE(db_->Exec("INSERT INTO p (name) VALUES ('a')"));
  auto dup = db_->Exec("INSERT INTO p (name) VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kConstraint));
  auto fk = db_->Exec("INSERT INTO c (p_id) VALUES (999)");
  ASSERT_FALSE(fk);
  EXPECT_TRUE(fk.error().Is(kConstraint));
  // When no row matches, QueryRow fails with kNoRows instead of just leaving the callback
  // uncalled.
  auto none = db_->QueryRow("SELECT id FROM p WHERE name = ?", {"zzz"}, [](const Row&) {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kNoRows));
  EXPECT_FALSE(db_->Exec("SELECT ?", {}));  // parameter count mismatch
  EXPECT_FALSE(db_->Exec("NOT SQL"));
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  {
    // A Tx destroyed without Commit rolls back, so "dropped" never appears.
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO p (name) VALUES ('dropped')"));
  }  // destroyed without commit
  ASSERT_TRUE(db_->InTx([](Tx& tx) -> Status {
    VYN_TRY(tx.Exec("INSERT INTO p (name) VALUES ('kept')"));
    return Ok();
  }));
  // InTx rolls back when the callback returns an error, even after an insert that succeeded, so
  // only "kept" remains.
  EXPECT_FALSE(db_->InTx([](Tx& tx) -> Status {
    VYN_TRY(tx.Exec("INSERT INTO p (name) VALUES ('half')"));
    return Error("stop");
  }));
  std::vector<std::string> names;
  ASSERT_TRUE(db_->Query("SELECT name FROM p ORDER BY name", {}, [&](const Row& r) { names.push_back(r.Text(0)); }));
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST_F(SqliteTest, HasColumnAndClose) {
  EXPECT_TRUE(*db_->HasColumn("p", "name"));
  EXPECT_FALSE(*db_->HasColumn("p", "nope"));
  // A table name holding a quote and a comment gives a plain false rather than an error.
  EXPECT_FALSE(*db_->HasColumn("p'; --", "name"));
  ASSERT_TRUE(db_->Close());
  // After Close, every call fails, Begin included.
  EXPECT_FALSE(db_->Exec("SELECT 1"));
  EXPECT_FALSE(db_->Begin());
}

TEST_F(SqliteTest, TypeOfReportsStorageClass) {
  // An INTEGER column keeps text it cannot convert; readers need to see that.
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE t (i INTEGER, x);"
                              "INSERT INTO t VALUES (1, NULL), ('abc', 1.5), ('7', X'00');"));
  std::vector<std::pair<Row::Type, Row::Type>> got;
  ASSERT_TRUE(db_->Query("SELECT i, x FROM t ORDER BY rowid", {},
                         [&](const Row& r) { got.emplace_back(r.TypeOf(0), r.TypeOf(1)); }));
  // "abc" stays Text in the INTEGER column while "7" is converted to Integer. The untyped column
  // keeps NULL, Float and Blob as given.
  std::vector<std::pair<Row::Type, Row::Type>> want = {{Row::Type::Integer, Row::Type::Null},
                                                       {Row::Type::Text, Row::Type::Float},
                                                       {Row::Type::Integer, Row::Type::Blob}};
  EXPECT_EQ(got, want);
}

TEST_F(SqliteTest, ConcurrentWritersAreSerialised) {
  std::vector<std::thread> ts;
  // Four threads each commit 50 transactions into the one Db, and all 200 rows must arrive without
  // a busy error. The names t*1000+i never collide under UNIQUE; for example, t=3 and i=49 give
  // "3049".
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto st = db_->InTx([&](Tx& tx) -> Status {
          VYN_TRY(tx.Exec("INSERT INTO p (name) VALUES (?)", {std::to_string(t * 1000 + i)}));
          return Ok();
        });
        ASSERT_TRUE(st) << st.error().Message();
      }
    });
  }
  for (auto& t : ts) t.join();
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM p", {}, [&](const Row& r) { n = r.Int(0); }));
  EXPECT_EQ(n, 200);
}

TEST_F(SqliteTest, HeldConnectionKeepsItsSettingsAcrossSteps) {
  auto held = db_->Hold();
  ASSERT_TRUE(held) << held.error().Message();
  // A per-connection setting made in one step is seen by the next ones.
  ASSERT_TRUE(held->ExecScript("PRAGMA secure_delete=ON"));
  int64_t on = 0;
  ASSERT_TRUE(held->QueryRow("PRAGMA secure_delete", {}, [&](const Row& r) { on = r.Int(0); }));
  EXPECT_EQ(on, 1);
  {
    auto tx = held->Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec("INSERT INTO p (name) VALUES ('rolled back')"));
  }  // destroyed without Commit
  auto tx = held->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO p (name) VALUES ('kept')"));
  held->Release();
  ASSERT_TRUE(tx->Commit());  // the transaction outlives the hold
  std::vector<std::string> names;
  ASSERT_TRUE(db_->Query("SELECT name FROM p ORDER BY id", {}, [&](const Row& r) { names.push_back(r.Text(0)); }));
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_FALSE(held->Begin());  // released
}

TEST_F(SqliteTest, OtherThreadsWaitWhileTheConnectionIsHeld) {
  auto held = db_->Hold();
  ASSERT_TRUE(held);
  std::atomic<bool> calling = false;
  // The other thread's Exec has to wait for the held connection, so its row cannot land in the
  // middle of the held inserts.
  std::thread other([&] {
    calling = true;
    ASSERT_TRUE(db_->Exec("INSERT INTO p (name) VALUES ('other')"));
  });
  while (!calling) std::this_thread::yield();
  for (const char* n : {"held 1", "held 2", "held 3"}) ASSERT_TRUE(held->Exec("INSERT INTO p (name) VALUES (?)", {n}));
  int64_t seen = -1;
  ASSERT_TRUE(held->QueryRow("SELECT COUNT(*) FROM p WHERE name = 'other'", {}, [&](const Row& r) { seen = r.Int(0); }));
  // While the hold lasts, the other thread's insert has not happened.
  EXPECT_EQ(seen, 0);
  held->Release();
  other.join();
  std::vector<std::string> names;
  ASSERT_TRUE(db_->Query("SELECT name FROM p ORDER BY id", {}, [&](const Row& r) { names.push_back(r.Text(0)); }));
  // Ordered by id, "other" comes last because it ran only after Release.
  EXPECT_EQ(names, (std::vector<std::string>{"held 1", "held 2", "held 3", "other"}));
}

}  // namespace
}  // namespace vyn::base::sqlite
