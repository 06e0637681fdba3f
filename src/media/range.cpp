/*
 * Decides how to answer a file request from its conditional and Range headers and the file's size,
 * modification time and entity tag. DecideServe checks in a fixed order: If-Match, or
 * If-Unmodified-Since when it is absent, can give 412; then If-None-Match, or If-Modified-Since,
 * gives 304 or 412; only then does Range, guarded by If-Range, give 206 or 416. ParseRange serves
 * one satisfiable byte window and answers several with the whole file. HTTP dates are read in
 * three forms and always written in the IMF form.
 */
#include "media/range.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace vyn::media {

namespace {

// Indexed by weekday c_encoding, where 0 is Sunday; FormatHTTPDate depends on this order.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Index plus one is the month number, both in MonthIndex and in FormatHTTPDate.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && IsOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOWS(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII-only case folding, so "BYTES" and "Bytes" both match "bytes"; other bytes compare as they
// are.
bool EqualsFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Non-empty ASCII digits that fit in int64.
std::optional<int64_t> Digits(std::string_view s) {
  // Characters are checked before from_chars, so a sign or empty text is refused; a value too
  // large for int64 fails in from_chars and also gives nullopt.
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Exactly n digits.
std::optional<int> FixedDigits(std::string_view s, size_t n) {
  if (s.size() != n) return std::nullopt;
  auto v = Digits(s);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// Names compare with case, so "nov" does not match; "Jan" gives 1 through "Dec" giving 12.
std::optional<unsigned> MonthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == m) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (auto n : names) {
    if (n == s) return true;
  }
  return false;
}

// "hh:mm:ss"
std::optional<std::chrono::seconds> ClockTime(std::string_view s) {
  // Hour 0 to 23 and minute and second 0 to 59, so "24:00:00" and "23:59:60" are refused.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = FixedDigits(s.substr(0, 2), 2), m = FixedDigits(s.substr(3, 2), 2), sec = FixedDigits(s.substr(6, 2), 2);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

std::optional<HttpSeconds> Compose(int year, unsigned month, int day, std::chrono::seconds tod) {
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // year_month_day::ok rejects days that are not in the month, such as 31 Apr or 29 Feb 1994.
  if (day < 1 || !ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + tod;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<HttpSeconds> ParseIMF(std::string_view s) {
  // Fixed offsets in "Sun, 06 Nov 1994 08:49:37 GMT": day at 5, month at 8, year at 12, time at
  // 17, " GMT" from 25. The weekday name must be valid but is not checked against the date.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT")
    return std::nullopt;
  if (!OneOf(kDays, s.substr(0, 3))) return std::nullopt;
  auto day = FixedDigits(s.substr(5, 2), 2);
  auto month = MonthIndex(s.substr(8, 3));
  auto year = FixedDigits(s.substr(12, 4), 4);
  auto tod = ClockTime(s.substr(17, 8));
  if (!day || !month || !year || !tod) return std::nullopt;
  return Compose(*year, *month, *day, *tod);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<HttpSeconds> ParseRFC850(std::string_view s) {
  // The full weekday name runs up to the first ", "; what follows must have the exact 22-character
  // shape of "06-Nov-94 08:49:37 GMT".
  size_t comma = s.find(", ");
  if (comma == std::string_view::npos || !OneOf(kLongDays, s.substr(0, comma))) return std::nullopt;
  s.remove_prefix(comma + 2);
  if (s.size() != 22 || s[2] != '-' || s[6] != '-' || s[9] != ' ' || s.substr(18) != " GMT") return std::nullopt;
  auto day = FixedDigits(s.substr(0, 2), 2);
  auto month = MonthIndex(s.substr(3, 3));
  auto yy = FixedDigits(s.substr(7, 2), 2);
  auto tod = ClockTime(s.substr(10, 8));
  if (!day || !month || !yy || !tod) return std::nullopt;
  // Two-digit years 69 to 99 go to the 1900s and 00 to 68 to the 2000s: "94" is 1994, "05" is
  // 2005.
  return Compose(*yy >= 69 ? 1900 + *yy : 2000 + *yy, *month, *day, *tod);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<HttpSeconds> ParseAsctime(std::string_view s) {
  // asctime pads a one-digit day with a space: in "Sun Nov  6 08:49:37 1994" the day field is " 6"
  // and is read as one digit.
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return std::nullopt;
  if (!OneOf(kDays, s.substr(0, 3))) return std::nullopt;
  auto month = MonthIndex(s.substr(4, 3));
  std::string_view d = s.substr(8, 2);
  std::optional<int> day = d[0] == ' ' ? FixedDigits(d.substr(1), 1) : FixedDigits(d, 2);
  auto tod = ClockTime(s.substr(11, 8));
  auto year = FixedDigits(s.substr(20, 4), 4);
  if (!day || !month || !year || !tod) return std::nullopt;
  return Compose(*year, *month, *day, *tod);
}

// Allows '!', '#' through '~' and any byte from 0x80 up, so a double quote, space or control
// character ends the tag.
bool EtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

// Whether an If-Range value still names the content: a strong, equal entity tag, or the exact
// modification time.
bool IfRangeHolds(std::string_view value, const ContentInfo& info) {
  value = TrimOWS(value);
  // An empty If-Range imposes nothing, so the range is honoured.
  if (value.empty()) return true;
  // A value starting with a quote or "W/" is compared as an entity tag by exact text; anything
  // else is read as a date, which must equal the modification time exactly. An unreadable date
  // fails the check, and the whole file is sent.
  if (value.front() == '"' || value.starts_with("W/")) return !info.etag.empty() && value == info.etag;
  auto t = ParseHTTPDate(value);
  return t && info.modified && *t == *info.modified;
}

void AddValidators(const ContentInfo& info, HeaderPairs& h) {
  // Last-Modified goes before ETag in the header list.
  if (info.modified) h.emplace_back("Last-Modified", FormatHTTPDate(*info.modified));
  if (!info.etag.empty()) h.emplace_back("ETag", info.etag);
}

}  // namespace

std::string FormatHTTPDate(HttpSeconds t) {
  // Splits the instant into whole days and the time of day; c_encoding gives 0 for Sunday, which
  // matches kDays.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(t - days);
  unsigned wd = std::chrono::weekday(days).c_encoding();
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<HttpSeconds> ParseHTTPDate(std::string_view text) {
  // Surrounding blanks are dropped; IMF is tried first, then RFC 850, then asctime, and the first
  // that parses wins.
  text = TrimOWS(text);
  if (auto t = ParseIMF(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

RangeResult ParseRange(std::string_view header, int64_t size) {
  const RangeResult invalid{RangeAsk::kUnsatisfiable, {}};
  header = TrimOWS(header);
  size_t eq = header.find('=');
  // Another unit is not ours to refuse: the whole file answers it.
  if (!EqualsFoldASCII(header.substr(0, eq), "bytes")) return {};
  // "bytes" without "=" has no range set to read and is unsatisfiable.
  if (eq == std::string_view::npos) return invalid;
  std::string_view set = header.substr(eq + 1);

  bool any = false;
  size_t satisfiable = 0;
  ByteRange first;
  while (true) {
    size_t comma = set.find(',');
    // Each comma-separated entry is trimmed, and empty entries, as in "bytes=0-1,,5-9", are
    // skipped.
    std::string_view one = TrimOWS(set.substr(0, comma));
    if (!one.empty()) {
      any = true;
      size_t dash = one.find('-');
      // One malformed entry makes the whole header unsatisfiable even when other entries are fine;
      // "bytes=5-2" fails because its end comes before its start.
      if (dash == std::string_view::npos) return invalid;
      std::string_view a = one.substr(0, dash), b = one.substr(dash + 1);
      std::optional<ByteRange> r;
      if (a.empty()) {
        auto n = Digits(b);
        if (!n) return invalid;
        // A zero suffix, or any suffix of an empty file, selects nothing.
        if (*n > 0 && size > 0) {
          // Suffix form with size 1000: "-200" gives start 800 and length 200, and "-5000", larger
          // than the file, gives start 0 and length 1000.
          int64_t start = *n >= size ? 0 : size - *n;
          r = ByteRange{start, size - start};
        }
      } else {
        auto from = Digits(a);
        if (!from) return invalid;
        std::optional<int64_t> to;
        if (!b.empty()) {
          to = Digits(b);
          if (!to || *to < *from) return invalid;
        }
        if (*from < size) {
          // The end is clamped to the last byte: with size 1000, "900-2000" gives 900 to 999
          // (length 100) and "500-" gives 500 to 999. A start at or past the size, such as
          // "1000-", selects nothing.
          int64_t last = to && *to < size - 1 ? *to : size - 1;
          r = ByteRange{*from, last - *from + 1};
        }
      }
      if (r) {
        // Only the first satisfiable window is kept; the count decides between one part and the
        // whole file.
        if (satisfiable++ == 0) first = *r;
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  // No entries at all, or none that selects a byte, leads DecideServe to answer 416.
  if (!any || satisfiable == 0) return invalid;
  // Several windows would need a multipart answer; the whole file is a valid answer to them.
  if (satisfiable > 1) return {};
  return {RangeAsk::kPart, first};
}

bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  list = TrimOWS(list);
  // "*" matches any content, even when there is no entity tag.
  if (list == "*") return true;
  if (etag.empty()) return false;
  bool matched = false;
  size_t i = 0;
  while (i < list.size()) {
    char c = list[i];
    if (IsOWS(c) || c == ',') {
      ++i;
      continue;
    }
    bool is_weak = false;
    if (list.substr(i).starts_with("W/")) {
      is_weak = true;
      i += 2;
    }
    // An entry that is not a quoted tag, with or without a "W/" prefix, makes the whole list fail
    // to match.
    if (i >= list.size() || list[i] != '"') return false;
    size_t open = i++;
    while (i < list.size() && EtagChar(static_cast<unsigned char>(list[i]))) ++i;
    if (i >= list.size() || list[i] != '"') return false;
    // The tag keeps its quotes, so it is compared with etag as full header text, such as
    // "\"abc\"".
    std::string_view tag = list.substr(open, i - open + 1);
    ++i;
    while (i < list.size() && IsOWS(list[i])) ++i;
    if (i < list.size() && list[i] != ',') return false;
    // With weak true, "W/" entries may match; with weak false they are ignored. Scanning goes on
    // after a match, so a later malformed entry still fails the whole list.
    if (tag == etag && (weak || !is_weak)) matched = true;
  }
  return matched;
}

ServeDecision DecideServe(const ConditionalRequest& req, const ContentInfo& info) {
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  ServeDecision d;

  // If-Match uses strong comparison, and when it is present If-Unmodified-Since is ignored; an
  // unreadable If-Unmodified-Since date is ignored too.
  if (!req.if_match.empty()) {
    if (!ETagListMatches(req.if_match, info.etag, false)) {
      d.status = 412;
      return d;
    }
  } else if (!req.if_unmodified_since.empty() && info.modified) {
    auto t = ParseHTTPDate(req.if_unmodified_since);
    if (t && *info.modified > *t) {
      d.status = 412;
      return d;
    }
  }

  bool not_modified = false;
  if (!req.if_none_match.empty()) {
    if (ETagListMatches(req.if_none_match, info.etag, true)) {
      // A matching If-None-Match on any other method is a failed precondition, not a 304.
      if (!get_or_head) {
        d.status = 412;
        return d;
      }
      not_modified = true;
    }
  } else if (get_or_head && !req.if_modified_since.empty() && info.modified) {
    auto t = ParseHTTPDate(req.if_modified_since);
    not_modified = t && *info.modified <= *t;
  }
  if (not_modified) {
    d.status = 304;
    // The entity tag identifies the content alone; the date only when there is no tag.
    if (!info.etag.empty()) {
      d.headers.emplace_back("ETag", info.etag);
    } else if (info.modified) {
      d.headers.emplace_back("Last-Modified", FormatHTTPDate(*info.modified));
    }
    return d;
  }

  d.headers.emplace_back("Accept-Ranges", "bytes");
  AddValidators(info, d.headers);
  d.window = {0, info.size};
  // Ranges apply only to GET; HEAD, a request without Range, or a failed If-Range gets the whole
  // file with the headers set so far.
  if (req.method != "GET" || req.range.empty() || !IfRangeHolds(req.if_range, info)) return d;

  RangeResult r = ParseRange(req.range, info.size);
  switch (r.ask) {
    case RangeAsk::kWhole:
      break;
    case RangeAsk::kPart:
      d.status = 206;
      d.window = r.range;
      // The header names the inclusive last byte: start 800 and length 200 in a 1000-byte file
      // give "bytes 800-999/1000".
      d.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r.range.start,
                                                          r.range.start + r.range.length - 1, info.size));
      break;
    case RangeAsk::kUnsatisfiable:
      d.status = 416;
      d.window = {};
      d.headers.emplace_back("Content-Range", fmt::format("bytes */{}", info.size));
      break;
  }
  return d;
}

}  // namespace vyn::media
