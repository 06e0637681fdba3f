/*
 * Implements cancellable contexts as handles to shared state that holds a flag, a deadline and a
 * stop source. A child links to its parent through a stop callback on the parent's source, so
 * cancelling a parent cancels each linked descendant in turn. Deadlines are only compared with the
 * clock when asked and never fire by themselves. Waiting uses the state's condition variable,
 * which Cancel wakes.
 */
#include "base/context.hpp"

#include <vector>

namespace vyn::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  bool cancelled = false;
  bool background = false;
  // Keeps the parent link alive: cancelling the parent cancels us through this callback.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  // Keeps the parent's state alive for as long as the child exists.
  std::shared_ptr<State> parent;

  void Cancel() {
    {
      std::lock_guard lk(mu);
      // Makes cancellation idempotent: a second call neither notifies nor requests a stop again.
      if (cancelled) return;
      cancelled = true;
    }
    cv.notify_all();
    // Stop callbacks, such as children's Cancel and OnCancel functions, run here after mu is
    // released, so they may query this context without deadlocking.
    source.request_stop();
  }
};

Context::Context() : Context(Background()) {}

Context Context::Background() {
  // The state is built once and shared by every background handle, and its stop source is never
  // requested.
  static const auto bg = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, CancelFn> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->deadline = deadline;
  // The earlier deadline wins. With the parent due in 10 s and 20 s asked, the child is due in 10
  // s.
  if (auto pd = parent.Deadline(); pd && *pd < deadline) s->deadline = pd;
  std::weak_ptr<State> weak = s;
  // A background parent never stops, so no link is registered. If the parent is already stopped,
  // the callback runs at once and the child starts out cancelled.
  if (!parent.s_->background) {
    s->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent.s_->source.get_token(), std::function<void()>([weak] {
          if (auto p = weak.lock()) p->Cancel();
        }));
  }
  std::weak_ptr<State> w2 = s;
  return {Context(s), [w2] {
            if (auto p = w2.lock()) p->Cancel();
          }};
}

std::pair<Context, CancelFn> Context::WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithDeadline(parent, Clock::time_point::max());
  // The max sentinel still being there means no deadline was inherited, so it is cleared. An
  // inherited parent deadline stays.
  if (ctx.s_->deadline == Clock::time_point::max()) ctx.s_->deadline.reset();
  return {ctx, cancel};
}

std::pair<Context, CancelFn> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) return Error(std::string(kCanceled), std::string(kCanceled));
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    return Error(std::string(kDeadlineExceeded), std::string(kDeadlineExceeded));
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  // With a 5 s wait and the deadline 2 s away, it wakes at the deadline and reports true. With the
  // deadline 8 s away, it sleeps 5 s and reports false unless cancelled meanwhile.
  bool deadline_first = s_->deadline && *s_->deadline <= until;
  auto end = deadline_first ? *s_->deadline : until;
  s_->cv.wait_until(lk, end, [&] { return s_->cancelled; });
  if (s_->cancelled) return true;
  return deadline_first && Clock::now() >= *s_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lk, *s_->deadline, [&] { return s_->cancelled; });
  } else {
    s_->cv.wait(lk, [&] { return s_->cancelled; });
  }
}

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

std::unique_ptr<Context::Registration> Context::OnCancel(std::function<void()> fn) const {
  return std::make_unique<Registration>(s_, s_->source.get_token(), std::move(fn));
}

Context::Registration::Registration(std::shared_ptr<State> s, std::stop_token tok, std::function<void()> fn)
    : s_(std::move(s)), cb_(std::move(tok), std::move(fn)) {}

Context::Registration::~Registration() = default;

}  // namespace vyn::base
