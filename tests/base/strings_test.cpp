#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace vyn::base {
namespace {

TEST(Strings, TrimAndLower) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLowerUnicode("SÃO Paulo"), "são paulo");
  EXPECT_EQ(ToLowerUnicode("ŁÓDŹ"), "łódź");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Strings, RuneCountAndExcerpt) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("ação"), 4u);
  EXPECT_EQ(RuneCount("😀x"), 2u);
  EXPECT_EQ(RuneCount("\x80\x80\xE3\x80"), 4u);  // stray and truncated bytes count one each

  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"curto", 64, "curto"},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(65, 'a'), 64, std::string(64, 'a') + "…"},
      {std::string(10'000'000, 'a'), 64, std::string(64, 'a') + "…"},
      // Never half a character: "ã" is two bytes and would end at byte 5.
      {"abcdãefg", 5, "abcd…"},
      {"abcdãefg", 6, "abcdã…"},
      {"😀😀", 7, "😀…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << c.in.substr(0, 20);
  EXPECT_EQ(Excerpt(std::string(100, 'b')), std::string(kExcerptBytes, 'b') + "…");
}

}  // namespace
}  // namespace vyn::base
