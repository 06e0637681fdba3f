/*
 * Tests the media cache: how keys and extensions become file names, how lookups stay beneath the
 * root descriptor, how the root is created and checked again, and how entries, avatars, cleaning
 * by age and downloads behave. A download goes through a fixed sequence. CreateDownloadTemp makes
 * a private temp file in the root, and FinalDownloadPath names the destination from the key's
 * digest and the content hash. PlaceDownload then moves the temp into place and flushes the
 * directory through a sync hook that tests can replace. Path problems surface as errors of the
 * unsafe-path kind with a fixed message prefix, which one helper checks.
 */
#include "media/cache.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::media {
namespace {

namespace fs = std::filesystem;

// lstat reads a link's own mode and not its target's. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits and drops the file type, so 0600 matches only a plain owner-only
// mode.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A read failure turns into the error message in angle brackets, so a content comparison fails and
// prints the reason.
std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

// chmod afterwards forces the exact mode, whatever WriteFile and the umask left. This lets tests
// plant 0644, setuid or sticky files on purpose.
void WriteTestFile(const std::string& path, std::string_view data, mode_t perm = 0600) {
  ASSERT_TRUE(base::WriteFile(path, data, perm));
  ASSERT_EQ(::chmod(path.c_str(), perm), 0);
}

// Both the error kind and the full message text are checked.
void ExpectUnsafe(const base::Error& e, const std::string& detail) {
  EXPECT_TRUE(e.Is(kUnsafeCachePath)) << e.Message();
  EXPECT_EQ(e.Message(), "unsafe media cache path: " + detail);
}

// On failure this records a test failure and returns a null Cache, so the test keeps running
// against the null-cache behaviour.
Cache MustCache(const std::string& dataDir) {
  auto c = NewCache(dataDir);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : Cache();
}

// ---- Name rules ----

TEST(CacheNames, SanitizeAndDigest) {
  // Each of ':', '/', '\\', '@', '.' and ' ' becomes one '_'. Non-ASCII letters and glob
  // characters pass through unchanged.
  EXPECT_EQ(SanitizeKey("5511999990000@s.whatsapp.net"), "5511999990000_s_whatsapp_net");
  EXPECT_EQ(SanitizeKey("a:b/c\\d@e.f g"), "a_b_c_d_e_f_g");
  EXPECT_EQ(SanitizeKey("../../etc/passwd"), "______etc_passwd");
  EXPECT_EQ(SanitizeKey("ação*?[]"), "ação*?[]");
  // The digest is pinned to one exact value, since every hashed entry name is built from it.
  EXPECT_EQ(CacheKeyDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Valid means a single leading dot followed by one to ten characters, with upper case allowed. A
// missing dot, a second dot, a slash, a space, a non-ASCII letter or an eleventh character makes
// it invalid.
TEST(CacheNames, ExtensionRule) {
  struct Case {
    const char* ext;
    bool valid;
  } cases[] = {{".jpg", true}, {".JPG", true},   {".a", true},         {".abcdefghij", true},
               {".abcdefghijk", false}, {".", false}, {"jpg", false},  {"", false},
               {"..jpg", false}, {"./x", false}, {".jp g", false}, {".jpé", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidCacheExtension(c.ext), c.valid) << c.ext;
}

// Containment is judged on whole cleaned components. "/cd/x" is outside "/c" despite sharing the
// prefix, and "/c/..x" is inside it. A relative target is never inside an absolute root, and the
// root itself is inside.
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

// Empty becomes ".", repeated and trailing slashes collapse, and ".." directly under "/" is
// dropped. A leading ".." in a relative path is kept, as in "../../x/.." giving "../..".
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
  // The three links test a relative link out of root, a relative link that stays inside, and an
  // absolute link to the outside file.
  fs::create_symlink("../outside", tmp.Join("root/out-link"));
  fs::create_symlink("inside", tmp.Join("root/in-link"));
  fs::create_symlink(tmp.Join("outside"), tmp.Join("root/abs-link"));
  UniqueFd root(::open(tmp.Join("root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(root.Valid());
  // Each name is opened relative to the root descriptor, and err is the errno expected back. A
  // route out of the root gives EXDEV whether it goes through "..", an absolute path, a link or a
  // special "/proc" path. ELOOP means links were refused, and EINVAL means an embedded NUL.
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
    // A negative return is a negated errno, so -fd gives the errno to compare.
    EXPECT_EQ(fd >= 0 ? 0 : -fd, c.err) << c.name;
  }
  struct stat st{};
  // Lstat reports the final link itself, yet a ".." leading out of the root still fails with
  // -EXDEV.
  ASSERT_EQ(beneath::Lstat(root.Get(), "out-link", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(beneath::Lstat(root.Get(), "../outside", &st), -EXDEV);
}

// ---- Construction ----

TEST(CacheNew, CreatesPrivateCanonicalRoot) {
  // Opening through a link and a "./" must still give the canonical root ending in
  // "inst/media-cache", with it and "inst" created at mode 0700.
  testutil::TempDir tmp;
  fs::create_directories(tmp.Join("real"));
  fs::create_symlink(tmp.Join("real"), tmp.Join("via-link"));
  auto c = MustCache(tmp.Join("via-link/./inst"));
  ASSERT_FALSE(c.IsNull());
  std::string want = fs::canonical(tmp.Join("real")).string() + "/inst/media-cache";
  EXPECT_EQ(c.Dir(), want);
  EXPECT_EQ(ModeOf(want), 0700u);
  EXPECT_EQ(ModeOf(fs::canonical(tmp.Join("real")).string() + "/inst"), 0700u);

  // An existing cache with loose permissions is tightened.
  ASSERT_EQ(::chmod(want.c_str(), 0755), 0);
  // Reopening the same data directory by its real path gives the same Dir() and puts the loosened
  // 0755 back to 0700.
  auto again = MustCache(tmp.Join("real/inst"));
  EXPECT_EQ(again.Dir(), want);
  EXPECT_EQ(ModeOf(want), 0700u);
}

// A "media-cache" entry that is a file, a link to a directory or a dangling link is refused with
// one message. The dangling target must not be created.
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

  // When the data directory would sit beneath a regular file, the error comes from creating the
  // data directory.
  auto underFile = NewCache(tmp.Join("file/media-cache/inner"));
  ASSERT_FALSE(underFile);
  EXPECT_TRUE(underFile.error().Message().starts_with("create media data dir: ")) << underFile.error().Message();
}

// ---- The null cache ----

TEST(CacheNull, ReadsAreEmptyWritesFail) {
  // Without a root, reads return "" and Clean removes 0 entries. Writes fail with "media cache not
  // initialized", while the root check, removal and placement fail with the unsafe-path kind.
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

// ---- Plain entries and lookups ----

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = MustCache(tmp.Join("inst"));
    dir = cache.Dir();
  }
  // at joins a name onto the canonical Dir() captured in SetUp.
  std::string at(const std::string& name) const { return dir + "/" + name; }

  // tmp is declared first, so it exists before SetUp uses it and is destroyed only after cache.
  testutil::TempDir tmp;
  Cache cache;
  std::string dir;
};

TEST_F(CacheTest, PutNamesAndExtensions) {
  // Put adds a missing dot and lower-cases the extension, so "JPG" becomes ".jpg". Keys are
  // sanitised character by character, and the six dots and slashes in "../../escape" give
  // "______escape".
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
    // A refused extension must give the unsafe-path error. An accepted case must give exactly the
    // expected path, content and mode 0600.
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
  // The 9-byte "data:msg1" is replaced by 1 byte, and reading back only "x" shows the file was
  // truncated.
  EXPECT_EQ(ReadAll(at("msg1.jpg")), "x");
}

// The target name is pre-planted as a link to a file outside the cache. Put must fail at its write
// step, and the outside file keeps "keep".
TEST_F(CacheTest, PutDoesNotFollowLinksOut) {
  WriteTestFile(tmp.Join("victim"), "keep");
  fs::create_symlink(tmp.Join("victim"), at("evil.jpg"));
  auto r = cache.Put("evil", "overwrite", ".jpg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("write cache file: ")) << r.error().Message();
  EXPECT_EQ(ReadAll(tmp.Join("victim")), "keep");
}

// A regular "<digest>-<hash>.jpg" file is chosen over the sanitised-key name, while a directory or
// link with the digest prefix is skipped.
TEST_F(CacheTest, GetPrefersHashedAndSkipsNonFiles) {
  const std::string key = "3EB0ABCDEF@s.whatsapp.net";
  const std::string hashed = CacheKeyDigest(key) + "-" + std::string(64, 'a') + ".jpg";
  EXPECT_EQ(cache.Get(key), "");

  ASSERT_TRUE(cache.Put(key, "legacy", ".jpg"));
  EXPECT_EQ(cache.Get(key), at(SanitizeKey(key) + ".jpg"));

  // A directory or a link with a matching hashed name does not count.
  fs::create_directory(at(CacheKeyDigest(key) + "-dir"));
  // The link's target is a genuine cached file, so Get passes it over only because the entry is a
  // link.
  fs::create_symlink(at(SanitizeKey(key) + ".jpg"), at(CacheKeyDigest(key) + "-link.jpg"));
  EXPECT_EQ(cache.Get(key), at(SanitizeKey(key) + ".jpg"));

  WriteTestFile(at(hashed), "hashed");
  EXPECT_EQ(cache.Get(key), at(hashed));

  // Another key whose sanitised form is a prefix does not match.
  EXPECT_EQ(cache.Get("3EB0ABCDE"), "");
}

// Glob characters or an empty key give "", even when a file of exactly that name plus ".jpg" is
// present.
TEST_F(CacheTest, GetRefusesEmptyAndGlobKeys) {
  for (const char* key : {"a*", "a?", "a[", "a]"}) {
    WriteTestFile(at(std::string(key) + ".jpg"), "x");
    EXPECT_EQ(cache.Get(key), "") << key;
  }
  WriteTestFile(at(".jpg"), "x");
  EXPECT_EQ(cache.Get(""), "");
}

// Avatars are written as "avatars/<sanitised key>.jpg" at mode 0600 under a 0700 directory.
// GetAvatar returns "" before the write and for an entry that is a link.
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
  // Six characters before "x" and four between "x" and "y" become underscores, which leaves one
  // plain name.
  EXPECT_EQ(*tricky, at("avatars/______x____y.jpg"));

  // An avatar file that is a link is not served.
  WriteTestFile(tmp.Join("outside.jpg"), "o");
  fs::create_symlink(tmp.Join("outside.jpg"), at("avatars/linked.jpg"));
  EXPECT_EQ(cache.GetAvatar("linked"), "");
}

// The cases make "avatars" a file, an absolute link outside the cache, and a relative link to a
// directory inside. Each must make PutAvatar fail and GetAvatar return "", and "elsewhere" must
// stay empty.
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
    // remove_all removes a link itself and not the directory it points to.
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
  // Both timestamps become the current time minus age. times[0] is the access time and times[1]
  // the modification time.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW changes a link's own times instead of its target's.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Age zero removes every regular file and every link, but for links only the link and never its
// target. All directories stay, and the files outside the root keep their content.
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
  // The sorted listing must be exactly the three directories left after cleaning.
  for (auto& e : fs::recursive_directory_iterator(dir)) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{at("avatars"), at("nested"), at("nested/deeper")}));
  EXPECT_EQ(ReadAll(tmp.Join("outside")), "keep");
  EXPECT_EQ(ReadAll(tmp.Join("outdir/file")), "keep");
}

// With a 24h cutoff the two files aged 48h are removed, one of them inside "avatars". The file
// aged 1h stays, so the count is 2.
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

// ---- The root replaced while running ----

TEST(CacheRoot, EveryOperationFailsOnceReplaced) {
  // Each scenario swaps the root of a freshly used cache and then expects every operation to fail
  // or return empty.
  struct Scenario {
    const char* name;
    std::function<void(const testutil::TempDir&, const std::string& dir)> swap;
    std::string detail;  // the message after "unsafe media cache path: "; a prefix when it ends in ':'
  };
  // A link or a file at the root's path gives "was replaced", and a new directory gives "inode
  // changed". A missing root fails at lstat, and a data directory turned into a link gives "cache
  // root changed".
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
         // The link resolves to the same directory, so only the link at the root's path differs
         // from before.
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
         // Moving the old root aside keeps its inode in use, so the new directory must get a
         // different inode number.
         fs::rename(dir, t.Join("moved"));
         fs::create_directory(dir);
       },
       "cache root inode changed"},
      {"removed",
       [](const testutil::TempDir& t, const std::string& dir) { fs::rename(dir, t.Join("moved")); },
       "inspect cache root: lstat "},
      {"data directory redirected",
       [](const testutil::TempDir& t, const std::string&) {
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
    // The root is confirmed usable right before the swap, so any later failure comes from the swap
    // alone.
    ASSERT_TRUE(cache.EnsureUsable());
    s.swap(tmp, cache.Dir());

    // A detail ending in a space is matched as a prefix, because the lstat message continues with
    // the underlying error. Every other detail must match the message exactly.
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
    // Reads give "" instead of an error, although "k" and "j" still exist in the moved-away
    // directory.
    EXPECT_EQ(cache.Get("k"), "");
    EXPECT_EQ(cache.GetAvatar("j"), "");
    check(cache.Put("k2", "v", ".jpg").error());
    check(cache.PutAvatar("j2", "v").error());
    check(cache.Clean(std::chrono::nanoseconds(0)).error());
    check(cache.CreateDownloadTemp().error());
    check(cache.FinalDownloadPath("k", std::string(64, 'a'), "image/jpeg").error());
    // temp is a genuine temp name made before the swap, and placing it must still fail.
    check(cache.PlaceDownload(temp->name, "final.jpg", 0, std::string(64, 'a')).error());
    // Nothing reached a directory that was swapped in.
    if (fs::exists(tmp.Join("other"))) {
      // Only the first scenario creates "other", and it must still be empty.
      EXPECT_TRUE(fs::is_empty(tmp.Join("other")));
    }
  }
}

// ---- Downloads ----

TEST_F(CacheTest, DownloadTempIsPrivateAndUnique) {
  // Each temp is named ".download-" plus 32 lowercase hex characters, is unique and is created at
  // 0600 in the root. Bytes written through its descriptor show up at that path.
  auto a = cache.CreateDownloadTemp();
  auto b = cache.CreateDownloadTemp();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->name, std::regex(R"(\.download-[0-9a-f]{32})"))) << a->name;
  EXPECT_NE(a->name, b->name);
  EXPECT_EQ(ModeOf(at(a->name)), 0600u);
  ASSERT_EQ(::write(a->file.Get(), "abc", 3), 3);
  EXPECT_EQ(ReadAll(at(a->name)), "abc");
  // Removal takes a bare name, and removing an already missing name still succeeds, so cleanup can
  // be repeated.
  ASSERT_TRUE(cache.RemoveWithinRoot(a->name));
  EXPECT_FALSE(fs::exists(at(a->name)));
  EXPECT_TRUE(cache.RemoveWithinRoot(a->name));  // already gone
}

// Only a single plain path component is accepted. Empty, ".", "..", a slash, an absolute path and
// an embedded NUL are all refused with one message. An empty directory can be removed just like a
// file.
TEST_F(CacheTest, RemoveWithinRootTakesBareNamesOnly) {
  WriteTestFile(tmp.Join("outside"), "keep");
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../outside", tmp.Join("outside"), "a/b",
                                                          std::string("x\0y", 3)}) {
    auto st = cache.RemoveWithinRoot(name);
    ASSERT_FALSE(st) << name;
    ExpectUnsafe(st.error(), "invalid cache removal");
  }
  EXPECT_EQ(ReadAll(tmp.Join("outside")), "keep");
  fs::create_directory(at("emptydir"));
  EXPECT_TRUE(cache.RemoveWithinRoot("emptydir"));
  EXPECT_FALSE(fs::exists(at("emptydir")));
}

// The name is the key's digest, a dash, the 64-character hash and an extension taken from the
// media type. "image/JPEG; q=1" still gives ".jpg", so case and parameters do not matter, and an
// unknown type falls back to ".bin".
TEST_F(CacheTest, FinalDownloadPath) {
  const std::string hash(64, 'c');
  auto p = cache.FinalDownloadPath("transfer-id", hash, "image/JPEG; q=1");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, at(CacheKeyDigest("transfer-id") + "-" + hash + ".jpg"));
  EXPECT_EQ(*cache.FinalDownloadPath("k", hash, "application/x-unknown"), at(CacheKeyDigest("k") + "-" + hash + ".bin"));

  // The hash must be exactly 64 hex characters. 63 or 65 characters fail, and so do a 'g' or a
  // "/." ending. An empty key is refused on its own.
  struct Case {
    std::string key, hash, detail;
  } cases[] = {
      {"", hash, "cache key is required"},
      {"k", std::string(63, 'c'), "invalid content hash"},
      {"k", std::string(65, 'c'), "invalid content hash"},
      {"k", std::string(63, 'c') + "g", "invalid content hash"},
      {"k", std::string(62, 'c') + "/.", "invalid content hash"},
  };
  for (const auto& c : cases) {
    auto r = cache.FinalDownloadPath(c.key, c.hash, "image/png");
    ASSERT_FALSE(r) << c.hash;
    ExpectUnsafe(r.error(), c.detail);
  }
}

// TempWith fills a fresh download temp with content and returns its name. FinalName gives the name
// that FinalDownloadPath builds for key "id-1" with a ".jpg" extension.
class PlaceTest : public CacheTest {
 protected:
  // A temporary download holding content; returns its name.
  std::string TempWith(std::string_view content) {
    auto t = cache.CreateDownloadTemp();
    EXPECT_TRUE(t);
    EXPECT_EQ(::write(t->file.Get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return t->name;
  }
  std::string FinalName(std::string_view content) const {
    return CacheKeyDigest("id-1") + "-" + base::Sha256Hex(content) + ".jpg";
  }
};

// A successful placement removes the temp and leaves the final file at 0600. It calls the sync
// hook exactly once, and afterwards Get("id-1") finds the file under the hashed naming scheme.
TEST_F(PlaceTest, MovesIntoPlaceAndFlushes) {
  int syncs = 0;
  cache.SetSyncDirectory([&] {
    ++syncs;
    return base::Ok();
  });
  const std::string content = "image bytes";
  std::string temp = TempWith(content);
  ASSERT_TRUE(cache.PlaceDownload(temp, FinalName(content), content.size(), base::Sha256Hex(content)));
  EXPECT_EQ(syncs, 1);
  EXPECT_FALSE(fs::exists(at(temp)));
  EXPECT_EQ(ReadAll(at(FinalName(content))), content);
  EXPECT_EQ(ModeOf(at(FinalName(content))), 0600u);
  EXPECT_EQ(cache.Get("id-1"), at(FinalName(content)));

  // The real flush works too.
  cache.SetSyncDirectory(nullptr);
  // With the hook cleared, the cache's own directory flush is used, and the placement only needs
  // to succeed.
  std::string other = "other bytes";
  ASSERT_TRUE(cache.PlaceDownload(TempWith(other), CacheKeyDigest("id-2") + "-" + base::Sha256Hex(other) + ".jpg",
                                  other.size(), base::Sha256Hex(other)));
}

// If a file with the same name and content already exists, it is kept and its mode repaired to
// 0600. The temp is deleted and the directory is still flushed once.
TEST_F(PlaceTest, IdenticalFileIsKeptAndRepaired) {
  const std::string content = "same bytes";
  const std::string hash = base::Sha256Hex(content);
  int syncs = 0;
  cache.SetSyncDirectory([&] {
    ++syncs;
    return base::Ok();
  });
  // The loose modes are world-readable, setuid, read-only and sticky; each must end as exactly
  // 0600.
  for (mode_t loose : {0644, 0600 | S_ISUID, 0400, 0600 | S_ISVTX}) {
    SCOPED_TRACE(loose);
    WriteTestFile(at(FinalName(content)), content, loose);
    syncs = 0;
    std::string temp = TempWith(content);
    auto st = cache.PlaceDownload(temp, FinalName(content), content.size(), hash);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ModeOf(at(FinalName(content))), 0600u);
    EXPECT_FALSE(fs::exists(at(temp)));
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(ReadAll(at(FinalName(content))), content);
  }
  // Upper-case hex names the same content.
  std::string upper = hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The expected hash is compared without regard to case, so the upper-cased form still matches
  // the existing file.
  EXPECT_TRUE(cache.PlaceDownload(TempWith(content), FinalName(content), content.size(), upper));
}

// Each differing target is refused and left alone. "EXPECTED" has the same 8 bytes as "expected",
// so it gets as far as the hash comparison. "expected!" is 9 bytes and fails earlier as a target
// conflict, as do a directory and even a link to identical bytes.
TEST_F(PlaceTest, ConflictsAreRefused) {
  const std::string content = "expected";
  const std::string name = FinalName(content);
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string detail;
  } cases[] = {
      {"same size, other content", [&] { WriteTestFile(at(name), "EXPECTED"); }, "conflicting deterministic cache hash"},
      {"other size", [&] { WriteTestFile(at(name), "expected!"); }, "conflicting deterministic cache target"},
      {"directory", [&] { fs::create_directory(at(name)); }, "conflicting deterministic cache target"},
      {"link to identical content",
       [&] {
         WriteTestFile(at("real"), content);
         fs::create_symlink("real", at(name));
       },
       "conflicting deterministic cache target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(at(name));
    c.setup();
    std::string temp = TempWith(content);
    auto st = cache.PlaceDownload(temp, name, content.size(), base::Sha256Hex(content));
    ASSERT_FALSE(st);
    ExpectUnsafe(st.error(), c.detail);
    EXPECT_TRUE(fs::exists(at(temp)));  // left for the caller
    ASSERT_TRUE(cache.RemoveWithinRoot(temp));
  }
}

// ".." and absolute names are stopped by the collision lstat beneath the root, and a name with a
// slash is refused as a rename. The outside file keeping mode 0644 shows no mode repair reached
// it.
TEST_F(PlaceTest, RefusesNamesOutsideTheRoot) {
  WriteTestFile(tmp.Join("outside"), "x", 0644);
  const std::string content = "x";
  for (const std::string& name : {std::string("../outside"), tmp.Join("outside")}) {
    auto st = cache.PlaceDownload(TempWith(content), name, 1, base::Sha256Hex(content));
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), "inspect cached media collision: lstat " + name + ": path escapes from parent");
  }
  std::string temp = TempWith(content);
  auto st = cache.PlaceDownload(temp, "sub/dir", 1, base::Sha256Hex(content));
  ASSERT_FALSE(st);
  ExpectUnsafe(st.error(), "invalid cache rename");
  EXPECT_EQ(ModeOf(tmp.Join("outside")), 0644u);
}

// A failed flush after the rename gives the durability-pending kind, not the unsafe-path kind, and
// the file stays placed. A later identical placement then takes the identical-file route and
// succeeds once flushing works.
TEST_F(PlaceTest, FlushFailureLeavesFileInPlace) {
  cache.SetSyncDirectory([] { return base::Status(base::Error("disk said no")); });
  const std::string content = "durable?";
  std::string temp = TempWith(content);
  auto st = cache.PlaceDownload(temp, FinalName(content), content.size(), base::Sha256Hex(content));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCacheDurabilityPending));
  EXPECT_FALSE(st.error().Is(kUnsafeCachePath));
  EXPECT_EQ(st.error().Message(), "media cache durability pending: disk said no");
  EXPECT_EQ(ReadAll(at(FinalName(content))), content);

  // A later identical download finds the file; with a working flush it succeeds.
  cache.SetSyncDirectory(nullptr);
  std::string again = TempWith(content);
  EXPECT_TRUE(cache.PlaceDownload(again, FinalName(content), content.size(), base::Sha256Hex(content)));
  EXPECT_FALSE(fs::exists(at(again)));
}

// Eight workers place identical content under one name at the same time. All must succeed, and the
// root must end with one entry, so each of the eight temps was removed.
TEST_F(PlaceTest, ConcurrentIdenticalPlacements) {
  const std::string content = "shared content";
  const std::string name = FinalName(content);
  constexpr int kWorkers = 8;
  std::vector<std::string> temps;
  for (int i = 0; i < kWorkers; ++i) temps.push_back(TempWith(content));
  std::atomic<int> failures{0};
  {
    // jthreads join when this block ends, so the checks below run only after every worker has
    // finished.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&, i] {
        if (!cache.PlaceDownload(temps[i], name, content.size(), base::Sha256Hex(content))) ++failures;
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(ReadAll(at(name)), content);
}

}  // namespace
}  // namespace vyn::media
