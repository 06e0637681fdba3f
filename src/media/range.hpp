#pragma once
// Conditional and byte-range requests for served files, decided from the request's headers and
// what is known of the file (size, modification time, entity tag). Pure: no I/O, no clock; every
// function may be called from any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::media {

using HttpSeconds = std::chrono::sys_seconds;

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(HttpSeconds t);
// The three date forms a recipient must accept: IMF-fixdate, the obsolete RFC 850 form (two-digit
// years 69-99 are 1969-1999, 00-68 are 2000-2068) and asctime. None for anything else.
std::optional<HttpSeconds> ParseHTTPDate(std::string_view text);

// One byte window of a file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a file of a given size.
enum class RangeAsk {
  kWhole,          // no Range, a unit other than bytes, or several satisfiable ranges: the whole file
  kPart,           // exactly one satisfiable range (unsatisfiable ones beside it dropped)
  kUnsatisfiable,  // malformed (reversed, not numbers, empty), or no range overlaps the file
};
struct RangeResult {
  RangeAsk ask = RangeAsk::kWhole;
  ByteRange range;  // for kPart, clamped to the file
  bool operator==(const RangeResult&) const = default;
};
// Parses "bytes=a-b", "bytes=a-", "bytes=-n" and comma-separated lists of those.
RangeResult ParseRange(std::string_view header, int64_t size);

// The file as served.
struct ContentInfo {
  int64_t size = 0;
  std::optional<HttpSeconds> modified;  // none: no Last-Modified and no date conditions
  std::string etag;                     // a strong entity tag with its quotes; empty: none
};

// The request fields that decide the answer. Empty means absent. A list field (If-Match,
// If-None-Match) that came in several header lines is given joined with ", ".
struct ConditionalRequest {
  std::string method;  // "GET" or "HEAD"
  std::string range;
  std::string if_range;
  std::string if_match;
  std::string if_none_match;
  std::string if_modified_since;
  std::string if_unmodified_since;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ServeDecision {
  int status = 200;  // 200, 206, 304, 412 or 416
  // The bytes the answer carries (200 and 206 of a GET). A HEAD gets the same window as its
  // length, without a body.
  ByteRange window;
  // Accept-Ranges, Last-Modified, ETag and Content-Range as the status calls for.
  HeaderPairs headers;
};

// The answer to a GET or HEAD for the content: preconditions first (If-Match, else
// If-Unmodified-Since: 412; If-None-Match, else If-Modified-Since: 304), then Range, honoured for
// GET only and only while If-Range (when present) still names the content.
ServeDecision DecideServe(const ConditionalRequest& req, const ContentInfo& info);

// Whether an If-Match / If-None-Match value names the entity tag: "*" names any; otherwise a
// comma-separated list of tags compared strongly (If-Match) or weakly (If-None-Match). A
// malformed list names nothing.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak);

}  // namespace vyn::media
