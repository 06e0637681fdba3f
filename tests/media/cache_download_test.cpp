// Downloads into the cache: private temporary files, the final name from the content's digest,
// and placing a verified file there, durably and without clobbering what is already in place.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "cache_fixture.hpp"

namespace vyn::media {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST_F(CacheTest, DownloadTempIsPrivateAndUnique) {
  auto a = cache.CreateDownloadTemp();
  auto b = cache.CreateDownloadTemp();
  ASSERT_TRUE(a && b);
  // The name is .download- followed by 32 lowercase hex digits, relative to the cache root that
  // at() resolves against.
  EXPECT_TRUE(std::regex_match(a->name, std::regex(R"(\.download-[0-9a-f]{32})"))) << a->name;
  EXPECT_NE(a->name, b->name);
  // The temp is created with mode 0600, so only the owner can read the partial download.
  EXPECT_EQ(ModeOf(at(a->name)), 0600u);
  ASSERT_EQ(::write(a->file.Get(), "abc", 3), 3);
  EXPECT_EQ(ReadAll(at(a->name)), "abc");
  // Removing a name that is already gone still succeeds, so cleanup can be retried.
  ASSERT_TRUE(cache.RemoveWithinRoot(a->name));
  EXPECT_FALSE(fs::exists(at(a->name)));
  EXPECT_TRUE(cache.RemoveWithinRoot(a->name));  // already gone
}

TEST_F(CacheTest, RemoveWithinRootTakesBareNamesOnly) {
  WriteTestFile(tmp.Join("outside"), "keep");
  // Empty and dot names, paths with a separator, absolute paths and names with a NUL byte are all
  // refused as unsafe, and the file outside the root survives.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../outside", tmp.Join("outside"), "a/b",
                                                          std::string("x\0y", 3)}) {
    auto st = cache.RemoveWithinRoot(name);
    ASSERT_FALSE(st) << name;
    ExpectUnsafe(st.error(), "invalid cache removal");
  }
  EXPECT_EQ(ReadAll(tmp.Join("outside")), "keep");
  // A bare name of an empty directory is removed too.
  fs::create_directory(at("emptydir"));
  EXPECT_TRUE(cache.RemoveWithinRoot("emptydir"));
  EXPECT_FALSE(fs::exists(at("emptydir")));
}

TEST_F(CacheTest, FinalDownloadPath) {
  const std::string hash(64, 'c');
  // The name joins the digest of the cache key, the content hash and an extension from the MIME
  // type. Parameters and case in the MIME are ignored, and an unknown type gets .bin.
  auto p = cache.FinalDownloadPath("transfer-id", hash, "image/JPEG; q=1");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, at(CacheKeyDigest("transfer-id") + "-" + hash + ".jpg"));
  EXPECT_EQ(*cache.FinalDownloadPath("k", hash, "application/x-unknown"), at(CacheKeyDigest("k") + "-" + hash + ".bin"));

  // A key is required, and the hash must be exactly 64 hex digits.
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

// Helpers for placement tests, which use key id-1 and a .jpg name unless a test builds its own.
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
    // Builds the name FinalDownloadPath gives for key id-1 with an image/jpeg type.
    return CacheKeyDigest("id-1") + "-" + base::Sha256Hex(content) + ".jpg";
  }
};

TEST_F(PlaceTest, MovesIntoPlaceAndFlushes) {
  int syncs = 0;
  // Replaces the directory flush with a counter, so the test sees exactly one flush per placement.
  cache.SetSyncDirectory([&] {
    ++syncs;
    return base::Ok();
  });
  const std::string content = "image bytes";
  std::string temp = TempWith(content);
  // PlaceDownload takes the temp name, the final name, the expected size and the hash. On success
  // the temp is gone, the file has mode 0600, and Get finds it by key.
  ASSERT_TRUE(cache.PlaceDownload(temp, FinalName(content), content.size(), base::Sha256Hex(content)));
  EXPECT_EQ(syncs, 1);
  EXPECT_FALSE(fs::exists(at(temp)));
  EXPECT_EQ(ReadAll(at(FinalName(content))), content);
  EXPECT_EQ(ModeOf(at(FinalName(content))), 0600u);
  EXPECT_EQ(cache.Get("id-1"), at(FinalName(content)));

  // The real flush works too.
  cache.SetSyncDirectory(nullptr);
  std::string other = "other bytes";
  ASSERT_TRUE(cache.PlaceDownload(TempWith(other), CacheKeyDigest("id-2") + "-" + base::Sha256Hex(other) + ".jpg",
                                  other.size(), base::Sha256Hex(other)));
}

TEST_F(PlaceTest, IdenticalFileIsKeptAndRepaired) {
  const std::string content = "same bytes";
  const std::string hash = base::Sha256Hex(content);
  int syncs = 0;
  cache.SetSyncDirectory([&] {
    ++syncs;
    return base::Ok();
  });
  // When an identical file is already in place, each loose mode, including setuid, sticky and
  // read-only, is reset to 0600, and the directory is still flushed once.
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
  // The expected hash is compared without regard to case.
  EXPECT_TRUE(cache.PlaceDownload(TempWith(content), FinalName(content), content.size(), upper));
}

TEST_F(PlaceTest, ConflictsAreRefused) {
  const std::string content = "expected";
  const std::string name = FinalName(content);
  // Same size with different bytes is a hash conflict. A different size, a directory or a symlink
  // is a target conflict, even when the link points at identical content.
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
    // The refused temp has to be removed by the caller.
    ASSERT_TRUE(cache.RemoveWithinRoot(temp));
  }
}

TEST_F(PlaceTest, RefusesNamesOutsideTheRoot) {
  WriteTestFile(tmp.Join("outside"), "x", 0644);
  const std::string content = "x";
  for (const std::string& name : {std::string("../outside"), tmp.Join("outside")}) {
    auto st = cache.PlaceDownload(TempWith(content), name, 1, base::Sha256Hex(content));
    ASSERT_FALSE(st) << name;
    // Names that leave the root fail at the lstat of the collision check with this exact message.
    EXPECT_EQ(st.error().Message(), "inspect cached media collision: lstat " + name + ": path escapes from parent");
  }
  std::string temp = TempWith(content);
  // A name with a subdirectory fails later, at the rename, as an unsafe path.
  auto st = cache.PlaceDownload(temp, "sub/dir", 1, base::Sha256Hex(content));
  ASSERT_FALSE(st);
  ExpectUnsafe(st.error(), "invalid cache rename");
  // The outside file keeps its mode, so no mode repair reached it.
  EXPECT_EQ(ModeOf(tmp.Join("outside")), 0644u);
}

TEST_F(PlaceTest, FlushFailureLeavesFileInPlace) {
  cache.SetSyncDirectory([] { return base::Status(base::Error("disk said no")); });
  const std::string content = "durable?";
  std::string temp = TempWith(content);
  auto st = cache.PlaceDownload(temp, FinalName(content), content.size(), base::Sha256Hex(content));
  ASSERT_FALSE(st);
  // A failed flush is a durability error, distinct from an unsafe path, and the placed file stays.
  EXPECT_TRUE(st.error().Is(kCacheDurabilityPending));
  EXPECT_FALSE(st.error().Is(kUnsafeCachePath));
  EXPECT_EQ(st.error().Message(), "media cache durability pending: disk said no");
  EXPECT_EQ(ReadAll(at(FinalName(content))), content);

  // A later identical download finds the file; with a working flush it succeeds.
  cache.SetSyncDirectory(nullptr);
  std::string again = TempWith(content);
  EXPECT_TRUE(cache.PlaceDownload(again, FinalName(content), content.size(), base::Sha256Hex(content)));
  // The second identical placement also consumes its temp.
  EXPECT_FALSE(fs::exists(at(again)));
}

TEST_F(PlaceTest, ConcurrentIdenticalPlacements) {
  const std::string content = "shared content";
  const std::string name = FinalName(content);
  constexpr int kWorkers = 8;
  std::vector<std::string> temps;
  for (int i = 0; i < kWorkers; ++i) temps.push_back(TempWith(content));
  std::atomic<int> failures{0};
  {
    // The jthreads join as the block ends, so all placements are done before the checks.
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
  // Eight identical placements race for one name. None fails and exactly one entry remains in the
  // directory, so no temp is left behind.
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(ReadAll(at(name)), content);
}

}  // namespace
}  // namespace vyn::media
