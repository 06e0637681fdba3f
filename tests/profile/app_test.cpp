#include "app.hpp"

#include <gtest/gtest.h>

#include "testutil/tempdir.hpp"

namespace vyn {
namespace {

TEST(Window, TitleAndSizes) {
  EXPECT_EQ(WindowTitle("default"), "Vyn Desktop");
  EXPECT_EQ(WindowTitle("sales"), "Vyn Desktop \xE2\x80\x94 sales");
  auto w = WindowFor("default");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ((std::array<int, 4>{w.bg_r, w.bg_g, w.bg_b, w.bg_a}), (std::array<int, 4>{17, 27, 33, 255}));
}

TEST(App, EventsDroppedBeforeStartupThenDelivered) {
  testutil::TempDir tmp;
  App app("default", tmp.Path());
  std::vector<std::string> got;
  app.SetEventSink([&](const std::string& e, const base::Json&) { got.push_back(e); });
  app.Emit("early", base::Json::object());
  EXPECT_TRUE(got.empty());
  app.Startup(base::Context::Background());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "manager:instances");
  EXPECT_FALSE(app.Manager().Single());
  app.Shutdown();

  App single("sales", tmp.Path());
  EXPECT_TRUE(single.Manager().Single());
}

}  // namespace
}  // namespace vyn
