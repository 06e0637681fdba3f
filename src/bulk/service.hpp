#pragma once
// Bulk campaigns of one instance: creates jobs with their texts rendered per recipient, runs one
// executor per running job as a task of the instance's task group, and pauses, resumes, cancels
// and deletes them.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "base/tasks.hpp"
#include "bulk/executor.hpp"
#include "bulk/sender.hpp"
#include "bulk/store.hpp"
#include "bulk/types.hpp"

namespace vyn::bulk {

inline constexpr std::string_view kNoRecipients = "nenhum destinatário";
inline constexpr std::string_view kEmptyTemplate = "template vazio";
inline constexpr std::string_view kNotRunning = "job não está rodando";
inline constexpr std::string_view kCancelledByUser = "cancelado pelo usuário";

// A random UUID (version 4, variant 10) in its 36-character text form.
std::string NewUUID();

class Service {
 public:
  // Created with the instance, without a database: calls fail with kNotOpen until Init.
  static std::shared_ptr<Service> New(std::shared_ptr<MessageSender> sender,
                                      std::shared_ptr<Pacer> pacer = RealPacer());

  // The event sender for "wa:bulk-progress"; empty drops events.
  void SetEmitter(EmitFn emit);
  // First mends what a crash left behind (Store::RecoverInterrupted: returns the number of jobs
  // touched), then attaches the database. The caller keeps it open until Detach has returned.
  base::Result<int> Init(base::sqlite::Db* db);
  // The instance context and the group that owns every run. The caller stops the group (which
  // joins the runs, each recording "paused") before Detach.
  void OnStartup(const base::Context& ctx, std::shared_ptr<base::TaskGroup> tasks);
  // Forgets the group and the runs, and detaches the database; later calls fail with kNotOpen.
  void Detach();

  // Any thread may call the operations below, several at once.

  // Renders the template for every recipient (by position: recipients sharing a phone keep their
  // own texts), stores the job with its results in one transaction and starts its run.
  base::Result<BulkJob> CreateJob(const std::string& tmpl, const std::vector<BulkRecipient>& recipients,
                                  const BulkConfig& config, const std::string& mediaPath,
                                  const std::string& mediaMIME, const std::string& mediaField);
  base::Result<BulkJob> GetJob(const std::string& id);
  base::Result<BulkJob> GetJobWithResults(const std::string& id);
  base::Result<std::vector<BulkJob>> ListJobs();
  // Stops the job's run, which records "paused" when it notices; does not wait. kNotRunning when
  // the job has no run in progress.
  base::Status PauseJob(const std::string& id);
  // A paused job gets a new run over its "pending" and "failed" results; any other status fails
  // with "job não está pausado (status: <status>)".
  base::Status ResumeJob(const std::string& id);
  // Records "cancelled" with kCancelledByUser (whatever the status), then stops the run; the run
  // writes and announces nothing more. No error even for an unknown job.
  base::Status CancelJob(const std::string& id);
  // Stops the run and deletes the job with its results.
  base::Status DeleteJob(const std::string& id);

  Store& JobStore() { return *store_; }

 private:
  Service() = default;
  base::Status StartExecutor(const std::string& id);
  void Emit(const BulkProgress& p);

  std::shared_ptr<Store> store_;
  std::shared_ptr<MessageSender> sender_;
  std::shared_ptr<Pacer> pacer_;

  std::mutex mu_;  // guards the fields below; never held while calling the store or a run
  EmitFn emit_;
  base::Context ctx_;
  std::shared_ptr<base::TaskGroup> tasks_;
  std::map<std::string, std::shared_ptr<Executor>> executors_;
};

}  // namespace vyn::bulk
