#pragma once
// The bulk tables of contacts.db: jobs and their per-recipient results. A job's counters and
// current index are always derived from its results, so a resumed or retried job never counts a
// result twice.
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "bulk/types.hpp"

namespace vyn::bulk {

// The error of every call while no database is attached (before Start, after Stop).
inline constexpr std::string_view kNotOpen = "banco de campanhas não está aberto";
// The reason given to a result that a crash left "sending": it is never sent again.
inline constexpr std::string_view kInterrupted =
    "envio interrompido: a mensagem pode ter chegado ao destinatário";

// Any thread may call; each call is a few statements on the single connection and holds no result
// set open while another statement runs.
class Store {
 public:
  // The caller keeps db open until Detach has returned.
  void Attach(base::sqlite::Db* db);
  // Waits for the calls in flight; later calls fail with kNotOpen.
  void Detach();

  // Inserts the job and one "pending" result per recipient, in order, with texts[i] as the
  // message of recipients[i], all in one transaction: on any failure nothing is left.
  base::Status CreateJob(const BulkJob& job, const std::vector<BulkRecipient>& recipients,
                         const std::vector<std::string>& texts);
  // "get job: …" when missing or unreadable. No recipients.
  base::Result<BulkJob> GetJob(const std::string& id);
  // GetJob with every result by id.
  base::Result<BulkJob> GetJobWithResults(const std::string& id);
  // Newest first; no media_field, no recipients.
  base::Result<std::vector<BulkJob>> ListJobs();
  // The job's "pending" and "failed" results by id, skipping offset of them.
  base::Result<std::vector<BulkResult>> GetPendingResults(const std::string& jobID, int offset);

  // queued or paused → running (started now). False when the job is in another status or gone.
  base::Result<bool> ClaimRun(const std::string& jobID);
  // Marks the result "sending" when its job is still "running". False when the job was
  // cancelled, paused by a crash recovery or deleted: the caller must not send.
  base::Result<bool> BeginSend(const std::string& jobID, int64_t resultID);

  base::Status UpdateResultStatus(int64_t resultID, std::string_view status);
  // "sent", sent now, attempts + 1.
  base::Status UpdateResultSent(int64_t resultID);
  // "failed" with the error, attempts + 1.
  base::Status UpdateResultFailed(int64_t resultID, std::string_view error);
  // "skipped" with the reason; attempts unchanged.
  base::Status UpdateResultSkipped(int64_t resultID, std::string_view reason);

  // Sets a running job's status and its counters from its results. None when the job is no
  // longer running (cancelled or deleted): the run then writes and announces nothing more.
  base::Result<std::optional<BulkProgress>> UpdateJobStatus(const std::string& jobID, std::string_view status);
  // Ends a running job: "failed" with "todas N mensagens falharam" when results failed and none
  // was sent, else "completed". None when the job is no longer running.
  base::Result<std::optional<BulkProgress>> FinishRun(const std::string& jobID);
  // Sets status, completed now and the error (empty: none) whatever the job's status, with its
  // counters from its results.
  base::Status UpdateJobCompleted(const std::string& jobID, std::string_view status, std::string_view error);
  // The job's stored status and counters; none when it is gone.
  base::Result<std::optional<BulkProgress>> Progress(const std::string& jobID);
  base::Status DeleteJob(const std::string& jobID);

  // After a crash: results left "sending" become "skipped" with kInterrupted (the message may
  // have left), and jobs left "running" or "queued" become "paused" so that they can be resumed.
  // Returns the number of jobs touched.
  base::Result<int> RecoverInterrupted();

 private:
  struct Session {
    std::shared_lock<std::shared_mutex> lock;
    base::sqlite::Db* db;
  };
  base::Result<Session> Open();

  std::shared_mutex mu_;  // shared by calls, exclusive for Attach and Detach
  base::sqlite::Db* db_ = nullptr;  // guarded by mu_
};

}  // namespace vyn::bulk
