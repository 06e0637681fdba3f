/*
 * Checks App's window title and size defaults, how the file-dialog answer setting is read through
 * a supplied variable lookup, and how App handles events around Startup. Nothing in these tests
 * reads the real environment. FileDialogAnswer gets a lambda standing in for the environment. The
 * App test builds an App on a temporary data directory, emits an event before Startup and after,
 * and shuts it down.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include "testutil/tempdir.hpp"

namespace vyn {
namespace {

TEST(Window, TitleAndSizes) {
  EXPECT_EQ(WindowTitle("default"), "Vyn Desktop");
  // Any profile but "default" gets an em dash (the three UTF-8 bytes) and the profile name after
  // the plain title.
  EXPECT_EQ(WindowTitle("sales"), "Vyn Desktop \xE2\x80\x94 sales");
  auto w = WindowFor("default");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ((std::array<int, 4>{w.bg_r, w.bg_g, w.bg_b, w.bg_a}), (std::array<int, 4>{17, 27, 33, 255}));
}

// The browser walk's stand-in for the open-file dialog: an absolute path, used as given; a
// relative one would depend on where the program was started, so it stops the program instead.
TEST(FileDialogAnswerSetting, AbsolutePathsOnly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;  // none: no stand-in
    bool fails;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"  ", std::nullopt, false},
      {"/tmp/e2e/attach.png", "/tmp/e2e/attach.png", false},
      {"attach.png", std::nullopt, true},
      {"./attach.png", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // The lookup answers only for kFileDialogAnswerEnv. Unset, empty and blank values all mean no
    // answer and no error. A relative path is an error rather than being resolved against the
    // working directory.
    auto got = FileDialogAnswer([&](const std::string& name) {
      return name == kFileDialogAnswerEnv ? c.value : std::nullopt;
    });
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "VYN_FILE_DIALOG_ANSWER must be an absolute path");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(App, EventsDroppedBeforeStartupThenDelivered) {
  testutil::TempDir tmp;
  // The data directory is the temporary folder, so Startup's files stay inside it.
  App app("default", tmp.Path());
  std::vector<std::string> got;
  app.SetEventSink([&](const std::string& e, const base::Json&) { got.push_back(e); });
  app.Emit("early", base::Json::object());
  EXPECT_TRUE(got.empty());
  app.Startup(base::Context::Background());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "manager:instances");
  // The "default" profile's manager is not Single, while a named profile's is. The named one is
  // read right after construction, without Startup.
  EXPECT_FALSE(app.Manager().Single());
  app.Shutdown();

  App single("sales", tmp.Path());
  EXPECT_TRUE(single.Manager().Single());
}

}  // namespace
}  // namespace vyn
