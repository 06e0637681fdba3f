/*
 * Builds media-route tests out of patterned content, raw digests, one fake transfer store and one
 * temporary cache per instance. Instance::Add puts content into the cache and records it in the
 * store as a ServedTransfer, returning the record so a test can alter it and Set it again.
 * RouteFixture hands both instances, active first, to a MultiInstanceResolver, mounts its handler
 * on a started bridge server, and keeps the session secret from the server's first URL. Send adds
 * the Host and Cookie headers the server needs. ExpectNotFound checks the one exact shape every
 * refusal must share.
 */
#pragma once
// The "/media/" route on a real bridge server on 127.0.0.1, in front of two instances' caches and
// stores; and the helpers the route's suites share.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "bridge_client.hpp"
#include "media/route.hpp"
#include "platform/bridge_server.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::media::testing {

using testclient::HttpReply;
using testclient::SendHttp;

// Bytes that differ at every offset within a 251-byte period, so a shifted window shows.
inline std::string Pattern(size_t n, uint8_t salt = 0) {
  std::string s(n, '\0');
  // With period 251: offset 0 gives 0, 1 gives 7, and 36 gives 252 % 251 = 1. Because 251 is prime
  // and 7 is not a multiple of it, any 251 consecutive offsets give 251 distinct values.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + salt) % 251);
  return s;
}

inline std::string Sha256Raw(std::string_view data) {
  auto d = base::Sha256(data);
  // Returns the 32 raw digest bytes, not hex, which is the form records keep in actual_sha256.
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// One instance's transfer store as the route sees it: a map guarded for the server's workers.
class FakeStore {
 public:
  void Set(const std::string& id, ServedTransfer t) {
    std::lock_guard lk(mu_);
    rows_[id] = std::move(t);
  }
  void FailWith(std::string message) {
    std::lock_guard lk(mu_);
    fail_ = std::move(message);
  }
  // A failure message set with FailWith takes precedence over every lookup until an empty message
  // clears it. An unknown id is a success holding an empty optional, not an error.
  base::Result<std::optional<ServedTransfer>> Get(const std::string& id) const {
    std::lock_guard lk(mu_);
    if (!fail_.empty()) return base::Error(fail_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::optional<ServedTransfer>();
    return std::optional<ServedTransfer>(it->second);
  }

 private:
  // Mutable so the const Get can lock; the server's worker threads call Get while the test thread
  // may call Set.
  mutable std::mutex mu_;
  std::map<std::string, ServedTransfer> rows_;
  std::string fail_;
};

struct Instance {
  std::string name;
  testutil::TempDir dir;
  Cache cache;
  FakeStore store;

  explicit Instance(std::string n) : name(std::move(n)) {
    auto c = NewCache(dir.Path());
    // A failed cache throws, so a test never runs with an unset cache.
    if (!c) throw std::runtime_error(c.error().Message());
    cache = *c;
  }
  // Caches content and records it as a transfer in state under id.
  ServedTransfer Add(const std::string& id, std::string_view content, std::string mime = "image/jpeg",
                     std::string state = "cached") {
    // The cache chooses the path, with the ".jpg" extension, and that path becomes the record's
    // cache_path.
    auto path = cache.Put(id, content, ".jpg");
    if (!path) throw std::runtime_error(path.error().Message());
    ServedTransfer t;
    t.state = std::move(state);
    t.mime = std::move(mime);
    t.cache_path = *path;
    // A fixed time with a sub-second part, so the record does not depend on when the test runs.
    t.cached_at = base::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) + std::chrono::hours(3) +
                  std::chrono::minutes(4) + std::chrono::milliseconds(5678);
    t.actual_size = static_cast<int64_t>(content.size());
    t.actual_sha256 = Sha256Raw(content);
    // The store keeps its own copy; changing the returned record has no effect until it is Set
    // again.
    store.Set(id, t);
    return t;
  }
};

// Two instances ("active" searched first) behind the route on a real bridge server.
struct RouteFixture {
  Instance active{"active"};
  Instance other{"other"};
  std::shared_ptr<const TransferResolver> resolver;
  std::unique_ptr<platform::BridgeServer> server;
  std::string secret;

  RouteFixture() {
    // The lambda captures this, so the fixture must stay where it was built. The source list is
    // rebuilt on each resolve, with active first, so active wins when both instances hold the same
    // id.
    resolver = std::make_shared<MultiInstanceResolver>([this] {
      std::vector<MediaSource> out;
      for (Instance* in : {&active, &other}) {
        // Each lookup ignores the context and reads the FakeStore of the instance it captured.
        out.push_back({in->name, in->cache, [in](const base::Context&, const std::string& id) {
                         return in->store.Get(id);
                       }});
      }
      return out;
    });
    platform::BridgeOptions opts;
    Handler h = NewHandler(resolver);
    opts.media = [h](const platform::HttpRequest& req) { return h.ServeHTTP(req); };
    auto s = platform::BridgeServer::Start(std::move(opts));
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    std::string url = server->FirstURL();
    // The secret is the text after "session=" in the first URL; Headers sends it back as the
    // session cookie.
    secret = url.substr(url.find("session=") + 8);
  }
  testclient::Headers Headers(testclient::Headers extra = {}) const {
    extra.emplace_back("Host", "127.0.0.1:" + std::to_string(server->Port()));
    extra.emplace_back("Cookie", server->CookieName() + "=" + secret);
    return extra;
  }
  HttpReply Send(const std::string& method, const std::string& target, testclient::Headers extra = {}) const {
    auto r = SendHttp(server->Port(), method, target, Headers(std::move(extra)));
    // A transport failure throws, so a reply is always a real HTTP answer.
    if (!r) throw std::runtime_error(r.error().Message());
    return *r;
  }
};

// The exact body, content type and nosniff header are checked so that every refused case looks the
// same to a client; reply header names are looked up in lower case.
inline void ExpectNotFound(const HttpReply& r, const std::string& what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_EQ(r.body, "404 page not found\n") << what;
  EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "", "nosniff")
      << what;
}

}  // namespace vyn::media::testing
