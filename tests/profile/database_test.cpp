#include "database/database.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::database {
namespace {

TEST(DataDir, BesideTheExecutable) {
  auto exe = base::ExecutableDir();
  ASSERT_TRUE(exe);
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
  int64_t tables = -1;
  ASSERT_TRUE((*db)->Conn().QueryRow("SELECT COUNT(*) FROM sqlite_master", {},
                                     [&](const base::sqlite::Row& r) { tables = r.Int(0); }));
  EXPECT_EQ(tables, 0);
  ASSERT_TRUE((*db)->Close());
}

TEST(DatabaseNew, ReportsWhatFailed) {
  testutil::TempDir tmp;
  ASSERT_TRUE(base::WriteFile(tmp.Join("file"), "x"));
  auto blocked = DB::New(tmp.Join("file/inst"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("create data dir: ")) << blocked.error().Message();
  ASSERT_TRUE(base::MkdirAll(tmp.Join("d/contacts.db")));  // a directory where the file belongs
  auto bad = DB::New(tmp.Join("d"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("open database: ")) << bad.error().Message();
}

}  // namespace
}  // namespace vyn::database
