#pragma once
// Where a profile's data lives, and the instance database contacts.db.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace vyn::database {

// The folder name of the program's data in the user's data directory.
inline constexpr const char* kXdgDataFolder = "vyn-desktop";

// What decides where the base data directory lies.
struct DataDirFacts {
  std::optional<std::string> exeDir;  // the running executable's directory; none when unknown
  std::string xdgDataHome;            // $XDG_DATA_HOME, "" when unset
  std::string home;                   // the user's home directory, "" when unknown
};

// True when an executable in exeDir runs from an installed copy: its directory is usr/bin,
// usr/local/bin or .local/bin (any prefix: /usr/bin, ~/.local/bin, a staging root), or lies
// below /usr or /opt. A build folder, or any other folder named bin, is none of these.
bool IsInstalledLocation(const std::string& exeDir);

// The base data directory: installed → $XDG_DATA_HOME/vyn-desktop (an absolute value only), else
// <home>/.local/share/vyn-desktop; otherwise "data" beside the executable. "data" in the working
// directory when the executable's path, or for an installed copy the home, is unknown.
std::string BaseDataDir(const DataDirFacts& facts);

// BaseDataDir of this process for "default" or "", else base/profiles/<name>. Never fails.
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
