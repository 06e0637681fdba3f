/*
 * Keeps a media cache confined to one directory, "media-cache" under the data directory. NewCache
 * canonicalises that directory, opens it once and records its device and inode in a State that
 * every copy of Cache shares. Each operation first runs EnsureUsable, which checks that the stored
 * path still names that opened directory, and then reaches files relative to the root descriptor.
 * Entries are named either SanitizeKey(key) plus an extension (Put) or key digest, content hash
 * and extension (downloads). Downloads go through CreateDownloadTemp, FinalDownloadPath and then
 * PlaceDownload, which verifies any existing file, renames or drops the temporary file and flushes
 * the directory, all under placementMu.
 */
#include "media/cache.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "media/mime.hpp"

namespace vyn::media {

using beneath::Links;
using beneath::OsError;

namespace {

constexpr mode_t kCacheDirPerm = 0700;
constexpr mode_t kCacheFilePerm = 0600;
constexpr const char* kCacheDirName = "media-cache";
constexpr const char* kAvatarDirName = "avatars";
// The number of random temporary names CreateDownloadTemp tries, each refused only by an existing
// entry, before it gives up.
constexpr int kTempAttempts = 100;

// Sets both the message prefix and the error kind to kUnsafeCachePath, so Unsafe("x") reads
// "unsafe media cache path: x".
base::Error Unsafe(std::string_view detail) {
  return base::Error(fmt::format("{}: {}", kUnsafeCachePath, detail), std::string(kUnsafeCachePath));
}

// "%w: %v": the sentinel's kind with the cause's text only.
base::Error UnsafeBecause(std::string_view detail, const base::Error& cause) {
  return Unsafe(fmt::format("{}: {}", detail, cause.Message()));
}

base::Error NotInitialized() { return base::Error(std::string(kCacheNotInitialized)); }

// Keeps the cause's text but takes kind kCacheDurabilityPending, so a caller can tell that the
// file is already in place and only the flush failed.
base::Error DurabilityPending(const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", kCacheDurabilityPending, cause.Message()),
                     std::string(kCacheDurabilityPending));
}

// Device and inode together identify a file, so a directory or file replaced under the same path
// shows up as a mismatch.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// filepath.Base(name) == name, without the "." and ".." that would name the root or its parent.
bool IsBareName(std::string_view name) {
  // The NUL test matters because c_str() would silently cut the name at an embedded NUL.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The joined path is cleaned, so a name with ".." can step out of dir; callers check the result
// with PathWithinRoot.
std::string JoinPath(std::string_view dir, std::string_view name) {
  return CleanPath(fmt::format("{}/{}", dir, name));
}

// Cleans first, so "a/b/" gives "b"; "/" stays "/", and a path without a slash comes back whole.
std::string BaseName(std::string_view path) {
  std::string p = CleanPath(path);
  if (p == "/") return p;
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// realpath resolves every link and dot segment into a PATH_MAX buffer; on failure errno is
// reported with the path.
base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return OsError("realpath", path, errno);
  return std::string(buf);
}

base::Status WriteAll(int fd, std::string_view data, std::string_view name) {
  // write may accept fewer bytes than asked, so the loop drops what was written and retries, also
  // after EINTR.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Creates or truncates name beneath dir (mode 0600 when created) and writes content.
base::Status WriteBeneath(int dir, std::string_view name, std::string_view content, Links links) {
  // beneath::Open returns a negative errno on failure, hence -fd.
  int fd = beneath::Open(dir, name, O_WRONLY | O_CREAT | O_TRUNC, kCacheFilePerm, links);
  if (fd < 0) return OsError("open", name, -fd);
  UniqueFd f(fd);
  VYN_TRY(WriteAll(f.Get(), content, name));
  // Returning Close's status rather than letting the destructor close means an error reported at
  // close is not lost.
  return f.Close();
}

// Names in a directory opened for reading, in the order the listing gives them.
base::Result<std::vector<std::string>> ReadNames(int dir) {
  // A fresh descriptor for "." is opened because fdopendir takes ownership and closedir closes it,
  // which leaves the caller's dir descriptor open.
  int fd = beneath::Open(dir, ".", O_RDONLY | O_DIRECTORY, 0, Links::kNoSymlinks);
  if (fd < 0) return OsError("open", ".", -fd);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return OsError("fdopendir", ".", e);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return OsError("readdir", ".", e);
  return names;
}

// Compares seconds first, then nanoseconds: mtime 100.5 s against cutoff 100.7 s is before; equal
// times are not.
bool ModifiedBefore(const struct stat& st, const struct timespec& cutoff) {
  if (st.st_mtim.tv_sec != cutoff.tv_sec) return st.st_mtim.tv_sec < cutoff.tv_sec;
  return st.st_mtim.tv_nsec < cutoff.tv_nsec;
}

// Removes old non-directories below dir, descending without following links. Returns the count.
int CleanTree(int dir, const struct timespec& cutoff) {
  auto names = ReadNames(dir);
  // An unreadable directory counts as nothing removed rather than an error.
  if (!names) return 0;
  int removed = 0;
  for (const auto& name : *names) {
    struct stat st{};
    // Lstat does not follow links, so a symbolic link is classed as a non-directory and the link
    // itself is unlinked, not its target.
    if (beneath::Lstat(dir, name, &st, Links::kNoSymlinks) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes open fail on a directory swapped for a link after the lstat; that entry
      // is then skipped.
      int sub = beneath::Open(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, Links::kNoSymlinks);
      if (sub < 0) continue;
      UniqueFd subFd(sub);
      removed += CleanTree(subFd.Get(), cutoff);
      continue;
    }
    // Flag 0 makes unlinkat remove only non-directories; only successful removals are counted.
    if (ModifiedBefore(st, cutoff) && ::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// Accepts either case; an empty string passes, so callers check the length.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// All twelve permission bits must equal 0600 on a regular file, so 0644 and 04600 both fail.
bool SecurePerm(mode_t mode) {
  return S_ISREG(mode) && (mode & 07777) == kCacheFilePerm;
}

// Hashes from the descriptor's current offset to end of file in 64 KiB reads, retrying after
// EINTR.
base::Result<std::string> Sha256Fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::Error("sha256 init failed");
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", "", errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return base::Error("sha256 update failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return base::Error("sha256 final failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

// Shared by every copy of a Cache; the destructor closes the root when the last copy goes.
struct Cache::State {
  ~State() {
    if (root >= 0) ::close(root);
  }
  std::string dir;
  // -1 until NewCache opens the directory; EnsureUsable refuses a negative value.
  int root = -1;
  // Set only after fstat of the opened root succeeded, so rootInfo is never compared while still
  // zeroed.
  bool hasRootInfo = false;
  struct stat rootInfo{};
  mutable std::mutex placementMu;
  std::function<base::Status()> syncDirectory;  // guarded by placementMu; empty means syncRoot
};

// ---- Name rules ----

std::string CacheKeyDigest(std::string_view key) { return base::Sha256Hex(key); }

// Each listed character becomes "_": "user@host/a.b" gives "user_host_a_b".
std::string SanitizeKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == ':' || c == '/' || c == '\\' || c == '@' || c == '.' || c == ' ') c = '_';
  }
  return out;
}

// Works on a lower-cased copy; the length 2 to 11 includes the dot, so ".JPEG" passes as ".jpeg"
// while "." and ".tar.gz" fail.
bool ValidCacheExtension(std::string_view ext) {
  std::string e = base::ToLowerASCII(ext);
  if (e.size() < 2 || e.size() > 11 || e[0] != '.') return false;
  for (size_t i = 1; i < e.size(); ++i) {
    char c = e[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Splits on "/" and rebuilds: "/a/./b/../c//" gives "/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." drops the previous component unless that is ".." too; above a rooted path it vanishes
      // ("/.." gives "/"), in a relative one it is kept ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool PathWithinRoot(std::string_view root, std::string_view target) {
  std::string b = CleanPath(root), t = CleanPath(target);
  // An absolute and a relative path are never treated as nested.
  if ((b.front() == '/') != (t.front() == '/')) return false;  // no relative path between them
  auto comps = [](const std::string& p) {
    std::vector<std::string> out;
    // "." and "/" have no components, so root "." contains every relative target not starting with
    // "..".
    if (p == "." || p == "/") return out;
    for (auto& c : base::Split(p.front() == '/' ? std::string_view(p).substr(1) : std::string_view(p), '/')) {
      out.push_back(c);
    }
    return out;
  };
  auto bc = comps(b), tc = comps(t);
  if (tc.size() < bc.size()) return false;
  for (size_t i = 0; i < bc.size(); ++i) {
    if (bc[i] != tc[i]) return false;
  }
  // Components are compared whole, so "/c/x" is within "/c" but "/cx" is not; after cleaning, ".."
  // can only lead a relative path, so root "." and target "../x" give false.
  return tc.size() == bc.size() || tc[bc.size()] != "..";
}

// ---- Construction ----

base::Result<Cache> NewCache(const std::string& dataDir) {
  // An empty data directory is refused before anything is created.
  if (dataDir.empty()) return Unsafe("data directory is required");
  if (auto st = base::MkdirAll(dataDir, kCacheDirPerm); !st) return base::Wrap("create media data dir", st.error());

  std::error_code ec;
  // The absolute path is canonicalised so the cache path below is built on a link-free data
  // directory.
  auto abs = std::filesystem::absolute(dataDir, ec);
  if (ec) return base::Wrap("resolve media data dir", base::Error(ec.message()));
  auto canonData = RealPath(abs.string());
  if (!canonData) return base::Wrap("canonicalize media data dir", canonData.error());

  std::string cachePath = JoinPath(*canonData, kCacheDirName);
  struct stat st{};
  // A missing media-cache is fine and created next; an existing link or non-directory there is
  // refused.
  if (::lstat(cachePath.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Wrap("inspect media cache dir", OsError("lstat", cachePath, errno));
  } else if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return Unsafe("cache root is not a directory");
  }
  if (auto s = base::MkdirAll(cachePath, kCacheDirPerm); !s) return base::Wrap("create media cache dir", s.error());

  auto resolved = RealPath(cachePath);
  if (!resolved) return base::Wrap("canonicalize media cache dir", resolved.error());
  // With a canonical parent, realpath differing from the joined path means media-cache became a
  // link between the checks.
  if (CleanPath(*resolved) != CleanPath(cachePath)) return Unsafe("cache root resolves outside data directory");

  // Opened before its mode is set so that the chmod cannot be redirected by a link swapped in.
  int root = ::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW refuses a link at the final component.
  if (root < 0) return base::Wrap("open media cache root", OsError("open", *resolved, errno));
  // State takes the descriptor before fchmod, so every later failure closes it through State's
  // destructor.
  auto state = std::make_shared<Cache::State>();
  state->root = root;
  if (::fchmod(root, kCacheDirPerm) != 0) return base::Wrap("secure media cache dir", OsError("chmod", *resolved, errno));
  // This identity, taken from the open descriptor, is what EnsureUsable compares against.
  if (::fstat(root, &state->rootInfo) != 0) return base::Wrap("stat opened media cache root", OsError("stat", ".", errno));
  state->hasRootInfo = true;
  state->dir = CleanPath(*resolved);
  return Cache(std::move(state));
}

std::string Cache::Dir() const { return s_ ? s_->dir : std::string(); }

void Cache::SetSyncDirectory(std::function<base::Status()> fn) const {
  if (!s_) return;
  // Taken under placementMu because PlaceDownload reads syncDirectory while holding the same lock.
  std::lock_guard lock(s_->placementMu);
  s_->syncDirectory = std::move(fn);
}

// ---- Checks ----

base::Status Cache::EnsureUsable() const {
  // Also rejects a relative dir, since the checks below need an absolute path.
  if (!s_ || s_->root < 0 || !s_->hasRootInfo || s_->dir.empty() || s_->dir.front() != '/') {
    return Unsafe("cache root is not canonical");
  }
  struct stat atPath{};
  // lstat, not stat, so a link placed at the cache path is seen as a link.
  if (::lstat(s_->dir.c_str(), &atPath) != 0) return UnsafeBecause("inspect cache root", OsError("lstat", s_->dir, errno));
  if (S_ISLNK(atPath.st_mode) || !S_ISDIR(atPath.st_mode)) return Unsafe("cache root was replaced");
  struct stat opened{};
  if (::fstat(s_->root, &opened) != 0) return UnsafeBecause("stat opened cache root", OsError("stat", ".", errno));
  // The opened descriptor must still be the recorded directory, and the path must lead to it.
  if (!SameFile(opened, s_->rootInfo) || !SameFile(opened, atPath)) return Unsafe("cache root inode changed");
  // lstat checks only the last component; resolving the full path again catches a link swapped
  // into any ancestor.
  auto resolved = RealPath(s_->dir);
  if (!resolved) return UnsafeBecause("resolve cache root", resolved.error());
  if (CleanPath(*resolved) != CleanPath(s_->dir)) return Unsafe("cache root changed");
  return base::Ok();
}

// ---- Reads ----

std::string Cache::FirstRegularEntryWithPrefix(std::string_view prefix) const {
  // Scans in directory order and returns the first regular entry with the prefix; links and
  // directories are skipped.
  if (!s_ || s_->root < 0) return {};
  auto names = ReadNames(s_->root);
  if (!names) return {};
  for (const auto& name : *names) {
    if (!name.starts_with(prefix)) continue;
    struct stat st{};
    if (beneath::Lstat(s_->root, name, &st) == 0 && S_ISREG(st.st_mode)) return JoinPath(s_->dir, name);
  }
  return {};
}

std::string Cache::Get(const std::string& key) const {
  // Glob characters in the key are refused outright.
  if (!s_ || key.empty() || key.find_first_of("*?[]") != std::string::npos) return {};
  if (!EnsureUsable()) return {};
  // Downloads named "digest-hash.ext" are looked up before Put's entries "sanitized.ext".
  if (auto p = FirstRegularEntryWithPrefix(CacheKeyDigest(key) + "-"); !p.empty()) return p;
  return FirstRegularEntryWithPrefix(SanitizeKey(key) + ".");
}

std::string Cache::GetAvatar(const std::string& jid) const {
  if (!s_ || !EnsureUsable()) return {};
  std::string name = SanitizeKey(jid) + ".jpg";
  struct stat st{};
  std::string rel = std::string(kAvatarDirName) + "/" + name;
  // No links are allowed on the way, so an "avatars" link makes the lookup fail.
  if (beneath::Lstat(s_->root, rel, &st, Links::kNoSymlinks) != 0 || !S_ISREG(st.st_mode)) return {};
  return JoinPath(s_->dir, rel);
}

base::Result<UniqueFd> Cache::OpenCachedFile(const std::string& path) const {
  if (!s_) return NotInitialized();
  VYN_TRY(EnsureUsable());
  std::string clean = CleanPath(path);
  // The root itself is refused; the path must lie strictly beneath it so that stripping dir plus
  // "/" leaves a relative name, e.g. "/d/media-cache/avatars/x.jpg" gives "avatars/x.jpg".
  if (clean == s_->dir || !PathWithinRoot(s_->dir, clean)) return Unsafe("cached file outside cache root");
  std::string rel = clean.substr(s_->dir.size() + 1);
  // Non-blocking so that a FIFO planted in the cache cannot hold the caller in open.
  int fd = beneath::Open(s_->root, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, Links::kNoSymlinks);
  if (fd < 0) return OsError("open cached file", rel, -fd);
  UniqueFd file(fd);
  struct stat st{};
  if (::fstat(file.Get(), &st) != 0) return OsError("stat cached file", rel, errno);
  // fstat on the opened descriptor checks the file actually opened, not whatever the path names
  // now.
  if (!S_ISREG(st.st_mode)) return base::Error(fmt::format("open cached file {}: not a regular file", rel), "os");
  return file;
}

// ---- Writes ----

base::Result<std::string> Cache::Put(const std::string& key, std::string_view content, std::string ext) const {
  if (!s_) return NotInitialized();
  VYN_TRY(EnsureUsable());
  std::string k = SanitizeKey(key);
  // "png" becomes ".png"; an empty ext becomes "." and is then refused as invalid.
  if (ext.empty() || ext.front() != '.') ext = "." + ext;
  ext = base::ToLowerASCII(ext);
  if (!ValidCacheExtension(ext)) return Unsafe("invalid cache extension");
  std::string path = JoinPath(s_->dir, k + ext);
  if (!PathWithinRoot(s_->dir, path)) return Unsafe("cache target escaped root");
  // O_TRUNC in WriteBeneath overwrites an earlier entry for the same key.
  if (auto st = WriteBeneath(s_->root, BaseName(path), content, Links::kInside); !st) {
    return base::Wrap("write cache file", st.error());
  }
  return path;
}

base::Result<std::string> Cache::PutAvatar(const std::string& jid, std::string_view content) const {
  if (!s_) return NotInitialized();
  VYN_TRY(EnsureUsable());
  struct stat st{};
  if (int rc = beneath::Lstat(s_->root, kAvatarDirName, &st); rc == 0) {
    // An existing "avatars" must be a real directory; a missing one is created next.
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Unsafe("avatar cache is not a directory");
  } else if (rc != -ENOENT) {
    return OsError("lstat", kAvatarDirName, -rc);
  }
  // EEXIST is accepted because another caller may create the directory between the lstat and
  // mkdirat.
  if (::mkdirat(s_->root, kAvatarDirName, kCacheDirPerm) != 0 && errno != EEXIST) {
    return OsError("mkdirat", kAvatarDirName, errno);
  }
  std::string path = JoinPath(s_->dir, fmt::format("{}/{}.jpg", kAvatarDirName, SanitizeKey(jid)));
  if (!PathWithinRoot(s_->dir, path)) return Unsafe("avatar target escaped root");
  // No link at all on the way: "avatars" must stay the real directory checked above.
  VYN_TRY(WriteBeneath(s_->root, fmt::format("{}/{}", kAvatarDirName, BaseName(path)), content, Links::kNoSymlinks));
  return path;
}

base::Result<int> Cache::Clean(std::chrono::nanoseconds maxAge) const {
  if (!s_) return 0;
  VYN_TRY(EnsureUsable());
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto cutoffNs = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) - maxAge;
  // Flooring keeps nanoseconds in [0, 1e9): now 100.2 s with maxAge 0.5 s gives cutoff 99 s and
  // 700000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(cutoffNs);
  struct timespec cutoff{};
  cutoff.tv_sec = static_cast<time_t>(secs.count());
  cutoff.tv_nsec = static_cast<long>((cutoffNs - secs).count());
  // Walks from the root descriptor, so the cache path is not resolved again while deleting.
  return CleanTree(s_->root, cutoff);
}

// ---- Downloads ----

base::Result<DownloadTemp> Cache::CreateDownloadTemp() const {
  if (!s_) return NotInitialized();
  VYN_TRY(EnsureUsable());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char raw[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so it is called until all 16 are filled, giving
    // 32 hex digits.
    while (got < sizeof raw) {
      ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Wrap("generate media download temp name", OsError("getrandom", "", errno));
      }
      got += static_cast<size_t>(n);
    }
    std::string name = ".download-" + base::HexEncode(std::string_view(raw, sizeof raw));
    // O_EXCL never reuses an existing entry, even a link; -EEXIST only prompts a fresh name.
    int fd = beneath::Open(s_->root, name, O_RDWR | O_CREAT | O_EXCL, kCacheFilePerm, Links::kNoSymlinks);
    if (fd == -EEXIST) continue;
    if (fd < 0) return base::Wrap("create media download temp", OsError("open", name, -fd));
    UniqueFd file(fd);
    // The mode given with O_CREAT is reduced by the umask, so fchmod sets exactly 0600.
    if (::fchmod(file.Get(), kCacheFilePerm) != 0) {
      auto err = OsError("chmod", name, errno);
      // Closed before the name is removed.
      file.Reset();
      (void)RemoveWithinRoot(name);
      return base::Wrap("secure media download temp", err);
    }
    return DownloadTemp{std::move(file), std::move(name)};
  }
  return base::Error("allocate unique media download temp name");
}

base::Result<std::string> Cache::FinalDownloadPath(const std::string& key, const std::string& contentHash,
                                                   std::string_view mime) const {
  // A null cache fails here in EnsureUsable with kind kUnsafeCachePath.
  VYN_TRY(EnsureUsable());
  if (key.empty()) return Unsafe("cache key is required");
  // Exactly 64 hex digits, the length of a SHA-256 hex digest; either case passes and is
  // lower-cased when compared.
  if (contentHash.size() != 64 || !IsHex(contentHash)) return Unsafe("invalid content hash");
  std::string ext = base::ToLowerASCII(ExtFromMime(mime));
  if (!ValidCacheExtension(ext)) return Unsafe("invalid MIME extension");
  // For example "<key digest>-<content hash>.png"; the key is hashed, so its characters never
  // reach the name.
  std::string path = JoinPath(s_->dir, CacheKeyDigest(key) + "-" + contentHash + ext);
  if (!PathWithinRoot(s_->dir, path)) return Unsafe("cache target escaped root");
  return path;
}

base::Result<ExistingDownload> Cache::VerifiedDownload(const std::string& finalName, int64_t size,
                                                       const std::string& contentHash) const {
  struct stat before{};
  if (int rc = beneath::Lstat(s_->root, finalName, &before); rc != 0) {
    // No entry at the final name means the temporary file can be renamed there.
    if (rc == -ENOENT) return ExistingDownload::kNone;
    return base::Wrap("inspect cached media collision", OsError("lstat", finalName, -rc));
  }
  // lstat leaves a link classed as non-regular, so a link, or a regular file of a different size,
  // is a conflict and is never overwritten.
  if (!S_ISREG(before.st_mode) || before.st_size != size) return Unsafe("conflicting deterministic cache target");

  // O_NONBLOCK: should a FIFO be swapped in after the check, opening it must not hang.
  int fd = beneath::Open(s_->root, finalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, Links::kNoSymlinks);
  if (fd < 0) return base::Wrap("open cached media collision", OsError("open", finalName, -fd));
  UniqueFd file(fd);
  struct stat opened{};
  if (::fstat(file.Get(), &opened) != 0) return base::Wrap("open cached media collision", OsError("stat", finalName, errno));
  // What is hashed and repaired below must be the file that was inspected.
  if (!SameFile(opened, before)) return Unsafe("cached media changed during verification");
  auto digest = Sha256Fd(file.Get());
  if (!digest) return base::Wrap("hash cached media collision", digest.error());
  // The expected hash is lower-cased before comparison, so an upper-case contentHash still
  // matches.
  if (*digest != base::ToLowerASCII(contentHash)) return Unsafe("conflicting deterministic cache hash");

  if (!SecurePerm(before.st_mode)) {
    // Repairs the mode through the verified descriptor and fsyncs so the new mode is persisted.
    if (::fchmod(file.Get(), kCacheFilePerm) != 0) {
      return base::Wrap("repair cached media permissions", OsError("chmod", finalName, errno));
    }
    if (::fsync(file.Get()) != 0) {
      return base::Wrap("sync repaired cached media permissions", OsError("fsync", finalName, errno));
    }
  }
  struct stat after{};
  if (int rc = beneath::Lstat(s_->root, finalName, &after); rc != 0) {
    return base::Wrap("recheck cached media collision", OsError("lstat", finalName, -rc));
  }
  // Checking again after hashing catches a replacement by rename, a size change or a mode changed
  // back.
  if (!SameFile(after, before) || after.st_size != before.st_size || !SecurePerm(after.st_mode)) {
    return Unsafe("cached media changed during verification");
  }
  return ExistingDownload::kIdentical;
}

base::Status Cache::PlaceDownload(const std::string& tempName, const std::string& finalName, int64_t size,
                                  const std::string& contentHash) const {
  if (!s_) return Unsafe("cache root is not canonical");
  // Serialises placements so two downloads of one final name cannot both verify and then rename;
  // it also guards syncDirectory.
  std::lock_guard lock(s_->placementMu);
  VYN_TRY(EnsureUsable());
  auto existing = VerifiedDownload(finalName, size, contentHash);
  if (!existing) return std::move(existing).error();
  auto sync = [this]() { return s_->syncDirectory ? s_->syncDirectory() : SyncRoot(); };
  if (*existing == ExistingDownload::kIdentical) {
    // Identical content already exists: its directory entry is flushed before the redundant
    // temporary file is removed.
    if (auto st = sync(); !st) return DurabilityPending(st.error());
    if (auto st = RemoveWithinRoot(tempName); !st) return base::Wrap("remove redundant media download", st.error());
    return base::Ok();
  }
  // Reached only when no entry existed at verification; a failed rename leaves the temporary file
  // for the caller.
  VYN_TRY(RenameWithinRoot(tempName, finalName));
  if (auto st = sync(); !st) return DurabilityPending(st.error());
  return base::Ok();
}

base::Status Cache::RenameWithinRoot(const std::string& from, const std::string& to) const {
  VYN_TRY(EnsureUsable());
  // Bare names keep both ends directly in the root.
  if (!IsBareName(from) || !IsBareName(to)) return Unsafe("invalid cache rename");
  // Bare names are looked up in the root itself; renameat follows no link in either.
  if (::renameat(s_->root, from.c_str(), s_->root, to.c_str()) != 0) {
    return base::Wrap("atomically place downloaded media", OsError("rename", from + " " + to, errno));
  }
  return base::Ok();
}

base::Status Cache::RemoveWithinRoot(const std::string& name) const {
  // Works on the root descriptor without EnsureUsable; only the bare-name rule is checked.
  if (!s_ || s_->root < 0 || !IsBareName(name)) return Unsafe("invalid cache removal");
  if (::unlinkat(s_->root, name.c_str(), 0) == 0) return base::Ok();
  int e = errno;
  // Flag 0 fails with EISDIR on a directory, so removal is retried with AT_REMOVEDIR, which
  // removes only an empty directory.
  if (e == EISDIR && ::unlinkat(s_->root, name.c_str(), AT_REMOVEDIR) == 0) return base::Ok();
  // After a failed retry, the retry's own error is reported.
  if (e == EISDIR) e = errno;
  // A missing name counts as removed, so removing twice succeeds.
  if (e == ENOENT) return base::Ok();
  return OsError("remove", name, e);
}

base::Status Cache::SyncRoot() const {
  VYN_TRY(EnsureUsable());
  // A separate descriptor is opened and fsynced so that renames and removals in the root reach the
  // disk.
  int fd = beneath::Open(s_->root, ".", O_RDONLY | O_DIRECTORY, 0, Links::kNoSymlinks);
  if (fd < 0) return base::Wrap("open media cache directory for sync", OsError("open", ".", -fd));
  UniqueFd dir(fd);
  if (::fsync(dir.Get()) != 0) return base::Wrap("sync media cache directory", OsError("fsync", ".", errno));
  return base::Ok();
}

}  // namespace vyn::media
