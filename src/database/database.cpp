#include "database/database.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/files.hpp"

namespace vyn::database {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// $HOME, else the password database's entry for this user (a service may run without HOME).
std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "";
}

bool IsAbsolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

// dir + "/" + rest, without doubling a trailing "/" of dir.
std::string Join(std::string dir, const std::string& rest) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + rest;
}

}  // namespace

bool IsInstalledLocation(const std::string& exeDir) {
  if (!IsAbsolute(exeDir)) return false;
  std::filesystem::path dir = std::filesystem::path(exeDir).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing "/"
  // An installed bin folder: .../usr/bin, .../usr/local/bin (also under a staging root) or
  // .../.local/bin. Any other "bin" (a test's or a tool's folder of links) is a portable copy.
  if (dir.filename() == "bin") {
    auto parent = dir.parent_path();
    if (parent.filename() == "usr" || parent.filename() == ".local") return true;
    if (parent.filename() == "local" && parent.parent_path().filename() == "usr") return true;
  }
  auto it = dir.begin();
  if (it == dir.end() || ++it == dir.end()) return false;  // past the root "/"
  return *it == "usr" || *it == "opt";
}

std::string BaseDataDir(const DataDirFacts& facts) {
  if (!facts.exeDir || !IsAbsolute(*facts.exeDir)) return "data";
  if (!IsInstalledLocation(*facts.exeDir)) return Join(*facts.exeDir, "data");
  // A relative XDG_DATA_HOME is invalid and ignored, as the base directory rules say.
  if (IsAbsolute(facts.xdgDataHome)) return Join(facts.xdgDataHome, kXdgDataFolder);
  if (IsAbsolute(facts.home)) return Join(facts.home, std::string(".local/share/") + kXdgDataFolder);
  return "data";
}

std::string DataDirUnder(const std::string& base, const std::string& name) {
  if (name.empty() || name == "default") return base;
  return base + "/profiles/" + name;
}

std::string DataDirForProfile(const std::string& name) {
  DataDirFacts facts;
  if (auto exe_dir = base::ExecutableDir()) facts.exeDir = *exe_dir;
  if (facts.exeDir && IsInstalledLocation(*facts.exeDir)) {
    facts.xdgDataHome = Env("XDG_DATA_HOME");
    facts.home = HomeDir();
  }
  return DataDirUnder(BaseDataDir(facts), name);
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
