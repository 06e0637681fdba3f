#include "platform/worker_pool.hpp"

namespace vyn::platform {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> job) {
  bool spawn = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // Idle workers may already be claimed by queued jobs: only jobs beyond them need a thread.
    if (jobs_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn && !workers_.Go([this](const base::Context&) { Work(); })) {
    std::lock_guard lk(mu_);
    --threads_;
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // release what the job captured before taking the lock again
    lk.lock();
  }
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  workers_.Stop();
  // Destroyed outside the lock: a job's captures may do work when released.
}

}  // namespace vyn::platform
