/*
 * Formats the client library's log lines and sends them to a writer, which is standard output
 * unless one is given. Lines below the minimum level are dropped before any formatting.
 * Sub-loggers share the level, the colour setting and the writer.
 */
#include "whatsapp/library_log.hpp"

#include <chrono>
#include <ctime>
#include <cstdio>
#include <mutex>

namespace vyn::whatsapp {

namespace {

// A function-local static gives every logger that writes to standard output the same mutex, so
// lines from different threads do not interleave.
std::mutex& StdoutMu() {
  static std::mutex mu;
  return mu;
}

void WriteStdout(std::string_view line) {
  std::lock_guard lk(StdoutMu());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string_view LevelColor(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "\x1b[36m";
    case LogLevel::Info: return "\x1b[34m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

LibraryLogger::LibraryLogger(std::string module, LogLevel min, bool color, std::function<void(std::string_view)> write)
    : module_(std::move(module)), min_(min), color_(color), write_(write ? std::move(write) : WriteStdout) {}

void LibraryLogger::Log(LogLevel level, std::string_view message) const {
  if (level < min_) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The milliseconds past the whole second, which to_time_t drops; for example, 12345 ms since the
  // epoch gives 345.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} [{} {}] {}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms, module_,
                                 wa::LevelName(level), message);
  // The reset sequence comes before the newline, so the colour ends with its own line.
  if (color_) line = fmt::format("{}{}\x1b[0m", LevelColor(level), line);
  line += '\n';
  write_(line);
}

LibraryLogger LibraryLogger::Sub(std::string_view sub) const {
  // The copy keeps the parent's writer, so a sub-logger writes wherever its parent does.
  return LibraryLogger(module_ + "/" + std::string(sub), min_, color_, write_);
}

}  // namespace vyn::whatsapp
