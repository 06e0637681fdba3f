#include "notify/notifier.hpp"

#include "base/log.hpp"

namespace vyn::notify {

Notifier::Notifier() : Notifier([] { return Clock::now(); }, sendLinux) {}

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
  std::string fullTitle;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return;
    auto now = now_();
    if (lastSent_ && now - *lastSent_ < cooldown_) return;
    lastSent_ = now;
    fullTitle = prefix_ + title;
  }
  tasks_.Go([this, fullTitle = std::move(fullTitle), body](const base::Context&) { show(fullTitle, body); });
}

void Notifier::show(const std::string& title, const std::string& body) {
  auto st = show_(title, body);
  if (!st && !failureLogged_.exchange(true)) {
    base::Logf("[NOTIFY] desktop notifications unavailable: {}", st.error().Message());
  }
}

void Notifier::Shutdown() { tasks_.Stop(); }

std::string escapeXML(std::string_view text) {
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

std::string toastDocument(std::string_view title, std::string_view body) {
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + escapeXML(title) + "</text><text>" +
         escapeXML(body) + "</text></binding></visual></toast>";
}

}  // namespace vyn::notify
