#pragma once
// Cancellation and deadlines shared by a tree of tasks.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace vyn::base {

inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class Context;
using CancelFn = std::function<void()>;

// A cheap, copyable handle. Cancelling a context cancels its children; a child's deadline is
// never later than its parent's. The background context is never done.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never done.
  Context();
  static Context Background();
  // A child that ends when cancel() is called or the parent ends.
  static std::pair<Context, CancelFn> WithCancel(const Context& parent);
  static std::pair<Context, CancelFn> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFn> WithTimeout(const Context& parent, Clock::duration timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it is done: kind "context canceled" or "context deadline exceeded"; none while running.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Sleeps for d; returns early when the context ends. Returns true when it ended (the caller
  // should stop), false when the full time passed.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;
  // Stop token requested on cancellation (not on a deadline: wait_until the deadline for that).
  std::stop_token StopToken() const;

  // Runs fn once when the context is cancelled (at once if it already is). The returned handle
  // unregisters on destruction; fn never runs after that destructor returns.
  class Registration;
  [[nodiscard]] std::unique_ptr<Registration> OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Registration {
 public:
  Registration(std::shared_ptr<State> s, std::stop_token tok, std::function<void()> fn);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<State> s_;
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace vyn::base
