// The cache's root: made private and canonical, refused when unsafe, inert when there is none, and
// no longer used by any operation once it is replaced under a running cache.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache_fixture.hpp"

namespace vyn::media {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// ---- Construction ----

TEST(CacheNew, CreatesPrivateCanonicalRoot) {
  // The data directory is reached through a link and a "./". Dir() must still be the canonical
  // path ending in "inst/media-cache", and both it and "inst" must be created at mode 0700.
  testutil::TempDir tmp;
  fs::create_directories(tmp.Join("real"));
  fs::create_symlink(tmp.Join("real"), tmp.Join("via-link"));
  auto c = MustCache(tmp.Join("via-link/./inst"));
  ASSERT_FALSE(c.IsNull());
  // want is built from the real directory, so the comparison fails if Dir() kept the link or the
  // ".".
  std::string want = fs::canonical(tmp.Join("real")).string() + "/inst/media-cache";
  EXPECT_EQ(c.Dir(), want);
  EXPECT_EQ(ModeOf(want), 0700u);
  EXPECT_EQ(ModeOf(fs::canonical(tmp.Join("real")).string() + "/inst"), 0700u);

  // An existing cache with loose permissions is tightened.
  ASSERT_EQ(::chmod(want.c_str(), 0755), 0);
  // Reopening by the real path finds the existing root, keeps the same Dir() and sets the 0755
  // mode back to 0700.
  auto again = MustCache(tmp.Join("real/inst"));
  EXPECT_EQ(again.Dir(), want);
  EXPECT_EQ(ModeOf(want), 0700u);
}

// A "media-cache" entry that is a regular file, a link to a directory or a dangling link each
// gives "cache root is not a directory". The dangling link's target must not be created by the
// attempt.
TEST(CacheNew, RefusesUnsafeRoots) {
  testutil::TempDir tmp;
  fs::create_directories(tmp.Join("file/"));
  WriteTestFile(tmp.Join("file/media-cache"), "not a directory");
  fs::create_directories(tmp.Join("link"));
  fs::create_directories(tmp.Join("elsewhere"));
  fs::create_symlink(tmp.Join("elsewhere"), tmp.Join("link/media-cache"));
  fs::create_directories(tmp.Join("dangling"));
  fs::create_symlink(tmp.Join("nowhere"), tmp.Join("dangling/media-cache"));

  auto empty = NewCache("");
  ASSERT_FALSE(empty);
  ExpectUnsafe(empty.error(), "data directory is required");
  for (const char* dir : {"file", "link", "dangling"}) {
    auto c = NewCache(tmp.Join(dir));
    ASSERT_FALSE(c) << dir;
    ExpectUnsafe(c.error(), "cache root is not a directory");
  }
  EXPECT_FALSE(fs::exists(tmp.Join("nowhere")));

  // Here the data directory itself would lie under a regular file, so the error comes from the
  // step that creates the data directory.
  auto underFile = NewCache(tmp.Join("file/media-cache/inner"));
  ASSERT_FALSE(underFile);
  EXPECT_TRUE(underFile.error().Message().starts_with("create media data dir: ")) << underFile.error().Message();
}

// ---- The null cache ----

TEST(CacheNull, ReadsAreEmptyWritesFail) {
  // A default-constructed Cache has no root. Lookups return "" and Clean reports zero removals,
  // plain writes fail with "media cache not initialized", and the root checks, removal and
  // placement fail with the unsafe-path kind.
  Cache c;
  EXPECT_TRUE(c.IsNull());
  EXPECT_EQ(c.Dir(), "");
  EXPECT_EQ(c.Get("k"), "");
  EXPECT_EQ(c.GetAvatar("1@s.whatsapp.net"), "");
  auto cleaned = c.Clean(std::chrono::nanoseconds(0));
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, 0);
  EXPECT_EQ(c.Put("k", "x", ".jpg").error().Message(), "media cache not initialized");
  EXPECT_EQ(c.PutAvatar("j", "x").error().Message(), "media cache not initialized");
  EXPECT_EQ(c.CreateDownloadTemp().error().Message(), "media cache not initialized");
  ExpectUnsafe(c.EnsureUsable().error(), "cache root is not canonical");
  ExpectUnsafe(c.RemoveWithinRoot("x").error(), "invalid cache removal");
  ExpectUnsafe(c.PlaceDownload("a", "b", 1, std::string(64, '0')).error(), "cache root is not canonical");
}

// ---- The root replaced while running ----

TEST(CacheRoot, EveryOperationFailsOnceReplaced) {
  // Each scenario builds a fresh cache, writes an entry, an avatar and a temp, then swaps the root
  // out from under it. After the swap every call must fail or return empty instead of acting on
  // whatever now sits at the root's path.
  struct Scenario {
    const char* name;
    std::function<void(const testutil::TempDir&, const std::string& dir)> swap;
    std::string detail;  // the message after "unsafe media cache path: "; a prefix when it ends in ':'
  };
  // A link or a file at the root's path gives "was replaced", and a fresh directory gives "inode
  // changed". A missing root fails at lstat, and a parent turned into a link gives "cache root
  // changed".
  std::vector<Scenario> scenarios = {
      {"symlink to another directory",
       [](const testutil::TempDir& t, const std::string& dir) {
         fs::create_directories(t.Join("other"));
         fs::rename(dir, t.Join("moved"));
         fs::create_directory_symlink(t.Join("other"), dir);
       },
       "cache root was replaced"},
      {"symlink back to the same directory",
       [](const testutil::TempDir& t, const std::string& dir) {
         fs::rename(dir, t.Join("moved"));
         // The link leads back to the very same directory, so only the link at the root's path
         // sets it apart from the original.
         fs::create_directory_symlink(t.Join("moved"), dir);
       },
       "cache root was replaced"},
      {"regular file",
       [](const testutil::TempDir& t, const std::string& dir) {
         fs::rename(dir, t.Join("moved"));
         WriteTestFile(dir, "x");
       },
       "cache root was replaced"},
      {"another directory",
       [](const testutil::TempDir& t, const std::string& dir) {
         // The old root is moved aside, not deleted, so its inode stays in use and the new
         // directory at the same path gets a different inode number.
         fs::rename(dir, t.Join("moved"));
         fs::create_directory(dir);
       },
       "cache root inode changed"},
      {"removed",
       [](const testutil::TempDir& t, const std::string& dir) { fs::rename(dir, t.Join("moved")); },
       "inspect cache root: lstat "},
      {"data directory redirected",
       [](const testutil::TempDir& t, const std::string&) {
         // The root path is left alone here; only its parent data directory becomes a link to the
         // moved copy.
         fs::rename(t.Join("inst"), t.Join("inst-moved"));
         fs::create_directory_symlink(t.Join("inst-moved"), t.Join("inst"));
       },
       "cache root changed"},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    testutil::TempDir tmp;
    auto cache = MustCache(tmp.Join("inst"));
    ASSERT_TRUE(cache.Put("k", "v", ".jpg"));
    ASSERT_TRUE(cache.PutAvatar("j", "v"));
    auto temp = cache.CreateDownloadTemp();
    ASSERT_TRUE(temp);
    // EnsureUsable succeeds just before the swap, so each later failure comes from the swap alone.
    ASSERT_TRUE(cache.EnsureUsable());
    s.swap(tmp, cache.Dir());

    // A detail ending in a space is matched as a prefix, because the "removed" message goes on
    // after "lstat " with the underlying error. Every other detail must match the whole message.
    auto check = [&](const base::Error& e) {
      EXPECT_TRUE(e.Is(kUnsafeCachePath)) << e.Message();
      std::string want = "unsafe media cache path: " + s.detail;
      if (s.detail.ends_with(' ')) {
        EXPECT_TRUE(e.Message().starts_with(want)) << e.Message();
      } else {
        EXPECT_EQ(e.Message(), want);
      }
    };
    check(cache.EnsureUsable().error());
    // Reads report no entry instead of an error, even though "k" and "j" still exist in the
    // moved-away directory.
    EXPECT_EQ(cache.Get("k"), "");
    EXPECT_EQ(cache.GetAvatar("j"), "");
    check(cache.Put("k2", "v", ".jpg").error());
    check(cache.PutAvatar("j2", "v").error());
    check(cache.Clean(std::chrono::nanoseconds(0)).error());
    check(cache.CreateDownloadTemp().error());
    check(cache.FinalDownloadPath("k", std::string(64, 'a'), "image/jpeg").error());
    // temp was created before the swap, so even a genuine temp name must not be placed once the
    // root has changed.
    check(cache.PlaceDownload(temp->name, "final.jpg", 0, std::string(64, 'a')).error());
    // Nothing reached a directory that was swapped in.
    if (fs::exists(tmp.Join("other"))) {
      // Only the first scenario creates "other". Its staying empty shows that no write followed
      // the link into it.
      EXPECT_TRUE(fs::is_empty(tmp.Join("other")));
    }
  }
}

}  // namespace
}  // namespace vyn::media
