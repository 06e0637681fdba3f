#pragma once
// SQLite access: one connection behind a mutex, prepared and bound statements only (cached per
// SQL text), RAII transactions that roll back unless committed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vyn::base::sqlite {

inline constexpr std::string_view kNoRows = "sql: no rows in result set";
inline constexpr std::string_view kConstraint = "sqlite constraint";

struct Blob {
  std::string bytes;
};

// A bound parameter.
class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <typename T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value(nullptr)) {}
  // Text bound without a copy: it must outlive the call the value is passed to.
  static Value Ref(std::string_view v) {
    Value out;
    out.v_.emplace<std::string_view>(v);
    return out;
  }

  using Variant = std::variant<std::nullptr_t, int64_t, double, std::string, Blob, std::string_view>;
  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

using Params = std::vector<Value>;

// One row during a query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  enum class Type { Null, Integer, Float, Text, Blob };

  int Columns() const;
  bool IsNull(int i) const;
  // The storage class of the value (column affinity may leave text in an INTEGER column).
  Type TypeOf(int i) const;
  int64_t Int(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;   // NULL reads as ""
  std::string Blob(int i) const;
  std::string_view TextView(int i) const;
  std::string Name(int i) const;

 private:
  sqlite3_stmt* s_;
};

using RowFn = std::function<void(const Row&)>;

// Operations on the raw connection, no locking: used by Db (under its mutex) and Tx.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs one or more statements without parameters (schema text).
  Status ExecScript(std::string_view sql);
  // Runs one statement with parameters; the number of changed rows on success.
  Result<int64_t> Exec(std::string_view sql, const Params& params = {});
  // Runs a query; fn is called for every row. fn must not run other statements.
  Status Query(std::string_view sql, const Params& params, const RowFn& fn);
  // Like Query, expecting at least one row; only the first is passed to fn. kind kNoRows when none.
  Status QueryRow(std::string_view sql, const Params& params, const RowFn& fn);
  int64_t LastInsertRowID() const;
  // True when the table has the column (PRAGMA table_info).
  Result<bool> HasColumn(std::string_view table, std::string_view column);
  sqlite3* Raw() { return db_; }
  // Runs inside every Tx on this connection just before its COMMIT; an error fails the commit
  // (the transaction is rolled back). Lets work that batches well be done once per transaction.
  void SetBeforeCommit(std::function<Status(Conn&)> fn) { beforeCommit_ = std::move(fn); }

 private:
  friend class Db;
  friend class Tx;
  explicit Conn(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> Prepare(std::string_view sql, const Params& params);
  Error SqlError(std::string_view what, int rc) const;

  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Cache = std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>>;

  sqlite3* db_;
  Cache cache_;
  // The statements used last, newest first: a loop runs the same few statements, and comparing
  // their texts is cheaper than hashing a long one.
  static constexpr size_t kRecent = 4;
  Cache::value_type* recent_[kRecent] = {};
  std::function<Status(Conn&)> beforeCommit_;
};

class Db;

// Holds the connection's lock from Begin until Commit/Rollback/destruction; destruction without
// Commit rolls back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Conn& C() { return *conn_; }
  Result<int64_t> Exec(std::string_view sql, const Params& params = {}) { return conn_->Exec(sql, params); }
  Status Query(std::string_view sql, const Params& params, const RowFn& fn) { return conn_->Query(sql, params, fn); }
  Status QueryRow(std::string_view sql, const Params& params, const RowFn& fn) {
    return conn_->QueryRow(sql, params, fn);
  }
  Status Commit();
  Status Rollback();

 private:
  friend class Db;
  friend class Held;
  Tx(std::unique_lock<std::recursive_mutex> lk, Conn* c) : lk_(std::move(lk)), conn_(c) {}
  std::unique_lock<std::recursive_mutex> lk_;
  Conn* conn_;
  bool open_ = true;
};

// The connection taken for several steps in a row (statements, pragmas, transactions) while
// other threads' calls on the Db wait; given back by Release or destruction. A Tx begun on it may
// end before or after the Held. Used by one thread at a time.
class Held {
 public:
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) = delete;
  ~Held() = default;
  Conn& C() { return *conn_; }
  Status ExecScript(std::string_view sql) { return conn_->ExecScript(sql); }
  Result<int64_t> Exec(std::string_view sql, const Params& params = {}) { return conn_->Exec(sql, params); }
  Status Query(std::string_view sql, const Params& params, const RowFn& fn) { return conn_->Query(sql, params, fn); }
  Status QueryRow(std::string_view sql, const Params& params, const RowFn& fn) {
    return conn_->QueryRow(sql, params, fn);
  }
  // BEGIN IMMEDIATE on the held connection.
  Result<Tx> Begin();
  // Gives the connection back; the Held must not be used afterwards.
  void Release();

 private:
  friend class Db;
  Held(std::unique_lock<std::recursive_mutex> lk, Conn* c) : lk_(std::move(lk)), conn_(c) {}
  std::unique_lock<std::recursive_mutex> lk_;
  Conn* conn_;
};

struct OpenOptions {
  bool wal = true;
  bool foreign_keys = true;
  int busy_timeout_ms = 5000;
  bool create = true;
};

class Db {
 public:
  // Opens (creating) the file, or ":memory:".
  static Result<std::unique_ptr<Db>> Open(const std::string& path, const OpenOptions& opts = {});
  ~Db();

  Status ExecScript(std::string_view sql);
  Result<int64_t> Exec(std::string_view sql, const Params& params = {});
  Status Query(std::string_view sql, const Params& params, const RowFn& fn);
  Status QueryRow(std::string_view sql, const Params& params, const RowFn& fn);
  Result<bool> HasColumn(std::string_view table, std::string_view column);
  // Exec of an insert, returning the new row id under the same lock.
  Result<int64_t> Insert(std::string_view sql, const Params& params = {});
  // BEGIN IMMEDIATE; the returned Tx holds the connection until it ends.
  Result<Tx> Begin();
  // Runs fn inside a transaction; commits when fn succeeds, rolls back otherwise.
  Status InTx(const std::function<Status(Tx&)>& fn);
  // Takes the connection until the returned Held is released or destroyed.
  Result<Held> Hold();
  // Checks the connection.
  Status Ping();
  // Closes the connection; later calls fail with "sql: database is closed".
  Status Close();
  const std::string& Path() const { return path_; }

 private:
  Db() = default;
  std::recursive_mutex mu_;
  std::unique_ptr<Conn> conn_;
  std::string path_;
};

}  // namespace vyn::base::sqlite
