#pragma once
// The logger handed to the WhatsApp client library: its own line format, a minimum level and
// optional colour, written to standard output (the program's own log goes to standard error).
#include <functional>
#include <string>
#include <string_view>

#include "wa/log.hpp"

namespace vyn::whatsapp {

using LogLevel = wa::LogLevel;

// Handed to the WhatsApp client when the service creates it.
class LibraryLogger : public wa::Logger {
 public:
  // Lines below min are dropped. write receives each whole line with its newline; empty writes to
  // standard output.
  LibraryLogger(std::string module, LogLevel min, bool color,
                std::function<void(std::string_view)> write = nullptr);

  // "HH:MM:SS.mmm [Module LEVEL] message"; with colour the line is wrapped in the level's ANSI
  // colour.
  void Log(LogLevel level, std::string_view message) const override;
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
