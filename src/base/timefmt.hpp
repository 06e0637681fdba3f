#pragma once
// The three stored time forms: RFC 3339 seconds in UTC ("Z"), SQLite's datetime('now') form, and
// RFC 3339 with nanoseconds (trailing zeros dropped), all UTC.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SysTime Now();
std::string FormatRFC3339(SysTime t);       // 2006-01-02T15:04:05Z
std::string FormatSQLiteTime(SysTime t);    // 2006-01-02 15:04:05
std::string FormatRFC3339Nano(SysTime t);   // 2006-01-02T15:04:05.123456789Z, zeros dropped

// Accepts RFC 3339 with or without a fraction and with "Z" or a numeric offset.
Result<SysTime> ParseRFC3339(std::string_view s);
Result<SysTime> ParseSQLiteTime(std::string_view s);

// Local-zone forms: the offset east of UTC in seconds, as "+hh:mm"/"-hh:mm" ("Z" for 0).
int LocalOffsetSeconds(SysTime t);
std::string FormatRFC3339In(SysTime t, int offset_seconds);      // 2006-01-02T12:04:05-03:00
std::string FormatRFC3339NanoIn(SysTime t, int offset_seconds);  // 2006-01-02T12:04:05.5-03:00
struct ZonedTime {
  SysTime time;
  int offset_seconds = 0;
};
// Like ParseRFC3339, keeping the written offset.
Result<ZonedTime> ParseRFC3339Zoned(std::string_view s);

int64_t UnixSeconds(SysTime t);
SysTime FromUnixSeconds(int64_t s);

}  // namespace vyn::base
