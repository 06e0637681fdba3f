// The plain HTTP client against a loopback server: status, body cap, cancellation, schemes.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "simnet/http_ws_server.hpp"

namespace vyn::platform {
namespace {

// Each test gets its own loopback server on a port the system picks, and base_ keeps scheme,
// address and port so each case only appends a path.
class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simnet::ServerHandlers h;
    // /big answers with 5000 bytes, /pic with a six-byte body, and every other path with a 404
    // whose 18-character text the table checks.
    h.http = [](const wa::sim::HttpRequest& req) {
      if (req.target == "/big") return wa::sim::HttpResponse{200, "image/jpeg", std::string(5000, 'x')};
      if (req.target == "/pic") return wa::sim::HttpResponse{200, "image/jpeg", "\xFF\xD8jpeg"};
      return wa::sim::HttpResponse{404, "text/plain", "404 page not found"};
    };
    auto s = simnet::HttpWsServer::Listen(0, std::move(h));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override { server_->Stop(); }

  std::unique_ptr<simnet::HttpWsServer> server_;
  std::string base_;
};

TEST_F(HttpGetTest, StatusAndBodyWithinTheCap) {
  struct Case {
    const char* path;
    size_t cap;
    int status;
    size_t size;
  } cases[] = {
      {"/pic", 1 << 20, 200, 6},
      {"/big", 1 << 20, 200, 5000},
      {"/big", 1000, 200, 1000},  // cut off, not an error
      {"/missing", 1 << 20, 404, 18},
  };
  for (const auto& c : cases) {
    auto r = HttpGet(base::Context::Background(), base_ + c.path, c.cap);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body.size(), c.size) << c.path;
  }
}

TEST_F(HttpGetTest, RefusesOtherSchemesAndEndsWithItsContext) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
    EXPECT_FALSE(HttpGet(base::Context::Background(), url, 1024)) << url;
  }
  // Cancelled before the call, so HttpGet must fail, and its message is the context's error
  // prefixed with "http get: ".
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = HttpGet(ctx, base_ + "/pic", 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "http get: " + ctx.Err()->Message());
}

}  // namespace
}  // namespace vyn::platform
