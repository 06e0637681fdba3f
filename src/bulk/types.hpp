#pragma once
// The records of bulk campaigns: configuration, recipients, jobs, per-recipient results and the
// progress the page is sent, with their JSON keys.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// Keys in the records' field order; texts marked "left out when empty" are left out. Decoding
// takes missing keys as zero values and refuses a value of the wrong type (throws).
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
