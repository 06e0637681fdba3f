#pragma once
// File helpers: directories 0755, private files 0600, whole-file replacement through "<name>.tmp".
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::base {

inline constexpr mode_t kDirPerm = 0755;
inline constexpr mode_t kPrivateFilePerm = 0600;

// Creates the directory and its parents. Errors carry the OS message; kind "exist" when a
// non-directory is in the way.
Status MkdirAll(const std::string& path, mode_t perm = kDirPerm);
// Reads a whole file; kind "not_found" when it does not exist.
Result<std::string> ReadFile(const std::string& path);
// Writes data to path + ".tmp" (created with perm, flushed to disk), then renames it over path.
// On failure the previous file is left as it was and the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm = kPrivateFilePerm);
// DumpIndented(j) written through WriteFileAtomic.
Status WriteJsonFileAtomic(const std::string& path, const Json& j, mode_t perm = kPrivateFilePerm);
// Writes data to path directly (create or truncate) with perm.
Status WriteFile(const std::string& path, std::string_view data, mode_t perm = kPrivateFilePerm);
bool IsDir(const std::string& path);
bool Exists(const std::string& path);
// The directory of the running executable, or an error when /proc/self/exe cannot be read.
Result<std::string> ExecutableDir();
// Removes path and everything below it; a missing path is not an error.
Status RemoveAll(const std::string& path);
// The OS error text for errno e, e.g. "no such file or directory".
std::string ErrnoText(int e);

}  // namespace vyn::base
