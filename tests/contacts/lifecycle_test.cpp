/*
 * Checks the contacts service as an instance owns it. The service object exists before Start, is
 * attached to the database by Start and detached by Stop, and stays the same object across a
 * restart with its data kept. Progress events reach the instance's emitter wrapped with the
 * instance name. The second test starts over a contacts.db whose table lacks columns the indexes
 * need, and checks that Start logs the schema error and still succeeds.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "instance/instance.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::contacts {
namespace {

std::string Err(const base::Status& st) { return st ? "ok" : st.error().Message(); }

TEST(ContactsLifecycle, AttachedFromStartToStop) {
  testutil::TempDir tmp;
  std::mutex mu;
  std::vector<std::string> events;
  // Events are collected under a mutex and only those with the contacts: prefix are kept.
  auto in = instance::Instance::New("sales", tmp.Path(), [&](const std::string& e, const base::Json& p) {
    if (!e.starts_with("contacts:")) return;  // the other services announce their own states
    std::lock_guard lk(mu);
    events.push_back(e + " " + p.dump());
  }, nullptr);
  auto svc = in->Contacts();
  // Before Start the service exists but has no database, so calls report it closed.
  EXPECT_EQ(Err(svc->TagContact(1, 1)), "banco de contatos não está aberto");
  ASSERT_TRUE(in->Start(base::Context::Background()));
  ASSERT_TRUE(svc->CreateContact("11988887777", "Ana", "", "", "", "", "", "", "", true, {}));

  // Progress reaches the page inside the instance's envelope.
  std::string text = "phone\n";
  // One row more than a chunk gives two chunks and so two progress events. The last carries done
  // and total equal to rows inside the instance's envelope.
  const int rows = kImportChunkRows + 1;
  for (int i = 0; i < rows; ++i) text += "5581" + std::to_string(90000000 + i) + "\n";
  auto r = svc->ImportCSV(text, {});
  ASSERT_TRUE(r) << r.error().Message();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back(), fmt::format(R"(contacts:import-progress {{"instance":"sales","payload":{{"done":{},"total":{}}}}})",
                                         rows, rows));
  }

  ASSERT_TRUE(in->Stop());
  // Once stopped, the count reads 0 rather than failing.
  EXPECT_EQ(svc->GetContactCount(), 0);
  EXPECT_EQ(Err(svc->DeleteContact(1)), "banco de contatos não está aberto");
  ASSERT_TRUE(in->Start(base::Context::Background()));
  EXPECT_EQ(in->Contacts(), svc);
  // After a restart the same service sees the imported rows plus Ana.
  EXPECT_EQ(svc->GetContactCount(), rows + 1);
  ASSERT_TRUE(in->Stop());
}

TEST(ContactsLifecycle, SchemaErrorIsLoggedAndStartGoesOn) {
  testutil::TempDir tmp;
  {
    // A contacts table from elsewhere, without the columns the indexes need.
    auto db = base::sqlite::Db::Open(tmp.Join("contacts.db"));
    ASSERT_TRUE(db);
    // This table has only id and phone, so creating the schema's indexes fails on a missing
    // column.
    ASSERT_TRUE((*db)->ExecScript("CREATE TABLE contacts (id INTEGER PRIMARY KEY, phone TEXT)"));
  }
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  auto in = instance::Instance::New("loja", tmp.Path(), nullptr, nullptr);
  auto st = in->Start(base::Context::Background());
  // The sink is removed before the assertions, so later log lines are not written into this test's
  // vector.
  base::SetLogSink(nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(in->Started());
  bool found = false;
  for (const auto& l : lines)
    if (l.find("[APP] Contacts schema error (loja): no such column: rfm_segment") != std::string::npos) found = true;
  EXPECT_TRUE(found) << ::testing::PrintToString(lines);
  ASSERT_TRUE(in->Stop());
}

}  // namespace
}  // namespace vyn::contacts
