#include "base/tasks.hpp"

#include <atomic>

namespace vyn::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::ReapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      out.splice(out.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    ReapLocked(finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    Context ctx = ctx_;
    tasks_.push_back(Task{std::thread([fn = std::move(fn), ctx, done] {
                            fn(ctx);
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();
  return true;
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.thread.join();
  }
}

void TaskGroup::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cancel_();
  Wait();
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace vyn::base
