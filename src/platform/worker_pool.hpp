#pragma once
// A pool of worker threads that grows on demand up to a limit, for the page's calls.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/tasks.hpp"

namespace vyn::platform {

// A job waits only when every one of max_threads workers is busy, so a slow job holds up other
// jobs only once that many are running at once.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job. Returns false (and drops it) once Stop has begun.
  bool Submit(std::function<void()> job);
  // Drops the jobs not yet started and joins the workers, waiting for running jobs to return.
  // Must not be called from a job.
  void Stop();

 private:
  void Work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t threads_ = 0;                      // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  base::TaskGroup workers_;
};

}  // namespace vyn::platform
