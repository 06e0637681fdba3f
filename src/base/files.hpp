#pragma once
// File helpers: directories 0755, private files 0600, whole-file replacement through "<name>.tmp",
// and bounded reading of regular files named by the user.
#include <cstdint>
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

// A regular file open for reading, with the size fstat reported at opening. Move-only; closes
// the descriptor on destruction. For paths a user names: their size can be checked against a
// limit before anything is read.
class RegularFile {
 public:
  // Refuses anything but a regular file (directory, FIFO, device, socket) before opening it, with
  // kind "not_regular": opening a device can have effects, and reading a FIFO or /dev/zero has no
  // end. The open itself is O_NONBLOCK and checked again with fstat, so a FIFO swapped in between
  // cannot block. A missing file has kind "not_found". Symbolic links are followed.
  static Result<RegularFile> Open(const std::string& path);

  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  uint64_t Size() const { return size_; }
  // The whole file, read from the start. Refuses a file above maxBytes without reading it (kind
  // "too_large"); a file that grew or shrank since Open fails with kind "changed" once that is
  // seen, never holding more than Size() + 1 bytes.
  Result<std::string> ReadAll(uint64_t maxBytes);

 private:
  RegularFile(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;  // as shown in errors
};

// RegularFile::Open(path), then ReadAll(maxBytes).
Result<std::string> ReadRegularFile(const std::string& path, uint64_t maxBytes);

}  // namespace vyn::base
