/*
 * Wraps the SQLite C API. Conn owns one connection and a map of prepared statements keyed by SQL
 * text; Db guards a Conn with a recursive mutex; Tx and Held keep that mutex locked across several
 * calls. A query goes from a Db method, to the lock, to Conn::Prepare (which resets and binds a
 * cached statement), to the step loop, and then ResetGuard resets the statement. A Tx starts with
 * BEGIN IMMEDIATE and keeps the lock until Commit or Rollback, so other threads wait. Close
 * destroys the Conn, and every later call returns the closed error.
 */
#include "base/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace vyn::base::sqlite {

int Row::Columns() const { return sqlite3_column_count(s_); }
bool Row::IsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
Row::Type Row::TypeOf(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}
int64_t Row::Int(int i) const { return sqlite3_column_int64(s_, i); }
double Row::Double(int i) const { return sqlite3_column_double(s_, i); }
// The pointer is valid only until the statement is next stepped or reset, so a view must be copied
// before then. A NULL column yields an empty view.
std::string_view Row::TextView(int i) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}
std::string Row::Text(int i) const { return std::string(TextView(i)); }
std::string Row::Blob(int i) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}
std::string Row::Name(int i) const { return sqlite3_column_name(s_, i); }

Conn::~Conn() {
  // Statements are finalized before the connection is closed; otherwise close_v2 would defer the
  // close until they were.
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

Error Conn::SqlError(std::string_view what, int rc) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  Error e(what.empty() ? msg : fmt::format("{}: {}", what, msg));
  // Open turns on extended result codes, so the low byte is taken to get the primary code for
  // constraint and busy failures.
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) e.WithKind(std::string(kConstraint));
  else if ((rc & 0xFF) == SQLITE_BUSY) e.WithKind("sqlite busy");
  return e;
}

Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql, const Params& params) {
  Cache::value_type* entry = nullptr;
  size_t at = 0;
  // This scans recent_, most recent first, and stops at an empty slot. When the loop ends, at
  // holds the matching index, the first empty slot, or kRecent when the array is full.
  for (; at < kRecent && recent_[at]; ++at) {
    if (recent_[at]->first == sql) {
      entry = recent_[at];
      break;
    }
  }
  if (!entry) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      entry = &*it;
    } else {
      sqlite3_stmt* prepared = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                  &prepared, nullptr);
      if (rc != SQLITE_OK) return SqlError("", rc);
      if (prepared == nullptr) return Error("empty statement");
      entry = &*cache_.emplace(std::string(sql), prepared).first;
    }
    // A statement that is new or found in the map enters at the front. When the array is full, the
    // last slot is the one overwritten.
    if (at == kRecent) at = kRecent - 1;
  }
  // Moved to the front; map entries never move, so the pointers stay valid.
  for (; at > 0; --at) recent_[at] = recent_[at - 1];
  // Example: recent_ is [A, B, C] and C matches at index 2. A and B shift right and C goes first,
  // giving [C, A, B].
  recent_[0] = entry;
  sqlite3_stmt* s = entry->second;
  // A cached statement may still hold the state or bindings of its previous use, so it is reset
  // and cleared first.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(s)) {
    return Errorf("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(s), params.size());
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          // SQLITE_STATIC makes SQLite keep pointers into params instead of copies, so params must
          // outlive stepping. Exec, Query and QueryRow keep them alive until their ResetGuard
          // clears the bindings.
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(s, idx);
          else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(s, idx, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, idx, v);
          else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
            return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          else return sqlite3_bind_blob64(s, idx, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
        },
        params[i].Get());
    if (rc != SQLITE_OK) return SqlError("bind", rc);
  }
  return s;
}

namespace {
// Resets the statement on scope exit so no result set stays open.
struct ResetGuard {
  sqlite3_stmt* s;
  ~ResetGuard() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};
}  // namespace

Status Conn::ExecScript(std::string_view sql) {
  // The copy supplies the terminator sqlite3_exec needs. Unlike Prepare, this runs every statement
  // in the text and caches nothing.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    Error e(msg);
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) e.WithKind(std::string(kConstraint));
    return e;
  }
  return Ok();
}

Result<int64_t> Conn::Exec(std::string_view sql, const Params& params) {
  auto st = Prepare(sql, params);
  if (!st) return std::move(st).error();
  ResetGuard g{*st};
  int rc;
  // Any rows the statement yields are stepped past and dropped; only the change count is returned.
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return SqlError("", rc);
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Status Conn::Query(std::string_view sql, const Params& params, const RowFn& fn) {
  auto st = Prepare(sql, params);
  if (!st) return std::move(st).error();
  ResetGuard g{*st};
  Row row(*st);
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) fn(row);
  if (rc != SQLITE_DONE) return SqlError("", rc);
  return Ok();
}

Status Conn::QueryRow(std::string_view sql, const Params& params, const RowFn& fn) {
  auto st = Prepare(sql, params);
  if (!st) return std::move(st).error();
  ResetGuard g{*st};
  int rc = sqlite3_step(*st);
  if (rc == SQLITE_ROW) {
    fn(Row(*st));
    return Ok();
  }
  // When no row comes back, the error's message and kind are both kNoRows, so callers can test for
  // it with Is.
  if (rc == SQLITE_DONE) return Error(std::string(kNoRows), std::string(kNoRows));
  return SqlError("", rc);
}

int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

Result<bool> Conn::HasColumn(std::string_view table, std::string_view column) {
  // The table name cannot be bound in a PRAGMA statement; the table-valued form takes it as a
  // parameter instead.
  bool found = false;
  auto st = Query("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {std::string(table), std::string(column)},
                  [&](const Row&) { found = true; });
  if (!st) return std::move(st).error();
  return found;
}

Tx::Tx(Tx&& o) noexcept : lk_(std::move(o.lk_)), conn_(o.conn_), open_(o.open_) { o.open_ = false; }

Tx::~Tx() {
  if (open_) (void)Rollback();
}

Status Tx::Commit() {
  if (!open_) return Error("sql: transaction has already been committed or rolled back");
  // The hook runs inside the still-open transaction, and its failure rolls everything back.
  if (conn_->beforeCommit_) {
    if (auto st = conn_->beforeCommit_(*conn_); !st) {
      (void)Rollback();
      return Wrap("commit", std::move(st).error());
    }
  }
  auto r = conn_->Exec("COMMIT");
  if (!r) {
    (void)Rollback();
    return Wrap("commit", std::move(r).error());
  }
  // open_ is cleared only after COMMIT succeeds, so a failed commit goes through Rollback, which
  // releases the lock.
  open_ = false;
  if (lk_.owns_lock()) lk_.unlock();
  return Ok();
}

Status Tx::Rollback() {
  if (!open_) return Ok();
  // open_ is cleared before ROLLBACK runs, so even if it fails, neither the destructor nor a
  // second call tries again.
  open_ = false;
  auto r = conn_->ExecScript("ROLLBACK");
  if (lk_.owns_lock()) lk_.unlock();
  if (!r) return r;
  return Ok();
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, const OpenOptions& opts) {
  // Databases hold customers' data: a new file is created owner-only, and SQLite gives its
  // -wal and -shm files the same mode.
  if (opts.create && !path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    // O_EXCL creates the file only when it is absent, so an existing database keeps its mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  // NOMUTEX leaves locking to Db's own mutex, which every access through Db takes.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (opts.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return Error(msg);
  }
  std::unique_ptr<Db> db(new Db());
  db->conn_.reset(new Conn(raw));
  db->path_ = path;
  sqlite3_extended_result_codes(raw, 1);
  std::string pragmas = fmt::format("PRAGMA busy_timeout = {};", opts.busy_timeout_ms);
  if (opts.wal) pragmas += "PRAGMA journal_mode = WAL;";
  pragmas += opts.foreign_keys ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;";
  VYN_TRY(db->conn_->ExecScript(pragmas));
  return db;
}

Db::~Db() { (void)Close(); }

namespace {
Error Closed() { return Error("sql: database is closed"); }
}  // namespace

#define VYN_DB_LOCKED(expr)          \
  std::lock_guard lk(mu_);           \
  if (!conn_) return Closed();       \
  return conn_->expr

Status Db::ExecScript(std::string_view sql) { VYN_DB_LOCKED(ExecScript(sql)); }
Result<int64_t> Db::Exec(std::string_view sql, const Params& params) { VYN_DB_LOCKED(Exec(sql, params)); }
Status Db::Query(std::string_view sql, const Params& params, const RowFn& fn) { VYN_DB_LOCKED(Query(sql, params, fn)); }
Status Db::QueryRow(std::string_view sql, const Params& params, const RowFn& fn) {
  VYN_DB_LOCKED(QueryRow(sql, params, fn));
}
Result<bool> Db::HasColumn(std::string_view table, std::string_view column) { VYN_DB_LOCKED(HasColumn(table, column)); }
#undef VYN_DB_LOCKED

Result<int64_t> Db::Insert(std::string_view sql, const Params& params) {
  // The lock spans both the insert and the row ID read, so no other insert through this Db can
  // come between them.
  std::lock_guard lk(mu_);
  if (!conn_) return Closed();
  auto r = conn_->Exec(sql, params);
  if (!r) return r;
  return conn_->LastInsertRowID();
}

Result<Tx> Db::Begin() {
  // The lock moves into the Tx and stays held until it commits or rolls back.
  std::unique_lock lk(mu_);
  if (!conn_) return Closed();
  auto r = conn_->ExecScript("BEGIN IMMEDIATE");
  if (!r) return Wrap("begin", std::move(r).error());
  return Tx(std::move(lk), conn_.get());
}

Status Db::InTx(const std::function<Status(Tx&)>& fn) {
  auto tx = Begin();
  if (!tx) return std::move(tx).error();
  // Any failure from fn rolls the transaction back. Otherwise the result is Commit's, which rolls
  // back by itself on failure.
  auto st = fn(*tx);
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

Result<Held> Db::Hold() {
  std::unique_lock lk(mu_);
  if (!conn_) return Closed();
  // Held keeps the lock until Release, so a run of calls sees no other thread's statements in
  // between.
  return Held(std::move(lk), conn_.get());
}

Result<Tx> Held::Begin() {
  if (!lk_.owns_lock()) return Error("sql: connection was released");
  // The mutex is recursive: the Tx keeps its own hold, so it may outlive this one.
  std::unique_lock lk(*lk_.mutex());
  auto r = conn_->ExecScript("BEGIN IMMEDIATE");
  if (!r) return Wrap("begin", std::move(r).error());
  return Tx(std::move(lk), conn_);
}

void Held::Release() {
  if (lk_.owns_lock()) lk_.unlock();
}

Status Db::Ping() {
  std::lock_guard lk(mu_);
  if (!conn_) return Closed();
  return conn_->QueryRow("SELECT 1", {}, [](const Row&) {});
}

Status Db::Close() {
  std::lock_guard lk(mu_);
  if (!conn_) return Ok();
  // Destroying the Conn finalizes its cached statements and closes the connection. A second Close
  // does nothing.
  conn_.reset();
  return Ok();
}

}  // namespace vyn::base::sqlite
