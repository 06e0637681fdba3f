#pragma once
// A media cache in a temporary folder, and the helpers its suites share to lay files in it and
// read back what the cache made of them.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "media/cache.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::media::testing {

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

inline void WriteTestFile(const std::string& path, std::string_view data, mode_t perm = 0600) {
  ASSERT_TRUE(base::WriteFile(path, data, perm));
  ASSERT_EQ(::chmod(path.c_str(), perm), 0);
}

inline void ExpectUnsafe(const base::Error& e, const std::string& detail) {
  EXPECT_TRUE(e.Is(kUnsafeCachePath)) << e.Message();
  EXPECT_EQ(e.Message(), "unsafe media cache path: " + detail);
}

inline Cache MustCache(const std::string& dataDir) {
  auto c = NewCache(dataDir);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : Cache();
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = MustCache(tmp.Join("inst"));
    dir = cache.Dir();
  }
  std::string at(const std::string& name) const { return dir + "/" + name; }

  testutil::TempDir tmp;
  Cache cache;
  std::string dir;
};

}  // namespace vyn::media::testing
