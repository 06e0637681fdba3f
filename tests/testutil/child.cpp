/*
 * Spawns a program with posix_spawn, with its stdout and stderr on close-on-exec pipes. ReadLine
 * reads stdout on demand, while a background thread collects stderr under errMu_ and signals
 * errCv_. Wait reaps the child on an async task so that the wait can time out. It sets pid_ to -1,
 * so later Stop, Signal, Wait and the destructor leave the process alone. The stderr thread ends
 * at end of stream on its pipe, and Wait and the destructor join it.
 */
#include "testutil/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

extern char** environ;

namespace vyn::testutil {

Child::Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of the child except where dup2 places them at 1 and 2; the
  // copies made by dup2 lose the flag.
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends so that reads see end of stream once the child and its
  // descendants close theirs.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  int errFd = err[0];
  errReader_ = std::thread([this, errFd] {
    char buf[8192];
    for (ssize_t n; (n = read(errFd, buf, sizeof buf)) > 0;) {
      std::lock_guard lk(errMu_);
      err_.append(buf, size_t(n));
      errCv_.notify_all();
    }
    close(errFd);
    // errEnded_ lets WaitStderr stop waiting once no more text can arrive.
    std::lock_guard lk(errMu_);
    errEnded_ = true;
    errCv_.notify_all();
  });
}

Child::~Child() {
  if (pid_ > 0) {
    // A child that was never waited for is killed and reaped here, so it does not outlive the
    // object.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_);
  if (errReader_.joinable()) errReader_.join();  // ends at the child's end of standard error
}

std::string Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    // On timeout or a poll error, empty is returned; bytes already buffered without a newline stay
    // in outBuf_ for the next call.
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    outBuf_.append(buf, size_t(n));
  }
}

int Child::Stop(int sig, std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  return Wait(timeout);
}

int Child::Wait(std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  pid_t pid = pid_;
  auto done = std::async(std::launch::async, [pid] {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  });
  // Cleared before waiting, so a timed-out child is not signalled again by the destructor or a
  // later Stop.
  pid_ = -1;
  if (done.wait_for(timeout) != std::future_status::ready) {
    kill(pid, SIGKILL);
    // After SIGKILL the async waitpid returns, so this wait ends.
    done.wait();
    if (errReader_.joinable()) errReader_.join();
    return -1;
  }
  int status = done.get();
  if (errReader_.joinable()) errReader_.join();
  // e.g. exit(3) gives 3, and death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::string Child::Stderr() {
  std::lock_guard lk(errMu_);
  return err_;
}

bool Child::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(errMu_);
  // The predicate also ends on errEnded_, and the text is checked again, so a stream that ended
  // without it returns false.
  return errCv_.wait_for(lk, timeout, [&] { return err_.find(text) != std::string::npos || errEnded_; }) &&
         err_.find(text) != std::string::npos;
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool drop = false;
    // Matches "NAME=" prefixes, so dropping PATH leaves PATHEXT in place.
    for (const auto& n : names) drop = drop || kv.starts_with(n + "=");
    if (!drop) env.push_back(kv);
  }
  return env;
}

}  // namespace vyn::testutil
