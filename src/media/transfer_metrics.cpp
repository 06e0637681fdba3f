// Per-phase and per-kind transfer metrics in the store's database.
#include "media/transfer_store.hpp"

#include <algorithm>
#include <array>

#include "media/transfer_store_internal.hpp"

namespace vyn::media {
namespace {

using namespace internal;
using base::Status;
using base::SysTime;
using base::sqlite::Row;

// Only these two phase labels are accepted; any other string makes RecordAttempt and RecordOutcome
// return a sentinel error before the database is touched.
bool ValidPhase(std::string_view p) { return p == "download" || p == "upload"; }
bool ValidOutcome(std::string_view o) {
  // The outcome check is a linear scan over this fixed list; an outcome outside it is rejected as
  // an invalid metric value.
  static constexpr std::array<std::string_view, 9> kOutcomes = {
      "success", "timeout", "unavailable", "hash_mismatch", "mime_mismatch", "size_exceeded",
      "invalid", "permanent_failure", "transient_failure"};
  return std::find(kOutcomes.begin(), kOutcomes.end(), o) != kOutcomes.end();
}

}  // namespace

// Keeps one counter row per (phase, kind). The first call inserts count 1, and each later call
// hits the primary-key conflict and adds 1. The context argument is not used.
Status Metrics::RecordAttempt(const base::Context&, std::string_view phase, std::string_view kind) {
  if (store_ == nullptr || store_->Database() == nullptr) return Sentinel(kErrMetricsStoreRequired);
  if (!ValidPhase(phase) || !ValidKind(kind)) return Sentinel(kErrInvalidMetricLabels);
  auto r = store_->Database()->Exec(
      "INSERT INTO media_transfer_attempt_metrics (phase, kind, count) VALUES (?, ?, 1) "
      "ON CONFLICT (phase, kind) DO UPDATE SET count = count + 1",
      {phase, kind});
  if (!r) return base::Wrap("record media attempt metric", std::move(r).error());
  return base::Ok();
}

Status Metrics::RecordOutcome(const base::Context&, std::string_view phase, std::string_view kind,
                              std::string_view outcome, int64_t bytes) {
  if (store_ == nullptr || store_->Database() == nullptr) return Sentinel(kErrMetricsStoreRequired);
  // A negative byte count is refused, so the stored bytes total can only grow.
  if (!ValidPhase(phase) || !ValidKind(kind) || !ValidOutcome(outcome) || bytes < 0)
    return Sentinel(kErrInvalidMetricValues);
  // excluded.bytes is the value this call tried to insert. For example, outcomes of 100 and then
  // 250 bytes with the same labels leave count 2 and bytes 350.
  auto r = store_->Database()->Exec(
      "INSERT INTO media_transfer_outcome_metrics (phase, kind, outcome, count, bytes) VALUES (?, ?, ?, 1, ?) "
      "ON CONFLICT (phase, kind, outcome) DO UPDATE SET count = count + 1, bytes = bytes + excluded.bytes",
      {phase, kind, outcome, bytes});
  if (!r) return base::Wrap("record media outcome metric", std::move(r).error());
  return base::Ok();
}

// Fills the snapshot from three reads: every attempt counter, every outcome counter, then one
// aggregate row of gauges over media_transfers. The first read that fails aborts the call with a
// wrapped error.
base::Result<MetricsSnapshot> Metrics::Snapshot(const base::Context&, SysTime now) {
  if (store_ == nullptr || store_->Database() == nullptr) return Sentinel(kErrMetricsStoreRequired);
  auto* db = store_->Database();
  MetricsSnapshot s;
  auto st = db->Query("SELECT phase, kind, count FROM media_transfer_attempt_metrics ORDER BY phase, kind", {},
                      [&](const Row& r) { s.Attempts.push_back({r.Text(0), r.Text(1), r.Int(2)}); });
  if (!st) return base::Wrap("load media attempt metrics", std::move(st).error());
  st = db->Query(
      "SELECT phase, kind, outcome, count, bytes FROM media_transfer_outcome_metrics ORDER BY phase, kind, outcome", {},
      [&](const Row& r) { s.Outcomes.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4)}); });
  if (!st) return base::Wrap("load media outcome metrics", std::move(st).error());
  std::optional<std::string> oldest;
  // Pending counts open transfers (neither synchronized nor permanent_failed) with no retry time,
  // and Retrying counts open ones that have one. COALESCE turns the NULL sums of an empty table
  // into 0. MIN is NULL when there is no open transfer, which leaves oldest empty.
  st = db->QueryRow(
      "SELECT "
      "COALESCE(SUM(CASE WHEN state NOT IN ('synchronized', 'permanent_failed') AND next_attempt_at IS NULL "
      "THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN state NOT IN ('synchronized', 'permanent_failed') AND next_attempt_at IS NOT NULL "
      "THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN state = 'permanent_failed' THEN 1 ELSE 0 END), 0), "
      "MIN(CASE WHEN state NOT IN ('synchronized', 'permanent_failed') THEN created_at END) "
      "FROM media_transfers",
      {}, [&](const Row& r) {
        s.Pending = r.Int(0);
        s.Retrying = r.Int(1);
        s.PermanentFailed = r.Int(2);
        if (!r.IsNull(3)) oldest = r.Text(3);
      });
  if (!st) return base::Wrap("load media transfer gauges", std::move(st).error());
  // created_at is stored as RFC 3339 text, so it is parsed back first. The age is assigned only
  // when positive; if now is at or before the oldest creation time, OldestPendingAgeSeconds is not
  // set.
  if (oldest) {
    auto t = ParseTime(*oldest);
    if (!t) return base::Wrap("load media transfer gauges", std::move(t).error());
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
    if (age > 0) s.OldestPendingAgeSeconds = age;
  }
  return s;
}

// Each JSON conversion goes field by field through base::WriteFields and base::ReadFields.
void to_json(base::Json& j, const AttemptCounter& c) { base::WriteFields(j, c); }
void from_json(const base::Json& j, AttemptCounter& c) { base::ReadFields(j, c); }
void to_json(base::Json& j, const OutcomeCounter& c) { base::WriteFields(j, c); }
void from_json(const base::Json& j, OutcomeCounter& c) { base::ReadFields(j, c); }
void to_json(base::Json& j, const MetricsSnapshot& s) { base::WriteFields(j, s); }
void from_json(const base::Json& j, MetricsSnapshot& s) { base::ReadFields(j, s); }

}  // namespace vyn::media
