/*
 * Tests profile selection. Resolve takes the command-line arguments and a variable lookup and
 * returns the profile name or an error message. Normalize trims, lowercases and validates a name,
 * and the resolved names in the table come out already normalized. The Env helper turns a map into
 * the lookup.
 */
#include "profile/profile.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vyn::profile {
namespace {

// The map is captured by value, so the returned reader stays valid after the caller's map is gone.
// Keys not in the map read as unset.
EnvReader Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    if (auto it = vars.find(k); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// The table shows the rules. The last --profile wins, in either the spaced or the "=" form. A
// missing, blank or dash-led following value is the "requires a name" error, while
// "--profile=-bad" is instead rejected by name validation. The command line beats
// VYN_DESKTOP_PROFILE, and a blank variable falls back to "default".
TEST(Profile, Resolve) {
  const std::string kMissing = "--profile requires a profile name";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;  // profile, or the error message
    bool ok;
  } cases[] = {
      {{}, {}, "default", true},
      {{"--profile", "Sales"}, {}, "sales", true},
      {{"--profile=Sales"}, {}, "sales", true},
      {{"--profile=a", "--profile=b"}, {}, "b", true},
      {{"--profile", "a", "--other", "--profile=c"}, {}, "c", true},
      {{"--verbose", "x"}, {}, "default", true},
      {{"--profile"}, {}, kMissing, false},
      {{"--profile", "-x"}, {}, kMissing, false},
      {{"--profile="}, {}, kMissing, false},
      {{"--profile=   "}, {}, kMissing, false},
      {{"--profile=cli"}, {{"VYN_DESKTOP_PROFILE", "env"}}, "cli", true},
      {{}, {{"VYN_DESKTOP_PROFILE", " Env "}}, "env", true},
      {{}, {{"VYN_DESKTOP_PROFILE", "   "}}, "default", true},
      {{"--profile=Default"}, {}, "default", true},
      {{"--profile=-bad"}, {}, "invalid profile \"-bad\": use only letters, numbers, hyphens and underscores", false},
  };
  for (const auto& c : cases) {
    auto r = Resolve(c.args, Env(c.env));
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined arguments label a failing case, since the table rows carry no names.
    ASSERT_EQ(r.has_value(), c.ok) << joined;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << joined;
  }
  // No environment reader at all.
  EXPECT_EQ(*Resolve({}, nullptr), "default");
}

// Names are trimmed and lowercased first, and 1 to 48 characters must remain. The first character
// must be an ASCII letter or digit, and the rest may only add hyphens and underscores, so accented
// letters, spaces and slashes fail. The error quotes the untrimmed input with control bytes
// escaped, as \x01 shows.
TEST(Profile, Normalize) {
  const std::string kLen = "profile name must contain between 1 and 48 characters";
  struct Case {
    std::string in, want;
    bool ok;
  } cases[] = {
      {"a-b_c", "a-b_c", true},
      {"  MiXeD  ", "mixed", true},
      {std::string(48, 'a'), std::string(48, 'a'), true},
      {std::string(49, 'a'), kLen, false},
      {"", kLen, false},
      {"   ", kLen, false},
      {"-a", "invalid profile \"-a\": use only letters, numbers, hyphens and underscores", false},
      {"_a", "invalid profile \"_a\": use only letters, numbers, hyphens and underscores", false},
      {"joão", "invalid profile \"joão\": use only letters, numbers, hyphens and underscores", false},
      {"a b", "invalid profile \"a b\": use only letters, numbers, hyphens and underscores", false},
      {"../x", "invalid profile \"../x\": use only letters, numbers, hyphens and underscores", false},
      {" Bad\x01 ", "invalid profile \" Bad\\x01 \": use only letters, numbers, hyphens and underscores", false},
  };
  for (const auto& c : cases) {
    auto r = Normalize(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vyn::profile
