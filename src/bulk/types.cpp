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

void to_json(base::Json& j, const BulkConfig& c) { base::WriteFields(j, c); }

void from_json(const base::Json& j, BulkConfig& c) {
  c = {};
  if (!j.is_object()) throw std::invalid_argument("config must be an object");
  base::ReadFields(j, c);
}

void to_json(base::Json& j, const BulkRecipient& r) { base::WriteFields(j, r); }

void from_json(const base::Json& j, BulkRecipient& r) {
  r = {};
  if (!j.is_object()) throw std::invalid_argument("recipient must be an object");
  base::ReadFields(j, r);
}

void to_json(base::Json& j, const BulkResult& r) { base::WriteFields(j, r); }
void from_json(const base::Json& j, BulkResult& r) { base::ReadFields(j, r); }
void to_json(base::Json& j, const BulkJob& b) { base::WriteFields(j, b); }
void from_json(const base::Json& j, BulkJob& b) { base::ReadFields(j, b); }
void to_json(base::Json& j, const BulkProgress& p) { base::WriteFields(j, p); }
void from_json(const base::Json& j, BulkProgress& p) { base::ReadFields(j, p); }

}  // namespace vyn::bulk
