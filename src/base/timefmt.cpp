#include "base/timefmt.hpp"

#include <charconv>
#include <ctime>

namespace vyn::base {
namespace {

std::tm ToTm(SysTime t, int64_t* nanos_out) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  if (nanos_out) *nanos_out = nanos;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

std::string FormatTm(const std::tm& tm, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ReadInt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return true;
}

// Parses "YYYY-MM-DD?HH:MM:SS" at the start of s.
bool ParseDateTime(std::string_view s, char sep, std::tm& tm) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!ReadInt(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !ReadInt(s, 5, 2, mo) || s[7] != '-' ||
      !ReadInt(s, 8, 2, d) || (s[10] != sep && !(sep == 'T' && s[10] == 't')) || !ReadInt(s, 11, 2, h) ||
      s[13] != ':' || !ReadInt(s, 14, 2, mi) || s[16] != ':' || !ReadInt(s, 17, 2, se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  tm = std::tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return true;
}

}  // namespace

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339(SysTime t) { return FormatTm(ToTm(t, nullptr), 'T') + "Z"; }

std::string FormatSQLiteTime(SysTime t) { return FormatTm(ToTm(t, nullptr), ' '); }

std::string FormatRFC3339Nano(SysTime t) {
  int64_t nanos = 0;
  std::string out = FormatTm(ToTm(t, &nanos), 'T');
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto z = ParseRFC3339Zoned(s);
  if (!z) return std::move(z).error();
  return z->time;
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view s) {
  std::tm tm{};
  if (!ParseDateTime(s, 'T', tm)) return Errorf("parse time {}: not RFC 3339", s);
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Errorf("parse time {}: empty fraction", s);
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ReadInt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !ReadInt(s, pos + 4, 2, om))
      return Errorf("parse time {}: bad offset", s);
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Errorf("parse time {}: missing zone", s);
  }
  if (pos != s.size()) return Errorf("parse time {}: trailing text", s);
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return ZonedTime{SysTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)), offset};
}

Result<SysTime> ParseSQLiteTime(std::string_view s) {
  std::tm tm{};
  if (s.size() != 19 || !ParseDateTime(s, ' ', tm)) return Errorf("parse time {}: not YYYY-MM-DD HH:MM:SS", s);
  return FromUnixSeconds(static_cast<int64_t>(timegm(&tm)));
}

int LocalOffsetSeconds(SysTime t) {
  std::time_t tt = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

namespace {
std::string OffsetSuffix(int offset_seconds) {
  if (offset_seconds == 0) return "Z";
  int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}
}  // namespace

std::string FormatRFC3339In(SysTime t, int offset_seconds) {
  return FormatTm(ToTm(t + std::chrono::seconds(offset_seconds), nullptr), 'T') + OffsetSuffix(offset_seconds);
}

std::string FormatRFC3339NanoIn(SysTime t, int offset_seconds) {
  std::string utc = FormatRFC3339Nano(t + std::chrono::seconds(offset_seconds));
  utc.pop_back();  // the "Z"
  return utc + OffsetSuffix(offset_seconds);
}

int64_t UnixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

SysTime FromUnixSeconds(int64_t s) { return SysTime(std::chrono::seconds(s)); }

}  // namespace vyn::base
