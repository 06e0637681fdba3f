/*
 * Keeps the instance directory's ".lock" file open by descriptor. AcquireDirLock creates the
 * directory and the file, and Release or the destructor closes it.
 */
#include "instance/dirlock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"

namespace vyn::instance {

DirLock::~DirLock() { (void)Release(); }

base::Status DirLock::Release() {
  if (fd_ < 0) return base::Ok();
  int rc = ::close(fd_);
  // Cleared before the error check, so a later Release (the destructor's) returns Ok and never
  // closes the descriptor twice.
  fd_ = -1;
  if (rc != 0) return base::Error("close profile lock: " + base::ErrnoText(errno));
  return base::Ok();
}

base::Result<std::unique_ptr<DirLock>> AcquireDirLock(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, base::kDirPerm); !st) return base::Wrap("create profile dir", std::move(st).error());
  std::string path = dir + "/.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kPrivateFilePerm);
  if (fd < 0) return base::Errorf("open profile lock: open {}: {}", path, base::ErrnoText(errno));
  return std::unique_ptr<DirLock>(new DirLock(fd));
}

}  // namespace vyn::instance
