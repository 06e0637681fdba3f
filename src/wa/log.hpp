#pragma once
// Where a WhatsApp client writes what it notices about itself (a reconnection that failed, a
// frame it could not read). The program hands one in when it creates the client.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vyn::wa {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Thread-safe: a client logs from any of its threads.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view message) const = 0;

  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
  }
};

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(LogLevel level);

// A logger that writes into the program's own log (base::Logf) as "<tag> <LEVEL> message", for
// clients created without one.
std::shared_ptr<Logger> NewProgramLogger(std::string tag);

}  // namespace vyn::wa
