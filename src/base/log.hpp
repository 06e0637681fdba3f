#pragma once
// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines (local time) on standard error.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vyn::base {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where lines go (tests); an empty function restores standard error. The sink receives
// the whole line without the trailing newline.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace vyn::base
