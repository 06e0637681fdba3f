#pragma once
// A program run by a test, as a user's shell would run it: standard output read line by line,
// standard error collected in the background (so a chatty child never blocks on a full pipe).
// The child is killed if the test ends early.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyn::testutil {

class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output, or empty after the timeout or at its end.
  std::string ReadLine(std::chrono::milliseconds timeout);
  // Sends sig and waits for the exit: the exit status, 128 + the signal that ended it, or -1
  // when it did not end within timeout (it is killed then).
  int Stop(int sig, std::chrono::seconds timeout);
  // Waits for the child to end by itself; the same status as Stop (-1: killed after timeout).
  int Wait(std::chrono::seconds timeout);
  // Standard error so far (all of it once the child has ended).
  std::string Stderr();
  // Sends sig and returns at once.
  void Signal(int sig);
  // Waits until standard error holds text; false after the timeout or at its end without it.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string outBuf_;
  std::mutex errMu_;
  std::condition_variable errCv_;  // signalled as standard error grows and at its end
  std::string err_;                // guarded by errMu_
  bool errEnded_ = false;          // guarded by errMu_
  std::thread errReader_;
};

// This process's environment without the variables named (prefix "NAME=").
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);

}  // namespace vyn::testutil
