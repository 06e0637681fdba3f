/*
 * Stores bulk jobs and their per-recipient results in SQLite. It keeps each job's sent, failed and
 * skipped counters and its current_index recomputed from the results, never incremented. Every
 * public method first opens a Session, which holds a shared lock on the attached database for the
 * whole call; Detach takes the lock exclusively, so it waits for calls in flight, and calls after
 * it fail with kNotOpen. Races between a run and a user are settled inside the SQL: claims, sends,
 * status writes and finishes act only on jobs in the expected status, while a completion write
 * overrides any status.
 */
#include "bulk/store.hpp"

#include <mutex>

#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace vyn::bulk {
namespace {

using base::sqlite::Row;
using base::sqlite::Tx;

std::string NowText() { return base::FormatRFC3339(base::Now()); }

// An unparseable config_json, or one that does not convert, yields a default BulkConfig, so one
// bad row cannot make GetJob or ListJobs fail.
BulkConfig DecodeConfig(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return {};
  try {
    return j->get<BulkConfig>();
  } catch (const std::exception&) {
    return {};
  }
}

// The text nlohmann's dump gives for a JSON string, written by hand: it is made for every
// recipient of a campaign, and invalid UTF-8 passes instead of throwing.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string FieldsJSON(const BulkRecipient& r) {
  // A recipient without fields stores the JSON literal null, not an empty object.
  if (r.Fields.empty()) return "null";
  std::string out = "{";
  for (const auto& [k, v] : r.Fields) {
    // A size above 1 means a pair already follows the opening brace, so commas go only between
    // pairs, e.g. {"nome":"Ana","cidade":"Rio"}.
    if (out.size() > 1) out += ',';
    AppendJSONString(out, k);
    out += ':';
    AppendJSONString(out, v);
  }
  out += '}';
  return out;
}

// The order of these columns must match the indexes ReadJob reads, 0 to 15.
constexpr const char* kJobColumns =
    "id, status, message_template, config_json, media_path, media_mime, media_field, current_index, total, "
    "sent_count, failed_count, skipped_count, error, created_at, started_at, completed_at";

BulkJob ReadJob(const Row& r) {
  BulkJob j;
  j.ID = r.Text(0);
  j.Status = r.Text(1);
  j.Template = r.Text(2);
  j.Config = DecodeConfig(r.TextView(3));
  j.MediaPath = r.Text(4);
  j.MediaMIME = r.Text(5);
  j.MediaField = r.Text(6);
  j.CurrentIndex = static_cast<int>(r.Int(7));
  j.Total = static_cast<int>(r.Int(8));
  j.SentCount = static_cast<int>(r.Int(9));
  j.FailedCount = static_cast<int>(r.Int(10));
  j.SkippedCount = static_cast<int>(r.Int(11));
  j.Error = r.Text(12);
  j.CreatedAt = r.Text(13);
  j.StartedAt = r.Text(14);
  j.CompletedAt = r.Text(15);
  return j;
}

// The counters and index of a job from its results, in one scan of its rows.
constexpr const char* kSyncCounters = R"sql(
UPDATE bulk_jobs SET (sent_count, failed_count, skipped_count) = (
  SELECT COALESCE(SUM(status = 'sent'), 0), COALESCE(SUM(status = 'failed'), 0),
         COALESCE(SUM(status = 'skipped'), 0)
  FROM bulk_results WHERE job_id = ?1)
WHERE id = ?1)sql";
// Runs after the counter sum, so it reads the new counters: current_index counts results in a
// final state, e.g. 3 sent, 1 failed and 2 skipped give 6, while pending and sending rows add
// nothing.
constexpr const char* kSyncIndex =
    "UPDATE bulk_jobs SET current_index = sent_count + failed_count + skipped_count WHERE id = ?1";

// Both updates run in the caller's transaction, so the counters and the index change together with
// the write that preceded them.
base::Status SyncCounters(Tx& tx, const std::string& jobID) {
  VYN_TRY(tx.Exec(kSyncCounters, {jobID}));
  VYN_TRY(tx.Exec(kSyncIndex, {jobID}));
  return base::Ok();
}

// q: a Tx or the Db.
template <typename Q>
base::Result<std::optional<BulkProgress>> ReadProgress(Q& c, const std::string& jobID) {
  // Stays empty when no job has this id, so callers can tell a missing job (nullopt) from a query
  // error.
  std::optional<BulkProgress> p;
  auto st = c.Query(
      "SELECT status, current_index, total, sent_count, failed_count, skipped_count, error FROM bulk_jobs "
      "WHERE id = ?",
      {jobID}, [&](const Row& r) {
        // CurrentPhone stays empty here; only a run knows which recipient it is on.
        p = BulkProgress{.JobID = jobID,
                         .Status = r.Text(0),
                         .CurrentIndex = static_cast<int>(r.Int(1)),
                         .Total = static_cast<int>(r.Int(2)),
                         .SentCount = static_cast<int>(r.Int(3)),
                         .FailedCount = static_cast<int>(r.Int(4)),
                         .SkippedCount = static_cast<int>(r.Int(5)),
                         .CurrentPhone = {},
                         .Error = r.Text(6)};
      });
  if (!st) return std::move(st).error();
  return p;
}

// Changes one result and, in the same transaction, its job's counters: they stay true whatever
// the job's status (a result recorded after a cancellation still counts).
base::Status UpdateResult(base::sqlite::Db& db, int64_t resultID, std::string_view sql,
                          const base::sqlite::Params& params) {
  return db.InTx([&](Tx& tx) -> base::Status {
    VYN_TRY(tx.Exec(sql, params));
    std::string jobID;
    bool found = false;
    // The result's own row names its job, so callers pass only the result id.
    VYN_TRY(tx.Query("SELECT job_id FROM bulk_results WHERE id = ?", {resultID}, [&](const Row& r) {
      jobID = r.Text(0);
      found = true;
    }));
    if (!found) return base::Ok();  // deleted with its job
    return SyncCounters(tx, jobID);
  });
}

}  // namespace

// The exclusive lock waits until every open Session has released its shared lock before the
// pointer changes.
void Store::Attach(base::sqlite::Db* db) {
  std::unique_lock lk(mu_);
  db_ = db;
}

// Once this returns, no Session still uses the old database, so its owner may close it.
void Store::Detach() {
  std::unique_lock lk(mu_);
  db_ = nullptr;
}

// The Session carries the shared lock, so the database stays attached for as long as the Session
// lives; many Sessions can be open at once.
base::Result<Store::Session> Store::Open() {
  std::shared_lock lk(mu_);
  if (!db_) return base::Error(std::string(kNotOpen));
  auto* db = db_;
  return Session{std::move(lk), db};
}

base::Status Store::CreateJob(const BulkJob& job, const std::vector<BulkRecipient>& recipients,
                              const std::vector<std::string>& texts) {
  // Texts are matched to recipients by position, so differing sizes are refused before anything is
  // written.
  if (texts.size() != recipients.size()) return base::Error("create job: one text per recipient is needed");
  auto s = Open();
  if (!s) return std::move(s).error();
  // The job row and all its result rows go in one transaction: a failed insert leaves no partial
  // job behind.
  return s->db->InTx([&](Tx& tx) -> base::Status {
    // The status is always written as 'queued' and total as the recipient count, whatever
    // job.Status and job.Total hold.
    auto ins = tx.Exec(
        "INSERT INTO bulk_jobs (id, status, message_template, config_json, media_path, media_mime, media_field, "
        "total, created_at) VALUES (?, 'queued', ?, ?, ?, ?, ?, ?, ?)",
        {job.ID, job.Template, base::Json(job.Config).dump(), job.MediaPath, job.MediaMIME, job.MediaField,
         static_cast<int64_t>(recipients.size()), job.CreatedAt});
    if (!ins) return base::Wrap("create job", std::move(ins).error());
    for (size_t i = 0; i < recipients.size(); ++i) {
      const auto& r = recipients[i];
      auto row = tx.Exec(
          "INSERT INTO bulk_results (job_id, phone, status, message, fields_json) VALUES (?, ?, 'pending', ?, ?)",
          {job.ID, r.Phone, texts[i], FieldsJSON(r)});
      if (!row) return base::Wrapf(std::move(row).error(), "insert recipient {}", r.Phone);
    }
    return base::Ok();
  });
}

// The returned job's Recipients stay empty; GetJobWithResults fills them.
base::Result<BulkJob> Store::GetJob(const std::string& id) {
  auto s = Open();
  if (!s) return base::Wrap("get job", std::move(s).error());
  BulkJob job;
  auto st = s->db->QueryRow(fmt::format("SELECT {} FROM bulk_jobs WHERE id = ?", kJobColumns), {id},
                            [&](const Row& r) { job = ReadJob(r); });
  if (!st) return base::Wrap("get job", std::move(st).error());
  return job;
}

// Reads the job, then its results in a second query outside any shared transaction. Results come
// in id order, which is the order CreateJob inserted the recipients.
base::Result<BulkJob> Store::GetJobWithResults(const std::string& id) {
  auto job = GetJob(id);
  if (!job) return job;
  auto s = Open();
  if (!s) return std::move(s).error();
  auto st = s->db->Query(
      "SELECT id, job_id, phone, status, message, error, sent_at, attempts, fields_json FROM bulk_results "
      "WHERE job_id = ? ORDER BY id",
      {id}, [&](const Row& r) {
        job->Recipients.push_back(BulkResult{.ID = r.Int(0),
                                             .JobID = r.Text(1),
                                             .Phone = r.Text(2),
                                             .Status = r.Text(3),
                                             .Message = r.Text(4),
                                             .Error = r.Text(5),
                                             .SentAt = r.Text(6),
                                             .Attempts = static_cast<int>(r.Int(7)),
                                             .FieldsJSON = r.Text(8)});
      });
  if (!st) return std::move(st).error();
  return job;
}

base::Result<std::vector<BulkJob>> Store::ListJobs() {
  auto s = Open();
  if (!s) return std::move(s).error();
  std::vector<BulkJob> out;
  // rowid breaks ties between jobs created within the same second: the later one first.
  auto st = s->db->Query(fmt::format("SELECT {} FROM bulk_jobs ORDER BY created_at DESC, rowid DESC", kJobColumns),
                         {}, [&](const Row& r) {
                           out.push_back(ReadJob(r));
                           // Listings blank MediaField; GetJob and GetJobWithResults return it.
                           out.back().MediaField.clear();
                         });
  if (!st) return std::move(st).error();
  return out;
}

// Only pending and failed results are returned, so a resumed run retries failures and never
// resends a sent, sending or skipped one. LIMIT -1 lets SQLite apply OFFSET without a row limit,
// and a negative offset counts as 0; e.g. offset 2 over pending ids 5, 6 and 7 returns only 7.
// Error and SentAt are not read.
base::Result<std::vector<BulkResult>> Store::GetPendingResults(const std::string& jobID, int offset) {
  auto s = Open();
  if (!s) return std::move(s).error();
  std::vector<BulkResult> out;
  auto st = s->db->Query(
      "SELECT id, job_id, phone, status, message, fields_json, attempts FROM bulk_results "
      "WHERE job_id = ? AND status IN ('pending', 'failed') ORDER BY id LIMIT -1 OFFSET ?",
      {jobID, offset < 0 ? 0 : offset}, [&](const Row& r) {
        out.push_back(BulkResult{.ID = r.Int(0),
                                 .JobID = r.Text(1),
                                 .Phone = r.Text(2),
                                 .Status = r.Text(3),
                                 .Message = r.Text(4),
                                 .Error = {},
                                 .SentAt = {},
                                 .Attempts = static_cast<int>(r.Int(6)),
                                 .FieldsJSON = r.Text(5)});
      });
  if (!st) return std::move(st).error();
  return out;
}

// The status test in the WHERE clause makes the claim atomic: of two concurrent claims only one
// changes a row and sees true. A job in another status, or an unknown id, gives false rather than
// an error. Each claim resets started_at and clears completed_at and error.
base::Result<bool> Store::ClaimRun(const std::string& jobID) {
  auto s = Open();
  if (!s) return std::move(s).error();
  auto n = s->db->Exec(
      "UPDATE bulk_jobs SET status = 'running', started_at = ?, completed_at = NULL, error = NULL "
      "WHERE id = ? AND status IN ('queued', 'paused')",
      {NowText(), jobID});
  if (!n) return std::move(n).error();
  return *n == 1;
}

// Marks the result 'sending' in one statement, and only while its job is running, so a
// cancellation recorded earlier stops this send. False means the job is no longer running or the
// result is not its own. A row left in 'sending' by a crash is marked skipped at recovery, never
// resent.
base::Result<bool> Store::BeginSend(const std::string& jobID, int64_t resultID) {
  auto s = Open();
  if (!s) return std::move(s).error();
  auto n = s->db->Exec(
      "UPDATE bulk_results SET status = 'sending' WHERE id = ?1 AND job_id = ?2 "
      "AND EXISTS (SELECT 1 FROM bulk_jobs WHERE id = ?2 AND status = 'running')",
      {resultID, jobID});
  if (!n) return std::move(n).error();
  return *n == 1;
}

// Unlike the three writers below, this touches neither error nor attempts.
base::Status Store::UpdateResultStatus(int64_t resultID, std::string_view status) {
  auto s = Open();
  if (!s) return std::move(s).error();
  return UpdateResult(*s->db, resultID, "UPDATE bulk_results SET status = ? WHERE id = ?", {status, resultID});
}

// Clears the error of an earlier failed attempt and counts this attempt.
base::Status Store::UpdateResultSent(int64_t resultID) {
  auto s = Open();
  if (!s) return std::move(s).error();
  return UpdateResult(*s->db, resultID,
                      "UPDATE bulk_results SET status = 'sent', sent_at = ?, error = NULL, attempts = attempts + 1 "
                      "WHERE id = ?",
                      {NowText(), resultID});
}

base::Status Store::UpdateResultFailed(int64_t resultID, std::string_view error) {
  auto s = Open();
  if (!s) return std::move(s).error();
  return UpdateResult(*s->db, resultID,
                      "UPDATE bulk_results SET status = 'failed', error = ?, attempts = attempts + 1 WHERE id = ?",
                      {error, resultID});
}

// A skip is not counted as an attempt.
base::Status Store::UpdateResultSkipped(int64_t resultID, std::string_view reason) {
  auto s = Open();
  if (!s) return std::move(s).error();
  return UpdateResult(*s->db, resultID, "UPDATE bulk_results SET status = 'skipped', error = ? WHERE id = ?",
                      {reason, resultID});
}

// Only a running job changes. A job that was cancelled, deleted or otherwise moved on yields
// nullopt, which tells the run to stop without a further word. The progress is read back after the
// sync, in the same transaction, so it matches what was written.
base::Result<std::optional<BulkProgress>> Store::UpdateJobStatus(const std::string& jobID, std::string_view status) {
  auto s = Open();
  if (!s) return std::move(s).error();
  std::optional<BulkProgress> out;
  auto st = s->db->InTx([&](Tx& tx) -> base::Status {
    auto n = tx.Exec("UPDATE bulk_jobs SET status = ? WHERE id = ? AND status = 'running'", {status, jobID});
    if (!n) return std::move(n).error();
    if (*n == 0) return base::Ok();
    VYN_TRY(SyncCounters(tx, jobID));
    auto p = ReadProgress(tx, jobID);
    if (!p) return std::move(p).error();
    out = *p;
    return base::Ok();
  });
  if (!st) return std::move(st).error();
  return out;
}

// Leaves a job that is not running untouched and returns nullopt. A running job becomes 'failed'
// only when some result failed and none was sent: 0 sent and 4 failed give "todas 4 mensagens
// falharam", while 1 sent and 9 failed, or all skipped, give 'completed'.
base::Result<std::optional<BulkProgress>> Store::FinishRun(const std::string& jobID) {
  auto s = Open();
  if (!s) return std::move(s).error();
  std::optional<BulkProgress> out;
  auto st = s->db->InTx([&](Tx& tx) -> base::Status {
    auto p = ReadProgress(tx, jobID);
    if (!p) return std::move(p).error();
    if (!*p || (*p)->Status != kRunning) return base::Ok();
    VYN_TRY(SyncCounters(tx, jobID));
    // Read again so that the decision uses the counters just recomputed.
    p = ReadProgress(tx, jobID);
    if (!p) return std::move(p).error();
    BulkProgress prog = **p;
    std::string status = kCompleted;
    std::string error;
    if (prog.FailedCount > 0 && prog.SentCount == 0) {
      status = kFailed;
      error = fmt::format("todas {} mensagens falharam", prog.FailedCount);
    }
    VYN_TRY(tx.Exec("UPDATE bulk_jobs SET status = ?, completed_at = ?, error = ? WHERE id = ?",
                    {status, NowText(), error, jobID}));
    prog.Status = status;
    prog.Error = error;
    out = prog;
    return base::Ok();
  });
  if (!st) return std::move(st).error();
  return out;
}

// Unconditional: overwrites any status, including 'running', which is how a cancellation takes
// effect. The later status checks in BeginSend, UpdateJobStatus and FinishRun then see a job that
// is not running. An unknown id changes nothing and returns no error.
base::Status Store::UpdateJobCompleted(const std::string& jobID, std::string_view status, std::string_view error) {
  auto s = Open();
  if (!s) return std::move(s).error();
  return s->db->InTx([&](Tx& tx) -> base::Status {
    VYN_TRY(tx.Exec("UPDATE bulk_jobs SET status = ?, completed_at = ?, error = ? WHERE id = ?",
                    {status, NowText(), error, jobID}));
    return SyncCounters(tx, jobID);
  });
}

// A nullopt inside a successful result means there is no such job.
base::Result<std::optional<BulkProgress>> Store::Progress(const std::string& jobID) {
  auto s = Open();
  if (!s) return std::move(s).error();
  return ReadProgress(*s->db, jobID);
}

// Only the job row is deleted; its results go through the schema's ON DELETE CASCADE.
base::Status Store::DeleteJob(const std::string& jobID) {
  auto s = Open();
  if (!s) return std::move(s).error();
  VYN_TRY(s->db->Exec("DELETE FROM bulk_jobs WHERE id = ?", {jobID}));
  return base::Ok();
}

// Service::Init runs this before the service's store is attached. It first collects every job that
// is running or queued, or that has a result stuck in 'sending', because after the updates the
// 'sending' rows no longer point to their jobs. Those results become 'skipped' with kInterrupted
// rather than 'pending', so a message that may have gone out is not sent again. Running and queued
// jobs become paused, and the count returned is the number of jobs whose counters were resynced.
base::Result<int> Store::RecoverInterrupted() {
  auto s = Open();
  if (!s) return std::move(s).error();
  int touched = 0;
  auto st = s->db->InTx([&](Tx& tx) -> base::Status {
    std::vector<std::string> ids;
    VYN_TRY(tx.Query(
        "SELECT id FROM bulk_jobs WHERE status IN ('running', 'queued') "
        "OR id IN (SELECT job_id FROM bulk_results WHERE status = 'sending')",
        {}, [&](const Row& r) { ids.push_back(r.Text(0)); }));
    VYN_TRY(tx.Exec("UPDATE bulk_results SET status = 'skipped', error = ? WHERE status = 'sending'", {kInterrupted}));
    VYN_TRY(tx.Exec("UPDATE bulk_jobs SET status = 'paused' WHERE status IN ('running', 'queued')"));
    for (const auto& id : ids) VYN_TRY(SyncCounters(tx, id));
    touched = static_cast<int>(ids.size());
    return base::Ok();
  });
  if (!st) return std::move(st).error();
  return touched;
}

}  // namespace vyn::bulk
