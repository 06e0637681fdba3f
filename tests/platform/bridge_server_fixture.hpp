#pragma once
// A bridge server on loopback with the tests' page files and call handler: the fixture the bridge
// server suites share.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge_client.hpp"
#include "platform/bridge_server.hpp"

namespace vyn::platform::testing {

using testclient::Headers;
using testclient::WsPage;

inline constexpr std::string_view kIndex = "<!doctype html><title>Vyn Desktop</title><div id=\"root\"></div>";
inline constexpr std::string_view kScript = "console.log('app')";

inline std::optional<StaticFile> TestFiles(std::string_view path) {
  if (path == "/index.html") return StaticFile{"text/html; charset=utf-8", kIndex};
  if (path == "/assets/app.js") return StaticFile{"text/javascript; charset=utf-8", kScript};
  return std::nullopt;
}

// A server with the test's page files and a call handler; the secret is read back from the
// first URL as the window would receive it.
struct Fixture {
  explicit Fixture(BridgeOptions opts = {}) {
    if (!opts.files) opts.files = TestFiles;
    if (!opts.call) {
      opts.call = [](const std::string& method, const base::Json& args) -> base::Result<base::Json> {
        if (method == "test.Echo") return args;
        if (method == "test.Fail") return base::Error("it failed");
        if (method == "test.Throw") throw std::runtime_error("boom");
        return base::Errorf("unknown method {}", method);
      };
    }
    auto s = BridgeServer::Start(std::move(opts));
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    std::string url = server->FirstURL();
    secret = url.substr(url.find("session=") + 8);
  }
  uint16_t Port() const { return server->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Cookie() const { return server->CookieName() + "=" + secret; }
  Headers PageHeaders() const { return {{"Host", Host()}, {"Cookie", Cookie()}, {"Origin", server->Origin()}}; }
  std::unique_ptr<WsPage> Page() const {
    auto p = WsPage::Connect(Port(), PageHeaders());
    if (!p) throw std::runtime_error(p.error().Message());
    return std::move(*p);
  }

  std::unique_ptr<BridgeServer> server;
  std::string secret;
};

}  // namespace vyn::platform::testing
