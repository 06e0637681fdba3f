#include "base/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testutil/tempdir.hpp"

namespace vyn::base {
namespace {

mode_t Perm(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, MkdirAllAndAtomicJsonWrite) {
  testutil::TempDir tmp;
  ::umask(022);
  std::string dir = tmp.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(dir));
  EXPECT_EQ(Perm(dir), 0755u);
  EXPECT_TRUE(MkdirAll(dir));  // again: fine

  std::string f = dir + "/x.json";
  Json j;
  j["b"] = 1;
  j["a"] = Json::array({Json{{"name", "x"}}});
  ASSERT_TRUE(WriteJsonFileAtomic(f, j));
  EXPECT_EQ(*ReadFile(f), "{\n  \"b\": 1,\n  \"a\": [\n    {\n      \"name\": \"x\"\n    }\n  ]\n}");
  EXPECT_EQ(Perm(f), 0600u);
  EXPECT_FALSE(Exists(f + ".tmp"));

  // A file in the way of a directory.
  EXPECT_FALSE(MkdirAll(f + "/sub"));
  EXPECT_TRUE(ReadFile(tmp.Join("missing")).error().Is("not_found"));
}

TEST(Files, FailedAtomicWriteKeepsPreviousFile) {
  testutil::TempDir tmp;
  std::string f = tmp.Join("keep.json");
  ASSERT_TRUE(WriteFileAtomic(f, "old"));
  // The temporary name is taken by a directory, so the write cannot happen.
  ASSERT_TRUE(MkdirAll(f + ".tmp"));
  EXPECT_FALSE(WriteFileAtomic(f, "new"));
  EXPECT_EQ(*ReadFile(f), "old");
}

}  // namespace
}  // namespace vyn::base
