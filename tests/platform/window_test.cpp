// The real window under Xvfb: it opens the bridge's first URL, trades the secret for the cookie and
// runs the page's script, which reports back through the bridge.
#include "platform/window.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bridge_server.hpp"

namespace vyn::platform {
namespace {

constexpr std::string_view kPage = R"(<!doctype html>
<html><head><title>Vyn Desktop</title></head><body><div id="root"></div>
<script>
const ws = new WebSocket(`ws://${location.host}/bridge`);
ws.onopen = () => ws.send(JSON.stringify({id: 1, method: "test.Loaded",
  args: [document.title, location.pathname + location.search, document.cookie]}));
</script></body></html>)";

TEST(Window, LoadsThePageThroughTheBridge) {
  std::mutex mu;
  std::condition_variable cv;
  bool loaded = false;
  base::Json got;

  BridgeOptions opts;
  opts.files = [](std::string_view path) -> std::optional<StaticFile> {
    if (path == "/index.html") return StaticFile{"text/html; charset=utf-8", kPage};
    return std::nullopt;
  };
  opts.call = [&](const std::string& method, const base::Json& args) -> base::Result<base::Json> {
    if (method != "test.Loaded") return base::Error("unexpected call");
    {
      std::lock_guard lk(mu);
      loaded = true;
      got = args;
    }
    cv.notify_all();
    QuitWindow();
    return base::Json(nullptr);
  };
  auto server = BridgeServer::Start(std::move(opts));
  ASSERT_TRUE(server) << server.error().Message();

  // Closes the window if the page never reports, so that a broken page fails instead of hanging.
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(90), [&] { return loaded || finished; })) QuitWindow();
  });

  WindowConfig cfg;
  cfg.title = "Vyn Desktop";
  cfg.bg_r = 17, cfg.bg_g = 27, cfg.bg_b = 33, cfg.bg_a = 1;
  cfg.program_name = "vyn-desktop";
  cfg.origin = (*server)->Origin();
  bool ready = false;
  auto st = RunWindow(cfg, (*server)->FirstURL(), [&] { ready = true; });
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  (*server)->Stop();

  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(ready);
  std::lock_guard lk(mu);
  ASSERT_TRUE(loaded) << "the page never called back";
  // The secret left the address after the first request, and the cookie is out of the script's reach.
  EXPECT_EQ(got, base::Json::array({"Vyn Desktop", "/", ""}));
}

}  // namespace
}  // namespace vyn::platform
