// The route serves a transfer's file only once it is cached, and only from inside its instance's
// cache: every other name, state, path, link or file type is a plain not-found.
#include <filesystem>
#include <fstream>
#include <string>

#include "route_fixture.hpp"
#include "testutil/fifo.hpp"

namespace vyn::media {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(MediaRoute, NotFoundCases) {
  RouteFixture f;
  const std::string content = Pattern(64);
  auto id = [](std::string tag) { return OpaqueID(3, "x@s.whatsapp.net", tag); };

  f.active.Add(id("pending"), content, "image/png", "pending_download");
  f.active.Add(id("failed"), content, "image/png", "permanent_failed");
  for (std::string state : {"cached", "pending_upload", "uploaded", "synchronized"}) {
    f.active.Add(id(state), content, "image/png", state);
  }
  auto noPath = f.active.Add(id("nopath"), content);
  noPath.cache_path.clear();
  f.active.store.Set(id("nopath"), noPath);

  // A recorded path outside the cache, and ".." climbing out of it.
  testutil::TempDir outside;
  { std::ofstream(outside.Join("secret.jpg")) << content; }
  auto escape = f.active.Add(id("escape"), content);
  escape.cache_path = outside.Join("secret.jpg");
  f.active.store.Set(id("escape"), escape);
  auto climb = f.active.Add(id("climb"), content);
  climb.cache_path = f.active.cache.Dir() + "/../../" + fs::path(outside.Path()).filename().string() + "/secret.jpg";
  f.active.store.Set(id("climb"), climb);
  // Another instance's file named by this instance's record.
  auto foreign = f.other.Add(id("theirs"), content);
  auto crossed = f.active.Add(id("crossed"), content);
  crossed.cache_path = foreign.cache_path;
  f.active.store.Set(id("crossed"), crossed);

  // A symbolic link put where the file was, to a file outside and to one inside the cache.
  auto linkOut = f.active.Add(id("linkout"), content);
  fs::remove(linkOut.cache_path);
  fs::create_symlink(outside.Join("secret.jpg"), linkOut.cache_path);
  auto linkIn = f.active.Add(id("linkin"), content);
  auto target = f.active.Add(id("target"), content);
  fs::remove(linkIn.cache_path);
  fs::create_symlink(target.cache_path, linkIn.cache_path);

  // A file swapped in after it was recorded, with other content of another size.
  auto swapped = f.active.Add(id("swapped"), content);
  { std::ofstream(f.active.cache.Dir() + "/other.jpg") << content << "more"; }
  fs::rename(f.active.cache.Dir() + "/other.jpg", swapped.cache_path);
  // Removed, a directory, and a FIFO (which must not hold the worker in open).
  auto removed = f.active.Add(id("removed"), content);
  fs::remove(removed.cache_path);
  auto dir = f.active.Add(id("dir"), content);
  fs::remove(dir.cache_path);
  fs::create_directory(dir.cache_path);
  auto fifo = f.active.Add(id("fifo"), content);
  fs::remove(fifo.cache_path);
  ASSERT_TRUE(testutil::MakeFifo(fifo.cache_path));

  struct Case {
    std::string name, target;
  };
  const Case cases[] = {
      {"15 characters", "/media/" + std::string(15, 'a')},
      {"129 characters", "/media/" + std::string(129, 'a')},
      {"percent", "/media/" + id("cached").substr(0, 40) + "%2F"},
      {"dot", "/media/" + id("cached").substr(0, 40) + ".jpg"},
      {"slash", "/media/" + id("cached") + "/"},
      {"empty", "/media/"},
      {"unknown", "/media/" + id("unknown")},
      {"pending_download with its file", "/media/" + id("pending")},
      {"permanent_failed with its file", "/media/" + id("failed")},
      {"no cache path", "/media/" + id("nopath")},
      {"path outside the cache", "/media/" + id("escape")},
      {"path climbing out", "/media/" + id("climb")},
      {"another instance's file", "/media/" + id("crossed")},
      {"link to outside", "/media/" + id("linkout")},
      {"link inside", "/media/" + id("linkin")},
      {"swapped, another size", "/media/" + id("swapped")},
      {"removed", "/media/" + id("removed")},
      {"directory", "/media/" + id("dir")},
      {"fifo", "/media/" + id("fifo")},
  };
  for (const auto& c : cases) {
    auto r = testutil::CallWithFifoUnblocked(fifo.cache_path, [&] { return f.Send("GET", c.target); });
    ExpectNotFound(r, c.name);
  }
  for (std::string state : {"cached", "pending_upload", "uploaded", "synchronized", "target"}) {
    auto r = f.Send("GET", "/media/" + id(state));
    EXPECT_EQ(r.status, 200) << state;
    EXPECT_EQ(r.body, content) << state;
  }

  // The cache directory itself replaced by a link: nothing is served from it any more.
  testutil::TempDir elsewhere;
  fs::rename(f.active.cache.Dir(), elsewhere.Join("moved"));
  fs::create_directory_symlink(elsewhere.Join("moved"), f.active.cache.Dir());
  ExpectNotFound(f.Send("GET", "/media/" + id("cached")), "cache root replaced");
}


}  // namespace
}  // namespace vyn::media
