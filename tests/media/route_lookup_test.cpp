// How the route finds a transfer: instances searched in order past a failing store, the adapter
// over a store, and records of the real transfer store served.
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "media/transfer_store.hpp"
#include "route_fixture.hpp"

namespace vyn::media {
namespace {

using namespace testing;

TEST(MediaRoute, ResolverOrderAndStoreErrors) {
  // The same id is cached in both instances with different content, so the body shows which
  // instance answered.
  RouteFixture f;
  const std::string id = OpaqueID(9, "z@s.whatsapp.net", "SAME");
  f.other.Add(id, "theirs");
  f.active.Add(id, "ours!");
  EXPECT_EQ(f.Send("GET", "/media/" + id).body, "ours!") << "the active instance wins";

  const std::string onlyOther = OpaqueID(9, "z@s.whatsapp.net", "OTHER");
  f.other.Add(onlyOther, "found in the second");
  std::vector<std::string> lines;
  std::mutex mu;
  // The server's worker thread writes log lines, so the sink appends under a mutex.
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  f.active.store.FailWith("database is locked");
  auto r = f.Send("GET", "/media/" + onlyOther);
  // The sink is removed before lines and mu go out of scope, so no later log line can reach them.
  base::SetLogSink(nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "found in the second") << "a failing store does not end the search";
  bool logged = false;
  for (const auto& l : lines) {
    // The expected line names the identifier, the instance and the store's own message.
    logged |= l.find("[MEDIA] resolve " + onlyOther + " on instance active: database is locked") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Every store failing, or an instance without a cache or a store, is a plain not-found.
  f.other.store.FailWith("disk I/O error");
  ExpectNotFound(f.Send("GET", "/media/" + onlyOther), "all stores failing");
  // A source with a default-constructed Cache is skipped even though its lookup would return a
  // record, and a source with a null lookup is skipped too; the result is a success holding
  // nothing.
  MultiInstanceResolver skipping([&] {
    return std::vector<MediaSource>{{"nocache", Cache(), [](const base::Context&, const std::string&) {
                                       return base::Result<std::optional<ServedTransfer>>(ServedTransfer{});
                                     }},
                                    {"nostore", f.active.cache, nullptr}};
  });
  auto found = skipping.GetByOpaqueID(base::Context::Background(), id);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

// A record and store shaped like the transfer store's, for the adapter the App wires.
struct StoreRecord {
  std::string State, MIME, CachePath;
  std::optional<base::SysTime> CachedAt;
  int64_t ActualSize = 0;
  std::string ActualSHA256;
};
struct StoreLike {
  std::map<std::string, StoreRecord> rows;
  bool fail = false;
  // An error when fail is set; otherwise a copy of the row, or an empty optional for an unknown
  // id.
  base::Result<std::optional<StoreRecord>> GetByOpaqueID(const base::Context&, const std::string& id) {
    if (fail) return base::Error("store closed");
    auto it = rows.find(id);
    if (it == rows.end()) return std::optional<StoreRecord>();
    return std::optional<StoreRecord>(it->second);
  }
};

TEST(MediaRoute, LookupFromAStore) {
  auto store = std::make_shared<StoreLike>();
  store->rows["known"] = {"uploaded", "video/mp4", "/c/x.mp4", base::SysTime(std::chrono::seconds(5)), 12, "h"};
  // LookupFrom adapts a store's GetByOpaqueID into the route's lookup, mapping State, MIME,
  // CachePath, CachedAt, ActualSize and ActualSHA256 one to one, as the checks below show.
  auto lookup = LookupFrom(store);
  const auto ctx = base::Context::Background();
  auto found = lookup(ctx, "known");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->state, "uploaded");
  EXPECT_EQ((*found)->mime, "video/mp4");
  EXPECT_EQ((*found)->cache_path, "/c/x.mp4");
  EXPECT_EQ((*found)->cached_at, base::SysTime(std::chrono::seconds(5)));
  EXPECT_EQ((*found)->actual_size, 12);
  EXPECT_EQ((*found)->actual_sha256, "h");
  auto missing = lookup(ctx, "other");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // A store error is passed through with its message unchanged.
  store->fail = true;
  auto failed = lookup(ctx, "known");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "store closed");
  // A null store gives success with nothing found, not an error.
  auto none = LookupFrom(std::shared_ptr<StoreLike>())(ctx, "known");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The adapter over the real transfer store: records it keeps (with the identifier it computes)
// are found and served; one still downloading is not.
TEST(MediaRoute, ServesRecordsOfTheTransferStore) {
  testutil::TempDir tmp;
  auto db = base::sqlite::Db::Open(tmp.Join("contacts.db"), {});
  ASSERT_TRUE(db) << db.error().Message();
  auto store = std::make_shared<TransferStore>(db->get());
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(store->Init(ctx));
  auto cache = NewCache(tmp.Path());
  ASSERT_TRUE(cache);

  const std::string content = Pattern(300);
  // Each record starts as "pending_download", with a descriptor shaped like a received image; its
  // MIME carries a parameter.
  auto record = [&](const std::string& messageID) {
    Transfer t;
    t.Key = {7, "5511999990001@s.whatsapp.net", messageID};
    t.State = "pending_download";
    t.Kind = "image";
    t.MIME = "image/png; x=y";
    t.ExpectedSize = static_cast<int64_t>(content.size());
    t.ExpectedSHA256 = Sha256Raw(content);
    t.DescriptorJSON = base::Json{{"kind", "image"},
                                  {"mime", t.MIME},
                                  {"direct_path", "/mms/x"},
                                  {"media_key", base::Base64Encode(std::string(32, 'k'))},
                                  {"file_sha256", base::Base64Encode(t.ExpectedSHA256)},
                                  {"file_enc_sha256", base::Base64Encode(std::string(32, 'e'))},
                                  {"file_length", content.size()},
                                  {"ptt", false}}
                           .dump();
    auto st = store->Create(ctx, t);
    EXPECT_TRUE(st) << st.error().Message();
    return t;
  };
  auto cached = record("CACHED");
  auto pending = record("PENDING");
  // Identifiers are computed from the same three key fields the store uses.
  const std::string cachedID = OpaqueID(cached.Key.InstanceID, cached.Key.ChatJID, cached.Key.MessageID);
  const std::string pendingID = OpaqueID(pending.Key.InstanceID, pending.Key.ChatJID, pending.Key.MessageID);
  auto path = cache->Put(cachedID, content, ".png");
  ASSERT_TRUE(path);
  // The pending record gets a cached file too, so its 404 can come only from its state.
  ASSERT_TRUE(cache->Put(pendingID, content, ".png"));
  TransitionUpdate u;
  u.CachePath = *path;
  u.ActualSize = static_cast<int64_t>(content.size());
  u.ActualSHA256 = Sha256Raw(content);
  // Only the first record moves to "cached", with the path, size and raw digest the route checks.
  auto moved = store->Transition(ctx, cached.Key, "cached", u);
  ASSERT_TRUE(moved) << moved.error().Message();

  auto handler = NewHandler(std::make_shared<MultiInstanceResolver>([&] {
    return std::vector<MediaSource>{{"default", *cache, LookupFrom(store)}};
  }));
  platform::HttpRequest req;
  req.method = "GET";
  req.path = "/media/" + cachedID;
  auto r = handler.ServeHTTP(req);
  ASSERT_EQ(r.status, 200);
  // The parameter is dropped: "image/png; x=y" is served as "image/png".
  EXPECT_EQ(r.content_type, "image/png");
  // The reply holds an open file window (descriptor, offset, length) and no body, so the bytes are
  // read with pread from that window.
  ASSERT_TRUE(r.file);
  std::string got(static_cast<size_t>(r.file->Length()), '\0');
  ASSERT_EQ(::pread(r.file->Fd(), got.data(), got.size(), r.file->Offset()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, content);
  std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
  // The ETag is the hex SHA-256 of the content, quoted.
  EXPECT_EQ(h["ETag"], "\"" + base::Sha256Hex(content) + "\"");
  EXPECT_FALSE(h["Last-Modified"].empty()) << "the time it was cached dates the file";

  req.path = "/media/" + pendingID;
  // Still "pending_download", so the route answers not found even though its file exists.
  EXPECT_EQ(handler.ServeHTTP(req).status, 404);
}

}  // namespace
}  // namespace vyn::media
