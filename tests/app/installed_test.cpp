// vyn-desktop run from an installed location (a copy in <root>/usr/bin, as `dpkg -x` or a staged
// install lays it out): its data goes to the user's XDG data folder, and a SIGTERM sent as soon
// as the page line is out (start-up still running) stops it cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The built program placed at root/usr/bin/vyn-desktop: a hard link (the running path is then
// the link's, as after an install), a copy where linking is not possible.
std::string PlaceInstalled(const std::string& root) {
  const std::string bin = root + "/usr/bin";
  fs::create_directories(bin);
  const std::string exe = bin + "/vyn-desktop";
  if (::link(VYN_DESKTOP_PATH, exe.c_str()) != 0) fs::copy_file(VYN_DESKTOP_PATH, exe);
  return exe;
}

TEST(InstalledRun, DataInTheXdgDataFolderAndSigtermDuringStartupStopsCleanly) {
  testutil::TempDir tmp;
  const std::string exe = PlaceInstalled(tmp.Join("root"));
  struct Case {
    std::string name;
    bool setXdg;
    std::string wantData;  // relative to the case's folder
  } cases[] = {
      {"with-xdg", true, "xdg/vyn-desktop"},
      {"home-only", false, "home/.local/share/vyn-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.Join(c.name);
    fs::create_directories(dir + "/home");
    auto env = testutil::EnvironmentWithout(
        {"DISPLAY", "WAYLAND_DISPLAY", "VYN_DESKTOP_PROFILE", "VYN_WA_NETWORK", "HOME", "XDG_DATA_HOME"});
    env.push_back("HOME=" + dir + "/home");
    if (c.setXdg) env.push_back("XDG_DATA_HOME=" + dir + "/xdg");
    // Nothing listens on the discard port: the instance's connection fails, which is not what
    // this test is about.
    testutil::Child child(exe, {"--serve", "--wa-network", "ws://127.0.0.1:9/ws"}, env);
    std::string line = child.ReadLine(120s);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(page http://127\.0\.0\.1:\d+/\?session=\S+)")))
        << "stdout: " << line << "\nstderr: " << child.Stderr();
    EXPECT_EQ(child.Stop(SIGTERM, 120s), 0) << child.Stderr();
    EXPECT_TRUE(fs::exists(dir + "/" + c.wantData + "/contacts.db")) << child.Stderr();
    EXPECT_TRUE(fs::exists(dir + "/" + c.wantData + "/instances.json")) << child.Stderr();
  }
  EXPECT_FALSE(fs::exists(tmp.Join("root/usr/bin/data")));
  EXPECT_FALSE(fs::exists(tmp.Join("with-xdg/home/.local")));
}

}  // namespace
}  // namespace vyn
