#include "media/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/files.hpp"

namespace vyn::media {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status UniqueFd::Close() {
  if (fd_ < 0) return base::Ok();
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so no retry.
  if (::close(fd) != 0) return beneath::OsError("close", "", errno);
  return base::Ok();
}

namespace beneath {

int Open(int dir, std::string_view name, int flags, mode_t mode, Links links) {
  if (name.find('\0') != std::string_view::npos) return -EINVAL;
  std::string path(name);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode unless the file may be created.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::kNoSymlinks) how.resolve |= RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename made the kernel's race check give up; try again.
    if (errno == EINTR || errno == EAGAIN) continue;
    return -errno;
  }
}

int Lstat(int dir, std::string_view name, struct stat* st, Links links) {
  // O_PATH | O_NOFOLLOW yields the final link itself rather than its target.
  int fd = Open(dir, name, O_PATH | O_NOFOLLOW, 0, links);
  if (fd < 0) return fd;
  int rc = ::fstat(fd, st) == 0 ? 0 : -errno;
  ::close(fd);
  return rc;
}

base::Error OsError(std::string_view op, std::string_view name, int e) {
  // Beneath a directory EXDEV is RESOLVE_BENEATH's refusal, not a cross-device operation.
  std::string why = e == EXDEV ? "path escapes from parent" : base::ErrnoText(e);
  std::string text = name.empty() ? fmt::format("{}: {}", op, why) : fmt::format("{} {}: {}", op, name, why);
  return base::Error(std::move(text), e == ENOENT ? "not_found" : "os");
}

}  // namespace beneath
}  // namespace vyn::media
