// What the bridge server serves: the first address traded for the cookie, then the page, its
// assets, the media handler and "not found".
#include <gtest/gtest.h>

#include <string>

#include "bridge_server_fixture.hpp"

namespace vyn::platform {
namespace {

using testclient::Headers;
using testclient::SendHttp;
using namespace testing;

TEST(BridgeServer, FirstURLTradesSecretForCookie) {
  Fixture f;
  EXPECT_TRUE(f.server->FirstURL().starts_with("http://127.0.0.1:" + std::to_string(f.Port()) + "/?session="));
  EXPECT_GE(f.secret.size(), 43u);  // 256 bits in base64url

  auto r = SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers["location"], "/");
  EXPECT_EQ(r->headers["set-cookie"], f.Cookie() + "; Path=/; HttpOnly; SameSite=Strict");

  // The address works once: opened again it refuses a browser without the cookie (see
  // SpentAddressesStayRefusedAndNewOnesWorkOnce), and sends the one holding it on to the page.
  r = SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->headers.count("set-cookie"), 0u);
  r = SendHttp(f.Port(), "GET", "/?session=" + f.secret, {{"Host", f.Host()}, {"Cookie", f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->headers["location"], "/");

  // With the cookie the page and its assets are served; the secret is no longer needed.
  r = SendHttp(f.Port(), "GET", "/", {{"Host", f.Host()}, {"Cookie", "other=1; " + f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kIndex);
  EXPECT_EQ(r->headers["content-type"], "text/html; charset=utf-8");

  r = SendHttp(f.Port(), "GET", "/assets/app.js", {{"Host", f.Host()}, {"Cookie", f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kScript);

  r = SendHttp(f.Port(), "HEAD", "/index.html", {{"Host", f.Host()}, {"Cookie", f.Cookie()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-length"], std::to_string(kIndex.size()));
}

TEST(BridgeServer, NotFoundAndMediaFallback) {
  Fixture plain;
  Headers h{{"Host", plain.Host()}, {"Cookie", plain.Cookie()}};
  for (std::string target : {"/nope", "/assets/missing.js", "/media/abc", "/index.htm"}) {
    auto r = SendHttp(plain.Port(), "GET", target, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, "404 page not found") << target;
  }

  BridgeOptions opts;
  opts.media = [](const HttpRequest& req) {
    HttpResponse r;
    r.content_type = "image/png";
    r.body = "media " + req.path + " range=" + req.Header("range");
    return r;
  };
  Fixture withMedia(std::move(opts));
  auto r = SendHttp(withMedia.Port(), "GET", "/media/abc?x=1",
                       {{"Host", withMedia.Host()}, {"Cookie", withMedia.Cookie()}, {"Range", "bytes=0-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "media /media/abc range=bytes=0-1");
  EXPECT_EQ(r->headers["content-type"], "image/png");
}

}  // namespace
}  // namespace vyn::platform
