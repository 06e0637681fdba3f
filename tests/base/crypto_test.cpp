/*
 * Checks the hashing, Base64 and random helpers. It covers SHA-256 hex output for fixed inputs,
 * Base64 round trips in the standard alphabet with padding and the URL alphabet without it,
 * refusal of malformed input, and the range and spread of random values.
 */
#include "base/crypto.hpp"

#include <set>

#include <gtest/gtest.h>

namespace vyn::base {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64BothAlphabets) {
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(*Base64Decode(c.std), c.raw);
    EXPECT_EQ(*Base64URLDecode(c.url), c.raw);
  }
  // Refused: incomplete padding, and a character outside the alphabet.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z!=="));
  // The URL decoder accepts no padding.
  EXPECT_FALSE(Base64URLDecode("Zg=="));
  EXPECT_FALSE(Base64URLDecode("Zh"));  // non-zero trailing bits
}

TEST(Crypto, RandIntnStaysInRangeAndCoversIt) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = RandIntn(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen.insert(v);
  }
  // With 2000 draws over seven values, every value is expected to show up at least once.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

}  // namespace
}  // namespace vyn::base
