/*
 * Fetches WhatsApp media into the cache and accepts it only after checking it. Download first
 * validates the declared kind, MIME type and length. It then creates a cache temporary file and
 * runs the download function on a task-group thread, which writes through a BoundedWriteSeeker
 * capped at the encrypted allowance. The caller waits on the shared Attempt until the function
 * reports or the attempt context ends, then seals the writer so a thread left behind can no longer
 * touch the file. Size, SHA-256 and the sniffed header are then checked before the file is
 * secured, synced, closed and placed, while the Cleanup guard closes the descriptor and asks the
 * cache to remove the temporary name on every exit.
 */
#include "media/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include "base/crypto.hpp"
#include "base/quote.hpp"
#include "media/mime.hpp"
#include "media/sniff.hpp"
#include "wa/mediacrypto.hpp"
#include "wa/message.hpp"

namespace vyn::media {
namespace {

using base::Error;
using base::Status;

// Message and kind are the same string, so err.Is(kind) still matches after the error is wrapped;
// ClassifyDownloadFailure relies on that.
Error Sentinel(std::string_view kind) { return Error(std::string(kind), std::string(kind)); }
// Adds detail to the message but keeps the bare kind, e.g. message "media size mismatch: declared
// length is zero" with kind "media size mismatch".
Error SentinelF(std::string_view kind, std::string_view detail) {
  return Error(fmt::format("{}: {}", kind, detail), std::string(kind));
}
// Reads errno when it is built, so it must be called right after the failing system call, before
// anything else can change errno.
Error Os(std::string_view op) { return Error(fmt::format("{}: {}", op, std::strerror(errno)), "os"); }

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

}  // namespace

// Plaintext caps in bytes, e.g. video 64 * 1024 * 1024 = 67108864; the 0 for an unknown category
// is rejected by DownloadValidationFor.
int64_t MediaSizeLimit(std::string_view category) {
  if (category == "image") return 16 * 1024 * 1024;
  if (category == "video") return 64 * 1024 * 1024;
  if (category == "audio") return 16 * 1024 * 1024;
  if (category == "document") return 100 * 1024 * 1024;
  if (category == "sticker") return 512000;
  return 0;
}

// ---- BoundedWriteSeeker ----

base::Result<size_t> BoundedWriteSeeker::WriteLocked(std::string_view data, int64_t offset, bool atPosition) {
  // An empty write succeeds even at or past the limit and does not mark the limit as exceeded.
  if (data.empty()) return size_t{0};
  // Example with limit 100, offset 90 and 20 bytes: room is 10, so 10 bytes are written and kept,
  // size_ becomes 100, and the call still fails with the size sentinel.
  int64_t room = limit_ - offset;
  if (room <= 0) {
    exceeded_ = true;
    return Sentinel(kErrExceedsAllowedSize);
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(data.size())));
  size_t written = 0;
  std::optional<Error> targetErr;
  while (written < want) {
    // Write uses the descriptor's own offset, which Seek keeps equal to position_; WriteAt uses
    // pwrite, which moves neither that offset nor position_.
    ssize_t n = atPosition ? ::write(target_, data.data() + written, want - written)
                           : ::pwrite(target_, data.data() + written, want - written,
                                      static_cast<off_t>(offset + static_cast<int64_t>(written)));
    if (n < 0) {
      // A write interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      targetErr = Os("write media download");
      break;
    }
    // A write that makes no progress is treated as an error so the loop cannot spin forever.
    if (n == 0) {
      targetErr = Error("write media download: short write");
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Position and size reflect the bytes that actually reached the file, even when an OS error
  // stopped the loop early.
  int64_t end = offset + static_cast<int64_t>(written);
  if (atPosition) position_ = end;
  size_ = std::max(size_, end);
  const bool cut = want < data.size();
  if (cut) exceeded_ = true;
  // An OS error is returned ahead of the size sentinel, but exceeded_ is already set, so Download
  // still reports the size failure first.
  if (targetErr) return *targetErr;
  if (cut) return Sentinel(kErrExceedsAllowedSize);
  return written;
}

base::Result<size_t> BoundedWriteSeeker::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  // Every operation rechecks sealed_ under mu_, so none can act on the descriptor once Seal has
  // returned.
  if (sealed_) return Sentinel(kErrWriterClosed);
  return WriteLocked(data, position_, true);
}

base::Result<size_t> BoundedWriteSeeker::WriteAt(std::string_view data, int64_t offset) {
  std::lock_guard lk(mu_);
  if (sealed_) return Sentinel(kErrWriterClosed);
  // A negative offset is refused before it can reach pwrite.
  if (offset < 0) return Error("negative media download WriteAt offset");
  return WriteLocked(data, offset, false);
}

base::Result<int64_t> BoundedWriteSeeker::Seek(int64_t offset, int whence) {
  std::lock_guard lk(mu_);
  if (sealed_) return Sentinel(kErrWriterClosed);
  // whence follows SEEK_SET, SEEK_CUR and SEEK_END; "end" is the tracked size_, which writes,
  // Truncate and Stat keep current.
  int64_t from = 0;
  if (whence == 0) from = 0;
  else if (whence == 1) from = position_;
  else if (whence == 2) from = size_;
  else return Error("invalid media download seek");
  // The bounds are checked before adding so that from + offset cannot overflow; a positive
  // overflow counts as exceeding the limit.
  if ((offset > 0 && from > kMaxInt64 - offset) || (offset < 0 && from < std::numeric_limits<int64_t>::min() - offset)) {
    exceeded_ = offset > 0;
    return offset > 0 ? Sentinel(kErrExceedsAllowedSize) : Error("negative media download seek");
  }
  int64_t target = from + offset;
  if (target < 0) return Error("negative media download seek");
  // Seeking past the limit is refused even before any write, while seeking to exactly limit_ is
  // allowed.
  if (target > limit_) {
    exceeded_ = true;
    return Sentinel(kErrExceedsAllowedSize);
  }
  // Seeks to the absolute target so the kernel offset matches position_ for later Write and Read
  // calls.
  off_t got = ::lseek(target_, static_cast<off_t>(target), SEEK_SET);
  if (got < 0) return Os("seek media download");
  position_ = got;
  return position_;
}

base::Result<size_t> BoundedWriteSeeker::Read(std::span<char> buf) {
  std::lock_guard lk(mu_);
  if (sealed_) return Sentinel(kErrWriterClosed);
  for (;;) {
    ssize_t n = ::read(target_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Os("read media download");
    // position_ follows the kernel offset that read advanced; at end of file n is 0 and nothing
    // changes.
    position_ += n;
    return static_cast<size_t>(n);
  }
}

base::Result<size_t> BoundedWriteSeeker::ReadAt(std::span<char> buf, int64_t offset) {
  std::lock_guard lk(mu_);
  if (sealed_) return Sentinel(kErrWriterClosed);
  if (offset < 0) return Error("negative media download ReadAt offset");
  for (;;) {
    // pread leaves both the kernel offset and position_ untouched.
    ssize_t n = ::pread(target_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Os("read media download");
    return static_cast<size_t>(n);
  }
}

Status BoundedWriteSeeker::Truncate(int64_t size) {
  std::lock_guard lk(mu_);
  if (sealed_) return Sentinel(kErrWriterClosed);
  if (size < 0) return Error("negative media download truncate");
  // Growing the file past the limit is refused; shrinking is allowed and sets size_ exactly.
  if (size > limit_) {
    exceeded_ = true;
    return Sentinel(kErrExceedsAllowedSize);
  }
  if (::ftruncate(target_, static_cast<off_t>(size)) != 0) return Os("truncate media download");
  size_ = size;
  return base::Ok();
}

base::Result<int64_t> BoundedWriteSeeker::Stat() {
  std::lock_guard lk(mu_);
  if (sealed_) return Sentinel(kErrWriterClosed);
  struct stat st {};
  if (::fstat(target_, &st) != 0) return Os("stat media download");
  // Resynchronises size_ from the real file size.
  size_ = st.st_size;
  return size_;
}

// Takes mu_, so it waits for any operation already running before marking the writer closed.
void BoundedWriteSeeker::Seal() {
  std::lock_guard lk(mu_);
  sealed_ = true;
}

// exceeded_ is never cleared, so one overlong write, seek or truncate is remembered even if the
// download function ignored the error.
bool BoundedWriteSeeker::ExceededLimit() const {
  std::lock_guard lk(mu_);
  return exceeded_;
}

// ---- Checks ----

std::string CategorizeByMime(std::string_view mime, std::string_view ext) {
  // The extension is compared case-insensitively, so ".WEBP" makes "sticker" whatever the MIME
  // type.
  std::string e(ext);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == ".webp") return "sticker";
  if (mime.starts_with("image/")) return "image";
  if (mime.starts_with("video/")) return "video";
  if (mime.starts_with("audio/")) return "audio";
  return "document";
}

// Both sides are normalised, so "image/jpg" and "IMAGE/JPEG" are compatible; parameters are not
// removed here.
bool CompatibleMediaMIME(std::string_view a, std::string_view b) { return NormalizeMediaMIME(a) == NormalizeMediaMIME(b); }

// Example: kind "image" with "image/JPG; q=1" parses to "image/jpg", normalises to "image/jpeg"
// and gets the 16 MiB limit; the kind "sticker" is refused.
base::Result<DownloadValidation> DownloadValidationFor(std::string_view kind, std::string_view declaredMIME) {
  auto parsed = ParseMediaType(declaredMIME);
  if (!parsed || parsed->empty())
    return SentinelF(kErrMIMEMismatch, fmt::format("invalid declared MIME {}", base::Quote(declaredMIME)));
  std::string mime = NormalizeMediaMIME(*parsed);
  if (kind != "audio" && kind != "image" && kind != "video" && kind != "document")
    return SentinelF(kErrMIMEMismatch, fmt::format("unsupported kind {}", base::Quote(kind)));
  // A document may be of any type: it is only ever served as a download (application/octet-stream).
  if (kind != "document" && CategorizeByMime(mime, "") != kind)
    return SentinelF(kErrMIMEMismatch, fmt::format("kind {} does not allow {}", kind, mime));
  int64_t limit = MediaSizeLimit(kind);
  if (limit <= 0) return SentinelF(kErrExceedsAllowedSize, fmt::format("invalid size limit for {}", kind));
  return DownloadValidation{std::string(kind), std::move(mime), limit};
}

// Example: limit 16777216 gives blocks 1048577 and an allowance of 1048577 * 16 + 10 = 16777242.
base::Result<int64_t> EncryptedTempAllowance(int64_t limit) {
  if (limit < 1 || limit > kMaxInt64 - 26)
    return SentinelF(kErrExceedsAllowedSize, fmt::format("invalid plaintext size limit {}", limit));
  // limit / 16 + 1 cannot overflow; the multiplication can only for limits near the maximum.
  int64_t blocks = limit / 16 + 1;
  // Refuses any block count whose multiplication by 16 plus 10 would pass the int64 maximum.
  if (blocks > (kMaxInt64 - 10) / 16) return SentinelF(kErrExceedsAllowedSize, "encrypted size allowance overflow");
  return blocks * 16 + 10;
}

base::Result<std::string> ValidateDownloadedMIME(std::string_view kind, std::string_view declaredMIME,
                                                 std::string_view header) {
  // The declared type is validated again, so this function also stands alone.
  auto v = DownloadValidationFor(kind, declaredMIME);
  if (!v) return std::move(v).error();
  // Documents are not sniffed; the normalised declared type is returned as it is.
  if (kind == "document") return v->mime;
  std::string sniffed = NormalizeMediaMIME(SniffContentType(header));
  if (kind == "audio") {
    // An Ogg container is sniffed as application/ogg whatever it holds, and an MP4 header looks
    // the same for audio and video, so audio maps these; video/mp4 becomes audio/mp4 only when
    // that was declared.
    if (sniffed == "application/ogg") sniffed = "audio/ogg";
    else if (sniffed == "video/mp4" && v->mime == "audio/mp4") sniffed = "audio/mp4";
  }
  // Both tests must pass: a declared image/png whose header sniffs as image/jpeg has the right
  // category but fails the compatibility check.
  if (CategorizeByMime(sniffed, "") == kind && CompatibleMediaMIME(sniffed, v->mime)) return v->mime;
  return SentinelF(kErrMIMEMismatch, fmt::format("declared={} sniffed={} kind={}", v->mime, sniffed, kind));
}

// ---- Download ----

namespace {

struct DigestCtx {
  // The context is freed on scope exit; a failed allocation leaves it null, which HashAndSniff
  // checks.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

// Reads the file from its start: the first kSniffLen bytes and the SHA-256 of the whole.
base::Result<std::pair<std::string, std::string>> HashAndSniff(int fd) {
  // Rewinds because the download moved the file offset; a successful lseek to the start returns
  // exactly 0.
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Wrap("rewind downloaded media", Os("seek"));
  std::string header(kSniffLen, '\0');
  size_t got = 0;
  // Fills the header up to kSniffLen bytes; a shorter file yields a shorter header through the
  // resize below.
  while (got < header.size()) {
    ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap("read downloaded media header", Os("read"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  header.resize(got);
  DigestCtx h;
  // The header is hashed first and the loop below continues from where it stopped, so every byte
  // of the file enters the digest exactly once.
  if (!h.ctx || EVP_DigestInit_ex(h.ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(h.ctx.get(), header.data(), header.size()) != 1)
    return base::Wrap("hash downloaded media", Error("sha256 init failed"));
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap("hash downloaded media", Os("read"));
    if (n == 0) break;
    if (EVP_DigestUpdate(h.ctx.get(), buf.data(), static_cast<size_t>(n)) != 1)
      return base::Wrap("hash downloaded media", Error("sha256 update failed"));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(h.ctx.get(), md, &len) != 1) return base::Wrap("hash downloaded media", Error("sha256 final failed"));
  // The raw digest bytes are returned (32 for SHA-256), in the same form as the declared
  // FileSHA256.
  return std::make_pair(std::move(header), std::string(reinterpret_cast<const char*>(md), len));
}

// One run of the download function, shared with the thread it runs on.
struct Attempt {
  std::mutex mu;
  std::condition_variable cv;
  // Set only by the download thread, after err.
  bool done = false;
  // Set by the attempt context's cancel callback so that the waiter wakes before the deadline.
  bool cancelled = false;
  std::optional<Error> err;
};

// A path without a slash is returned whole.
std::string BaseName(std::string_view path) {
  auto at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

DownloadToFile ClientDownloadToFile(wa::Client* client) {
  return [client](const base::Context& ctx, const DownloadDescriptor& d, wa::DownloadFile& file) -> Status {
    // The pointer is checked when the function is called, not when it is made.
    if (client == nullptr) return Error("whatsapp client unavailable");
    wa::DownloadRequest req;
    req.DirectPath = d.DirectPath;
    req.FileEncSHA256 = d.FileEncSHA256;
    req.FileSHA256 = d.FileSHA256;
    req.MediaKey = d.MediaKey;
    req.FileLength = d.FileLength;
    // Any other kind, "document" included, is labelled as a document.
    if (d.Kind == "image") req.MediaType = wa::kMediaImage;
    else if (d.Kind == "video") req.MediaType = wa::kMediaVideo;
    else if (d.Kind == "audio") req.MediaType = wa::kMediaAudio;
    else req.MediaType = wa::kMediaDocument;
    return client->DownloadToFile(ctx, req, file);
  };
}

Downloader::Downloader(Cache cache, DownloadToFile download, AttemptDeadline deadline)
    : cache_(std::move(cache)),
      download_(std::move(download)),
      deadline_(deadline),
      attempts_(std::make_unique<base::TaskGroup>()) {}

// Stopping the group cancels its context; each task turns that into the cancellation of its
// attempt context, so attempts left behind are told to end.
Downloader::~Downloader() { attempts_->Stop(); }

base::Result<Result> Downloader::Download(const base::Context& ctx, const std::string& key,
                                          const DownloadDescriptor& declared) {
  // The error has the sentinel's text but its kind defaults, unlike the Sentinel errors.
  if (cache_.IsNull() || !download_) return Error(std::string(kErrDownloaderNotInitialized));
  // Our own copy: the values verified below cannot be changed by the caller or the library.
  auto desc = std::make_shared<const DownloadDescriptor>(declared);

  auto v = DownloadValidationFor(desc->Kind, desc->MIME);
  if (!v) return std::move(v).error();
  // A zero declared length is refused as a size mismatch; a file of 0 bytes is never accepted.
  if (desc->FileLength == 0) return SentinelF(kErrSizeMismatch, "declared length is zero");
  if (desc->FileLength > static_cast<uint64_t>(v->limit))
    return SentinelF(kErrExceedsAllowedSize, fmt::format("declared={} limit={}", desc->FileLength, v->limit));
  // Checked before the temporary file is created, so a cancelled caller leaves nothing to clean
  // up.
  if (auto e = ctx.Err()) return *e;

  // The writer is capped at the encrypted allowance; the plaintext limit is checked later on the
  // finished file.
  auto allowance = EncryptedTempAllowance(v->limit);
  if (!allowance) return std::move(allowance).error();
  auto temp = cache_.CreateDownloadTemp();
  if (!temp) return std::move(temp).error();
  UniqueFd file = std::move(temp->file);
  const std::string tempName = temp->name;
  // Holds references to locals declared before it, so it runs first on every return; Reset does
  // nothing after the explicit Close.
  struct Cleanup {
    UniqueFd& file;
    const Cache& cache;
    const std::string& name;
    ~Cleanup() {
      file.Reset();
      (void)cache.RemoveWithinRoot(name);
    }
  } cleanup{file, cache_, tempName};

  // Shared with the download thread, which may outlive this call.
  auto writer = std::make_shared<BoundedWriteSeeker>(file.Get(), *allowance);
  auto attempt = std::make_shared<Attempt>();
  // Example: a 64 MiB file at 64 KiB/s adds 1024 seconds to the 60-second base, giving 1084
  // seconds.
  auto budget = deadline_.base;
  if (deadline_.minBytesPerSecond > 0)
    budget += std::chrono::seconds(static_cast<int64_t>(desc->FileLength) / deadline_.minBytesPerSecond);
  auto [attemptCtx, cancelAttempt] = base::Context::WithTimeout(ctx, budget);

  // The download function runs on a thread of its own so that one that ignores its context
  // cannot hold the caller past the deadline; it is joined later by the destructor.
  bool started = attempts_->Go([fn = download_, desc, writer, attempt, actx = attemptCtx,
                                cancel = cancelAttempt](const base::Context& group) {
    // Shutting down the task group cancels this attempt's context.
    auto stopOnShutdown = group.OnCancel(cancel);
    Status st = fn(actx, *desc, *writer);
    // The result is published under mu so the waiter reads err only after done is set.
    std::lock_guard lk(attempt->mu);
    if (!st) attempt->err = std::move(st).error();
    attempt->done = true;
    attempt->cv.notify_all();
  });
  // The task never ran, so only the timeout context needs releasing.
  if (!started) {
    cancelAttempt();
    return Error(std::string(kErrDownloaderNotInitialized));
  }
  {
    // Wakes the wait as soon as the attempt context is cancelled, including through the caller's
    // context; the registration ends with this block.
    auto wake = attemptCtx.OnCancel([attempt] {
      std::lock_guard lk(attempt->mu);
      attempt->cancelled = true;
      attempt->cv.notify_all();
    });
    std::unique_lock lk(attempt->mu);
    // The predicate filters spurious wakeups; reaching the deadline ends the wait even if nothing
    // signalled.
    attempt->cv.wait_until(lk, *attemptCtx.Deadline(), [&] { return attempt->done || attempt->cancelled; });
  }
  std::optional<Error> downloadErr;
  bool finished = false;
  {
    // Both fields are read under the lock, so a finish that races the deadline is still seen.
    std::lock_guard lk(attempt->mu);
    finished = attempt->done;
    downloadErr = attempt->err;
  }
  // The attempt's own cancellation cause is used when it has one, otherwise deadline exceeded.
  if (!finished) {
    // Left behind: its context ends now, and its file stops working once sealed.
    downloadErr = attemptCtx.Err().value_or(
        Error(std::string(base::kDeadlineExceeded), std::string(base::kDeadlineExceeded)));
  }
  cancelAttempt();
  writer->Seal();  // waits for an operation in progress; none can start afterwards

  // Checked before the download error, so an overlong stream is classified as size_exceeded even
  // when the library also failed.
  if (writer->ExceededLimit())
    return SentinelF(kErrExceedsAllowedSize,
                     fmt::format("temporary stream crossed {}-byte encrypted allowance", *allowance));
  if (downloadErr) return base::Wrap("download WhatsApp media", std::move(*downloadErr));
  // The caller's own cancellation takes effect even after a successful download.
  if (auto e = ctx.Err()) return *e;

  struct stat st {};
  // The size comes from the file itself, not from the writer's bookkeeping.
  if (::fstat(file.Get(), &st) != 0) return base::Wrap("stat downloaded media", Os("stat"));
  const int64_t size = st.st_size;
  // Example: a 17 MiB image fits the encrypted allowance but fails here against the 16 MiB
  // plaintext limit.
  if (size > v->limit) return SentinelF(kErrExceedsAllowedSize, fmt::format("downloaded={} limit={}", size, v->limit));
  if (static_cast<uint64_t>(size) != desc->FileLength)
    return SentinelF(kErrSizeMismatch, fmt::format("downloaded={} declared={}", size, desc->FileLength));

  auto hashed = HashAndSniff(file.Get());
  if (!hashed) return std::move(hashed).error();
  auto mime = ValidateDownloadedMIME(desc->Kind, desc->MIME, hashed->first);
  if (!mime) return std::move(mime).error();
  const std::string& digest = hashed->second;
  // An empty declared digest skips the check; a non-empty one must be exactly 32 raw bytes equal
  // to the computed digest.
  if (!desc->FileSHA256.empty() && (desc->FileSHA256.size() != 32 || desc->FileSHA256 != digest))
    return SentinelF(kErrSHA256Mismatch, "WhatsApp digest differs");

  const std::string hash = base::HexEncode(digest);
  auto finalPath = cache_.FinalDownloadPath(key, hash, *mime);
  if (!finalPath) return std::move(finalPath).error();

  // The file is secured, flushed and closed before placement, so a close error fails the download
  // instead of being lost in the destructor.
  if (::fchmod(file.Get(), 0600) != 0) return base::Wrap("secure downloaded media", Os("chmod"));
  if (::fsync(file.Get()) != 0) return base::Wrap("sync downloaded media", Os("fsync"));
  if (auto r = file.Close(); !r) return base::Wrap("close downloaded media", std::move(r).error());

  // The cache is checked before and after placement; an error at either point returns early and
  // Cleanup still runs.
  VYN_TRY(cache_.EnsureUsable());
  VYN_TRY(cache_.PlaceDownload(tempName, BaseName(*finalPath), size, hash));
  VYN_TRY(cache_.EnsureUsable());
  return Result{*finalPath, *mime, size, hash};
}

// ---- Classification ----

DownloadFailure ClassifyDownloadFailure(const Error& err) {
  // The HTTP status is read from the error; 403, 404 and 410 count as expired media.
  const int status = wa::MediaDownloadHTTPStatus(err);
  const bool expired = status == 403 || status == 404 || status == 410;
  const bool timedOut = err.Is(base::kCanceled) || err.Is(base::kDeadlineExceeded);
  // Order matters: the verification kinds are tested before expiry and timeout; a size mismatch
  // shares the size_exceeded category.
  if (err.Is(kErrExceedsAllowedSize)) return {"size_exceeded", false, "size_exceeded"};
  if (err.Is(kErrMIMEMismatch)) return {"mime_mismatch", false, "mime_mismatch"};
  if (err.Is(kErrSHA256Mismatch) || err.Is(wa::kMediaVerification)) return {"hash_mismatch", false, "hash_mismatch"};
  if (err.Is(kErrSizeMismatch)) return {"size_exceeded", false, "size_exceeded"};
  if (expired) return {"media_expired", false, "permanent_failure"};
  if (timedOut) return {"cdn_timeout", true, "timeout"};
  // Anything unrecognised, including errors that are not HTTP errors, is filed as a retryable CDN
  // failure.
  return {"cdn_5xx", true, "transient_failure"};
}

}  // namespace vyn::media
