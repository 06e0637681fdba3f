#pragma once
// Descriptor ownership and name resolution confined beneath an open directory.
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

#include "base/error.hpp"

namespace vyn::media {

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset();
  // Closes the descriptor and reports the close error ("close: …"); a closed handle is a no-op.
  base::Status Close();

 private:
  int fd_ = -1;
};

namespace beneath {

// How far a lookup may follow symbolic links: never magic links (/proc/self/fd/…), never out
// of the directory, and with kNoSymlinks no symbolic link at all, even one that stays inside.
enum class Links { kInside, kNoSymlinks };

// openat2(dir, name, flags, mode) with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (plus
// RESOLVE_NO_SYMLINKS for kNoSymlinks). Absolute names and ".." escapes fail with EXDEV. O_CLOEXEC
// is always added. Returns the descriptor, or -errno (EINVAL for a name holding a NUL byte).
int Open(int dir, std::string_view name, int flags, mode_t mode, Links links);
// The status of name beneath dir without following a final symbolic link. 0 or -errno.
int Lstat(int dir, std::string_view name, struct stat* st, Links links = Links::kInside);
// "<op> <name>: <OS text>" with kind "not_found" for ENOENT and "os" otherwise; takes e >= 0.
// EXDEV reads "path escapes from parent".
base::Error OsError(std::string_view op, std::string_view name, int e);

}  // namespace beneath
}  // namespace vyn::media
