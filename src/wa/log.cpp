/*
 * Supplies level names and the default Logger, which forwards each client log line to base::Logf
 * prefixed with a fixed tag and the level name.
 */
#include "wa/log.hpp"

#include "base/log.hpp"

namespace vyn::wa {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only for a LogLevel value outside the four enumerators, for example one made by a
  // cast.
  return "?";
}

namespace {

class ProgramLogger : public Logger {
 public:
  explicit ProgramLogger(std::string tag) : tag_(std::move(tag)) {}
  void Log(LogLevel level, std::string_view message) const override {
    base::Logf("{} {} {}", tag_, LevelName(level), message);
  }

 private:
  const std::string tag_;
};

}  // namespace

std::shared_ptr<Logger> NewProgramLogger(std::string tag) { return std::make_shared<ProgramLogger>(std::move(tag)); }

}  // namespace vyn::wa
