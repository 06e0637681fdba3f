#pragma once
// The media worker of one instance: it registers a transfer for each eligible incoming image,
// video or audio message, downloads and verifies the file into the media cache, shows it to the
// page through "/media/", and, while the instance is linked to the CRM, uploads it, publishes the
// message again with its media and records the CRM's acknowledgement.
//
// Transfers are registered for every instance, linked or not. Their key uses a fixed local
// number (MediaPipelineConfig::TransferInstance), not the CRM's number, so a file cached before
// the link keeps its "/media/" address and goes on to the upload from "cached" once a link exists.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "crm/media_upload.hpp"
#include "crm/types.hpp"
#include "media/download.hpp"
#include "media/transfer_store.hpp"
#include "whatsapp/media_link.hpp"

namespace vyn::media {

using MediaSyncFn = std::function<base::Status(const crm::SyncMessage&)>;
// The instance's conversion of a stored message into a sync record; kind "live" or "historical".
using MediaSyncBuilder = std::function<crm::SyncMessage(const whatsapp::Message&, const std::string& kind)>;

struct MediaPipelineConfig {
  std::shared_ptr<::vyn::media::TransferStore> Store;  // required for any work
  std::shared_ptr<::vyn::media::Metrics> Metrics;      // optional; its errors are ignored
  std::shared_ptr<::vyn::media::Downloader> Downloader;
  std::shared_ptr<crm::MediaUploader> Uploader;        // optional
  MediaSyncFn Sync;                                    // optional
  MediaSyncBuilder BuildSync;                          // optional
  // The CRM's number of the instance, 0 while it is not linked. None: always 0.
  std::function<int64_t()> InstanceID;
  // BaseDelay <= 0: DefaultRetryPolicy().
  RetryPolicy Retry;
  // <= 0: 30 seconds.
  std::chrono::nanoseconds PollInterval{0};
  // The instance number of every transfer key of this instance database (> 0).
  int64_t TransferInstance = 1;
  // The clock of due times and retries; none: the system clock.
  std::function<base::SysTime()> Now;
};

// Thread-safe: Eligible, Register, Wake, CachedPath and MarkSynchronized may be called from any
// thread while the worker runs. mu_ guards the two sync maps and the service pointer and is never
// held across a call into another component. The worker (Start/Run) is the only one that
// downloads and uploads, one transfer at a time.
class MediaPipeline final : public whatsapp::MediaPipelineLink {
 public:
  explicit MediaPipeline(MediaPipelineConfig cfg);
  // Stops the worker (cancel and join).
  ~MediaPipeline() override;
  MediaPipeline(const MediaPipeline&) = delete;
  MediaPipeline& operator=(const MediaPipeline&) = delete;

  // The service side whose stored messages receive the media fields and whose events announce
  // them; it must outlive the worker (Stop first). Null: nothing is applied or published.
  void SetService(whatsapp::MediaServiceLink* service);

  bool Eligible(const whatsapp::Message& message, const whatsapp::Descriptor& descriptor) override;
  base::Status Register(const whatsapp::Message& message, const whatsapp::Descriptor& descriptor,
                        std::string_view source) override;
  void Wake() override;
  std::optional<std::string> CachedPath(std::string_view chatJID, std::string_view messageID) override;
  // The CRM acknowledged the syncs of these messages: their uploaded transfers are synchronized.
  void MarkSynchronized(int64_t instanceID, const std::vector<std::string>& messageIDs);

  // Runs the worker loop until ctx ends: a pass over the due transfers at start, after every
  // wake and at least every poll interval.
  void Run(const base::Context& ctx);
  // Runs Run in a task group under parent; a second Start while running does nothing.
  void Start(const base::Context& parent);
  // Cancels the worker and waits for it. Safe to call twice.
  void Stop();

  // One pass over the due transfers (what Run does each time), for tests and Run.
  void ProcessDue(const base::Context& ctx);

  const MediaPipelineConfig& Config() const { return cfg_; }

 private:
  base::Status ProcessTransfer(const base::Context& ctx, Transfer& t, int64_t linked);
  base::Status DownloadStep(const base::Context& ctx, Transfer& t);
  base::Status UploadStep(const base::Context& ctx, Transfer& t, int64_t linked);
  void EnqueueTerminalSync(std::string_view status, const Transfer& t);
  void HandleFailure(const base::Context& ctx, const base::Error& err, const Transfer& t, int64_t linked);
  void RetryLater(const TransferKey& key, int attempts, std::string_view category);
  void ApplyLocalMedia(std::string_view status, bool ptt, const Transfer& t);
  int64_t InstanceNumber() const;
  whatsapp::MediaServiceLink* Service() const;

  MediaPipelineConfig cfg_;

  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wakePending_ = false;  // guarded by wakeMu_: the one-slot wake queue

  mutable std::mutex mu_;
  whatsapp::MediaServiceLink* service_ = nullptr;     // guarded by mu_
  std::map<TransferKey, std::string> syncKinds_;       // guarded by mu_
  std::map<TransferKey, bool> syncAttached_;           // guarded by mu_

  std::mutex runMu_;
  std::unique_ptr<base::TaskGroup> tasks_;  // guarded by runMu_
};

// ---- Pieces of the worker, exposed for tests. ----

// "media transfer failed: <category>", with the category and retry flag; Is() looks through to
// the cause.
base::Error ClassifiedMediaError(std::string_view category, bool retryable, std::optional<base::Error> cause = std::nullopt);
// Whether err is such an error (at its top).
bool IsClassifiedMediaError(const base::Error& err);
// "cdn_timeout" for a cancelled or timed-out context, "storage_timeout" for a retryable upload
// failure, else "cdn_5xx".
std::string TransientCategory(const base::Error& err);
// The file extension by MIME (parameters cut, compared exactly) and kind.
std::string MediaExtension(std::string_view mime, std::string_view kind);
// The transfer's file name when it is a safe single name, else message ID + extension.
std::string MediaTransferFileName(const Transfer& t);
// The MIME type the download validated: the normalised declared type without parameters (the
// stored column keeps the declared text); the declared text when it does not validate.
std::string ValidatedTransferMIME(const Transfer& t);

// The download function of a Downloader over the WhatsApp service's media download. service must
// outlive the Downloader.
DownloadToFile ServiceDownloadToFile(whatsapp::MediaServiceLink* service);

}  // namespace vyn::media
