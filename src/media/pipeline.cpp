/*
 * Moves each registered media transfer through its states. ProcessDue loads due transfers from the
 * store. ProcessTransfer downloads pending ones into the cache and, once the instance is linked
 * and the chat qualifies, moves cached ones to pending upload, uploads them and publishes a sync
 * record. Every state change goes through the store's Transition first; only then is it copied
 * onto the in-memory Transfer and pushed to the service's stored message by ApplyLocalMedia.
 * Failures go to HandleFailure, which either reschedules through RetryLater or records a permanent
 * failure by category. Run repeats ProcessDue under Start and Stop, woken by Register, Wake or the
 * poll interval, while mu_ guards the service pointer and sync maps shared with other threads.
 */
#include "media/pipeline.hpp"

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "media/opaque_id.hpp"
#include "whatsapp/media_descriptor.hpp"

namespace vyn::media {

namespace {

using base::Error;
using base::Status;

// Each store query of a pass asks for at most this many transfers, so one ProcessDue handles up to
// 25 downloads and up to 25 further due transfers.
constexpr int kBatch = 25;
// The Kind tag that IsClassifiedMediaError compares, and so the mark HandleFailure uses to tell
// classified errors from all others.
constexpr std::string_view kClassifiedKind = "classified media error";
constexpr std::string_view kClassifiedPrefix = "media transfer failed: ";

// Document counts as known here alongside image, video and audio, so Register and DownloadStep
// accept document transfers too.
bool KnownKind(std::string_view k) { return k == kKindImage || k == kKindVideo || k == kKindAudio || k == kKindDocument; }

// Turns hex text into raw bytes, two digits per byte, in either letter case; an odd length or any
// non-hex character gives nullopt. Example: "0aF3" gives the two bytes 0x0A and 0xF3.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

// A JSON parse error is returned as it is; otherwise DescriptorFromJson decides whether the object
// forms a descriptor.
base::Result<whatsapp::Descriptor> DecodeDescriptor(const std::string& json) {
  auto j = base::ParseJson(json);
  if (!j) return std::move(j).error();
  return whatsapp::DescriptorFromJson(*j);
}

// The voice-note flag of a stored descriptor; false when it cannot be read (scrubbed secrets
// leave the flag in place).
bool DescriptorPTT(const std::string& json) {
  auto j = base::ParseJson(json);
  if (!j || !j->is_object()) return false;
  auto it = j->find("ptt");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

// The outcome label for metrics, taken from the same classification DownloadStep uses to choose
// between permanent and retryable.
std::string DownloadOutcome(const Error& err) { return ClassifyDownloadFailure(err).outcome; }

}  // namespace

// ---- Pieces ----

Error ClassifiedMediaError(std::string_view category, bool retryable, std::optional<Error> cause) {
  // With a cause, the message wraps it; the kind set below is what IsClassifiedMediaError looks
  // for, and the retry flag later decides between rescheduling and permanent failure.
  std::string msg = std::string(kClassifiedPrefix) + std::string(category);
  Error e = cause ? base::Wrap(msg, std::move(*cause)) : Error(msg);
  e.WithKind(std::string(kClassifiedKind)).WithCategory(std::string(category), retryable);
  return e;
}

bool IsClassifiedMediaError(const Error& err) { return err.Kind() == kClassifiedKind; }

// Checked in order: cancellation or deadline first, then a retryable upload error; anything else,
// including a download error that was returned unclassified, is reported as "cdn_5xx".
std::string TransientCategory(const Error& err) {
  if (err.Is(base::kCanceled) || err.Is(base::kDeadlineExceeded)) return "cdn_timeout";
  if (crm::IsRetryableMediaUpload(err)) return "storage_timeout";
  return "cdn_5xx";
}

std::string MediaExtension(std::string_view mime, std::string_view kind) {
  // Cuts parameters and surrounding blanks before the exact, case-sensitive lookup: "audio/ogg;
  // codecs=opus" becomes "audio/ogg" and maps to ".ogg", while "Image/JPEG" matches nothing.
  std::string_view m = mime.substr(0, mime.find(';'));
  while (!m.empty() && (m.front() == ' ' || m.front() == '\t')) m.remove_prefix(1);
  while (!m.empty() && (m.back() == ' ' || m.back() == '\t')) m.remove_suffix(1);
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"},  {"image/gif", ".gif"},  {"image/webp", ".webp"},
      {"video/mp4", ".mp4"},  {"video/3gpp", ".3gp"}, {"audio/ogg", ".ogg"},  {"audio/mpeg", ".mp3"},
      {"audio/mp4", ".m4a"},  {"audio/aac", ".aac"},  {"audio/wav", ".wav"}, {"audio/x-wav", ".wav"}};
  for (const auto& [type, ext] : table)
    if (m == type) return std::string(ext);
  // With no table match the kind picks a generic extension: video gets ".vid", and audio, document
  // and any other kind fall to ".aud".
  if (kind == kKindImage) return ".img";
  if (kind == kKindVideo) return ".vid";
  return ".aud";
}

// Falls back to the stored MIME text when DownloadValidationFor gives no result for this kind and
// type.
std::string ValidatedTransferMIME(const Transfer& t) {
  auto v = DownloadValidationFor(t.Kind, t.MIME);
  return v ? v->mime : t.MIME;
}

std::string MediaTransferFileName(const Transfer& t) {
  const std::string& n = t.FileName;
  // A name is kept only when it is non-empty, not "." or "..", and has no slash or backslash.
  // Otherwise it is built: message "ABC" with a validated "image/png" becomes "ABC.png", and
  // "../x.jpg" is rejected for its slash.
  if (!n.empty() && n != "." && n != ".." && n.find_first_of("/\\") == std::string::npos) return n;
  return t.Key.MessageID + MediaExtension(ValidatedTransferMIME(t), t.Kind);
}

DownloadToFile ServiceDownloadToFile(whatsapp::MediaServiceLink* service) {
  // The service pointer is captured when the function is built, so a null service is reported on
  // every call, not at construction.
  return [service](const base::Context& ctx, const DownloadDescriptor& d, wa::DownloadFile& file) -> Status {
    if (service == nullptr) return Error("whatsapp session unavailable");
    // The download descriptor has no file name, so FileName stays empty; the other fields are
    // copied one to one.
    whatsapp::Descriptor wd{.Kind = d.Kind,
                            .MIME = d.MIME,
                            .FileName = "",
                            .DirectPath = d.DirectPath,
                            .MediaKey = d.MediaKey,
                            .FileSHA256 = d.FileSHA256,
                            .FileEncSHA256 = d.FileEncSHA256,
                            .FileLength = d.FileLength,
                            .PTT = d.PTT};
    return service->DownloadToFile(ctx, file, wd);
  };
}

// ---- The pipeline ----

MediaPipeline::MediaPipeline(MediaPipelineConfig cfg) : cfg_(std::move(cfg)) {
  // Fills each missing or non-positive setting with its default, so later code can call InstanceID
  // and Now and use the retry policy, poll interval and transfer instance without checks.
  if (!cfg_.InstanceID) cfg_.InstanceID = [] { return int64_t{0}; };
  if (cfg_.Retry.BaseDelay <= std::chrono::nanoseconds::zero()) cfg_.Retry = DefaultRetryPolicy();
  if (cfg_.PollInterval <= std::chrono::nanoseconds::zero()) cfg_.PollInterval = std::chrono::seconds(30);
  if (cfg_.TransferInstance <= 0) cfg_.TransferInstance = 1;
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
}

// Joins the worker before the members Run uses (wakeMu_, wakeCv_, the config) are destroyed.
MediaPipeline::~MediaPipeline() { Stop(); }

void MediaPipeline::SetService(whatsapp::MediaServiceLink* service) {
  std::lock_guard lk(mu_);
  service_ = service;
}

whatsapp::MediaServiceLink* MediaPipeline::Service() const {
  std::lock_guard lk(mu_);
  return service_;
}

// Calls the configured function each time; ProcessDue reads it once per pass so every transfer of
// a pass sees the same link state.
int64_t MediaPipeline::InstanceNumber() const { return cfg_.InstanceID(); }

bool MediaPipeline::Eligible(const whatsapp::Message& m, const whatsapp::Descriptor& d) {
  // Without a store nothing can be registered, so nothing is eligible.
  if (!cfg_.Store) return false;
  // Media of chats and groups is kept for the page (not that of status or broadcast lists); only
  // CRMEligible transfers go on to the CRM.
  const std::string_view chat = m.ChatJID;
  // Only direct chats, in either JID form, and groups pass; any other JID suffix is refused.
  if (!chat.ends_with("@s.whatsapp.net") && !chat.ends_with("@lid") && !chat.ends_with("@g.us")) return false;
  // The message type must be a known kind and agree with the descriptor: an "image" message with a
  // "video" descriptor is refused.
  if (!KnownKind(m.Type) || m.Type != d.Kind) return false;
  // Every field the download needs must be present; a zero length counts as absent.
  return !d.MIME.empty() && !d.DirectPath.empty() && !d.MediaKey.empty() && !d.FileSHA256.empty() &&
         !d.FileEncSHA256.empty() && d.FileLength != 0;
}

Status MediaPipeline::Register(const whatsapp::Message& m, const whatsapp::Descriptor& d, std::string_view source) {
  if (!cfg_.Store) return Error("media pipeline has no transfer store");
  if (!KnownKind(d.Kind)) return Error("unsupported media kind");
  Transfer t;
  // The key uses the fixed TransferInstance, never the CRM's number, so the key and its "/media/"
  // handle stay the same before and after linking.
  t.Key = TransferKey{cfg_.TransferInstance, m.ChatJID, m.ID};
  t.State = std::string(kStatePendingDownload);
  t.Kind = d.Kind;
  t.MIME = d.MIME;
  t.FileName = d.FileName;
  // The whole descriptor is stored as JSON; DownloadStep and DescriptorPTT decode it again from
  // the stored text.
  t.DescriptorJSON = whatsapp::DescriptorToJson(d).dump();
  t.ExpectedSize = static_cast<int64_t>(d.FileLength);
  t.ExpectedSHA256 = d.FileSHA256;
  TransferKey key = t.Key;
  // If Create fails, its error is returned; the sync kind is then not recorded and the worker is
  // not woken.
  VYN_TRY(cfg_.Store->Create(base::Context::Background(), std::move(t)));
  {
    std::lock_guard lk(mu_);
    // Kept in memory only: EnqueueTerminalSync reads it, and a transfer with no entry, for example
    // after a restart, is published as "historical".
    syncKinds_[key] = source == whatsapp::kSourceHistorySync ? "historical" : "live";
  }
  // The new transfer is downloaded on the next pass at once instead of waiting for the poll.
  Wake();
  return base::Ok();
}

void MediaPipeline::Wake() {
  {
    // The flag is set under wakeMu_ before notifying, so a wake that arrives while the worker is
    // inside ProcessDue is not lost: the wait predicate sees it and returns at once. Several wakes
    // before the next wait merge into one pass.
    std::lock_guard lk(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_all();
}

std::optional<std::string> MediaPipeline::CachedPath(std::string_view chatJID, std::string_view messageID) {
  if (!cfg_.Store) return std::nullopt;
  auto t = cfg_.Store->Get(base::Context::Background(),
                           TransferKey{cfg_.TransferInstance, std::string(chatJID), std::string(messageID)});
  // A store error, an unknown transfer and a transfer not cached yet all give nullopt.
  if (!t || !*t || (*t)->CachePath.empty()) return std::nullopt;
  return (*t)->CachePath;
}

void MediaPipeline::MarkSynchronized(int64_t instanceID, const std::vector<std::string>& messageIDs) {
  // instanceID only gates the call; the store is addressed by TransferInstance, because transfer
  // keys never carry the CRM's number.
  if (!cfg_.Store || instanceID <= 0) return;
  for (const auto& id : messageIDs) {
    auto st = cfg_.Store->MarkSynchronizedByMessage(base::Context::Background(), cfg_.TransferInstance, id);
    // A failure for one message is logged and the loop goes on with the rest.
    if (!st) base::Logf("[MEDIA] mark synchronized {}: {}", id, st.error().Message());
  }
}

void MediaPipeline::Run(const base::Context& ctx) {
  base::Logf("[MEDIA] media worker started");
  // Taking and releasing wakeMu_ before notifying means the worker is either before its predicate
  // check or already waiting, so the cancellation wake cannot fall between the two.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lk(wakeMu_); }
    wakeCv_.notify_all();
  });
  while (!ctx.Done()) {
    ProcessDue(ctx);
    std::unique_lock lk(wakeMu_);
    // Returns on a wake, on cancellation or after the poll interval; clearing the flag then
    // consumes the wake that led to this pass.
    wakeCv_.wait_for(lk, cfg_.PollInterval, [&] { return wakePending_ || ctx.Done(); });
    wakePending_ = false;
  }
}

void MediaPipeline::Start(const base::Context& parent) {
  std::lock_guard lk(runMu_);
  // While a task group exists a second Start does nothing; after Stop clears tasks_, a new Start
  // creates a fresh group.
  if (tasks_) return;
  tasks_ = std::make_unique<base::TaskGroup>(parent);
  tasks_->Go([this](const base::Context& ctx) { Run(ctx); });
}

void MediaPipeline::Stop() {
  std::unique_ptr<base::TaskGroup> tasks;
  {
    std::lock_guard lk(runMu_);
    // The group is taken out under runMu_ and stopped outside it, so waiting for the worker never
    // holds runMu_; a second Stop finds null and returns.
    tasks = std::move(tasks_);
  }
  if (tasks) tasks->Stop();
}

void MediaPipeline::ProcessDue(const base::Context& ctx) {
  if (!cfg_.Store) return;
  // Read once per pass: a link made or lost meanwhile takes effect at the next pass.
  const int64_t linked = InstanceNumber();
  // Due times of the download query are judged against this instant; the later Due query reads the
  // clock again.
  auto now = cfg_.Now();
  // Downloads first, in a batch of their own: transfers further on (cached ones waiting for a
  // link, uploaded ones waiting for the CRM's acknowledgement) never hold up what the user sees.
  auto downloads = cfg_.Store->DueDownloads(ctx, now, kBatch);
  if (!downloads) {
    if (!ctx.Done()) base::Logf("[MEDIA] load due transfers: {}", downloads.error().Message());
    return;
  }
  // Transfers are processed one by one; a cancelled context ends the batch before the next
  // transfer.
  auto run = [&](std::vector<Transfer>& batch) {
    for (auto& t : batch) {
      if (ctx.Done()) return;
      auto st = ProcessTransfer(ctx, t, linked);
      // A stop is not a failure of the transfer: it is taken up again at the next start.
      if (!st && !ctx.Done()) HandleFailure(ctx, st.error(), t, linked);
    }
  };
  run(*downloads);
  // Without a link only downloads can proceed.
  if (linked <= 0 || ctx.Done()) return;
  // A fresh clock reading is taken, since running the download batch takes time.
  auto due = cfg_.Store->Due(ctx, cfg_.Now(), kBatch);
  if (!due) {
    if (!ctx.Done()) base::Logf("[MEDIA] load due transfers: {}", due.error().Message());
    return;
  }
  // Downloads of the first batch that failed were rescheduled; any left are new since.
  run(*due);
}

// Steps fall through within one call: a pending download that succeeds goes straight on to the
// upload checks, so a linked, CRM-eligible transfer can go from pending download to uploaded and
// published in one pass. A failing step returns its error and leaves the later steps for a retry.
Status MediaPipeline::ProcessTransfer(const base::Context& ctx, Transfer& t, int64_t linked) {
  if (t.State == kStatePendingDownload) VYN_TRY(DownloadStep(ctx, t));
  // Unlinked or not CRM-eligible transfers stop at cached; the page still reaches them through
  // "/media/", and they continue from here once a link exists.
  if (linked <= 0 || !CRMEligible(t.Key.ChatJID, t.Kind)) return base::Ok();
  if (t.State == kStateCached) {
    // The store moves first and the local state follows only on success, so a failed transition
    // leaves both in "cached".
    VYN_TRY(cfg_.Store->Transition(ctx, t.Key, kStatePendingUpload, {}));
    t.State = std::string(kStatePendingUpload);
  }
  if (t.State == kStatePendingUpload) VYN_TRY(UploadStep(ctx, t, linked));
  // A transfer uploaded now or in an earlier pass gets its sync published; EnqueueTerminalSync
  // skips it once the sync is attached.
  if (t.State == kStateUploaded) EnqueueTerminalSync(kStateUploaded, t);
  return base::Ok();
}

Status MediaPipeline::DownloadStep(const base::Context& ctx, Transfer& t) {
  if (!cfg_.Downloader) return Error("media downloader unavailable");
  auto d = DecodeDescriptor(t.DescriptorJSON);
  // A descriptor that cannot be decoded will not decode on a retry, so it is classified as a
  // permanent failure.
  if (!d) return ClassifiedMediaError("invalid_descriptor", false, std::move(d).error());
  // The checks of Eligible are repeated on the stored copy, because the stored JSON may lack
  // fields Eligible saw.
  if (!KnownKind(d->Kind) || d->MIME.empty() || d->DirectPath.empty() || d->MediaKey.empty() ||
      d->FileSHA256.empty() || d->FileEncSHA256.empty() || d->FileLength == 0)
    return ClassifiedMediaError("invalid_descriptor", false);
  if (cfg_.Metrics) (void)cfg_.Metrics->RecordAttempt(ctx, "download", t.Kind);
  DownloadDescriptor dd{.Kind = t.Kind,
                        .MIME = d->MIME,
                        .DirectPath = d->DirectPath,
                        .MediaKey = d->MediaKey,
                        .FileSHA256 = d->FileSHA256,
                        .FileEncSHA256 = d->FileEncSHA256,
                        .FileLength = d->FileLength,
                        .PTT = d->PTT};
  // The downloader gets the same opaque ID that ApplyLocalMedia puts into the "/media/" URL.
  auto r = cfg_.Downloader->Download(ctx, OpaqueID(t.Key.InstanceID, t.Key.ChatJID, t.Key.MessageID), dd);
  if (!r) {
    if (cfg_.Metrics) (void)cfg_.Metrics->RecordOutcome(ctx, "download", t.Kind, DownloadOutcome(r.error()), 0);
    // Retryable download failures go back unclassified, so HandleFailure reschedules them; all
    // others become permanent under their category.
    auto f = ClassifyDownloadFailure(r.error());
    if (!f.retryable) return ClassifiedMediaError(f.category, false, std::move(r).error());
    return std::move(r).error();
  }
  // The downloader reports the digest as hex; it is stored as raw bytes and hex-encoded again for
  // the upload and the sync record.
  auto digest = HexDecode(r->SHA256);
  if (!digest) return ClassifiedMediaError("hash_mismatch", false, Error("downloaded media digest is not hex"));
  VYN_TRY(cfg_.Store->Transition(ctx, t.Key, kStateCached,
                                 TransitionUpdate{.CachePath = r->Path, .ActualSize = r->Size, .ActualSHA256 = *digest}));
  if (cfg_.Metrics) (void)cfg_.Metrics->RecordOutcome(ctx, "download", t.Kind, "success", r->Size);
  t.State = std::string(kStateCached);
  t.CachePath = r->Path;
  t.ActualSize = r->Size;
  t.ActualSHA256 = *digest;
  // Only the in-memory copy takes the downloader's MIME; the transition above carries no MIME, so
  // the stored column keeps the declared type.
  t.MIME = r->MIME;
  // The page gets the cached file now, marked "pending", before any upload.
  ApplyLocalMedia("pending", d->PTT, t);
  return base::Ok();
}

Status MediaPipeline::UploadStep(const base::Context& ctx, Transfer& t, int64_t linked) {
  if (!cfg_.Uploader) return Error("media uploader unavailable");
  const bool ptt = DescriptorPTT(t.DescriptorJSON);
  if (cfg_.Metrics) (void)cfg_.Metrics->RecordAttempt(ctx, "upload", t.Kind);
  // The CRM is addressed by its own instance number (linked), not by the TransferInstance of the
  // key.
  crm::MediaUploadRequest req{.InstanceID = std::to_string(linked),
                              .MessageID = t.Key.MessageID,
                              .MediaType = t.Kind,
                              // The validated type, also on a retry that reads the declared column.
                              .MIMEType = ValidatedTransferMIME(t),
                              .Size = t.ActualSize,
                              .SHA256 = base::HexEncode(t.ActualSHA256),
                              .FileName = MediaTransferFileName(t)};
  // The file is read from the cache path the download step recorded.
  auto r = cfg_.Uploader->Upload(ctx, req, t.CachePath);
  if (!r) {
    // Retryable errors go back unclassified; TransientCategory labels them "storage_timeout"
    // unless the context was cancelled or timed out. Any other upload error becomes a permanent
    // "presign_failed".
    bool retryable = crm::IsRetryableMediaUpload(r.error());
    if (cfg_.Metrics)
      (void)cfg_.Metrics->RecordOutcome(ctx, "upload", t.Kind, retryable ? "transient_failure" : "permanent_failure", 0);
    if (retryable) return std::move(r).error();
    return ClassifiedMediaError("presign_failed", false, std::move(r).error());
  }
  // The CRM's proxy URL is stored with the transition and becomes the MediaURL of the uploaded
  // sync record.
  VYN_TRY(cfg_.Store->Transition(ctx, t.Key, kStateUploaded, TransitionUpdate{.CRMURL = r->MediaProxyURL}));
  if (cfg_.Metrics) (void)cfg_.Metrics->RecordOutcome(ctx, "upload", t.Kind, "success", t.ActualSize);
  t.State = std::string(kStateUploaded);
  t.CRMURL = r->MediaProxyURL;
  ApplyLocalMedia("uploaded", ptt, t);
  return base::Ok();
}

// Publishes the message with its final media status: "uploaded" with URL, name, size and hash, or
// "failed" without them. The attachment flag, sync kind and service pointer are read under mu_,
// and the lock is released before the service or Sync is called.
void MediaPipeline::EnqueueTerminalSync(std::string_view status, const Transfer& t) {
  bool attached = false;
  std::string kind = "historical";
  whatsapp::MediaServiceLink* svc = nullptr;
  {
    std::lock_guard lk(mu_);
    attached = syncAttached_.count(t.Key) > 0;
    if (auto it = syncKinds_.find(t.Key); it != syncKinds_.end()) kind = it->second;
    svc = service_;
  }
  // An uploaded transfer is published once; a "failed" publication is not gated by the flag.
  if (status == kStateUploaded && attached) return;
  // Without a service, a Sync function or a builder nothing is published and no retry is
  // scheduled.
  if (svc == nullptr || !cfg_.Sync || !cfg_.BuildSync) return;
  auto msg = svc->StoredMessage(t.Key.ChatJID, t.Key.MessageID);
  if (!msg) {
    // A missing local message is only logged; no retry follows.
    base::Logf("[MEDIA] sync skipped: local message missing for transfer");
    return;
  }
  auto prepared = svc->CRMSyncMessage(*msg);
  if (!prepared) {
    // A message the service cannot prepare is rescheduled under "publish_failed" with the
    // transfer's attempt count, the same as a failed Sync below.
    RetryLater(t.Key, t.Attempts, "publish_failed");
    return;
  }
  crm::SyncMessage rec = cfg_.BuildSync(*prepared, kind);
  rec.MediaMime = ValidatedTransferMIME(t);
  rec.MediaTransferStatus = std::string(status);
  // Either source is enough to mark the record as a voice note.
  rec.PTT = DescriptorPTT(t.DescriptorJSON) || msg->PTT;
  if (status == kStateUploaded) {
    rec.MediaURL = t.CRMURL;
    rec.MediaFileName = MediaTransferFileName(t);
    rec.MediaSize = t.ActualSize;
    rec.MediaSHA256 = base::HexEncode(t.ActualSHA256);
  }
  if (auto st = cfg_.Sync(rec); !st) {
    RetryLater(t.Key, t.Attempts, "publish_failed");
    return;
  }
  std::lock_guard lk(mu_);
  // Set only after Sync succeeds; the kind entry is no longer needed and is dropped.
  syncAttached_[t.Key] = true;
  syncKinds_.erase(t.Key);
}

void MediaPipeline::HandleFailure(const base::Context&, const Error& err, const Transfer& t, int64_t linked) {
  // Unclassified errors and classified ones flagged retryable are rescheduled; only classified,
  // non-retryable errors reach permanent failure.
  if (!IsClassifiedMediaError(err) || err.Retryable()) {
    RetryLater(t.Key, t.Attempts, TransientCategory(err));
    return;
  }
  // Uses a background context, so recording the failure does not depend on the worker's context.
  auto st = cfg_.Store->Transition(base::Context::Background(), t.Key, kStatePermanentFailed,
                                   TransitionUpdate{.LastErrorCategory = err.Category()});
  if (!st) {
    // When the permanent state cannot be stored, the page and the CRM are not told either, and the
    // transfer keeps its earlier state in the store.
    base::Logf("[MEDIA] persist permanent failure: {}", st.error().Message());
    return;
  }
  ApplyLocalMedia("failed", DescriptorPTT(t.DescriptorJSON), t);
  // Unlinked instances only update the page; the CRM hears of the failure only while linked.
  if (linked > 0) EnqueueTerminalSync("failed", t);
}

void MediaPipeline::RetryLater(const TransferKey& key, int attempts, std::string_view category) {
  // The next due time comes from the retry policy for the following attempt number: a transfer
  // with 2 attempts asks for attempt 3.
  auto next = cfg_.Retry.NextAttempt(cfg_.Now(), attempts + 1);
  auto st = cfg_.Store->ScheduleRetry(base::Context::Background(), key, next, category);
  // Invalid-transition and not-found errors from the store are not logged; any other error is.
  if (!st && !st.error().Is(kErrInvalidTransition) && !st.error().Is(kErrTransferNotFound))
    base::Logf("[MEDIA] schedule retry: {}", st.error().Message());
}

void MediaPipeline::ApplyLocalMedia(std::string_view status, bool ptt, const Transfer& t) {
  whatsapp::MediaServiceLink* svc = Service();
  if (svc == nullptr) return;
  whatsapp::MediaUpdate u;
  u.MediaMime = ValidatedTransferMIME(t);
  u.MediaTransferStatus = std::string(status);
  u.PTT = ptt;
  // Without a cache path only the status, MIME and voice-note flag are sent; once cached, the
  // "/media/" URL, size, hash and file name are added, so a failed download shows as failed with
  // no link.
  if (!t.CachePath.empty()) {
    u.MediaURL = "/media/" + OpaqueID(t.Key.InstanceID, t.Key.ChatJID, t.Key.MessageID);
    u.MediaSize = t.ActualSize;
    u.MediaSHA256 = base::HexEncode(t.ActualSHA256);
    u.MediaFileName = MediaTransferFileName(t);
  }
  svc->ApplyMediaUpdate(t.Key.ChatJID, t.Key.MessageID, u);
}

}  // namespace vyn::media
