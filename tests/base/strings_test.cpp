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

}  // namespace
}  // namespace vyn::base
