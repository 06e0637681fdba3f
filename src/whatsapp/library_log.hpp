#pragma once
// The logger handed to the WhatsApp client library: its own line format, a minimum level and
// optional colour, written to standard output (the program's own log goes to standard error).
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vyn::whatsapp {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

class LibraryLogger {
 public:
  // Lines below min are dropped. write receives each whole line with its newline; empty writes to
  // standard output.
  LibraryLogger(std::string module, LogLevel min, bool color,
                std::function<void(std::string_view)> write = nullptr);

  // "HH:MM:SS.mmm [Module LEVEL] message"; with colour the line is wrapped in the level's ANSI
  // colour.
  void Log(LogLevel level, std::string_view message) const;
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  // A logger for a part of the library: "Module/sub".
  LibraryLogger Sub(std::string_view sub) const;
  LogLevel Min() const { return min_; }

 private:
  std::string module_;
  LogLevel min_;
  bool color_;
  std::function<void(std::string_view)> write_;
};

}  // namespace vyn::whatsapp
