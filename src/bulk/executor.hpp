#pragma once
// One run of a bulk job: walks the job's open recipients in order inside the sending window and
// under the run's limit, shows the typing state, sends (one retry after a back-off), records every
// result, announces progress and waits a randomised delay between messages.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/tasks.hpp"
#include "bulk/sender.hpp"
#include "bulk/store.hpp"

namespace vyn::bulk {

inline constexpr const char* kOutsideWindow = "fora da janela de envio";
inline constexpr const char* kLimitReached = "limite diário atingido";
// How long a dry run pretends a send takes.
inline constexpr std::chrono::milliseconds kDryRunSend{500};

// True when hour lies in the window [start, end); a window with end < start spans midnight, and
// start == end is never open.
bool IsWithinWindow(int hour, int start, int end);
// The typing time for a message of `bytes` bytes: bytes / cps whole seconds (cps < 1 counts as 3),
// at least 1 and at most 8.
std::chrono::seconds TypingDuration(size_t bytes, int cps);

class Executor : public std::enable_shared_from_this<Executor> {
 public:
  Executor(std::shared_ptr<Store> store, std::shared_ptr<MessageSender> sender, EmitFn emit,
           std::shared_ptr<Pacer> pacer);

  // Claims the job (queued or paused → running). Fails when the job is in another status (the
  // message names it) or is gone. Of two claims of one job, one succeeds.
  base::Status Claim(const std::string& jobID);
  // Starts the claimed job's run as a task of group, under a context derived from ctx. Fails when
  // the group takes no more tasks (the job then stays paused).
  base::Status Start(base::TaskGroup& group, const base::Context& ctx, const std::string& jobID);
  // Ends the run at its next check: before each recipient, during the typing time, the back-off
  // and the delay. A send in progress finishes. The run records "paused" unless the job was
  // cancelled or deleted meanwhile. Does not wait.
  void Stop();
  // True from Start until the run's task has ended.
  bool Running() const;
  // Blocks until the run's task has ended (at once when none runs).
  void WaitDone() const;

 private:
  void Execute(const base::Context& ctx, const std::string& jobID);
  // True when the run was stopped during the typing time.
  bool SimulateTyping(const base::Context& ctx, const std::string& phone, const std::string& message, int cps);
  // Writes the running job's status with its counters and announces it; false when the job is no
  // longer running (cancelled or deleted): the run must end without a further word.
  bool RecordStatus(const std::string& jobID, const char* status);
  void EmitProgress(const BulkProgress& p);

  std::shared_ptr<Store> store_;
  std::shared_ptr<MessageSender> sender_;
  EmitFn emit_;
  std::shared_ptr<Pacer> pacer_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  base::CancelFn cancel_;  // guarded by mu_
  bool running_ = false;   // guarded by mu_
};

}  // namespace vyn::bulk
