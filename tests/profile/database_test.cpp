/*
 * Checks where data lives and how a database is first created. BaseDataDir picks a base folder
 * from the executable's folder, XDG_DATA_HOME and the home directory, all passed in as values.
 * DataDirForProfile and DataDirUnder add the per-profile part. DB::New creates the folders and an
 * empty SQLite file, and reports failures with a prefix that names the step that failed.
 */
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/files.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::database {
namespace {

// Where the base data directory lies for each kind of executable location and environment.
TEST(DataDir, BaseForEachLocation) {
  // Fixed values passed into BaseDataDir, so the real environment never affects the table.
  const std::string xdg = "/home/ana/.xdg-data";
  const std::string home = "/home/ana";
  // The table shows the rules. Folders under /usr, /opt or ~/.local/bin, even inside an unpacked
  // tree, count as installed and use XDG_DATA_HOME/vyn-desktop. Look-alike prefixes such as /usrx
  // or /optical do not count. An empty or relative XDG_DATA_HOME falls back to home/.local/share,
  // and an empty or relative home gives the relative "data". An unknown, empty or relative
  // executable folder also gives "data". Trailing slashes are dropped.
  struct Case {
    std::optional<std::string> exeDir;
    std::string xdgDataHome, home, want;
  } cases[] = {
      // Build folders and portable copies: data beside the executable.
      {"/work/main/build/src", xdg, home, "/work/main/build/src/data"},
      {"/work/main/build/tools/", xdg, home, "/work/main/build/tools/data"},
      {"/home/ana/Apps", xdg, home, "/home/ana/Apps/data"},
      {"/usrx/local/src", xdg, home, "/usrx/local/src/data"},
      {"/optical/vyn", xdg, home, "/optical/vyn/data"},
      {"/home/ana/binaries", xdg, home, "/home/ana/binaries/data"},
      {"/home/ana/usr/share/vyn", xdg, home, "/home/ana/usr/share/vyn/data"},
      {"/tmp/e2e.Xa1/bin", xdg, home, "/tmp/e2e.Xa1/bin/data"},  // a test's folder of links
      {"/work/main/build/bin", xdg, home, "/work/main/build/bin/data"},
      {"/home/ana/local/bin", xdg, home, "/home/ana/local/bin/data"},
      // Installed copies: the user's data directory.
      {"/usr/bin", xdg, home, xdg + "/vyn-desktop"},
      {"/usr/local/bin", xdg, home, xdg + "/vyn-desktop"},
      {"/usr/lib/vyn-desktop", xdg, home, xdg + "/vyn-desktop"},
      {"/opt/vyn-desktop", xdg, home, xdg + "/vyn-desktop"},
      {"/home/ana/.local/bin", xdg, home, xdg + "/vyn-desktop"},
      {"/tmp/root.x1/usr/bin", xdg, home, xdg + "/vyn-desktop"},  // unpacked with dpkg -x
      {"/usr/bin/", xdg + "/", home, xdg + "/vyn-desktop"},
      {"/usr/bin", "", home, "/home/ana/.local/share/vyn-desktop"},
      {"/usr/bin", "relative/xdg", home, "/home/ana/.local/share/vyn-desktop"},
      {"/usr/bin", "", "/", "/.local/share/vyn-desktop"},
      // Nothing known to build on: "data" in the working directory.
      {"/usr/bin", "", "", "data"},
      {"/usr/bin", "", "relative-home", "data"},
      {std::nullopt, xdg, home, "data"},
      {"", xdg, home, "data"},
      {"build/src", xdg, home, "data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseDataDir({c.exeDir, c.xdgDataHome, c.home}), c.want)
        << "exe " << c.exeDir.value_or("(unknown)") << ", XDG_DATA_HOME \"" << c.xdgDataHome << "\", home \"" << c.home << "\"";
  }
}

TEST(DataDir, BesideTheExecutable) {
  auto exe = base::ExecutableDir();
  ASSERT_TRUE(exe);
  // Skipped when the test binary itself sits in an installed folder, since the answer would then
  // come from the user's XDG directory.
  if (IsInstalledLocation(*exe)) GTEST_SKIP() << "this test program itself lies in an installed location: " << *exe;
  // "default" and an empty profile both map to the base itself, and any other profile maps to
  // profiles/<name> under it.
  EXPECT_EQ(DataDirForProfile("default"), *exe + "/data");
  EXPECT_EQ(DataDirForProfile(""), *exe + "/data");
  EXPECT_EQ(DataDirForProfile("sales"), *exe + "/data/profiles/sales");
  EXPECT_EQ(DataDirUnder("/x/Apps/data", "sales"), "/x/Apps/data/profiles/sales");
}

TEST(DatabaseNew, CreatesMissingParentsAndAnEmptyDatabase) {
  testutil::TempDir tmp;
  std::string dir = tmp.Join("a/b/inst");
  auto db = DB::New(dir);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE(base::IsDir(dir));
  EXPECT_TRUE(base::Exists(dir + "/contacts.db"));
  EXPECT_EQ((*db)->Dir(), dir);
  // Starts at -1 so that a row callback which never runs cannot pass as zero. sqlite_master lists
  // every schema object, so 0 means New creates the file but no tables.
  int64_t tables = -1;
  ASSERT_TRUE((*db)->Conn().QueryRow("SELECT COUNT(*) FROM sqlite_master", {},
                                     [&](const base::sqlite::Row& r) { tables = r.Int(0); }));
  EXPECT_EQ(tables, 0);
  ASSERT_TRUE((*db)->Close());
}

TEST(DatabaseNew, ReportsWhatFailed) {
  testutil::TempDir tmp;
  ASSERT_TRUE(base::WriteFile(tmp.Join("file"), "x"));
  // A regular file named "file" sits where a parent folder must go, so creating the folders fails
  // first.
  auto blocked = DB::New(tmp.Join("file/inst"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("create data dir: ")) << blocked.error().Message();
  // A directory already occupies the database's own path. Creating the folders succeeds, and the
  // failure moves on to the open step.
  ASSERT_TRUE(base::MkdirAll(tmp.Join("d/contacts.db")));  // a directory where the file belongs
  auto bad = DB::New(tmp.Join("d"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("open database: ")) << bad.error().Message();
}

}  // namespace
}  // namespace vyn::database
