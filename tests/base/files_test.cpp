#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/fifo.hpp"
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

TEST(Files, RegularFileRefusesWhatIsNotARegularFileBeforeReading) {
  testutil::TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("small.jpg"), "jpeg"));
  ASSERT_EQ(::symlink(tmp.Join("small.jpg").c_str(), tmp.Join("link.jpg").c_str()), 0);
  ASSERT_TRUE(testutil::MakeFifo(tmp.Join("pipe")));
  struct Case {
    std::string name, path;
    std::string wantData;  // when it is read
    std::string wantKind, wantMessage;
  } cases[] = {
      {"regular file", tmp.Join("small.jpg"), "jpeg", "", ""},
      {"symbolic link to one", tmp.Join("link.jpg"), "jpeg", "", ""},
      {"missing", tmp.Join("none"), "", "not_found", "open " + tmp.Join("none") + ": no such file or directory"},
      {"directory", tmp.Path(), "", "not_regular", tmp.Path() + " is a directory, not a regular file"},
      {"FIFO", tmp.Join("pipe"), "", "not_regular", tmp.Join("pipe") + " is a FIFO, not a regular file"},
      {"endless device", "/dev/zero", "", "not_regular", "/dev/zero is a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = testutil::CallWithFifoUnblocked(tmp.Join("pipe"), [&] { return ReadRegularFile(c.path, 1 << 20); });
    if (c.wantKind.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.wantData);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(c.wantKind)) << got.error().Message();
      EXPECT_EQ(got.error().Message(), c.wantMessage);
    }
  }
}

TEST(Files, RegularFileReadsNoMoreThanItsBoundAndTheSizeItWasOpenedWith) {
  testutil::TempDir tmp;
  std::string f = tmp.Join("f");
  ASSERT_TRUE(WriteFile(f, "0123456789"));

  auto opened = RegularFile::Open(f);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Size(), 10u);
  auto over = opened->ReadAll(9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is("too_large"));
  EXPECT_EQ(over.error().Message(), f + " is 10 bytes, above the limit of 9");
  EXPECT_EQ(*opened->ReadAll(10), "0123456789");
  EXPECT_EQ(*opened->ReadAll(10), "0123456789");  // from the start again

  // A file that grows or shrinks after it was opened is not taken as it happens to be.
  for (std::string now : {"0123456789 and more", "01234"}) {
    SCOPED_TRACE(now);
    ASSERT_TRUE(WriteFile(f, "0123456789"));
    auto g = RegularFile::Open(f);
    ASSERT_TRUE(g);
    ASSERT_TRUE(WriteFile(f, now));  // the same inode, truncated and rewritten
    auto r = g->ReadAll(1 << 20);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is("changed"));
    EXPECT_EQ(r.error().Message(), f + " changed while being read");
  }

  // A size far above any bound is refused from fstat alone, with nothing allocated for it.
  std::string sparse = tmp.Join("sparse");
  ASSERT_TRUE(WriteFile(sparse, ""));
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 33), 0);
  auto huge = ReadRegularFile(sparse, 1 << 20);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is("too_large"));

  // A path of any length is cut in errors.
  std::string longName = tmp.Path() + "/" + std::string(5000, 'x');
  auto missing = RegularFile::Open(longName);
  ASSERT_FALSE(missing);
  EXPECT_LT(missing.error().Message().size(), 400u);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("open " + tmp.Path() + "/xxx"));
}

}  // namespace
}  // namespace vyn::base
