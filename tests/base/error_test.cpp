/*
 * Checks error chaining, Result with VYN_TRY, and Quote. A wrapped error's message joins each
 * context with ": ", and Is and FindCategory look through the whole chain down to the cause. Quote
 * escapes its input in Go's style.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/quote.hpp"

namespace vyn::base {
namespace {

TEST(Error, WrapKeepsKindAndChainsMessages) {
  Error root("disk full", "io");
  root.WithCategory("storage", true);
  // Two wraps make the chain "open instance database", then "open database", then root. The
  // retryable storage category set on root is still found from the outermost error.
  Error e = Wrap("open instance database", Wrap("open database", root));
  EXPECT_EQ(e.Message(), "open instance database: open database: disk full");
  EXPECT_TRUE(e.Is("io"));
  EXPECT_FALSE(e.Is("other"));
  ASSERT_NE(e.FindCategory(), nullptr);
  EXPECT_EQ(e.FindCategory()->Category(), "storage");
  EXPECT_TRUE(e.FindCategory()->Retryable());
  // A kind given to the wrapper does not hide the cause's kind.
  Error outer = Wrap("ctx", Error("x", "inner"));
  outer.WithKind("outer");
  EXPECT_TRUE(outer.Is("outer"));
  EXPECT_TRUE(outer.Is("inner"));
}

Result<int> Half(int v) {
  if (v % 2) return Error("odd");
  return v / 2;
}

Status Chain(int v, int* out) {
  auto r = Half(v);
  // VYN_TRY returns r's error from Chain when Half fails, so *out is written only when Half
  // succeeds.
  VYN_TRY(r);
  *out = *r;
  return Ok();
}

TEST(Result, ValueErrorAndTry) {
  EXPECT_EQ(*Half(4), 2);
  EXPECT_EQ(Half(3).error().Message(), "odd");
  EXPECT_EQ(Half(3).value_or(-1), -1);
  int out = 0;
  EXPECT_TRUE(Chain(8, &out).has_value());
  EXPECT_EQ(out, 4);
  EXPECT_EQ(Chain(5, &out).error().Message(), "odd");
}

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"S\xC3\xA3o", "\"S\xC3\xA3o\""},  // printable UTF-8 kept
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},  // invalid byte
      {"\xE2\x80\x8B", "\"\\u200b\""},  // zero-width space
      {"", "\"\""},
  };
  // Each result is wrapped in double quotes, including the empty input, and the input is streamed
  // so a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vyn::base
