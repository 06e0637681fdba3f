#pragma once
// The instance's on-disk media cache, confined to one directory that is opened once and
// re-checked before every operation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "media/fd.hpp"

namespace vyn::media {

// Error kinds. Every refusal on grounds of path safety or cache integrity has kind
// kUnsafeCachePath and a message beginning "unsafe media cache path: ".
inline constexpr std::string_view kUnsafeCachePath = "unsafe media cache path";
// The downloaded file is in its final place but the directory flush failed.
inline constexpr std::string_view kCacheDurabilityPending = "media cache durability pending";
inline constexpr std::string_view kCacheNotInitialized = "media cache not initialized";

// A private temporary file inside the cache, open for reading and writing.
struct DownloadTemp {
  UniqueFd file;
  std::string name;  // bare name inside the cache directory
};

// Whether the final name of a download already holds the same content.
enum class ExistingDownload { kNone, kIdentical };

// A cheap handle: copies share one root descriptor and one placement lock, which live as long
// as the last copy. A default-constructed Cache is the null cache: the read operations give
// empty text, Clean gives 0 and the writing operations fail with "media cache not initialized".
// All operations may be called from any thread; only PlaceDownload is serialised.
class Cache {
 public:
  Cache() = default;

  bool IsNull() const { return s_ == nullptr; }
  // The canonical absolute path of the cache directory; empty for the null cache.
  std::string Dir() const;

  // The path of a file cached under key (a verified download before a plain entry), or empty
  // text when there is none, the key is empty or holds a glob character, or the cache is unusable.
  std::string Get(const std::string& key) const;
  // Writes content as SanitizeKey(key) + the lower-cased extension (a "." is added in front when
  // missing); returns the path written.
  base::Result<std::string> Put(const std::string& key, std::string_view content, std::string ext) const;
  // The path of the cached avatar of jid (a regular file under "avatars"), or empty text.
  std::string GetAvatar(const std::string& jid) const;
  // Stores a JPEG avatar under "avatars"; returns the path written.
  base::Result<std::string> PutAvatar(const std::string& jid, std::string_view content) const;
  // Removes every non-directory entry of the tree last modified more than maxAge ago; returns
  // how many were removed. Errors while walking or removing are skipped.
  base::Result<int> Clean(std::chrono::nanoseconds maxAge) const;

  // Opens a cached file read-only for serving. path must lie beneath Dir() and name a regular
  // file reached without any symbolic link. Fails with kind kUnsafeCachePath for a path outside
  // the cache, "not_found" when it is missing, "os" otherwise.
  base::Result<UniqueFd> OpenCachedFile(const std::string& path) const;

  // ---- Used by the downloader, in this order. ----

  // Fails (kind kUnsafeCachePath) unless the cache path still names the directory opened at start.
  base::Status EnsureUsable() const;
  // Creates ".download-" + 32 random hex digits exclusively, mode 0600.
  base::Result<DownloadTemp> CreateDownloadTemp() const;
  // dir + "/" + CacheKeyDigest(key) + "-" + contentHash + ExtFromMime(mime).
  base::Result<std::string> FinalDownloadPath(const std::string& key, const std::string& contentHash,
                                              std::string_view mime) const;
  // Moves the temporary file to finalName, or, when finalName already holds the same content,
  // removes the temporary file; then flushes the directory. A failed flush gives kind
  // kCacheDurabilityPending with the file already in place. On other failures the temporary
  // file is left for the caller to remove.
  base::Status PlaceDownload(const std::string& tempName, const std::string& finalName, int64_t size,
                             const std::string& contentHash) const;
  // Removes a bare name inside the cache; a missing name counts as removed.
  base::Status RemoveWithinRoot(const std::string& name) const;

  // Replaces the directory flush that PlaceDownload uses; an empty function restores the real one.
  void SetSyncDirectory(std::function<base::Status()> fn) const;

 private:
  struct State;
  friend base::Result<Cache> NewCache(const std::string& dataDir);
  explicit Cache(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Status SyncRoot() const;
  base::Status RenameWithinRoot(const std::string& from, const std::string& to) const;
  base::Result<ExistingDownload> VerifiedDownload(const std::string& finalName, int64_t size,
                                                  const std::string& contentHash) const;
  std::string FirstRegularEntryWithPrefix(std::string_view prefix) const;

  std::shared_ptr<State> s_;
};

// Creates dataDir/media-cache (mode 0700, refusing a link or a non-directory there) and opens it
// as the cache's root.
base::Result<Cache> NewCache(const std::string& dataDir);

// SHA-256 of the key as 64 lower-case hex digits.
std::string CacheKeyDigest(std::string_view key);
// Every ":", "/", "\", "@", "." and space replaced by "_".
std::string SanitizeKey(std::string_view key);
// Lexically: target is root itself or lies beneath it.
bool PathWithinRoot(std::string_view root, std::string_view target);
// "." followed by 1 to 10 of a-z and 0-9, after lower-casing.
bool ValidCacheExtension(std::string_view ext);
// The shortest lexically equivalent path: repeated and trailing "/", "." and resolvable ".."
// removed; "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace vyn::media
