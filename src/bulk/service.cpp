#include "bulk/service.hpp"

#include "base/crypto.hpp"
#include "base/timefmt.hpp"
#include "bulk/template.hpp"

namespace vyn::bulk {

std::string NewUUID() {
  std::string b = base::RandomBytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::shared_ptr<Service> Service::New(std::shared_ptr<MessageSender> sender, std::shared_ptr<Pacer> pacer) {
  std::shared_ptr<Service> s(new Service());
  s->store_ = std::make_shared<Store>();
  s->sender_ = std::move(sender);
  s->pacer_ = pacer ? std::move(pacer) : RealPacer();
  return s;
}

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(mu_);
  emit_ = std::move(emit);
}

base::Result<int> Service::Init(base::sqlite::Db* db) {
  // Before the service's store is attached, so that no call can start a run in between.
  Store recovery;
  recovery.Attach(db);
  auto n = recovery.RecoverInterrupted();
  store_->Attach(db);
  return n;
}

void Service::OnStartup(const base::Context& ctx, std::shared_ptr<base::TaskGroup> tasks) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
  tasks_ = std::move(tasks);
}

void Service::Detach() {
  {
    std::lock_guard lk(mu_);
    tasks_ = nullptr;
    executors_.clear();
  }
  store_->Detach();
}

void Service::Emit(const BulkProgress& p) {
  EmitFn fn;
  {
    std::lock_guard lk(mu_);
    fn = emit_;
  }
  if (fn) fn(kProgressEvent, base::Json(p));
}

base::Result<BulkJob> Service::CreateJob(const std::string& tmpl, const std::vector<BulkRecipient>& recipients,
                                         const BulkConfig& config, const std::string& mediaPath,
                                         const std::string& mediaMIME, const std::string& mediaField) {
  if (recipients.empty()) return base::Error(std::string(kNoRecipients));
  if (tmpl.empty()) return base::Error(std::string(kEmptyTemplate));
  BulkJob job;
  job.ID = NewUUID();
  job.Status = kQueued;
  job.Template = tmpl;
  job.Config = config;
  job.MediaPath = mediaPath;
  job.MediaMIME = mediaMIME;
  job.MediaField = mediaField;
  job.Total = static_cast<int>(recipients.size());
  job.CreatedAt = base::FormatRFC3339(base::Now());
  std::vector<std::string> texts;
  texts.reserve(recipients.size());
  for (const auto& r : recipients) {
    texts.push_back(r.Fields.empty() ? tmpl : RenderWithAliases(tmpl, r.Fields));
  }
  VYN_TRY(store_->CreateJob(job, recipients, texts));
  // A run that cannot start now (the instance is stopping) leaves the job to be resumed.
  (void)StartExecutor(job.ID);
  return store_->GetJob(job.ID);
}

base::Result<BulkJob> Service::GetJob(const std::string& id) { return store_->GetJob(id); }
base::Result<BulkJob> Service::GetJobWithResults(const std::string& id) { return store_->GetJobWithResults(id); }
base::Result<std::vector<BulkJob>> Service::ListJobs() { return store_->ListJobs(); }

base::Status Service::StartExecutor(const std::string& id) {
  std::shared_ptr<Executor> previous;
  std::shared_ptr<base::TaskGroup> tasks;
  base::Context ctx;
  EmitFn emitFn;
  {
    std::lock_guard lk(mu_);
    if (auto it = executors_.find(id); it != executors_.end()) previous = it->second;
    tasks = tasks_;
    ctx = ctx_;
    emitFn = emit_;
  }
  if (!tasks) return base::Error(std::string(kNotOpen));
  // A paused run may still be writing its last status: the new one starts after it.
  if (previous) previous->WaitDone();
  auto ex = std::make_shared<Executor>(store_, sender_, emitFn, pacer_);
  VYN_TRY(ex->Claim(id));
  // Listed before its task starts: the run may reach its first wait before Start returns, and a
  // pause or a delete in that moment must find it.
  {
    std::lock_guard lk(mu_);
    executors_[id] = ex;
  }
  return ex->Start(*tasks, ctx, id);
}

base::Status Service::PauseJob(const std::string& id) {
  std::shared_ptr<Executor> ex;
  {
    std::lock_guard lk(mu_);
    if (auto it = executors_.find(id); it != executors_.end()) ex = it->second;
  }
  if (!ex || !ex->Running()) return base::Error(std::string(kNotRunning));
  // A cancelled job's run may still be ending: it is not running for the user any more.
  if (auto job = store_->GetJob(id); !job || job->Status != kRunning) return base::Error(std::string(kNotRunning));
  ex->Stop();
  return base::Ok();
}

base::Status Service::ResumeJob(const std::string& id) {
  auto job = store_->GetJob(id);
  if (!job) return std::move(job).error();
  if (job->Status != kPaused) return base::Errorf("job não está pausado (status: {})", job->Status);
  return StartExecutor(id);
}

base::Status Service::CancelJob(const std::string& id) {
  // Recorded first: from here on the run may not send, write a status or announce anything.
  (void)store_->UpdateJobCompleted(id, kCancelled, kCancelledByUser);
  std::shared_ptr<Executor> ex;
  {
    std::lock_guard lk(mu_);
    if (auto it = executors_.find(id); it != executors_.end()) ex = it->second;
  }
  if (ex) ex->Stop();
  if (auto p = store_->Progress(id); p && *p) {
    BulkProgress ev = **p;
    ev.Status = kCancelled;
    ev.Error.clear();
    Emit(ev);
  }
  return base::Ok();
}

base::Status Service::DeleteJob(const std::string& id) {
  std::shared_ptr<Executor> ex;
  {
    std::lock_guard lk(mu_);
    if (auto it = executors_.find(id); it != executors_.end()) {
      ex = it->second;
      executors_.erase(it);
    }
  }
  if (ex) ex->Stop();
  return store_->DeleteJob(id);
}

}  // namespace vyn::bulk
