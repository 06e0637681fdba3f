// The enrollment table over a real SQLite file.
#include "crm/store.hpp"

#include <gtest/gtest.h>

#include "testutil/tempdir.hpp"

namespace vyn::crm {
namespace {

// Opens a fresh contacts.db in a temporary directory for each test and initialises the table.
// Column and Rows read the table directly, to see what Store wrote rather than what it loads.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = base::sqlite::Db::Open(dir_.Join("contacts.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // Built without a queue step, so Init creates only the enrollment table.
    store_ = std::make_unique<Store>(*db_);
    ASSERT_TRUE(store_->Init(ctx_));
  }

  // EnrolledAt is left unset, so saving it stamps a new enrollment time.
  static Enrollment Sample() {
    Enrollment e;
    e.Origin = "https://crm.example";
    e.DeviceUUID = "dev-1";
    e.Tenant = {7, "Loja"};
    e.Instance = {9, "Vendas", "+55 11 98888-7777"};
    e.ProtocolVersion = 2;
    e.ConnectionStatus = std::string(kCrmConnected);
    return e;
  }

  // Reads the row whose singleton_id is 1 as text. The column name is pasted into the SQL, and
  // every call passes a fixed literal.
  std::string Column(const std::string& col) {
    std::string out;
    EXPECT_TRUE(db_->QueryRow("SELECT " + col + " FROM crm_enrollments WHERE singleton_id = 1", {},
                              [&](const base::sqlite::Row& r) { out = r.Text(0); }));
    return out;
  }

  // -1 stays if the query fails.
  int64_t Rows() {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM crm_enrollments", {}, [&](const base::sqlite::Row& r) { n = r.Int(0); }));
    return n;
  }

  testutil::TempDir dir_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StoreTest, EmptyTableIsNotEnrolled) {
  auto e = store_->LoadEnrollment(ctx_);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_FALSE(e->has_value());
  EXPECT_TRUE(store_->DeleteEnrollment(ctx_));  // nothing to delete is no error
}

TEST_F(StoreTest, SaveLoadRoundTripWithNanosecondUTCTimes) {
  auto before = base::Now();
  ASSERT_TRUE(store_->SaveEnrollment(ctx_, Sample()));
  auto got = store_->LoadEnrollment(ctx_);
  ASSERT_TRUE(got && got->has_value());
  const Enrollment& e = **got;
  EXPECT_EQ(e.Origin, "https://crm.example");
  EXPECT_EQ(e.DeviceUUID, "dev-1");
  EXPECT_EQ(e.Tenant.ID, 7);
  EXPECT_EQ(e.Tenant.Name, "Loja");
  EXPECT_EQ(e.Instance.ID, 9);
  EXPECT_EQ(e.Instance.Name, "Vendas");
  EXPECT_EQ(e.Instance.Phone, "+55 11 98888-7777");
  EXPECT_EQ(e.ProtocolVersion, 2);
  EXPECT_EQ(e.ConnectionStatus, kCrmConnected);
  // The stored times come from the save itself, not from the caller.
  EXPECT_GE(e.EnrolledAt, before);
  EXPECT_EQ(e.EnrolledAt, e.UpdatedAt);  // one current time for both
  // Stored as RFC 3339 text with nanoseconds and a trailing Z for UTC.
  EXPECT_EQ(Column("enrolled_at"), base::FormatRFC3339Nano(e.EnrolledAt));
  EXPECT_EQ(Column("enrolled_at").back(), 'Z');
}

TEST_F(StoreTest, SaveTwiceKeepsOneRowAndThePassedBackEnrolledAt) {
  ASSERT_TRUE(store_->SaveEnrollment(ctx_, Sample()));
  auto first = store_->LoadEnrollment(ctx_);
  ASSERT_TRUE(first && first->has_value());
  // Age the row so a renewed updated_at is visible whatever the clock's resolution.
  ASSERT_TRUE(db_->Exec("UPDATE crm_enrollments SET updated_at = '2001-02-03T04:05:06.5Z'"));

  Enrollment again = **first;
  again.ConnectionStatus = std::string(kCrmPaused);
  again.Instance.Name = "Vendas 2";
  auto beforeSecond = base::Now();
  ASSERT_TRUE(store_->SaveEnrollment(ctx_, again));
  EXPECT_EQ(Rows(), 1);
  auto second = store_->LoadEnrollment(ctx_);
  ASSERT_TRUE(second && second->has_value());
  // The EnrolledAt passed back is kept while updated_at is renewed, together with the changed
  // fields.
  EXPECT_EQ((*second)->EnrolledAt, (*first)->EnrolledAt);
  EXPECT_GE((*second)->UpdatedAt, beforeSecond);
  EXPECT_EQ((*second)->ConnectionStatus, kCrmPaused);
  EXPECT_EQ((*second)->Instance.Name, "Vendas 2");

  // Without EnrolledAt a save is a new enrollment time.
  Enrollment fresh = Sample();
  ASSERT_TRUE(store_->SaveEnrollment(ctx_, fresh));
  // Still one row: a save replaces the singleton.
  EXPECT_EQ(Rows(), 1);
  auto third = store_->LoadEnrollment(ctx_);
  EXPECT_GE((*third)->EnrolledAt, beforeSecond);
}

TEST_F(StoreTest, UnparsableTimesLoadAsZero) {
  ASSERT_TRUE(store_->SaveEnrollment(ctx_, Sample()));
  // Neither string parses as a time. Loading must still succeed, with zero times and the other
  // columns intact.
  ASSERT_TRUE(db_->Exec("UPDATE crm_enrollments SET enrolled_at = 'yesterday', updated_at = ''"));
  auto got = store_->LoadEnrollment(ctx_);
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().Message());
  EXPECT_EQ((*got)->EnrolledAt, base::SysTime{});
  EXPECT_EQ((*got)->UpdatedAt, base::SysTime{});
  EXPECT_EQ((*got)->DeviceUUID, "dev-1");
}

TEST_F(StoreTest, DeleteRemovesTheRow) {
  ASSERT_TRUE(store_->SaveEnrollment(ctx_, Sample()));
  ASSERT_TRUE(store_->DeleteEnrollment(ctx_));
  EXPECT_EQ(Rows(), 0);
  auto got = store_->LoadEnrollment(ctx_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(StoreTest, InitRunsTheQueueStepAfterTheTableAndFailuresCarryTheirPrefix) {
  bool tableExisted = false;
  // The step records whether the table existed when it ran, then fails; Init must return that
  // failure without its own prefix.
  Store withStep(*db_, [&](const base::Context&) {
    auto has = db_->HasColumn("crm_enrollments", "singleton_id");
    tableExisted = has && *has;
    return base::Status(base::Error("queue schema failed"));
  });
  auto st = withStep.Init(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "queue schema failed");  // unchanged
  EXPECT_TRUE(tableExisted);

  // With the database closed every Store call fails, and each message must start with the prefix
  // of its operation.
  ASSERT_TRUE(db_->Close());
  auto msg = [](const base::Status& st) { return st ? std::string("(succeeded)") : st.error().Message(); };
  auto load = store_->LoadEnrollment(ctx_);
  const std::pair<std::string, std::string> cases[] = {
      {"initialize CRM metadata: ", msg(store_->Init(ctx_))},
      {"load CRM enrollment: ", load ? std::string("(succeeded)") : load.error().Message()},
      {"save CRM enrollment: ", msg(store_->SaveEnrollment(ctx_, Sample()))},
      {"delete CRM enrollment: ", msg(store_->DeleteEnrollment(ctx_))},
  };
  // rfind from position 0 tests for a prefix.
  for (const auto& [prefix, message] : cases) EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
}

TEST_F(StoreTest, CancelledContextFailsFirst) {
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  // The cancelled context fails the save before anything is written, so the table stays empty.
  auto st = store_->SaveEnrollment(ctx, Sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
}  // namespace vyn::crm
