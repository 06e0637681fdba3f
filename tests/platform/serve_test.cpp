// vyn-desktop itself, started the way `make run` starts it without a display: it prints the page
// address once, and the page reached through it lists the default instance; SIGUSR1 prints a new
// one-time address.
#include <signal.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"

namespace vyn {
namespace {

using testutil::Child;

// A copy of the program in a fresh folder (its data directory is the folder beside it), started
// without a display.
std::unique_ptr<Child> StartCopy(const testutil::TempDir& tmp) {
  std::string exe = tmp.Join("vyn-desktop");
  std::filesystem::copy_file(VYN_DESKTOP_PATH, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  auto env = testutil::EnvironmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "VYN_DESKTOP_PROFILE"});
  return std::make_unique<Child>(exe, std::vector<std::string>{}, env);
}

struct PageAddress {
  uint16_t port = 0;
  std::string token;
};

// The next "page …" line of the program's output.
std::optional<PageAddress> ReadPageAddress(Child& child) {
  std::string line = child.ReadLine(std::chrono::seconds(60));
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(page http://127\.0\.0\.1:(\d+)/\?session=([A-Za-z0-9_-]{43}))"))) {
    ADD_FAILURE() << "stdout line: " << line << "\nstderr: " << child.Stderr();
    return std::nullopt;
  }
  return PageAddress{uint16_t(std::stoi(m[1])), m[2]};
}

TEST(Serve, WithoutDisplayPrintsThePageAddressAndServesTheInstanceList) {
  testutil::TempDir tmp;
  auto started = StartCopy(tmp);
  Child& child = *started;
  auto address = ReadPageAddress(child);
  ASSERT_TRUE(address);
  uint16_t port = address->port;
  std::string secret = address->token;
  std::string host = "127.0.0.1:" + std::to_string(port);

  auto first = testclient::SendHttp(port, "GET", "/?session=" + secret, {{"Host", host}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 303);
  std::string cookie = first->headers["set-cookie"].substr(0, first->headers["set-cookie"].find(';'));

  // The embedded page.
  auto index = testclient::SendHttp(port, "GET", "/", {{"Host", host}, {"Cookie", cookie}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("<title>Vyn Desktop</title>"), std::string::npos);
  EXPECT_NE(index->body.find("id=\"root\""), std::string::npos);
  std::smatch script;
  ASSERT_TRUE(std::regex_search(index->body, script, std::regex(R"re(src="\./(assets/[^"]+\.js)")re")));
  auto js = testclient::SendHttp(port, "GET", "/" + script[1].str(), {{"Host", host}, {"Cookie", cookie}});
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->headers["content-type"], "text/javascript; charset=utf-8");

  auto page = testclient::WsPage::Connect(port, {{"Host", host}, {"Cookie", cookie}, {"Origin", "http://" + host}});
  ASSERT_TRUE(page) << page.error().Message();
  auto list = (*page)->Call(1, "manager.Service.List", base::Json::array());
  ASSERT_TRUE(list);
  base::Json instances = (*list)["result"];
  // Start-up may still be running (registered, not started yet): its announcement follows.
  while (instances.empty() || instances[0]["running"] != true) {
    auto ev = (*page)->ReadJson(std::chrono::seconds(60));
    ASSERT_TRUE(ev) << ev.error().Message();
    if ((*ev)["event"] == "manager:instances") instances = (*ev)["data"];
  }
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]["name"], "default");
  EXPECT_EQ(instances[0]["running"], true);
  // Start-up writes the list after starting the instances, so the announcement can come first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(tmp.Join("data/instances.json")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("data/instances.json")));

  EXPECT_EQ(child.Stop(SIGTERM, std::chrono::seconds(60)), 0);
  std::string log = child.Stderr();
  EXPECT_NE(log.find("[APP] No display"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << "the secret reached the log";
  EXPECT_EQ(child.ReadLine(std::chrono::milliseconds(0)), "");  // the address was printed once
}

TEST(Serve, SigusrPrintsANewOneTimeAddress) {
  testutil::TempDir tmp;
  auto started = StartCopy(tmp);
  Child& child = *started;
  auto first = ReadPageAddress(child);
  ASSERT_TRUE(first);
  std::string host = "127.0.0.1:" + std::to_string(first->port);
  auto open = [&](const std::string& token) {
    auto r = testclient::SendHttp(first->port, "GET", "/?session=" + token, {{"Host", host}});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : testclient::HttpReply{};
  };
  auto expect_spent = [&](const std::string& token) {
    auto r = open(token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
    EXPECT_NE(r.body.find("Este endereço já foi usado."), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("kill -USR1 " + std::to_string(child.Pid())), std::string::npos) << r.body;
  };

  auto opened = open(first->token);
  ASSERT_EQ(opened.status, 303);
  std::string cookie = opened.headers["set-cookie"].substr(0, opened.headers["set-cookie"].find(';'));
  expect_spent(first->token);

  // Asked for another address: a new token on the same server, working once.
  child.Signal(SIGUSR1);
  auto second = ReadPageAddress(child);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port, first->port);
  EXPECT_NE(second->token, first->token);
  auto again = open(second->token);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.headers["set-cookie"].substr(0, again.headers["set-cookie"].find(';')), cookie);
  expect_spent(second->token);
  expect_spent(first->token);

  // The first browser's page keeps working.
  auto index = testclient::SendHttp(first->port, "GET", "/", {{"Host", host}, {"Cookie", cookie}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);

  EXPECT_EQ(child.Stop(SIGTERM, std::chrono::seconds(60)), 0);
  std::string log = child.Stderr();
  EXPECT_NE(log.find("[APP] SIGUSR1: printing a new page address"), std::string::npos) << log;
  EXPECT_EQ(log.find(first->token), std::string::npos) << "the secret reached the log";
  EXPECT_EQ(log.find(second->token), std::string::npos) << "the new address reached the log";
}

}  // namespace
}  // namespace vyn
