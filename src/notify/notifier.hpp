#pragma once
// Desktop notifications for incoming messages: rate-limited, prefixed per instance, shown in
// request order by one background worker so that the caller never waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/tasks.hpp"

namespace vyn::notify {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration kDefaultCooldown = std::chrono::seconds(2);
// Requests waiting for the display; past this the oldest is dropped (a stuck notification service
// must not grow memory).
inline constexpr size_t kMaxQueued = 64;

// Shows one notification and returns once it is shown or has failed; may block for a while.
using ShowFn = std::function<base::Status(const std::string& title, const std::string& body)>;

// One per instance. Every member may be called from any thread. Notifications are shown one at a
// time, first in first out, by a single worker: one that fails (or is slow) to show is logged and
// the next one is shown after it.
class Notifier {
 public:
  // Enabled, 2-second cooldown, empty prefix; notifications go to the desktop through SendLinux.
  Notifier();
  // The same with another clock and display (tests).
  Notifier(std::function<Clock::time_point()> now, ShowFn show);
  // Shows what is queued, then joins the worker.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void SetEnabled(bool enabled);
  void SetPrefix(std::string prefix);
  // Requests one notification titled prefix + title and returns at once; it joins the queue
  // behind the earlier ones. Dropped while disabled, within the cooldown of the last one let
  // through, or after Shutdown; with kMaxQueued waiting, the oldest waiting one is dropped and
  // logged. A failure to show is logged the first time and ignored after that.
  void Send(const std::string& title, const std::string& body);
  // Shows what is already queued, then joins the worker; later requests are dropped.
  void Shutdown();

 private:
  struct Item {
    std::string title;
    std::string body;
  };
  void Run();
  void Show(const std::string& title, const std::string& body);

  std::mutex mu_;
  bool enabled_ = true;                      // guarded by mu_
  std::string prefix_;                       // guarded by mu_
  std::optional<Clock::time_point> lastSent_;  // guarded by mu_; empty until the first one
  Clock::duration cooldown_ = kDefaultCooldown;
  std::deque<Item> queue_;        // guarded by mu_
  bool workerStarted_ = false;    // guarded by mu_
  bool closed_ = false;           // guarded by mu_; set by Shutdown
  std::condition_variable cv_;    // signalled on a new item and on Shutdown

  const std::function<Clock::time_point()> now_;
  const ShowFn show_;
  std::atomic<bool> failureLogged_{false};
  base::TaskGroup tasks_;  // declared last: joined before the members above go away
};

// A new notifier as Notifier() builds it.
std::unique_ptr<Notifier> New();

// "&" → "&amp;" (first), then "<" → "&lt;", ">" → "&gt;", '"' → "&quot;"; apostrophes stay.
std::string EscapeXML(std::string_view text);
// The toast document: <toast><visual><binding template="ToastGeneric"> with the escaped title and
// body as its two <text> elements.
std::string ToastDocument(std::string_view title, std::string_view body);

// Shows a notification through the desktop's notification service (libnotify, application
// "Vyn Desktop"). Title and body travel as D-Bus string data; the body is markup-escaped when the
// service reads markup, and invalid UTF-8 is replaced. Fails when no service can be reached.
base::Status SendLinux(const std::string& title, const std::string& body);

}  // namespace vyn::notify
