#pragma once
// A verified WhatsApp media download into the media cache: the library's download writes into a
// bounded temporary file; size, digest and sniffed content type are checked before the file is
// secured, flushed and placed under its final name. A rejected download leaves no file behind.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "media/cache.hpp"
#include "wa/client.hpp"

namespace vyn::media {

// Error kinds (and exact messages) of a download; they survive every wrapping.
inline constexpr std::string_view kErrExceedsAllowedSize = "media exceeds allowed size";
inline constexpr std::string_view kErrMIMEMismatch = "media MIME does not match kind";
inline constexpr std::string_view kErrSHA256Mismatch = "media SHA-256 mismatch";
inline constexpr std::string_view kErrSizeMismatch = "media size mismatch";
inline constexpr std::string_view kErrWriterClosed = "media download writer is closed";
inline constexpr std::string_view kErrDownloaderNotInitialized = "media downloader is not initialized";

// The plaintext size limit of a media category ("image", "video", "audio", "document",
// "sticker"); 0 for any other.
int64_t MediaSizeLimit(std::string_view category);

struct DownloadDescriptor {
  std::string Kind;  // "image", "video" or "audio"
  std::string MIME;  // declared, may carry parameters
  std::string DirectPath;
  std::string MediaKey;
  std::string FileSHA256;     // declared plaintext digest (32 bytes), may be empty
  std::string FileEncSHA256;  // declared digest of the encrypted file
  uint64_t FileLength = 0;    // declared plaintext length
  bool PTT = false;
};

struct Result {
  std::string Path;    // final path in the cache
  std::string MIME;    // the validated (normalised declared) type
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
};

// Downloads, decrypts and leaves exactly the plaintext in file. It may be called on a thread of
// the downloader's own and should end soon after ctx ends.
using DownloadToFile =
    std::function<base::Status(const base::Context& ctx, const DownloadDescriptor& d, wa::DownloadFile& file)>;

// The client's download with the media-type label of the descriptor's kind. client must outlive
// every Downloader using the function.
DownloadToFile ClientDownloadToFile(wa::Client* client);

// The file handed to the download function: every operation holds mu_ for its whole run, writes
// are stopped at limit bytes, and after Seal() every operation fails with kErrWriterClosed.
// target is not owned and must stay open until Seal() has returned.
class BoundedWriteSeeker final : public wa::DownloadFile {
 public:
  BoundedWriteSeeker(int target, int64_t limit) : target_(target), limit_(limit) {}

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Result<size_t> WriteAt(std::string_view data, int64_t offset) override;
  base::Status Truncate(int64_t size) override;
  base::Result<int64_t> Stat() override;

  void Seal();
  bool ExceededLimit() const;

 private:
  base::Result<size_t> WriteLocked(std::string_view data, int64_t offset, bool atPosition);

  mutable std::mutex mu_;
  int target_;
  int64_t limit_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  bool exceeded_ = false;
  bool sealed_ = false;
};

// ---- Checks, exposed for tests and the media worker. ----

struct DownloadValidation {
  std::string kind;
  std::string mime;  // normalised declared type, parameters dropped
  int64_t limit = 0;
};
base::Result<DownloadValidation> DownloadValidationFor(std::string_view kind, std::string_view declaredMIME);
// Bytes the encrypted stream may take for a plaintext limit: whole 16-byte blocks with at least
// one byte of padding, plus a 10-byte MAC.
base::Result<int64_t> EncryptedTempAllowance(int64_t plaintextLimit);
// The declared type (normalised) when the sniffed header agrees with it and with the kind.
base::Result<std::string> ValidateDownloadedMIME(std::string_view kind, std::string_view declaredMIME,
                                                 std::string_view header);
bool CompatibleMediaMIME(std::string_view a, std::string_view b);
// "sticker" for a ".webp" extension, else by the MIME prefix, else "document".
std::string CategorizeByMime(std::string_view mime, std::string_view ext);

// How long one attempt may take: base plus the declared length at minBytesPerSecond.
struct AttemptDeadline {
  std::chrono::nanoseconds base = std::chrono::seconds(60);
  int64_t minBytesPerSecond = 64 * 1024;
};

// Fetches into the cache. Download may be called from any thread; attempts that outlived their
// deadline are cancelled and joined by the destructor (so the download function's own objects
// must outlive the Downloader).
class Downloader {
 public:
  Downloader(Cache cache, DownloadToFile download, AttemptDeadline deadline = {});
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // key names the cache entry (the transfer's opaque identifier). A download function still
  // running at the attempt's deadline is left behind with a sealed file, and the call fails with
  // "download WhatsApp media: context deadline exceeded" (kind base::kDeadlineExceeded).
  base::Result<Result> Download(const base::Context& ctx, const std::string& key, const DownloadDescriptor& d);

 private:
  Cache cache_;
  DownloadToFile download_;
  AttemptDeadline deadline_;
  std::unique_ptr<base::TaskGroup> attempts_;
};

// How the media worker files a failed download.
struct DownloadFailure {
  std::string category;  // an error category of the transfer store
  bool retryable = false;
  std::string outcome;   // the download outcome metric
};
DownloadFailure ClassifyDownloadFailure(const base::Error& err);

}  // namespace vyn::media
