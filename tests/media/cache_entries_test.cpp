// Plain cache entries and avatars: their names, lookups that skip what is not a real file, and
// the clean-up by age.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache_fixture.hpp"

namespace vyn::media {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// ---- Plain entries and lookups ----

TEST_F(CacheTest, PutNamesAndExtensions) {
  // Each case gives a key, the extension passed to Put and the file name expected under the root.
  // Put adds a missing dot and lower-cases the extension, so "JPG" gives ".jpg". Keys are
  // sanitised one character at a time: each of the six dots and slashes in "../../escape" becomes
  // an underscore, which gives "______escape".
  struct Case {
    std::string key, ext, name;  // name empty: refused as an invalid extension
  } cases[] = {
      {"msg1", "JPG", "msg1.jpg"},
      {"msg2", ".PNG", "msg2.png"},
      {"5511999990000@s.whatsapp.net", "ogg", "5511999990000_s_whatsapp_net.ogg"},
      {"../../escape", ".bin", "______escape.bin"},
      {"/etc/passwd", ".txt", "_etc_passwd.txt"},
      {"k", "", ""},
      {"k", ".", ""},
      {"k", ".abcdefghijk", ""},
      {"k", "../x", ""},
      {"k", "/../../x", ""},
      {"k", ".a/b", ""},
  };
  for (const auto& c : cases) {
    auto r = cache.Put(c.key, "data:" + c.key, c.ext);
    // A refused case must fail with the unsafe-path error. An accepted one must land at exactly
    // the expected name, holding the data at mode 0600.
    if (c.name.empty()) {
      ASSERT_FALSE(r) << c.ext;
      ExpectUnsafe(r.error(), "invalid cache extension");
      continue;
    }
    ASSERT_TRUE(r) << c.key << ": " << r.error().Message();
    EXPECT_EQ(*r, at(c.name));
    EXPECT_EQ(ReadAll(*r), "data:" + c.key);
    EXPECT_EQ(ModeOf(*r), 0600u);
  }
  // Nothing was written outside the cache directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path()), fs::directory_iterator()), 1);

  // Rewriting truncates.
  ASSERT_TRUE(cache.Put("msg1", "x", ".jpg"));
  // The old content "data:msg1" is 9 bytes and the new content is 1 byte, so reading back exactly
  // "x" shows no tail of the old file is left.
  EXPECT_EQ(ReadAll(at("msg1.jpg")), "x");
}

// "evil.jpg" is planted as a link to a file outside the cache. Put must fail at its write step
// instead of following the link, and the outside file keeps its "keep" content.
TEST_F(CacheTest, PutDoesNotFollowLinksOut) {
  WriteTestFile(tmp.Join("victim"), "keep");
  fs::create_symlink(tmp.Join("victim"), at("evil.jpg"));
  auto r = cache.Put("evil", "overwrite", ".jpg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("write cache file: ")) << r.error().Message();
  EXPECT_EQ(ReadAll(tmp.Join("victim")), "keep");
}

// Get picks a "<digest>-<hash>.jpg" regular file over the sanitised-key name that Put writes. It
// ignores directories and links that share the digest prefix, and returns "" when it finds no
// entry.
TEST_F(CacheTest, GetPrefersHashedAndSkipsNonFiles) {
  const std::string key = "3EB0ABCDEF@s.whatsapp.net";
  // The hashed form is the key's digest, a dash, a 64-character content hash and the extension.
  // This is the same shape FinalDownloadPath builds in the download tests.
  const std::string hashed = CacheKeyDigest(key) + "-" + std::string(64, 'a') + ".jpg";
  EXPECT_EQ(cache.Get(key), "");

  ASSERT_TRUE(cache.Put(key, "legacy", ".jpg"));
  EXPECT_EQ(cache.Get(key), at(SanitizeKey(key) + ".jpg"));

  // A directory or a link with a matching hashed name does not count.
  fs::create_directory(at(CacheKeyDigest(key) + "-dir"));
  // The link points at a real cached file, so being a link is the only thing that keeps Get from
  // choosing it.
  fs::create_symlink(at(SanitizeKey(key) + ".jpg"), at(CacheKeyDigest(key) + "-link.jpg"));
  EXPECT_EQ(cache.Get(key), at(SanitizeKey(key) + ".jpg"));

  WriteTestFile(at(hashed), "hashed");
  EXPECT_EQ(cache.Get(key), at(hashed));

  // Another key whose sanitised form is a prefix does not match.
  EXPECT_EQ(cache.Get("3EB0ABCDE"), "");
}

// A key holding glob characters, or an empty key, gets "" even when a file named exactly key plus
// ".jpg" is present.
TEST_F(CacheTest, GetRefusesEmptyAndGlobKeys) {
  for (const char* key : {"a*", "a?", "a[", "a]"}) {
    WriteTestFile(at(std::string(key) + ".jpg"), "x");
    EXPECT_EQ(cache.Get(key), "") << key;
  }
  WriteTestFile(at(".jpg"), "x");
  EXPECT_EQ(cache.Get(""), "");
}

// Avatars are stored as "<sanitised key>.jpg" at mode 0600 in an "avatars" subdirectory with mode
// 0700. GetAvatar returns "" until one is written, and here it also returns "" for an entry that
// is a link.
TEST_F(CacheTest, Avatars) {
  const std::string jid = "5511999990000@s.whatsapp.net";
  EXPECT_EQ(cache.GetAvatar(jid), "");
  auto p = cache.PutAvatar(jid, "\xff\xd8jpeg");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, at("avatars/5511999990000_s_whatsapp_net.jpg"));
  EXPECT_EQ(ReadAll(*p), "\xff\xd8jpeg");
  EXPECT_EQ(ModeOf(*p), 0600u);
  EXPECT_EQ(ModeOf(at("avatars")), 0700u);
  EXPECT_EQ(cache.GetAvatar(jid), *p);
  // A JID full of path tricks stays a plain name inside "avatars".
  auto tricky = cache.PutAvatar("../../x/../y", "j");
  ASSERT_TRUE(tricky);
  // Each of the six characters before "x" and the four between "x" and "y" becomes an underscore,
  // so the whole key stays a single file name inside "avatars".
  EXPECT_EQ(*tricky, at("avatars/______x____y.jpg"));

  // An avatar file that is a link is not served.
  WriteTestFile(tmp.Join("outside.jpg"), "o");
  fs::create_symlink(tmp.Join("outside.jpg"), at("avatars/linked.jpg"));
  EXPECT_EQ(cache.GetAvatar("linked"), "");
}

// The three setups make "avatars" a regular file, an absolute link to a directory outside the
// cache, and a relative link to a directory inside it. Each must make PutAvatar fail and GetAvatar
// return "", and nothing may land in "elsewhere".
TEST_F(CacheTest, AvatarDirectoryMustBeReal) {
  fs::create_directories(tmp.Join("elsewhere"));
  std::vector<std::function<void()>> setups = {
      [&] { WriteTestFile(at("avatars"), "file"); },
      [&] { fs::create_symlink(tmp.Join("elsewhere"), at("avatars")); },
      [&] {
        fs::create_directory(at("real"));
        fs::create_symlink("real", at("avatars"));
      },
  };
  for (size_t i = 0; i < setups.size(); ++i) {
    // remove_all deletes a link itself and not the directory it points to, so "elsewhere" survives
    // from one setup to the next.
    fs::remove_all(at("avatars"));
    setups[i]();
    auto r = cache.PutAvatar("j", "x");
    ASSERT_FALSE(r) << i;
    ExpectUnsafe(r.error(), "avatar cache is not a directory");
    EXPECT_EQ(cache.GetAvatar("j"), "") << i;
  }
  EXPECT_TRUE(fs::is_empty(tmp.Join("elsewhere")));
}

// ---- Clean ----

void SetAge(const std::string& path, std::chrono::seconds age) {
  // times[0] is the access time and times[1] the modification time. Both become the current time
  // minus age, so 48h makes a file look two days old to Clean.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  // With AT_SYMLINK_NOFOLLOW, a link's own timestamps are changed, not those of its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A zero age makes every non-directory entry old. Regular files and symlinks are removed, and for
// symlinks only the link goes, not its target. Directories stay, including "avatars" and the empty
// nested ones, and files outside the root are untouched.
TEST_F(CacheTest, CleanZeroRemovesEveryFileKeepsDirectories) {
  ASSERT_TRUE(cache.Put("a", "1", ".jpg"));
  ASSERT_TRUE(cache.PutAvatar("j", "2"));
  auto temp = cache.CreateDownloadTemp();
  ASSERT_TRUE(temp);
  fs::create_directories(at("nested/deeper"));
  WriteTestFile(at("nested/deeper/f"), "3");
  WriteTestFile(tmp.Join("outside"), "keep");
  fs::create_symlink(tmp.Join("outside"), at("link-out"));
  fs::create_directories(tmp.Join("outdir"));
  WriteTestFile(tmp.Join("outdir/file"), "keep");
  fs::create_directory_symlink(tmp.Join("outdir"), at("dirlink"));

  auto n = cache.Clean(std::chrono::nanoseconds(0));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 6);  // a.jpg, avatar, temp, nested file and both links (not their targets)
  std::vector<std::string> left;
  // After cleaning, the sorted recursive listing of the root must be exactly the three
  // directories.
  for (auto& e : fs::recursive_directory_iterator(dir)) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{at("avatars"), at("nested"), at("nested/deeper")}));
  EXPECT_EQ(ReadAll(tmp.Join("outside")), "keep");
  EXPECT_EQ(ReadAll(tmp.Join("outdir/file")), "keep");
}

// Clean with a 24h age removes files older than the cutoff at any depth: old.jpg and the avatar,
// both 48h old. It keeps new.jpg, which is 1h old, so it reports 2.
TEST_F(CacheTest, CleanKeepsRecentFiles) {
  ASSERT_TRUE(cache.Put("old", "1", ".jpg"));
  ASSERT_TRUE(cache.Put("new", "2", ".jpg"));
  ASSERT_TRUE(cache.PutAvatar("oldavatar", "3"));
  SetAge(at("old.jpg"), std::chrono::hours(48));
  SetAge(at("avatars/oldavatar.jpg"), std::chrono::hours(48));
  SetAge(at("new.jpg"), std::chrono::hours(1));
  auto n = cache.Clean(std::chrono::hours(24));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(fs::exists(at("old.jpg")));
  EXPECT_FALSE(fs::exists(at("avatars/oldavatar.jpg")));
  EXPECT_TRUE(fs::exists(at("new.jpg")));
}

}  // namespace
}  // namespace vyn::media
