#include "base/timefmt.hpp"

#include <gtest/gtest.h>

namespace vyn::base {
namespace {
using namespace std::chrono;

TEST(TimeFormat, ThreeStoredForms) {
  SysTime t = FromUnixSeconds(1136214245);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(FormatRFC3339(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatSQLiteTime(t), "2006-01-02 15:04:05");
  EXPECT_EQ(FormatRFC3339Nano(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(120000000)), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds(1)), "2006-01-02T15:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339(t + nanoseconds(999999999)), "2006-01-02T15:04:05Z");
}

TEST(TimeFormat, ParseRoundTripsAndRejects) {
  SysTime t = FromUnixSeconds(1136214245) + nanoseconds(123456789);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t)), t);
  EXPECT_EQ(*ParseRFC3339("2006-01-02T12:04:05-03:00"), FromUnixSeconds(1136214245));
  EXPECT_EQ(*ParseSQLiteTime("2006-01-02 15:04:05"), FromUnixSeconds(1136214245));
  for (const char* bad : {"", "2006-01-02", "2006-01-02T15:04:05", "2006-13-02T15:04:05Z", "2006-01-02T15:04:05Zx",
                          "2006-01-02T15:04:05.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  EXPECT_FALSE(ParseSQLiteTime("2006-01-02T15:04:05"));
}

TEST(TimeFormat, ZonedFormsKeepTheirOffset) {
  SysTime t = FromUnixSeconds(1136214245) + nanoseconds(500000000);
  EXPECT_EQ(FormatRFC3339In(t, -3 * 3600), "2006-01-02T12:04:05-03:00");
  EXPECT_EQ(FormatRFC3339NanoIn(t, 5 * 3600 + 1800), "2006-01-02T20:34:05.5+05:30");
  EXPECT_EQ(FormatRFC3339NanoIn(t, 0), "2006-01-02T15:04:05.5Z");
  auto z = ParseRFC3339Zoned("2006-01-02T12:04:05.5-03:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->time, t);
  EXPECT_EQ(z->offset_seconds, -3 * 3600);
  EXPECT_EQ(FormatRFC3339In(z->time, z->offset_seconds), "2006-01-02T12:04:05-03:00");
}

}  // namespace
}  // namespace vyn::base
