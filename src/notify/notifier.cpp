/*
 * Implements the Notifier's queue and its worker. Send filters each request under mu_, queues it,
 * and starts the single worker on tasks_ the first time something is queued. Run pops items in
 * order and calls Show with the lock released. Shutdown sets closed_ and wakes the worker, which
 * drains the queue before it returns. EscapeXML and ToastDocument build the escaped toast text.
 */
#include "notify/notifier.hpp"

#include "base/log.hpp"

namespace vyn::notify {

Notifier::Notifier() : Notifier([] { return Clock::now(); }, SendLinux) {}

Notifier::Notifier(std::function<Clock::time_point()> now, ShowFn show)
    : now_(std::move(now)), show_(std::move(show)) {}

Notifier::~Notifier() { Shutdown(); }

std::unique_ptr<Notifier> New() { return std::make_unique<Notifier>(); }

void Notifier::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

void Notifier::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void Notifier::Send(const std::string& title, const std::string& body) {
  bool startWorker = false;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || closed_) return;
    auto now = now_();
    // The cooldown counts from the last request let through, so dropped ones do not extend it:
    // with a 2 s cooldown and one sent at t=0, a request at 1.5 s is dropped and one at 2.0 s
    // passes.
    if (lastSent_ && now - *lastSent_ < cooldown_) return;
    lastSent_ = now;
    if (queue_.size() >= kMaxQueued) {
      base::Logf("[NOTIFY] {} notifications waiting; dropped the oldest", queue_.size());
      queue_.pop_front();
    }
    queue_.push_back(Item{prefix_ + title, body});
    // The flag is set under the lock, so two threads making a first Send at once still start only
    // one worker.
    startWorker = !workerStarted_;
    workerStarted_ = true;
  }
  cv_.notify_one();
  // Started on first use so that a notifier that never shows anything costs no thread.
  if (startWorker) tasks_.Go([this](const base::Context&) { Run(); });
}

void Notifier::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    // The wait ends on closed_ or on a non-empty queue, so after Shutdown the loop keeps showing
    // until the queue is empty.
    if (queue_.empty()) return;  // closed and drained
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while showing, so a slow display never blocks Send.
    lock.unlock();
    Show(item.title, item.body);
    lock.lock();
  }
}

void Notifier::Show(const std::string& title, const std::string& body) {
  auto st = show_(title, body);
  // exchange lets exactly one failure be logged, even when several threads fail at once.
  if (!st && !failureLogged_.exchange(true)) {
    base::Logf("[NOTIFY] desktop notifications unavailable: {}", st.error().Message());
  }
}

void Notifier::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  tasks_.Stop();
}

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ToastDocument(std::string_view title, std::string_view body) {
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + EscapeXML(title) + "</text><text>" +
         EscapeXML(body) + "</text></binding></visual></toast>";
}

}  // namespace vyn::notify
