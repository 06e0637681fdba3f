#include "bulk/types.hpp"

namespace vyn::bulk {

BulkConfig ApplyDefaults(BulkConfig c) {
  auto hourOK = [](int h) { return h >= 0 && h <= 23; };
  if (c.DelayBase < 1) c.DelayBase = 15;
  if (c.DelayJitter < 0) c.DelayJitter = 10;
  if (c.DailyLimit < 1) c.DailyLimit = 200;
  if (!hourOK(c.WindowStart)) c.WindowStart = 8;
  if (!hourOK(c.WindowEnd)) c.WindowEnd = 20;
  if (c.RetryMax < 0) c.RetryMax = 2;
  if (c.RetryBackoff < 1) c.RetryBackoff = 30;
  if (c.CharsPerSec < 1) c.CharsPerSec = 3;
  return c;
}

using base::GetIfPresent;
using base::PutIfNotEmpty;

void to_json(base::Json& j, const BulkConfig& c) {
  j = base::Json::object();
  j["delay_base"] = c.DelayBase;
  j["delay_jitter"] = c.DelayJitter;
  j["daily_limit"] = c.DailyLimit;
  j["window_start"] = c.WindowStart;
  j["window_end"] = c.WindowEnd;
  j["typing_sim"] = c.TypingSim;
  j["fingerprint"] = c.Fingerprint;
  j["dry_run"] = c.DryRun;
  j["retry_max"] = c.RetryMax;
  j["retry_backoff"] = c.RetryBackoff;
  j["chars_per_sec"] = c.CharsPerSec;
}

void from_json(const base::Json& j, BulkConfig& c) {
  c = {};
  if (!j.is_object()) throw std::invalid_argument("config must be an object");
  GetIfPresent(j, "delay_base", c.DelayBase);
  GetIfPresent(j, "delay_jitter", c.DelayJitter);
  GetIfPresent(j, "daily_limit", c.DailyLimit);
  GetIfPresent(j, "window_start", c.WindowStart);
  GetIfPresent(j, "window_end", c.WindowEnd);
  GetIfPresent(j, "typing_sim", c.TypingSim);
  GetIfPresent(j, "fingerprint", c.Fingerprint);
  GetIfPresent(j, "dry_run", c.DryRun);
  GetIfPresent(j, "retry_max", c.RetryMax);
  GetIfPresent(j, "retry_backoff", c.RetryBackoff);
  GetIfPresent(j, "chars_per_sec", c.CharsPerSec);
}

void to_json(base::Json& j, const BulkRecipient& r) {
  j = base::Json::object();
  j["phone"] = r.Phone;
  if (!r.Fields.empty()) j["fields"] = r.Fields;
}

void from_json(const base::Json& j, BulkRecipient& r) {
  r = {};
  if (!j.is_object()) throw std::invalid_argument("recipient must be an object");
  GetIfPresent(j, "phone", r.Phone);
  GetIfPresent(j, "fields", r.Fields);
}

void to_json(base::Json& j, const BulkResult& r) {
  j = base::Json::object();
  j["id"] = r.ID;
  j["job_id"] = r.JobID;
  j["phone"] = r.Phone;
  j["status"] = r.Status;
  j["message"] = r.Message;
  PutIfNotEmpty(j, "error", r.Error);
  PutIfNotEmpty(j, "sent_at", r.SentAt);
  j["attempts"] = r.Attempts;
  PutIfNotEmpty(j, "fields_json", r.FieldsJSON);
}

void from_json(const base::Json& j, BulkResult& r) {
  r = {};
  GetIfPresent(j, "id", r.ID);
  GetIfPresent(j, "job_id", r.JobID);
  GetIfPresent(j, "phone", r.Phone);
  GetIfPresent(j, "status", r.Status);
  GetIfPresent(j, "message", r.Message);
  GetIfPresent(j, "error", r.Error);
  GetIfPresent(j, "sent_at", r.SentAt);
  GetIfPresent(j, "attempts", r.Attempts);
  GetIfPresent(j, "fields_json", r.FieldsJSON);
}

void to_json(base::Json& j, const BulkJob& b) {
  j = base::Json::object();
  j["id"] = b.ID;
  j["status"] = b.Status;
  j["template"] = b.Template;
  j["config"] = b.Config;
  PutIfNotEmpty(j, "media_path", b.MediaPath);
  PutIfNotEmpty(j, "media_mime", b.MediaMIME);
  PutIfNotEmpty(j, "media_field", b.MediaField);
  j["current_index"] = b.CurrentIndex;
  j["total"] = b.Total;
  j["sent_count"] = b.SentCount;
  j["failed_count"] = b.FailedCount;
  j["skipped_count"] = b.SkippedCount;
  PutIfNotEmpty(j, "error", b.Error);
  PutIfNotEmpty(j, "recipients", b.Recipients);
  j["created_at"] = b.CreatedAt;
  PutIfNotEmpty(j, "started_at", b.StartedAt);
  PutIfNotEmpty(j, "completed_at", b.CompletedAt);
}

void from_json(const base::Json& j, BulkJob& b) {
  b = {};
  GetIfPresent(j, "id", b.ID);
  GetIfPresent(j, "status", b.Status);
  GetIfPresent(j, "template", b.Template);
  GetIfPresent(j, "config", b.Config);
  GetIfPresent(j, "media_path", b.MediaPath);
  GetIfPresent(j, "media_mime", b.MediaMIME);
  GetIfPresent(j, "media_field", b.MediaField);
  GetIfPresent(j, "current_index", b.CurrentIndex);
  GetIfPresent(j, "total", b.Total);
  GetIfPresent(j, "sent_count", b.SentCount);
  GetIfPresent(j, "failed_count", b.FailedCount);
  GetIfPresent(j, "skipped_count", b.SkippedCount);
  GetIfPresent(j, "error", b.Error);
  GetIfPresent(j, "recipients", b.Recipients);
  GetIfPresent(j, "created_at", b.CreatedAt);
  GetIfPresent(j, "started_at", b.StartedAt);
  GetIfPresent(j, "completed_at", b.CompletedAt);
}

void to_json(base::Json& j, const BulkProgress& p) {
  j = base::Json::object();
  j["job_id"] = p.JobID;
  j["status"] = p.Status;
  j["current_index"] = p.CurrentIndex;
  j["total"] = p.Total;
  j["sent_count"] = p.SentCount;
  j["failed_count"] = p.FailedCount;
  j["skipped_count"] = p.SkippedCount;
  PutIfNotEmpty(j, "current_phone", p.CurrentPhone);
  PutIfNotEmpty(j, "error", p.Error);
}

void from_json(const base::Json& j, BulkProgress& p) {
  p = {};
  GetIfPresent(j, "job_id", p.JobID);
  GetIfPresent(j, "status", p.Status);
  GetIfPresent(j, "current_index", p.CurrentIndex);
  GetIfPresent(j, "total", p.Total);
  GetIfPresent(j, "sent_count", p.SentCount);
  GetIfPresent(j, "failed_count", p.FailedCount);
  GetIfPresent(j, "skipped_count", p.SkippedCount);
  GetIfPresent(j, "current_phone", p.CurrentPhone);
  GetIfPresent(j, "error", p.Error);
}

}  // namespace vyn::bulk
