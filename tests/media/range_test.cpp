/*
 * Checks the pure HTTP helpers behind the media route against tables of cases. HTTP dates are
 * formatted in one form and parsed in three. Range headers are reduced to one byte window, the
 * whole file, or unsatisfiable. ETag lists are compared strongly or weakly. DecideServe combines
 * these into a status, a window and headers. A last pair of tests fixes the length and alphabet of
 * opaque identifiers.
 */
#include "media/range.hpp"

#include <map>

#include <gtest/gtest.h>

#include "media/opaque_id.hpp"

namespace vyn::media {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 6 November 1994 at 08:49:37 UTC, built as a day count plus time offsets; every accepted date
// form in the table below must parse back to exactly this instant.
constexpr HttpSeconds kNov6 = sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;

TEST(HTTPDate, ThreeFormsAndRefusals) {
  EXPECT_EQ(FormatHTTPDate(kNov6), "Sun, 06 Nov 1994 08:49:37 GMT");
  // At midnight all time fields print as zeros, and the weekday is computed from the date.
  EXPECT_EQ(FormatHTTPDate(sys_days(std::chrono::year(2026) / 1 / 1)), "Thu, 01 Jan 2026 00:00:00 GMT");
  struct Case {
    std::string text;
    std::optional<HttpSeconds> want;
  };
  // Three forms parse: the fixed form, the long-weekday form with a two-digit year ("94" gives
  // 1994, "26" gives 2026), and the form with a space-padded day. Refused: a zone other than GMT,
  // a one-digit day in the fixed form, an impossible day, hour 24, minute 60, an unknown weekday
  // or month name, a non-digit year, ISO 8601 and empty text.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"Thursday, 01-Jan-26 00:00:00 GMT", sys_days(std::chrono::year(2026) / 1 / 1)},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19a4 08:49:37 GMT", std::nullopt},
      {"Sun Nov 06 08:49:37 1994 ", kNov6},  // trailing white space trimmed; "06" is a valid day too
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  // The optionals are compared as a whole, so a refusal must give nullopt and not some default
  // time.
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

TEST(Range, EveryForm) {
  struct Case {
    std::string header;
    int64_t size;
    RangeResult want;
  };
  using enum RangeAsk;
  // The window is {start, length}, not {start, end}: "bytes=10-19" on 100 bytes gives {10, 10},
  // and the suffix "bytes=-10" starts at 100 - 10 = 90. A single satisfiable range gives kPart. No
  // header, another unit, or more than one satisfiable range gives kWhole. Bad syntax, a reversed
  // range or no range that fits gives kUnsatisfiable. The largest signed 64-bit end still parses
  // and is clamped to {0, 100}, while a longer number overflows and is refused.
  const Case cases[] = {
      {"bytes=0-9", 100, {kPart, {0, 10}}},
      {"bytes=10-19", 100, {kPart, {10, 10}}},
      {"bytes=90-", 100, {kPart, {90, 10}}},
      {"bytes=-10", 100, {kPart, {90, 10}}},
      {"bytes=-1000", 100, {kPart, {0, 100}}},       // a suffix longer than the file: all of it
      {"bytes=95-1000", 100, {kPart, {95, 5}}},      // the end clamped to the file
      {"bytes=99-99", 100, {kPart, {99, 1}}},
      {"BYTES=0-0", 100, {kPart, {0, 1}}},           // the unit is case-insensitive
      {" bytes=0-4 ", 100, {kPart, {0, 5}}},
      {"bytes= 0-4 ,", 100, {kPart, {0, 5}}},        // white space and empty list elements
      {"bytes=0-4,200-300", 100, {kPart, {0, 5}}},   // the unsatisfiable one is dropped
      {"bytes=0-4,10-14", 100, {kWhole, {}}},        // several windows: the whole file
      {"bytes=0-4, -5", 100, {kWhole, {}}},
      {"items=0-4", 100, {kWhole, {}}},              // another unit is ignored
      {"", 100, {kWhole, {}}},
      {"bytes=100-", 100, {kUnsatisfiable, {}}},     // starts past the end
      {"bytes=100-200", 100, {kUnsatisfiable, {}}},
      {"bytes=-0", 100, {kUnsatisfiable, {}}},
      {"bytes=0-", 0, {kUnsatisfiable, {}}},         // nothing of an empty file
      {"bytes=-5", 0, {kUnsatisfiable, {}}},
      {"bytes=9-5", 100, {kUnsatisfiable, {}}},      // reversed
      {"bytes=0-4,9-5", 100, {kUnsatisfiable, {}}},  // one reversed range spoils the set
      {"bytes=", 100, {kUnsatisfiable, {}}},
      {"bytes", 100, {kUnsatisfiable, {}}},
      {"bytes=,", 100, {kUnsatisfiable, {}}},
      {"bytes=-", 100, {kUnsatisfiable, {}}},
      {"bytes=5", 100, {kUnsatisfiable, {}}},
      {"bytes=a-b", 100, {kUnsatisfiable, {}}},
      {"bytes=+1-2", 100, {kUnsatisfiable, {}}},
      {"bytes=1 -2", 100, {kUnsatisfiable, {}}},
      {"bytes=0-99999999999999999999", 100, {kUnsatisfiable, {}}},  // does not fit in 64 bits
      {"bytes=0-9223372036854775807", 100, {kPart, {0, 100}}},
      {"bytes=--5", 100, {kUnsatisfiable, {}}},
  };
  // The header and the size are printed on failure, since several cases share a header.
  for (const auto& c : cases) EXPECT_EQ(ParseRange(c.header, c.size), c.want) << c.header << " size " << c.size;
}

// With a false third argument the comparison is strong and a W/ tag never matches; with true it is
// weak and the weak prefix is ignored. "*" matches in both modes. A trailing comma is allowed. A
// malformed list matches nothing, even when it contains the tag.
TEST(ETagList, StrongAndWeakComparison) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::string list;
    bool strong, weak;
  };
  const Case cases[] = {
      {"\"abc\"", true, true},
      {"W/\"abc\"", false, true},
      {"\"x\", \"abc\"", true, true},
      {"\"x\",W/\"abc\"", false, true},
      {"*", true, true},
      {" * ", true, true},
      {"\"abd\"", false, false},
      {"abc", false, false},             // unquoted: malformed
      {"\"abc", false, false},           // unterminated
      {"\"abc\" \"x\"", false, false},   // no comma between tags
      {"\"a c\"", false, false},         // a space is not a tag character
      {"\"abc\",", true, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ETagListMatches(c.list, tag, false), c.strong) << c.list;
    EXPECT_EQ(ETagListMatches(c.list, tag, true), c.weak) << c.list;
  }
  // An empty tag stands for content without an ETag, so only "*" can match it.
  EXPECT_FALSE(ETagListMatches("\"abc\"", "", true)) << "content without a tag matches no tag";
  EXPECT_TRUE(ETagListMatches("*", "", true)) << "* names any existing content";
}

TEST(DecideServe, PreconditionsRangesAndIfRange) {
  // 100 bytes, modified at kNov6, tagged "v1"; "at" is that time formatted, "before" one second
  // earlier, and "after" the next day.
  const ContentInfo info{100, kNov6, "\"v1\""};
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string after = "Mon, 07 Nov 1994 00:00:00 GMT";
  struct Case {
    std::string name;
    ConditionalRequest req;
    int status;
    ByteRange window;
    std::string content_range;  // expected Content-Range, "" for none
  };
  // Builds a GET and then applies each setter in order through a comma fold, so a later setter
  // such as head overrides the method.
  auto get = [](auto&&... set) {
    ConditionalRequest r;
    r.method = "GET";
    (set(r), ...);
    return r;
  };
  // Each helper returns a closure that holds its own copy of the value, so the strings outlive the
  // calls that made them.
  auto range = [](std::string v) { return [v](ConditionalRequest& r) { r.range = v; }; };
  auto ifRange = [](std::string v) { return [v](ConditionalRequest& r) { r.if_range = v; }; };
  auto ifMatch = [](std::string v) { return [v](ConditionalRequest& r) { r.if_match = v; }; };
  auto ifNone = [](std::string v) { return [v](ConditionalRequest& r) { r.if_none_match = v; }; };
  auto ims = [](std::string v) { return [v](ConditionalRequest& r) { r.if_modified_since = v; }; };
  auto ius = [](std::string v) { return [v](ConditionalRequest& r) { r.if_unmodified_since = v; }; };
  auto head = [](ConditionalRequest& r) { r.method = "HEAD"; };

  // The order the cases fix: If-Match (strong), or If-Unmodified-Since when If-Match is absent,
  // decides 412 first. Next, If-None-Match (weak), or If-Modified-Since when If-None-Match is
  // absent, decides 304. Only then is Range read. If-Range allows 206 only for the same strong tag
  // or the exact date; otherwise the whole file is sent, even when the range is bad. Content-Range
  // ends are inclusive: {90, 10} gives "bytes 90-99/100".
  const Case cases[] = {
      {"plain GET", get(), 200, {0, 100}, ""},
      {"first ten bytes", get(range("bytes=0-9")), 206, {0, 10}, "bytes 0-9/100"},
      {"open end", get(range("bytes=90-")), 206, {90, 10}, "bytes 90-99/100"},
      {"suffix", get(range("bytes=-1")), 206, {99, 1}, "bytes 99-99/100"},
      {"past the end", get(range("bytes=100-")), 416, {0, 0}, "bytes */100"},
      {"reversed", get(range("bytes=5-1")), 416, {0, 0}, "bytes */100"},
      {"several", get(range("bytes=0-1,5-6")), 200, {0, 100}, ""},
      {"HEAD ignores Range", get(head, range("bytes=0-9")), 200, {0, 100}, ""},
      {"If-Range same tag", get(range("bytes=0-9"), ifRange("\"v1\"")), 206, {0, 10}, "bytes 0-9/100"},
      {"If-Range other tag", get(range("bytes=0-9"), ifRange("\"v0\"")), 200, {0, 100}, ""},
      {"If-Range weak tag", get(range("bytes=0-9"), ifRange("W/\"v1\"")), 200, {0, 100}, ""},
      {"If-Range same date", get(range("bytes=0-9"), ifRange(at)), 206, {0, 10}, "bytes 0-9/100"},
      {"If-Range earlier date", get(range("bytes=0-9"), ifRange(before)), 200, {0, 100}, ""},
      {"If-Range garbage", get(range("bytes=0-9"), ifRange("yesterday")), 200, {0, 100}, ""},
      {"If-Range mismatch skips a bad range", get(range("bytes=9-5"), ifRange("\"v0\"")), 200, {0, 100}, ""},
      {"If-None-Match same", get(ifNone("\"v1\"")), 304, {}, ""},
      {"If-None-Match weak same", get(ifNone("W/\"v1\"")), 304, {}, ""},
      {"If-None-Match star", get(ifNone("*")), 304, {}, ""},
      {"If-None-Match other", get(ifNone("\"v0\"")), 200, {0, 100}, ""},
      {"If-None-Match beats If-Modified-Since", get(ifNone("\"v0\""), ims(after)), 200, {0, 100}, ""},
      {"304 before Range", get(ifNone("\"v1\""), range("bytes=0-9")), 304, {}, ""},
      {"HEAD 304", get(head, ifNone("\"v1\"")), 304, {}, ""},
      {"If-Modified-Since at", get(ims(at)), 304, {}, ""},
      {"If-Modified-Since after", get(ims(after)), 304, {}, ""},
      {"If-Modified-Since before", get(ims(before)), 200, {0, 100}, ""},
      {"If-Modified-Since unparsable", get(ims("soon")), 200, {0, 100}, ""},
      {"If-Match same", get(ifMatch("\"v1\""), range("bytes=0-0")), 206, {0, 1}, "bytes 0-0/100"},
      {"If-Match other", get(ifMatch("\"v0\"")), 412, {}, ""},
      {"If-Match weak", get(ifMatch("W/\"v1\"")), 412, {}, ""},
      {"If-Match star", get(ifMatch("*")), 200, {0, 100}, ""},
      {"If-Unmodified-Since before", get(ius(before)), 412, {}, ""},
      {"If-Unmodified-Since at", get(ius(at)), 200, {0, 100}, ""},
      {"If-Match wins over If-Unmodified-Since", get(ifMatch("\"v1\""), ius(before)), 200, {0, 100}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecideServe(c.req, info);
    EXPECT_EQ(d.status, c.status);
    // The cases give no window for 304, 412 or 416, so the window is only checked for statuses
    // that send a body.
    if (c.status == 200 || c.status == 206) EXPECT_EQ(d.window, c.window);
    // The headers are a list of pairs; building a map keeps the first value of any repeated name.
    std::map<std::string, std::string> h(d.headers.begin(), d.headers.end());
    EXPECT_EQ(h.count("Content-Range") ? h["Content-Range"] : "", c.content_range);
    if (c.status == 304) {
      EXPECT_EQ(h["ETag"], "\"v1\"");
      // With a tag present, a 304 carries the ETag alone.
      EXPECT_EQ(h.count("Last-Modified"), 0u) << "the tag alone validates a 304";
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(h["ETag"], "\"v1\"");
      EXPECT_EQ(h["Last-Modified"], at);
      EXPECT_EQ(h["Accept-Ranges"], "bytes");
    }
  }
}

TEST(DecideServe, WithoutValidators) {
  // No modification time: the date conditions are not evaluated and no Last-Modified is sent.
  const ContentInfo info{10, std::nullopt, ""};
  ConditionalRequest r;
  r.method = "GET";
  // Had the dates been evaluated, this one would give 304 and the next one 412, so a 200 shows
  // that neither was evaluated.
  r.if_modified_since = "Mon, 07 Nov 2094 00:00:00 GMT";
  r.if_unmodified_since = "Mon, 07 Nov 1904 00:00:00 GMT";
  auto d = DecideServe(r, info);
  EXPECT_EQ(d.status, 200);
  for (const auto& [k, v] : d.headers) {
    EXPECT_NE(k, "Last-Modified");
    EXPECT_NE(k, "ETag");
  }
  // Resets every field of the request before the Range cases.
  r = {};
  r.method = "GET";
  r.range = "bytes=0-0";
  r.if_range = "Sun, 06 Nov 1994 08:49:37 GMT";  // no date to match: the whole file
  EXPECT_EQ(DecideServe(r, info).status, 200);
  // With an empty tag the content has no ETag, so a named tag in If-None-Match cannot match it.
  r.if_none_match = "\"anything\"";
  EXPECT_EQ(DecideServe(r, info).status, 200);

  // A 304 by date carries the date.
  ContentInfo dated{10, kNov6, ""};
  ConditionalRequest c;
  c.method = "GET";
  c.if_modified_since = "Sun, 06 Nov 1994 08:49:37 GMT";
  auto d304 = DecideServe(c, dated);
  ASSERT_EQ(d304.status, 304);
  // With no tag, the only validator a 304 can carry is the date, and it carries nothing else.
  ASSERT_EQ(d304.headers.size(), 1u);
  EXPECT_EQ(d304.headers[0].first, "Last-Modified");
}

TEST(OpaqueID, StableDistinctAndURLSafe) {
  const std::string id = OpaqueID(7, "5511999990000@s.whatsapp.net", "3EB0ABC");
  // A 32-byte digest in unpadded Base64 takes 43 characters.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ(id, OpaqueID(7, "5511999990000@s.whatsapp.net", "3EB0ABC"));
  EXPECT_TRUE(ValidOpaqueID(id));
  EXPECT_NE(id, OpaqueID(8, "5511999990000@s.whatsapp.net", "3EB0ABC"));
  EXPECT_NE(id, OpaqueID(7, "5511999990001@s.whatsapp.net", "3EB0ABC"));
  EXPECT_NE(id, OpaqueID(7, "5511999990000@s.whatsapp.net", "3EB0ABD"));
  // SHA-256 of "vyn-media-v1|1|a|b", URL-safe Base64 without padding.
  EXPECT_EQ(OpaqueID(1, "a", "b"), "cfdyv6Sz6siPoNJbyievTapvmAT6CxQIfWmaRGcStEk");
  // Zero, negative and large instance numbers all give the same length, with none of the
  // characters standard Base64 or its padding would add.
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
    std::string s = OpaqueID(n, "x@g.us", std::to_string(n));
    EXPECT_EQ(s.size(), 43u);
    EXPECT_EQ(s.find_first_of("+/="), std::string::npos);
  }
}

TEST(OpaqueID, AcceptedForm) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Accepted: 16 to 128 characters of letters, digits, '_' and '-'. A 43-character identifier
  // falls inside that range. Percent escapes, dots, slashes, '+' and empty text are refused.
  const Case cases[] = {
      {std::string(16, 'a'), true},  {std::string(128, 'Z'), true}, {std::string(15, 'a'), false},
      {std::string(129, 'a'), false}, {"abcdefghijklmno_-09", true}, {"abcdefghijklmnop%2F", false},
      {"abcdefghijklmnop.x", false},  {"abcdefghijklmnop/x", false}, {"abcdefghijklmnop+x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidOpaqueID(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace vyn::media
