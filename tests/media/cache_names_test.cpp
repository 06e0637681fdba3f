// The cache's name rules, and lookups confined beneath its root whatever links or ".." a name holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cache_fixture.hpp"

namespace vyn::media {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

// ---- Name rules ----

TEST(CacheNames, SanitizeAndDigest) {
  // SanitizeKey maps ':', '/', '\\', '@', '.' and ' ' to '_' one for one. The last key comes back
  // unchanged, so non-ASCII letters and glob characters are kept as they are.
  EXPECT_EQ(SanitizeKey("5511999990000@s.whatsapp.net"), "5511999990000_s_whatsapp_net");
  EXPECT_EQ(SanitizeKey("a:b/c\\d@e.f g"), "a_b_c_d_e_f_g");
  EXPECT_EQ(SanitizeKey("../../etc/passwd"), "______etc_passwd");
  EXPECT_EQ(SanitizeKey("ação*?[]"), "ação*?[]");
  // The digest is pinned to one exact value; a different digest would give every hashed entry a
  // different name.
  EXPECT_EQ(CacheKeyDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A valid extension is one leading dot followed by one to ten characters, and upper case is
// accepted. A missing dot, a second dot, a slash, a space or a non-ASCII letter each makes it
// invalid, and so does an eleventh character.
TEST(CacheNames, ExtensionRule) {
  struct Case {
    const char* ext;
    bool valid;
  } cases[] = {{".jpg", true}, {".JPG", true},   {".a", true},         {".abcdefghij", true},
               {".abcdefghijk", false}, {".", false}, {"jpg", false},  {"", false},
               {"..jpg", false}, {"./x", false}, {".jp g", false}, {".jpé", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidCacheExtension(c.ext), c.valid) << c.ext;
}

// "/cd/x" is not within "/c" even though it shares the prefix, while "/c/..x" is within it because
// "..x" is an ordinary name. A relative target is never within an absolute root, and the root
// itself counts as within.
TEST(CacheNames, PathWithinRoot) {
  struct Case {
    const char* root;
    const char* target;
    bool within;
  } cases[] = {
      {"/c", "/c/a.jpg", true},     {"/c", "/c", true},           {"/c/", "/c/./x/../y", true},
      {"/c", "/c/../d", false},     {"/c", "/cd/x", false},       {"/c", "/", false},
      {"/c", "c/x", false},         {"/", "/anything", true},     {"rel", "rel/x", true},
      {".", "../x", false},         {"..", "../x", true},         {"/c", "/c/..x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithinRoot(c.root, c.target), c.within) << c.root << " " << c.target;
}

// Cleaning is lexical. Empty becomes ".", repeated and trailing slashes collapse, a ".." directly
// under "/" is dropped, and a leading ".." in a relative path is kept.
TEST(CacheNames, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},         {"/", "/"},       {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../a", "/a"},   {"a/../..", ".."}, {"./", "."},       {"../../x/..", "../.."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// ---- Confinement of lookups ----

TEST(CacheBeneath, RefusesEscapes) {
  testutil::TempDir tmp;
  fs::create_directories(tmp.Join("root/sub"));
  WriteTestFile(tmp.Join("outside"), "secret");
  WriteTestFile(tmp.Join("root/inside"), "ok");
  // "out-link" is relative and climbs out of root, "in-link" stays inside, and "abs-link" is
  // absolute and points outside.
  fs::create_symlink("../outside", tmp.Join("root/out-link"));
  fs::create_symlink("inside", tmp.Join("root/in-link"));
  fs::create_symlink(tmp.Join("outside"), tmp.Join("root/abs-link"));
  UniqueFd root(::open(tmp.Join("root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root.Valid());
  // Each name is opened relative to the root descriptor. err is the errno expected back: EXDEV for
  // any route out of the root, ELOOP when links are refused, and EINVAL for an embedded NUL.
  struct Case {
    std::string name;
    beneath::Links links;
    int err;  // 0: opens
  } cases[] = {
      {"inside", beneath::Links::kInside, 0},
      {"sub/../inside", beneath::Links::kInside, 0},
      {"in-link", beneath::Links::kInside, 0},
      {"in-link", beneath::Links::kNoSymlinks, ELOOP},
      {"../outside", beneath::Links::kInside, EXDEV},
      {tmp.Join("outside"), beneath::Links::kInside, EXDEV},
      {"out-link", beneath::Links::kInside, EXDEV},
      {"abs-link", beneath::Links::kInside, EXDEV},
      {"/proc/self/fd/0", beneath::Links::kInside, EXDEV},
      {std::string("inside\0../outside", 17), beneath::Links::kInside, EINVAL},
  };
  for (const auto& c : cases) {
    int fd = beneath::Open(root.Get(), c.name, O_RDONLY, 0, c.links);
    if (fd >= 0) ::close(fd);
    // Open returns a descriptor or a negated errno, so -fd gives the positive errno to compare
    // with the case.
    EXPECT_EQ(fd >= 0 ? 0 : -fd, c.err) << c.name;
  }
  struct stat st{};
  // Lstat does not follow the last link, so out-link is reported as a symlink. A ".." out of the
  // root still fails with -EXDEV.
  ASSERT_EQ(beneath::Lstat(root.Get(), "out-link", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(beneath::Lstat(root.Get(), "../outside", &st), -EXDEV);
}

}  // namespace
}  // namespace vyn::media
