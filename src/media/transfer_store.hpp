#pragma once
// Durable media transfers (table media_transfers of the instance database): a forward-only state
// machine, retry scheduling, erasure of the download secrets that leaves no copy in the database
// file or its write-ahead log, and per-phase/kind metrics.
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "base/timefmt.hpp"

namespace vyn::media {

// Error kinds (and exact messages) of the store.
inline constexpr std::string_view kErrInvalidTransfer = "invalid media transfer";
inline constexpr std::string_view kErrTransferNotFound = "media transfer not found";
inline constexpr std::string_view kErrInvalidTransition = "invalid media transfer transition";
inline constexpr std::string_view kErrSecureEraseBusy = "media descriptor secure erase checkpoint is busy";
inline constexpr std::string_view kErrMetricsStoreRequired = "media metrics store is required";
inline constexpr std::string_view kErrInvalidMetricLabels = "invalid media metric labels";
inline constexpr std::string_view kErrInvalidMetricValues = "invalid media metric values";

// Transfer states.
inline constexpr std::string_view kStatePendingDownload = "pending_download";
inline constexpr std::string_view kStateCached = "cached";
inline constexpr std::string_view kStatePendingUpload = "pending_upload";
inline constexpr std::string_view kStateUploaded = "uploaded";
inline constexpr std::string_view kStateSynchronized = "synchronized";
inline constexpr std::string_view kStatePermanentFailed = "permanent_failed";

// Media kinds of a transfer.
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindAudio = "audio";
// Kept on this computer only: the CRM takes images, videos and audio of one-to-one chats.
inline constexpr std::string_view kKindDocument = "document";

// Whether a transfer goes on to the CRM once cached: an image, video or audio of a one-to-one
// chat. The others (documents, group media) stop at "cached".
bool CRMEligible(std::string_view chatJID, std::string_view kind);

struct TransferKey {
  int64_t InstanceID = 0;
  std::string ChatJID;
  std::string MessageID;
  auto operator<=>(const TransferKey&) const = default;
};

struct Transfer {
  TransferKey Key;
  std::string State;
  std::string Kind;
  std::string MIME;
  std::string FileName;
  std::string DescriptorJSON;
  std::string TemporaryPath;
  std::string CachePath;
  int64_t ExpectedSize = 0;
  int64_t ActualSize = 0;
  std::string ExpectedSHA256;  // 32 raw bytes
  std::string ActualSHA256;    // raw bytes
  std::string CRMURL;
  int Attempts = 0;
  std::optional<base::SysTime> NextAttemptAt;  // none: due now
  std::string LastErrorCategory;
  base::SysTime CreatedAt{};  // the epoch counts as unset
  base::SysTime UpdatedAt{};
  std::optional<base::SysTime> CachedAt;
  std::optional<base::SysTime> UploadedAt;
  std::optional<base::SysTime> SynchronizedAt;
  std::optional<base::SysTime> FailedAt;
};

// What a transition may set; empty text, zero size and empty bytes keep the column's value
// (LastErrorCategory is written only by a move to "permanent_failed").
struct TransitionUpdate {
  std::string TemporaryPath;
  std::string CachePath;
  int64_t ActualSize = 0;
  std::string ActualSHA256;
  std::string CRMURL;
  std::string LastErrorCategory;
};

// Empty stays empty, one of the known categories stays as it is, anything else is "unknown".
std::string NormalizeErrorCategory(std::string_view category);
// One of the six states.
bool ValidTransferState(std::string_view state);

// Keeps the records of one instance database. Holds no lock and no state in memory: every call
// may come from any thread. Writes (Init, Create, Transition, ScheduleRetry) take the database's
// connection for their whole run (base::sqlite::Db::Hold), so no other query of the process runs
// on it meanwhile; reads use it call by call.
class TransferStore {
 public:
  // db must outlive the store; null gives a store whose Init fails.
  explicit TransferStore(base::sqlite::Db* db) : db_(db) {}

  // Creates or migrates the tables, then completes any secure erase a crash left pending.
  base::Status Init(const base::Context& ctx);
  // Registers a transfer in "pending_download"; a second registration of a key is a silent no-op.
  base::Status Create(const base::Context& ctx, Transfer t);
  base::Result<std::optional<Transfer>> Get(const base::Context& ctx, const TransferKey& key);
  base::Result<std::optional<Transfer>> GetByOpaqueID(const base::Context& ctx, const std::string& id);
  // Non-final transfers whose next attempt is not after now, oldest first; limit <= 0 means 50.
  base::Result<std::vector<Transfer>> Due(const base::Context& ctx, base::SysTime now, int limit);
  // The same, of "pending_download" transfers only (the work of an instance not linked to the
  // CRM, whose cached transfers wait for a link and must not fill every batch).
  base::Result<std::vector<Transfer>> DueDownloads(const base::Context& ctx, base::SysTime now, int limit);
  // Moves the transfer forward (or to "permanent_failed"); the same state again is a no-op that
  // finishes a pending secure erase.
  base::Status Transition(const base::Context& ctx, const TransferKey& key, std::string_view target,
                          const TransitionUpdate& update);
  // Counts an attempt and sets the next attempt time and category; the state is unchanged.
  base::Status ScheduleRetry(const base::Context& ctx, const TransferKey& key, base::SysTime next,
                             std::string_view category);
  // Moves every "uploaded" transfer of the message to "synchronized"; lost races are ignored.
  base::Status MarkSynchronizedByMessage(const base::Context& ctx, int64_t instanceID, const std::string& messageID);

  base::sqlite::Db* Database() const { return db_; }

 private:
  // states: a fixed SQL list of quoted state names.
  // crmOnlyBeyondDownload: rows past the download only when CRMEligible.
  base::Result<std::vector<Transfer>> DueIn(const base::Context& ctx, base::SysTime now, int limit,
                                            std::string_view states, bool crmOnlyBeyondDownload);
  base::sqlite::Db* db_;
};

struct AttemptCounter {
  std::string Phase;
  std::string Kind;
  int64_t Count = 0;
  bool operator==(const AttemptCounter&) const = default;
};

struct OutcomeCounter {
  std::string Phase;
  std::string Kind;
  std::string Outcome;
  int64_t Count = 0;
  int64_t Bytes = 0;
  bool operator==(const OutcomeCounter&) const = default;
};

struct MetricsSnapshot {
  std::vector<AttemptCounter> Attempts;
  std::vector<OutcomeCounter> Outcomes;
  int64_t Pending = 0;
  int64_t Retrying = 0;
  int64_t PermanentFailed = 0;
  int64_t OldestPendingAgeSeconds = 0;
};

constexpr auto JsonFields(base::RecordOf<AttemptCounter>) {
  using R = AttemptCounter;
  return base::Fields("MediaAttemptCounter", base::Field("phase", &R::Phase), base::Field("kind", &R::Kind),
                      base::Field("count", &R::Count));
}
constexpr auto JsonFields(base::RecordOf<OutcomeCounter>) {
  using R = OutcomeCounter;
  return base::Fields("MediaOutcomeCounter", base::Field("phase", &R::Phase), base::Field("kind", &R::Kind),
                      base::Field("outcome", &R::Outcome), base::Field("count", &R::Count),
                      base::Field("bytes", &R::Bytes));
}
constexpr auto JsonFields(base::RecordOf<MetricsSnapshot>) {
  using R = MetricsSnapshot;
  return base::Fields("MediaMetrics", base::Field("attempts", &R::Attempts), base::Field("outcomes", &R::Outcomes),
                      base::Field("pending", &R::Pending), base::Field("retrying", &R::Retrying),
                      base::Field("permanent_failed", &R::PermanentFailed),
                      base::Field("oldest_pending_age_seconds", &R::OldestPendingAgeSeconds));
}
void to_json(base::Json& j, const AttemptCounter& c);
void from_json(const base::Json& j, AttemptCounter& c);
void to_json(base::Json& j, const OutcomeCounter& c);
void from_json(const base::Json& j, OutcomeCounter& c);
void to_json(base::Json& j, const MetricsSnapshot& s);
void from_json(const base::Json& j, MetricsSnapshot& s);

// Counters in the store's database. Single upserts; thread-safe as the store is.
class Metrics {
 public:
  explicit Metrics(TransferStore* store) : store_(store) {}
  // phase "download"/"upload", kind "image"/"video"/"audio"/"document".
  base::Status RecordAttempt(const base::Context& ctx, std::string_view phase, std::string_view kind);
  base::Status RecordOutcome(const base::Context& ctx, std::string_view phase, std::string_view kind,
                             std::string_view outcome, int64_t bytes);
  base::Result<MetricsSnapshot> Snapshot(const base::Context& ctx, base::SysTime now);

 private:
  TransferStore* store_;
};

// Back-off of transient failures.
struct RetryPolicy {
  std::chrono::nanoseconds BaseDelay{0};
  std::chrono::nanoseconds MaxDelay{0};
  // An offset added to a delay; none: no jitter.
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> Jitter;

  // now + base·2^(attempt-1) capped at the maximum, plus jitter kept inside [0, max].
  base::SysTime NextAttempt(base::SysTime now, int attempt) const;
};

// A whole number of nanoseconds in [0, n), n > 0.
using RandIntn = std::function<int64_t(int64_t)>;
// Jitter uniform over ±20 % of the delay (in whole nanoseconds), drawn from intn.
std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> ProportionalJitter(RandIntn intn);
// 5 s, 15 min, ±20 % jitter from the system's random source (or from intn when given).
RetryPolicy DefaultRetryPolicy(RandIntn intn = nullptr);

}  // namespace vyn::media
