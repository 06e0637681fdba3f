/*
 * Tests the media route that serves cached transfer files over HTTP, from the route's answers down
 * to its lookup adapters. Each Instance pairs a cache in its own temporary directory with a
 * FakeStore of records. RouteFixture puts two instances behind a MultiInstanceResolver, with
 * active listed first. It wraps NewHandler's ServeHTTP as the media hook of a real bridge server
 * and sends each request with the server's Host and session cookie. The tests cover full, partial
 * and conditional answers, declared content types, the many ways a record or file is refused,
 * method handling, search order across instances, the store adapters, and files streamed from disk
 * over a plain socket.
 */
#include "media/route.hpp"
#include "media/transfer_store.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "bridge_client.hpp"
#include "platform/bridge_server.hpp"
#include "testutil/fifo.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::media {
namespace {

namespace fs = std::filesystem;
using testclient::HttpReply;
using testclient::SendHttp;

// Bytes that differ at every offset within a 251-byte period, so a shifted window shows.
std::string Pattern(size_t n, uint8_t salt = 0) {
  // Byte i is (7i + salt) mod 251: i=1 gives 7, i=36 gives 252 mod 251 = 1. Since 251 is prime and
  // 7 is not a multiple of it, no two offsets within 251 bytes match, and any nonzero salt below
  // 251 changes every byte.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + salt) % 251);
  return s;
}

std::string Sha256Raw(std::string_view data) {
  // Returns the 32 digest bytes as a string, the raw form records keep in actual_sha256; ETags use
  // the hex form instead.
  auto d = base::Sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// One instance's transfer store as the route sees it: a map guarded for the server's workers.
class FakeStore {
 public:
  // Replaces any record under the same id, which the tests use to rewrite a record after Add has
  // cached its file.
  void Set(const std::string& id, ServedTransfer t) {
    std::lock_guard lk(mu_);
    rows_[id] = std::move(t);
  }
  // While the message is non-empty every Get fails with it whatever the id; passing an empty
  // string ends the failure.
  void FailWith(std::string message) {
    std::lock_guard lk(mu_);
    fail_ = std::move(message);
  }
  // Three outcomes: an error while a failure is set, an empty optional for an unknown id, or a
  // copy of the record.
  base::Result<std::optional<ServedTransfer>> Get(const std::string& id) const {
    std::lock_guard lk(mu_);
    if (!fail_.empty()) return base::Error(fail_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::optional<ServedTransfer>();
    return std::optional<ServedTransfer>(it->second);
  }

 private:
  // Mutable so that the const Get can lock it; the server's workers may call Get from several
  // threads.
  mutable std::mutex mu_;
  std::map<std::string, ServedTransfer> rows_;
  std::string fail_;
};

struct Instance {
  std::string name;
  testutil::TempDir dir;
  Cache cache;
  FakeStore store;

  // Throws because a constructor cannot return a Result; each instance's cache sits in its own
  // temporary directory, so the two never share files.
  explicit Instance(std::string n) : name(std::move(n)) {
    auto c = NewCache(dir.Path());
    if (!c) throw std::runtime_error(c.error().Message());
    cache = *c;
  }
  // Caches content and records it as a transfer in state under id.
  ServedTransfer Add(const std::string& id, std::string_view content, std::string mime = "image/jpeg",
                     std::string state = "cached") {
    // Every file is stored with a .jpg suffix whatever its mime, so only the record's mime decides
    // the content type served.
    auto path = cache.Put(id, content, ".jpg");
    if (!path) throw std::runtime_error(path.error().Message());
    ServedTransfer t;
    t.state = std::move(state);
    t.mime = std::move(mime);
    t.cache_path = *path;
    // The 678 milliseconds past the whole second are expected to be dropped from Last-Modified,
    // which the tests compare as whole seconds.
    t.cached_at = base::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) + std::chrono::hours(3) +
                  std::chrono::minutes(4) + std::chrono::milliseconds(5678);
    // Size and hash come from the content as written; a test that later changes the file on disk
    // leaves them stale on purpose.
    t.actual_size = static_cast<int64_t>(content.size());
    t.actual_sha256 = Sha256Raw(content);
    store.Set(id, t);
    return t;
  }
};

// Two instances ("active" searched first) behind the route on a real bridge server.
struct RouteFixture {
  // Declared before other, so it is constructed first and listed first in the resolver's sources,
  // which decides which instance wins a shared id.
  Instance active{"active"};
  Instance other{"other"};
  std::shared_ptr<const TransferResolver> resolver;
  std::unique_ptr<platform::BridgeServer> server;
  std::string secret;

  RouteFixture() {
    // The lambdas keep this and pointers to the two instances, so the resolver and server must not
    // outlive the fixture that owns them.
    resolver = std::make_shared<MultiInstanceResolver>([this] {
      std::vector<MediaSource> out;
      for (Instance* in : {&active, &other}) {
        out.push_back({in->name, in->cache, [in](const base::Context&, const std::string& id) {
                         return in->store.Get(id);
                       }});
      }
      return out;
    });
    platform::BridgeOptions opts;
    Handler h = NewHandler(resolver);
    // The handler is copied into the hook, so the server keeps its own copy that shares the same
    // resolver.
    opts.media = [h](const platform::HttpRequest& req) { return h.ServeHTTP(req); };
    auto s = platform::BridgeServer::Start(std::move(opts));
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    std::string url = server->FirstURL();
    // Keeps everything after session= in the first URL; 8 is the length of that key.
    secret = url.substr(url.find("session=") + 8);
  }
  testclient::Headers Headers(testclient::Headers extra = {}) const {
    // Host and Cookie are appended after the caller's headers, so every request is addressed to
    // the loopback port and carries the session.
    extra.emplace_back("Host", "127.0.0.1:" + std::to_string(server->Port()));
    extra.emplace_back("Cookie", server->CookieName() + "=" + secret);
    return extra;
  }
  HttpReply Send(const std::string& method, const std::string& target, testclient::Headers extra = {}) const {
    auto r = SendHttp(server->Port(), method, target, Headers(std::move(extra)));
    // A transport failure throws, so a test never reads fields of a reply that did not arrive.
    if (!r) throw std::runtime_error(r.error().Message());
    return *r;
  }
};

// Checks the whole not-found shape. Missing headers compare as empty, and at() is used since the
// reply is const.
void ExpectNotFound(const HttpReply& r, const std::string& what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_EQ(r.body, "404 page not found\n") << what;
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "", "nosniff")
      << what;
}

// The one 1000-byte file is asked for under each row's method and headers. The loop then checks
// the status, body and Content-Range, plus the headers shared by all answers and by full, partial
// and 304 answers.
TEST(MediaRoute, ServesWholeHeadRangesAndConditions) {
  RouteFixture f;
  const std::string content = Pattern(1000);
  const std::string id = OpaqueID(7, "5511@s.whatsapp.net", "MSG1");
  // The leading space and the quality parameter must be gone from the content type of full and
  // partial answers.
  f.active.Add(id, content, " image/jpeg ; quality=high");
  const std::string target = "/media/" + id;
  // The hex SHA-256 in double quotes, the form the route's ETag must take.
  const std::string etag = "\"" + base::Sha256Hex(content) + "\"";
  const std::string modified = "Fri, 02 Jan 2026 03:04:05 GMT";

  struct Case {
    std::string name;
    std::string method;
    testclient::Headers headers;
    int status;
    std::string body;
    std::string content_range;  // "" when absent
  };
  const Case cases[] = {
      {"whole", "GET", {}, 200, content, ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"first ten bytes", "GET", {{"Range", "bytes=0-9"}}, 206, content.substr(0, 10), "bytes 0-9/1000"},
      {"middle", "GET", {{"Range", "bytes=500-599"}}, 206, content.substr(500, 100), "bytes 500-599/1000"},
      {"suffix", "GET", {{"Range", "bytes=-7"}}, 206, content.substr(993), "bytes 993-999/1000"},
      {"open end", "GET", {{"Range", "bytes=990-"}}, 206, content.substr(990), "bytes 990-999/1000"},
      {"past the end", "GET", {{"Range", "bytes=1000-"}}, 416, "requested range not satisfiable\n", "bytes */1000"},
      {"reversed", "GET", {{"Range", "bytes=9-0"}}, 416, "requested range not satisfiable\n", "bytes */1000"},
      {"several ranges", "GET", {{"Range", "bytes=0-1,3-4"}}, 200, content, ""},
      {"If-Range match", "GET", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, content.substr(0, 2), "bytes 0-1/1000"},
      {"If-Range mismatch", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, content, ""},
      {"If-Range date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206, content.substr(0, 2), "bytes 0-1/1000"},
      {"304 by ETag", "GET", {{"If-None-Match", "\"x\", " + etag}}, 304, "", ""},
      {"304 by date", "GET", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", "Fri, 02 Jan 2026 03:04:04 GMT"}}, 200, content, ""},
      {"412 If-Match", "GET", {{"If-Match", "\"old\""}}, 412, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.Send(c.method, target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Content-Range is read as empty when missing, so an unexpected one fails the row.
    EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", c.content_range);
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["cache-control"], "private, no-store");
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.headers["content-type"], "image/jpeg");
      EXPECT_EQ(r.headers["etag"], etag);
      EXPECT_EQ(r.headers["last-modified"], modified);
      EXPECT_EQ(r.headers["accept-ranges"], "bytes");
      // HEAD declares the whole 1000 bytes with an empty body; partial answers declare only their
      // slice, for example 100 for bytes=500-599.
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.method == "HEAD" ? content.size() : c.body.size()));
    }
    // A 304 keeps the ETag and carries no content type.
    if (c.status == 304) {
      EXPECT_EQ(r.headers["etag"], etag);
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
  }

  // An empty file: an empty body, and no byte of it to give a range from.
  const std::string empty = OpaqueID(7, "5511@s.whatsapp.net", "EMPTY");
  // Zero length: a full GET is 200 with Content-Length 0, but even bytes=0- has no first byte, so
  // it is 416 with a total of 0.
  f.active.Add(empty, "");
  auto whole = f.Send("GET", "/media/" + empty);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "");
  EXPECT_EQ(whole.headers["content-length"], "0");
  auto none = f.Send("GET", "/media/" + empty, {{"Range", "bytes=0-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers["content-range"], "bytes */0");
}

TEST(MediaRoute, ContentTypeFromTheDeclaredMime) {
  struct Case {
    std::string mime, want;
  };
  // The declared type is trimmed and cut at its first semicolon. Lower-case image/, video/ and
  // audio/ types, even a bare image/, are kept. PDF, HTML, empty, upper-case and semicolon-first
  // values fall back to application/octet-stream.
  const Case cases[] = {
      {"image/jpeg; charset=x", "image/jpeg"},
      {"  video/mp4  ", "video/mp4"},
      {"audio/ogg; codecs=opus", "audio/ogg"},
      {"application/pdf", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"IMAGE/JPEG", "application/octet-stream"},
      {"text/html", "application/octet-stream"},
      {"image/", "image/"},
      {";image/png", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    ServedTransfer t;
    t.mime = c.mime;
    EXPECT_EQ(LocalMediaContentType(t), c.want) << c.mime;
  }

  // As served: the declared type is never replaced by what the bytes look like.
  RouteFixture f;
  // Content that looks like the png variable says, declared once as a PDF and once as image/png,
  // to show that only the declaration counts.
  const std::string png = "\x89PNG\r\n\x1a\n" + Pattern(100);
  const std::string id = OpaqueID(1, "c@g.us", "PDF");
  f.active.Add(id, png, "application/pdf");
  auto r = f.Send("GET", "/media/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  // The fallback type also makes the answer an attachment, while the image/png answer below
  // carries no Content-Disposition.
  EXPECT_EQ(r.headers["content-disposition"], "attachment") << "a document is a download, never a page";
  const std::string shown = OpaqueID(1, "c@g.us", "PNG");
  f.active.Add(shown, png, "image/png");
  auto inline_ = f.Send("GET", "/media/" + shown);
  EXPECT_EQ(inline_.headers["content-type"], "image/png");
  EXPECT_FALSE(inline_.headers.contains("content-disposition"));
}

// Every record and file below is built so the route refuses it, and each refusal must look exactly
// like an unknown id. The four other states, and a plain file reached through no link, are then
// served, so the refusals come from the faults and not from the content.
TEST(MediaRoute, NotFoundCases) {
  RouteFixture f;
  const std::string content = Pattern(64);
  auto id = [](std::string tag) { return OpaqueID(3, "x@s.whatsapp.net", tag); };

  // Both states are refused although their files sit in the cache.
  f.active.Add(id("pending"), content, "image/png", "pending_download");
  f.active.Add(id("failed"), content, "image/png", "permanent_failed");
  for (std::string state : {"cached", "pending_upload", "uploaded", "synchronized"}) {
    f.active.Add(id(state), content, "image/png", state);
  }
  // The file stays in the cache but the rewritten record no longer names it.
  auto noPath = f.active.Add(id("nopath"), content);
  noPath.cache_path.clear();
  f.active.store.Set(id("nopath"), noPath);

  // A recorded path outside the cache, and ".." climbing out of it.
  testutil::TempDir outside;
  { std::ofstream(outside.Join("secret.jpg")) << content; }
  // An absolute path to a copy of the same content outside the cache.
  auto escape = f.active.Add(id("escape"), content);
  escape.cache_path = outside.Join("secret.jpg");
  f.active.store.Set(id("escape"), escape);
  auto climb = f.active.Add(id("climb"), content);
  // Starts at the cache directory and climbs out with two .. steps into the outside directory.
  climb.cache_path = f.active.cache.Dir() + "/../../" + fs::path(outside.Path()).filename().string() + "/secret.jpg";
  f.active.store.Set(id("climb"), climb);
  // Another instance's file named by this instance's record.
  auto foreign = f.other.Add(id("theirs"), content);
  // Active's record names a file that exists in the other instance's cache with the same content,
  // and it must still be refused; each record is held to its own instance's cache.
  auto crossed = f.active.Add(id("crossed"), content);
  crossed.cache_path = foreign.cache_path;
  f.active.store.Set(id("crossed"), crossed);

  // A symbolic link put where the file was, to a file outside and to one inside the cache.
  auto linkOut = f.active.Add(id("linkout"), content);
  // The recorded path now holds a link to the outside file.
  fs::remove(linkOut.cache_path);
  fs::create_symlink(outside.Join("secret.jpg"), linkOut.cache_path);
  auto linkIn = f.active.Add(id("linkin"), content);
  auto target = f.active.Add(id("target"), content);
  fs::remove(linkIn.cache_path);
  // Even a link to another cached file is refused; its target, served in the second loop, shows
  // the link itself is the reason.
  fs::create_symlink(target.cache_path, linkIn.cache_path);

  // A file swapped in after it was recorded, with other content of another size.
  auto swapped = f.active.Add(id("swapped"), content);
  { std::ofstream(f.active.cache.Dir() + "/other.jpg") << content << "more"; }
  // The rename puts 68 bytes (the content plus "more") where the record expects 64.
  fs::rename(f.active.cache.Dir() + "/other.jpg", swapped.cache_path);
  // Removed, a directory, and a FIFO (which must not hold the worker in open).
  auto removed = f.active.Add(id("removed"), content);
  // Removed, then made a directory, then a FIFO at the recorded path, each refused without being
  // opened as a normal file.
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
  // The id shape is checked first: lengths 15 and 129 are refused, as are a percent escape, a dot
  // suffix, a trailing slash and an empty id.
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
    // Every request runs inside CallWithFifoUnblocked on the FIFO's path, not only the FIFO row.
    auto r = testutil::CallWithFifoUnblocked(fifo.cache_path, [&] { return f.Send("GET", c.target); });
    ExpectNotFound(r, c.name);
  }
  // The states other than pending_download and permanent_failed are served, and so is the file the
  // inside link pointed at.
  for (std::string state : {"cached", "pending_upload", "uploaded", "synchronized", "target"}) {
    auto r = f.Send("GET", "/media/" + id(state));
    EXPECT_EQ(r.status, 200) << state;
    EXPECT_EQ(r.body, content) << state;
  }

  // The cache directory itself replaced by a link: nothing is served from it any more.
  testutil::TempDir elsewhere;
  // The cache directory is moved and a directory link put at its old path, so the same files are
  // still reachable through it; the route must still answer 404.
  fs::rename(f.active.cache.Dir(), elsewhere.Join("moved"));
  fs::create_directory_symlink(elsewhere.Join("moved"), f.active.cache.Dir());
  ExpectNotFound(f.Send("GET", "/media/" + id("cached")), "cache root replaced");
}

TEST(MediaRoute, MethodsAndHandlerEdges) {
  RouteFixture f;
  const std::string id = OpaqueID(1, "a@g.us", "M");
  f.active.Add(id, "data");
  // Through the server and straight at the handler (the server refuses other methods first).
  auto viaServer = f.Send("POST", "/media/" + id);
  EXPECT_EQ(viaServer.status, 405);
  EXPECT_EQ(viaServer.headers["allow"], "GET, HEAD");

  platform::HttpRequest req;
  req.path = "/media/" + id;
  // Called directly, the handler refuses each of these itself, lower-case get included, with the
  // Allow header last.
  for (std::string m : {"POST", "PUT", "DELETE", "get"}) {
    req.method = m;
    auto r = NewHandler(f.resolver).ServeHTTP(req);
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, "method not allowed\n") << m;
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>("Allow", "GET, HEAD"))) << m;
  }
  req.method = "GET";
  // A served answer is a file window: 4 bytes for "data", with no body copied.
  auto ok = NewHandler(f.resolver).ServeHTTP(req);
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(ok.file);
  EXPECT_EQ(ok.file->Length(), 4);

  // A null resolver and a path outside /media/ both end in the plain 404.
  auto none = NewHandler(nullptr).ServeHTTP(req);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  req.path = "/other/" + id;
  EXPECT_EQ(NewHandler(f.resolver).ServeHTTP(req).status, 404);
}

TEST(MediaRoute, ResolverOrderAndStoreErrors) {
  RouteFixture f;
  const std::string id = OpaqueID(9, "z@s.whatsapp.net", "SAME");
  // The same id is recorded in both instances with different content, and the active one, listed
  // first, must win.
  f.other.Add(id, "theirs");
  f.active.Add(id, "ours!");
  EXPECT_EQ(f.Send("GET", "/media/" + id).body, "ours!") << "the active instance wins";

  const std::string onlyOther = OpaqueID(9, "z@s.whatsapp.net", "OTHER");
  f.other.Add(onlyOther, "found in the second");
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink may be called from server worker threads, so the lines are collected under a mutex.
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  // The active store fails for every id, and the search must go on to the other instance instead
  // of ending.
  f.active.store.FailWith("database is locked");
  auto r = f.Send("GET", "/media/" + onlyOther);
  // The sink captures locals by reference, so it is removed before they go out of scope.
  base::SetLogSink(nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "found in the second") << "a failing store does not end the search";
  bool logged = false;
  for (const auto& l : lines) {
    // The log line names the id, the failing instance and the store's message.
    logged |= l.find("[MEDIA] resolve " + onlyOther + " on instance active: database is locked") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Every store failing, or an instance without a cache or a store, is a plain not-found.
  f.other.store.FailWith("disk I/O error");
  ExpectNotFound(f.Send("GET", "/media/" + onlyOther), "all stores failing");
  // One source has a default Cache and a lookup that returns an empty record, the other a real
  // cache and no lookup. The search must succeed and find nothing.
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
  // Fields named like the transfer store's record, so LookupFrom can read them the same way.
  std::string State, MIME, CachePath;
  std::optional<base::SysTime> CachedAt;
  int64_t ActualSize = 0;
  std::string ActualSHA256;
};
struct StoreLike {
  std::map<std::string, StoreRecord> rows;
  bool fail = false;
  // Returns the same three outcomes as the store: an error while fail is set, empty for an unknown
  // id, otherwise a copy.
  base::Result<std::optional<StoreRecord>> GetByOpaqueID(const base::Context&, const std::string& id) {
    if (fail) return base::Error("store closed");
    auto it = rows.find(id);
    if (it == rows.end()) return std::optional<StoreRecord>();
    return std::optional<StoreRecord>(it->second);
  }
};

TEST(MediaRoute, LookupFromAStore) {
  auto store = std::make_shared<StoreLike>();
  // Aggregate order is State, MIME, CachePath, CachedAt, ActualSize, ActualSHA256, and each must
  // reach the matching ServedTransfer field.
  store->rows["known"] = {"uploaded", "video/mp4", "/c/x.mp4", base::SysTime(std::chrono::seconds(5)), 12, "h"};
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
  // A store error passes through with its message, while a null store pointer is treated as
  // finding nothing, not as an error.
  store->fail = true;
  auto failed = lookup(ctx, "known");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "store closed");
  auto none = LookupFrom(std::shared_ptr<StoreLike>())(ctx, "known");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The adapter over the real transfer store: records it keeps (with the identifier it computes)
// are found and served; one still downloading is not.
TEST(MediaRoute, ServesRecordsOfTheTransferStore) {
  // A real transfer store on a SQLite file in a temporary directory, with the cache in the same
  // directory.
  testutil::TempDir tmp;
  auto db = base::sqlite::Db::Open(tmp.Join("contacts.db"), {});
  ASSERT_TRUE(db) << db.error().Message();
  auto store = std::make_shared<TransferStore>(db->get());
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(store->Init(ctx));
  auto cache = NewCache(tmp.Path());
  ASSERT_TRUE(cache);

  const std::string content = Pattern(300);
  // Creates a pending_download record with its expected size and raw hash; the descriptor JSON
  // carries the hash and the 32-byte key in base64.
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
  // The route is asked by the identifier derived from the key, the same one the store is expected
  // to compute.
  const std::string cachedID = OpaqueID(cached.Key.InstanceID, cached.Key.ChatJID, cached.Key.MessageID);
  const std::string pendingID = OpaqueID(pending.Key.InstanceID, pending.Key.ChatJID, pending.Key.MessageID);
  auto path = cache->Put(cachedID, content, ".png");
  ASSERT_TRUE(path);
  // Both files are in the cache, but only CACHED is moved to cached with its path, size and hash.
  // PENDING keeps its pending_download state with no path recorded.
  ASSERT_TRUE(cache->Put(pendingID, content, ".png"));
  TransitionUpdate u;
  u.CachePath = *path;
  u.ActualSize = static_cast<int64_t>(content.size());
  u.ActualSHA256 = Sha256Raw(content);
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
  // The record's "image/png; x=y" is served as image/png.
  EXPECT_EQ(r.content_type, "image/png");
  ASSERT_TRUE(r.file);
  std::string got(static_cast<size_t>(r.file->Length()), '\0');
  // The answer is checked through its file window: Length bytes read at Offset must equal the
  // content.
  ASSERT_EQ(::pread(r.file->Fd(), got.data(), got.size(), r.file->Offset()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, content);
  std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
  EXPECT_EQ(h["ETag"], "\"" + base::Sha256Hex(content) + "\"");
  // Only non-empty is checked; the time comes from the record's cached time set by the transition.
  EXPECT_FALSE(h["Last-Modified"].empty()) << "the time it was cached dates the file";

  req.path = "/media/" + pendingID;
  // The pending record is refused although its file exists in the cache.
  EXPECT_EQ(handler.ServeHTTP(req).status, 404);
}

// Reads exactly n bytes or fails; the socket's receive timeout bounds a hang.
bool ReadFull(int fd, char* buf, size_t n) {
  // Loops over short reads; recv returning 0 (peer closed) or below 0 (error or the receive
  // timeout) ends it with false.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The file holds three numbers (minimum, default and maximum), and the third is returned. If the
// file cannot be read, the result stays 0.
int64_t SysctlMax(const char* path) {
  std::ifstream in(path);
  int64_t a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return c;
}

// A request on a plain socket (the bridge client caps bodies well below a large file), left
// open after the answer's header so that the test decides when the body is read.
struct RawAnswer {
  // -1 means not opened; the destructor closes the socket even when an ASSERT in OpenRaw returns
  // early.
  int fd = -1;
  std::string head;
  ~RawAnswer() {
    if (fd >= 0) ::close(fd);
  }
};

void OpenRaw(const RouteFixture& f, const std::string& target, const testclient::Headers& extra, int rcvbuf,
             RawAnswer& out) {
  // OpenRaw uses ASSERT in a void function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // at a failure.
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(out.fd, 0);
  // Set before connect so that the smaller buffer is in force from the start; 0 keeps the default.
  if (rcvbuf > 0) ::setsockopt(out.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // A 60-second receive timeout makes ReadFull fail instead of hanging if the server stalls.
  timeval tv{60, 0};
  ::setsockopt(out.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(f.server->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : f.Headers(extra)) req += k + ": " + v + "\r\n";
  // Connection: close makes the server close after the answer, so recv returns 0 once the body
  // ends.
  req += "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(out.fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Reads one byte at a time up to the blank line, so no body byte is taken along with the header.
  char c;
  while (!out.head.ends_with("\r\n\r\n")) {
    ASSERT_TRUE(ReadFull(out.fd, &c, 1)) << out.head;
    out.head += c;
  }
}

TEST(MediaRoute, LargeFileStreamedFromDisk) {
  RouteFixture f;
  // 32 << 20 is 33554432 bytes, which is 32 MiB.
  constexpr size_t kSize = 32 << 20;
  const std::string content = Pattern(kSize);
  const std::string id = OpaqueID(2, "big@s.whatsapp.net", "VIDEO");
  auto t = f.active.Add(id, content, "video/mp4");

  {
    RawAnswer whole;
    ASSERT_NO_FATAL_FAILURE(OpenRaw(f, "/media/" + id, {}, 0, whole));
    EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200")) << whole.head;
    EXPECT_NE(whole.head.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << whole.head;
    std::string body(kSize, '\0');
    ASSERT_TRUE(ReadFull(whole.fd, body.data(), kSize));
    EXPECT_TRUE(body == content) << "the streamed body differs from the file";
    // After exactly Content-Length bytes the next recv sees the close, so no extra byte was sent.
    EXPECT_EQ(::recv(whole.fd, body.data(), 1, 0), 0) << "nothing follows the promised length";
  }
  // A suffix of 1048576 bytes, which is the last MiB, offsets 32505856 to 33554431.
  auto tail = f.Send("GET", "/media/" + id, {{"Range", "bytes=-1048576"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == content.substr(kSize - (1 << 20)));

  // The file is read while it is sent, not loaded at the request: with the reader stalled after
  // the first MiB, bytes changed near the end of the file still arrive changed. Only sound while
  // what the kernel may buffer between the two ends (the server's send buffer, which grows up to
  // tcp_wmem's maximum, and the receive buffer fixed here) stays well below the file.
  RawAnswer stalled;
  ASSERT_NO_FATAL_FAILURE(OpenRaw(f, "/media/" + id, {}, 64 * 1024, stalled));
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  // Reads back the buffer size the kernel actually applied, which may differ from the 64 KiB asked
  // for.
  ASSERT_EQ(::getsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  int64_t buffered = SysctlMax("/proc/sys/net/ipv4/tcp_wmem") + rcvbuf;
  // Skipped when the maximum send buffer plus this receive buffer exceeds a quarter of the file,
  // 8388608 bytes. Beyond that the server could have pushed the end into the buffers before the
  // write below.
  if (buffered > static_cast<int64_t>(kSize / 4)) GTEST_SKIP() << "socket buffers up to " << buffered << " bytes";
  ASSERT_TRUE(stalled.head.starts_with("HTTP/1.1 200")) << stalled.head;
  std::string body(kSize, '\0');
  ASSERT_TRUE(ReadFull(stalled.fd, body.data(), 1 << 20));

  // Salt 13 makes every byte differ from the original at the same offset, so the comparison below
  // passes only if rewritten bytes were sent.
  const std::string changed = Pattern(1 << 20, 13);
  int wfd = ::open(t.cache_path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wfd, 0);
  // Overwrites the last MiB in place, from offset 31457280, while the server still has about 31
  // MiB to send.
  ASSERT_EQ(::pwrite(wfd, changed.data(), changed.size(), static_cast<off_t>(kSize - changed.size())),
            static_cast<ssize_t>(changed.size()));
  ::close(wfd);

  ASSERT_TRUE(ReadFull(stalled.fd, body.data() + (1 << 20), kSize - (1 << 20)));
  EXPECT_TRUE(body.compare(kSize - changed.size(), changed.size(), changed) == 0)
      << "the end of the file was read before the reader caught up";
  // The first MiB was read before the write, so it must still be the original.
  EXPECT_TRUE(body.compare(0, 1 << 20, content, 0, 1 << 20) == 0);

  // The file cut short while it is sent: the connection ends after what was left, so the page
  // sees a cut answer (fewer bytes than Content-Length), never a complete-looking one.
  RawAnswer cut;
  ASSERT_NO_FATAL_FAILURE(OpenRaw(f, "/media/" + id, {}, 64 * 1024, cut));
  ASSERT_TRUE(cut.head.starts_with("HTTP/1.1 200")) << cut.head;
  // The first MiB is read before the cut, so the server is already sending when the file shrinks.
  ASSERT_TRUE(ReadFull(cut.fd, body.data(), 1 << 20));
  constexpr size_t kLeft = 16 << 20;
  // Truncated to 16 MiB while the answer still promises 32 MiB.
  ASSERT_EQ(::truncate(t.cache_path.c_str(), kLeft), 0);
  size_t got = 1 << 20;
  while (got < kSize) {
    ssize_t n = ::recv(cut.fd, body.data() + got, kSize - got, 0);
    // Below 0 would be the 60-second timeout or an error; 0 means the server closed.
    ASSERT_GE(n, 0) << "the connection neither ended nor finished";
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Exactly the 16777216 bytes left are received, fewer than the promised 33554432.
  EXPECT_EQ(got, kLeft);
  EXPECT_TRUE(body.compare(0, 1 << 20, content, 0, 1 << 20) == 0);
}

}  // namespace
}  // namespace vyn::media
