#pragma once
// Background tasks owned by an object: started under a context, cancelled and joined on Stop.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.hpp"

namespace vyn::base {

// Every task gets the group's context. Stop() cancels that context and joins every task; the
// destructor does the same, so no task outlives the group (nor what its owner gives it).
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Returns false (and runs nothing) once Stop has begun.
  bool Go(std::function<void(const Context&)> fn);
  // Joins every task without cancelling.
  void Wait();
  // Cancels the group's context and joins every task. Must not be called from one of its tasks.
  void Stop();
  const Context& Ctx() const { return ctx_; }
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked(std::list<Task>& out);

  Context ctx_;
  CancelFn cancel_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::list<Task> tasks_;
};

}  // namespace vyn::base
