/*
 * These are POSIX wrappers for creating directories, reading and writing whole files, and reading
 * user-named regular files up to a limit. Each one turns errno into an Error through OsError, so
 * callers can test kinds such as "not_found" or "exist". WriteFileAtomic writes a sibling
 * temporary file, syncs it and renames it over the target. RegularFile checks a path's type, opens
 * it, checks the descriptor again and records its size. ReadAll then reads exactly that many bytes
 * and fails if the file no longer matches.
 */
#include "base/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/strings.hpp"

namespace vyn::base {
namespace fs = std::filesystem;

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  // Only the first letter is lowered, so the text reads well inside a sentence: "No such file or
  // directory" becomes "no such file or directory".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {
Error OsError(std::string_view op, const std::string& path, int e) {
  // EEXIST and ENOTDIR both give kind "exist", which MkdirAll uses when a non-directory is in the
  // way.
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
  // The parent of "/" is "/" itself, so this check ends the recursion there. For "a/b" with
  // neither present, the call for "a" finds no parent and creates "a", then "a/b" is made below.
  if (p.has_parent_path() && p.parent_path() != p) {
    auto parent = p.parent_path().string();
    if (!parent.empty()) VYN_TRY(MkdirAll(parent, perm));
  }
  // EEXIST is tolerated because the directory may appear between the stat and this call. The stat
  // after it confirms that what exists is a directory.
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
      // errno is saved first because close below may overwrite it.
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
    // write may take only part of the data, so the loop retries the rest from where it stopped.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}
}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return OsError("open", path, errno);
  auto st = WriteAll(fd, data, path);
  // A close failure is reported only when writing succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && st) return OsError("close", path, errno);
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return OsError("open", tmp, errno);
  auto st = WriteAll(fd, data, tmp);
  // Each step runs only while every earlier one succeeded. The sync makes the data durable before
  // the rename lets path name it, so a crash leaves either the old file or the complete new one.
  if (st && ::fsync(fd) != 0) st = OsError("sync", tmp, errno);
  if (::close(fd) != 0 && st) st = OsError("close", tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = OsError("rename", tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Make the rename itself durable.
  auto dir = fs::path(path).parent_path().string();
  // A path with no directory part lives in the current directory. A failure to open or sync the
  // directory is ignored, since the file is already in place.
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
  // lstat does not follow symbolic links, so a link whose target is missing still counts as
  // existing. IsDir uses stat and does follow them.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> ExecutableDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("executable path: " + ec.message());
  return exe.parent_path().string();
}

namespace {

// Paths in errors are cut here: a user-given path can be of any length.
constexpr size_t kPathExcerptBytes = 256;

const char* NonRegularName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

Error NotRegular(const std::string& shown, mode_t mode) {
  return Error(fmt::format("{} is {}, not a regular file", shown, NonRegularName(mode)), "not_regular");
}

}  // namespace

Result<RegularFile> RegularFile::Open(const std::string& path) {
  std::string shown = Excerpt(path, kPathExcerptBytes);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return OsError("open", shown, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(shown, st.st_mode);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return OsError("open", shown, errno);
  RegularFile f(fd, 0, std::move(shown));
  // From here on, every error return happens while f owns the descriptor, so its destructor closes
  // it. The recorded size comes from the opened descriptor, not from the first stat.
  if (::fstat(fd, &st) != 0) return OsError("stat", f.path_, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(f.path_, st.st_mode);
  f.size_ = static_cast<uint64_t>(st.st_size);
  return f;
}

// The source is left with -1, so its destructor closes nothing.
RegularFile::RegularFile(RegularFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), path_(std::move(o.path_)) {}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    path_ = std::move(o.path_);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> RegularFile::ReadAll(uint64_t maxBytes) {
  if (fd_ < 0) return Error(fmt::format("read {}: file is not open", path_));
  if (size_ > maxBytes)
    return Error(fmt::format("{} is {} bytes, above the limit of {}", path_, size_, maxBytes), "too_large");
  auto changed = [&] { return Error(fmt::format("{} changed while being read", path_), "changed"); };
  auto preadSome = [&](char* buf, size_t n, uint64_t at) -> ssize_t {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(at));
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  // Reads use explicit offsets, so ReadAll always starts at byte 0 whatever the descriptor's
  // offset. Example: Size() is 10 and the file has been cut to 6 bytes; the first read returns 6,
  // the next returns 0, and the result is "changed".
  std::string out(static_cast<size_t>(size_), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = preadSome(out.data() + done, out.size() - done, done);
    if (n < 0) return OsError("read", path_, errno);
    if (n == 0) return changed();  // shorter than when opened
    done += static_cast<size_t>(n);
  }
  char extra;
  // A one-byte probe past the expected end detects growth. For an empty file the loop is skipped
  // and only this probe runs.
  ssize_t n = preadSome(&extra, 1, done);
  if (n < 0) return OsError("read", path_, errno);
  if (n > 0) return changed();  // longer than when opened
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, uint64_t maxBytes) {
  auto f = RegularFile::Open(path);
  if (!f) return std::move(f).error();
  return f->ReadAll(maxBytes);
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // remove_all reports no error for a missing path, so only real failures reach ec.
  fs::remove_all(path, ec);
  if (ec) return Error(fmt::format("remove {}: {}", path, ec.message()));
  return Ok();
}

}  // namespace vyn::base
