#pragma once
// The records of bulk campaigns: configuration, recipients, jobs, per-recipient results and the
// progress the page is sent, with their JSON keys.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace vyn::bulk {

// Job statuses.
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";
// Result statuses ("failed" is shared with jobs).
inline constexpr const char* kPending = "pending";
inline constexpr const char* kSending = "sending";
inline constexpr const char* kSent = "sent";
inline constexpr const char* kSkipped = "skipped";

// The page's event carrying a BulkProgress.
inline constexpr const char* kProgressEvent = "wa:bulk-progress";

// As the page sent it; ApplyDefaults gives the values a run uses.
struct BulkConfig {
  int DelayBase = 0;
  int DelayJitter = 0;
  int DailyLimit = 0;
  int WindowStart = 0;
  int WindowEnd = 0;
  bool TypingSim = false;
  bool Fingerprint = false;
  bool DryRun = false;
  int RetryMax = 0;
  int RetryBackoff = 0;
  int CharsPerSec = 0;
};

// The run's copy: delay 15 s when < 1, jitter 10 when < 0, limit 200 when < 1, window 8–20 for
// hours outside 0–23, retries 2 when < 0, back-off 30 s when < 1, typing speed 3 when < 1.
BulkConfig ApplyDefaults(BulkConfig c);

struct BulkRecipient {
  std::string Phone;
  std::map<std::string, std::string> Fields;
};

struct BulkResult {
  int64_t ID = 0;
  std::string JobID;
  std::string Phone;
  std::string Status;
  std::string Message;
  std::string Error;
  std::string SentAt;
  int Attempts = 0;
  std::string FieldsJSON;
};

struct BulkJob {
  std::string ID;
  std::string Status;
  std::string Template;
  BulkConfig Config;
  std::string MediaPath;
  std::string MediaMIME;
  std::string MediaField;
  int CurrentIndex = 0;
  int Total = 0;
  int SentCount = 0;
  int FailedCount = 0;
  int SkippedCount = 0;
  std::string Error;
  std::vector<BulkResult> Recipients;
  std::string CreatedAt;
  std::string StartedAt;
  std::string CompletedAt;
};

struct BulkProgress {
  std::string JobID;
  std::string Status;
  int CurrentIndex = 0;
  int Total = 0;
  int SentCount = 0;
  int FailedCount = 0;
  int SkippedCount = 0;
  std::string CurrentPhone;
  std::string Error;
};

// The JSON keys, in the records' field order, and which texts are left out when empty; the page's
// types are printed from these. Decoding takes missing keys as zero values and refuses a value of
// the wrong type (throws); a config or recipient that is not an object is refused too.
constexpr auto JsonFields(base::RecordOf<BulkConfig>) {
  using R = BulkConfig;
  return base::Fields("BulkConfig", base::Field("delay_base", &R::DelayBase),
                      base::Field("delay_jitter", &R::DelayJitter), base::Field("daily_limit", &R::DailyLimit),
                      base::Field("window_start", &R::WindowStart), base::Field("window_end", &R::WindowEnd),
                      base::Field("typing_sim", &R::TypingSim), base::Field("fingerprint", &R::Fingerprint),
                      base::Field("dry_run", &R::DryRun), base::Field("retry_max", &R::RetryMax),
                      base::Field("retry_backoff", &R::RetryBackoff), base::Field("chars_per_sec", &R::CharsPerSec));
}

constexpr auto JsonFields(base::RecordOf<BulkRecipient>) {
  using R = BulkRecipient;
  return base::Fields("BulkRecipient", base::Field("phone", &R::Phone),
                      base::Field("fields", &R::Fields, base::kOmitEmpty));
}

constexpr auto JsonFields(base::RecordOf<BulkResult>) {
  using R = BulkResult;
  using base::kOmitEmpty;
  return base::Fields("BulkResult", base::Field("id", &R::ID), base::Field("job_id", &R::JobID),
                      base::Field("phone", &R::Phone), base::Field("status", &R::Status),
                      base::Field("message", &R::Message), base::Field("error", &R::Error, kOmitEmpty),
                      base::Field("sent_at", &R::SentAt, kOmitEmpty), base::Field("attempts", &R::Attempts),
                      base::Field("fields_json", &R::FieldsJSON, kOmitEmpty));
}

constexpr auto JsonFields(base::RecordOf<BulkJob>) {
  using R = BulkJob;
  using base::kOmitEmpty;
  return base::Fields(
      "BulkJob", base::Field("id", &R::ID), base::Field("status", &R::Status), base::Field("template", &R::Template),
      base::Field("config", &R::Config), base::Field("media_path", &R::MediaPath, kOmitEmpty),
      base::Field("media_mime", &R::MediaMIME, kOmitEmpty), base::Field("media_field", &R::MediaField, kOmitEmpty),
      base::Field("current_index", &R::CurrentIndex), base::Field("total", &R::Total),
      base::Field("sent_count", &R::SentCount), base::Field("failed_count", &R::FailedCount),
      base::Field("skipped_count", &R::SkippedCount), base::Field("error", &R::Error, kOmitEmpty),
      base::Field("recipients", &R::Recipients, kOmitEmpty), base::Field("created_at", &R::CreatedAt),
      base::Field("started_at", &R::StartedAt, kOmitEmpty), base::Field("completed_at", &R::CompletedAt, kOmitEmpty));
}

constexpr auto JsonFields(base::RecordOf<BulkProgress>) {
  using R = BulkProgress;
  using base::kOmitEmpty;
  return base::Fields("BulkProgress", base::Field("job_id", &R::JobID), base::Field("status", &R::Status),
                      base::Field("current_index", &R::CurrentIndex), base::Field("total", &R::Total),
                      base::Field("sent_count", &R::SentCount), base::Field("failed_count", &R::FailedCount),
                      base::Field("skipped_count", &R::SkippedCount),
                      base::Field("current_phone", &R::CurrentPhone, kOmitEmpty),
                      base::Field("error", &R::Error, kOmitEmpty));
}

void to_json(base::Json& j, const BulkConfig& c);
void from_json(const base::Json& j, BulkConfig& c);
void to_json(base::Json& j, const BulkRecipient& r);
void from_json(const base::Json& j, BulkRecipient& r);
void to_json(base::Json& j, const BulkResult& r);
void from_json(const base::Json& j, BulkResult& r);
void to_json(base::Json& j, const BulkJob& b);
void from_json(const base::Json& j, BulkJob& b);
void to_json(base::Json& j, const BulkProgress& p);
void from_json(const base::Json& j, BulkProgress& p);

}  // namespace vyn::bulk
