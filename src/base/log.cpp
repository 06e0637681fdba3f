/*
 * Each line gets a local-time stamp and is handed, under one process-wide mutex, to either the
 * installed sink or standard error.
 */
#include "base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vyn::base {
namespace {
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  // The stamp is built outside the lock. The sink runs while this non-recursive mutex is held, so
  // a sink that logs would deadlock.
  std::lock_guard lk(LogMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace vyn::base
