#pragma once
// Where a profile's data lives, and the instance database contacts.db.
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace vyn::database {

// The base data directory ("data" beside the executable) for "default" or "", else
// base/profiles/<name>. Never fails: "data" in the working directory when the executable's
// path is unknown.
std::string DataDirForProfile(const std::string& name);
// Same rule over an explicit base directory.
std::string DataDirUnder(const std::string& base, const std::string& name);

class DB {
 public:
  // Creates the directory (0755, with parents) and opens contacts.db in it (WAL, foreign keys,
  // busy timeout 5000 ms, one connection).
  static base::Result<std::unique_ptr<DB>> New(const std::string& dir);
  base::Status Close();
  base::sqlite::Db& Conn() { return *conn_; }
  const std::string& Dir() const { return dir_; }

 private:
  DB() = default;
  std::unique_ptr<base::sqlite::Db> conn_;
  std::string dir_;
  std::mutex mu_;  // kept for services that need to serialise work on this database
};

}  // namespace vyn::database
