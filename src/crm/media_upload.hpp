#pragma once
// The upload of one cached media file to the CRM: request checks, the relay's upload grant and
// its checks, one streamed HTTP PUT of the file (hashed again while it is sent), and the relay's
// completion. Every failure is a MediaUploadError with its code and retry flag.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "crm/handoffs.hpp"
#include "crm/types.hpp"

namespace vyn::crm {

// Per-kind size limits of an upload.
inline constexpr int64_t kMaxImageAudioUploadBytes = 16 * 1024 * 1024;
inline constexpr int64_t kMaxVideoUploadBytes = 64 * 1024 * 1024;

// Uploads a cached file; the media pipeline's view of the uploader.
class MediaUploader {
 public:
  virtual ~MediaUploader() = default;
  // The CRM's proxy path of the media, or a MediaUploadError (IsRetryableMediaUpload tells
  // whether a later attempt may succeed).
  virtual base::Result<MediaUploadResult> Upload(const base::Context& ctx, const MediaUploadRequest& request,
                                                 const std::string& path) = 0;
};

struct MediaUploadOptions {
  // The PUT fails as "put_timeout" once neither a byte of the body went out nor a byte of the
  // answer came in for this long. There is no limit on the whole transfer: a large video on a
  // slow but moving link finishes. Below one millisecond: 30 seconds.
  std::chrono::milliseconds stallTimeout{30000};
  // How long connecting may take.
  std::chrono::milliseconds connectTimeout{30000};
  // Extra trusted CA file (PEM) beside the system store; none: VYN_EXTRA_CA_CERTS at each PUT.
  std::optional<std::string> extraCAFile;
};

// Stateless between calls; Upload may run on several threads at once. relay must outlive it.
class RelayMediaUploader final : public MediaUploader {
 public:
  explicit RelayMediaUploader(MediaUploadRelay* relay, MediaUploadOptions options = {});
  base::Result<MediaUploadResult> Upload(const base::Context& ctx, const MediaUploadRequest& request,
                                         const std::string& path) override;

 private:
  MediaUploadRelay* relay_;
  MediaUploadOptions o_;
};

// ---- Checks, exposed for tests. ----

// "invalid_metadata", "invalid_media_mime" or "media_too_large" (none retryable).
base::Status ValidateMediaUploadRequest(const MediaUploadRequest& r);
// Whether mime fits an upload of mediaType ("image", "video" or "audio").
bool ValidUploadMIME(std::string_view mediaType, std::string_view mime);
// "invalid_upload_grant" when the grant may not be used.
base::Status ValidateMediaUploadGrant(const MediaUploadGrant& g);
// The header name in canonical form ("content-type" -> "Content-Type"); empty when it is not a
// token.
std::string CanonicalHeaderName(std::string_view name);

// Whether a PUT has gone without progress for too long. Progress is any change of the byte
// counts sent or received; the time the whole transfer has taken does not matter.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  StallWatch(std::chrono::milliseconds limit, Clock::time_point start) : limit_(limit), last_(start) {}
  // True once nothing moved for longer than the limit.
  bool Stalled(Clock::time_point now, int64_t sent, int64_t received);

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point last_;
  int64_t sent_ = 0, received_ = 0;
};

}  // namespace vyn::crm
