#include "base/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vyn::base {
namespace fs = std::filesystem;

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {
Error OsError(std::string_view op, const std::string& path, int e) {
  std::string kind = e == ENOENT ? "not_found" : (e == EEXIST || e == ENOTDIR) ? "exist" : "os";
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(e)), kind);
}
}  // namespace

Status MkdirAll(const std::string& path, mode_t perm) {
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return OsError("mkdir", path, ENOTDIR);
  }
  fs::path p(path);
  if (p.has_parent_path() && p.parent_path() != p) {
    auto parent = p.parent_path().string();
    if (!parent.empty()) VYN_TRY(MkdirAll(parent, perm));
  }
  if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) return OsError("mkdir", path, errno);
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return OsError("mkdir", path, ENOTDIR);
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return OsError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}
}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return OsError("open", path, errno);
  auto st = WriteAll(fd, data, path);
  if (::close(fd) != 0 && st) return OsError("close", path, errno);
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return OsError("open", tmp, errno);
  auto st = WriteAll(fd, data, tmp);
  if (st && ::fsync(fd) != 0) st = OsError("sync", tmp, errno);
  if (::close(fd) != 0 && st) st = OsError("close", tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = OsError("rename", tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Make the rename itself durable.
  auto dir = fs::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status WriteJsonFileAtomic(const std::string& path, const Json& j, mode_t perm) {
  return WriteFileAtomic(path, DumpIndented(j), perm);
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> ExecutableDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("executable path: " + ec.message());
  return exe.parent_path().string();
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Error(fmt::format("remove {}: {}", path, ec.message()));
  return Ok();
}

}  // namespace vyn::base
