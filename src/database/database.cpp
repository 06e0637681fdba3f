#include "database/database.hpp"

#include "base/files.hpp"

namespace vyn::database {

std::string DataDirUnder(const std::string& base, const std::string& name) {
  if (name.empty() || name == "default") return base;
  return base + "/profiles/" + name;
}

std::string DataDirForProfile(const std::string& name) {
  auto exe_dir = base::ExecutableDir();
  std::string base_dir = exe_dir ? *exe_dir + "/data" : "data";
  return DataDirUnder(base_dir, name);
}

base::Result<std::unique_ptr<DB>> DB::New(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, base::kDirPerm); !st) return base::Wrap("create data dir", std::move(st).error());
  auto conn = base::sqlite::Db::Open(dir + "/contacts.db");
  if (!conn) return base::Wrap("open database", std::move(conn).error());
  if (auto st = (*conn)->Ping(); !st) {
    (void)(*conn)->Close();
    return base::Wrap("ping database", std::move(st).error());
  }
  std::unique_ptr<DB> db(new DB());
  db->conn_ = std::move(*conn);
  db->dir_ = dir;
  return db;
}

base::Status DB::Close() {
  if (!conn_) return base::Ok();
  return conn_->Close();
}

}  // namespace vyn::database
