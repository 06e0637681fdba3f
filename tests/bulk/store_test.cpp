#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vyn::bulk {
namespace {

using testing::BulkFixture;
using testing::Numbered;
using testing::Plain;
using testing::R;

class StoreTest : public BulkFixture {
 protected:
  Store& S() { return svc_->JobStore(); }
  BulkJob NewJob(const std::string& id, const std::string& created = "2024-05-01T10:00:00Z") {
    BulkJob j;
    j.ID = id;
    j.Template = "Oi";
    j.Config = Plain();
    j.MediaField = "foto";
    j.CreatedAt = created;
    return j;
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(sql, {}, [&](const base::sqlite::Row& r) { n = r.Int(0); }));
    return n;
  }
};

// A recipient that cannot be stored leaves no job behind without its recipients.
TEST_F(StoreTest, CreateJobIsOneTransaction) {
  ASSERT_TRUE(db_->ExecScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON bulk_results WHEN NEW.phone = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto rs = Numbered(2);
  rs.push_back(R("boom"));
  auto st = S().CreateJob(NewJob("j1"), rs, {"a", "b", "c"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("insert recipient boom: ")) << st.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bulk_jobs"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bulk_results"), 0);
  // Through the service the same failure is the call's error.
  auto job = svc_->CreateJob("Oi", rs, Plain(), "", "", "");
  ASSERT_FALSE(job);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bulk_jobs"), 0);
}

TEST_F(StoreTest, ReadsListsAndDeletes) {
  ASSERT_TRUE(S().CreateJob(NewJob("old", "2024-05-01T10:00:00Z"), {R("1", {{"nome", "Ana"}}), R("2")}, {"a", "b"}));
  ASSERT_TRUE(S().CreateJob(NewJob("new", "2024-05-02T10:00:00Z"), {R("3")}, {"c"}));
  ASSERT_TRUE(S().CreateJob(NewJob("same", "2024-05-02T10:00:00Z"), {R("4")}, {"d"}));

  auto list = S().ListJobs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "same");
  EXPECT_EQ((*list)[1].ID, "new");
  EXPECT_EQ((*list)[2].ID, "old");
  EXPECT_TRUE((*list)[0].MediaField.empty());
  EXPECT_TRUE((*list)[0].Recipients.empty());

  auto job = S().GetJobWithResults("old");
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->Status, "queued");
  EXPECT_EQ(job->Total, 2);
  EXPECT_EQ(job->MediaField, "foto");
  EXPECT_EQ(job->Config.DelayBase, 15);
  ASSERT_EQ(job->Recipients.size(), 2u);
  EXPECT_EQ(job->Recipients[0].Message, "a");
  EXPECT_EQ(job->Recipients[0].FieldsJSON, R"({"nome":"Ana"})");
  EXPECT_EQ(job->Recipients[1].FieldsJSON, "null");
  // Fields with characters JSON escapes read back as the JSON library writes them.
  std::map<std::string, std::string> odd = {{"nome", "A\"b\\c\nd\x01é"}, {"empresa", "\t"}};
  ASSERT_TRUE(S().CreateJob(NewJob("odd"), {R("5", odd)}, {"e"}));
  EXPECT_EQ(S().GetJobWithResults("odd")->Recipients[0].FieldsJSON, base::Json(odd).dump());
  EXPECT_EQ(job->Recipients[1].Status, "pending");

  auto missing = S().GetJob("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "get job: sql: no rows in result set");

  ASSERT_TRUE(S().DeleteJob("old"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bulk_results WHERE job_id = 'old'"), 0);
  EXPECT_FALSE(S().GetJob("old"));

  svc_->Detach();
  auto closed = S().ListJobs();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), kNotOpen);
}

// A bad stored configuration reads as zero values instead of failing the job.
TEST_F(StoreTest, UnreadableConfigReadsAsZeroValues) {
  ASSERT_TRUE(S().CreateJob(NewJob("j"), {R("1")}, {"a"}));
  ASSERT_TRUE(db_->Exec("UPDATE bulk_jobs SET config_json = '{\"delay_base\":\"x\"'"));
  auto job = S().GetJob("j");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Config.DelayBase, 0);
}

TEST_F(StoreTest, SendIsAllowedOnlyWhileTheJobRuns) {
  ASSERT_TRUE(S().CreateJob(NewJob("j"), {R("1")}, {"a"}));
  auto pending = S().GetPendingResults("j", 0);
  ASSERT_TRUE(pending);
  int64_t rid = (*pending)[0].ID;
  EXPECT_FALSE(*S().BeginSend("j", rid));  // queued
  EXPECT_TRUE(*S().ClaimRun("j"));
  EXPECT_FALSE(*S().ClaimRun("j"));  // already running
  EXPECT_TRUE(*S().BeginSend("j", rid));
  ASSERT_TRUE(S().UpdateJobCompleted("j", kCancelled, kCancelledByUser));
  EXPECT_FALSE(*S().BeginSend("j", rid));
  EXPECT_FALSE(*S().UpdateJobStatus("j", kRunning));  // a cancelled job is not written over
  EXPECT_EQ(S().GetJob("j")->Status, "cancelled");
}

// After a crash: a job left running can be resumed, and the result that was being sent is never
// sent again (it may have reached the customer); the others are.
TEST_F(StoreTest, RecoveryPausesJobsAndSkipsTheInterruptedSend) {
  ASSERT_TRUE(S().CreateJob(NewJob("run"), Numbered(3), {"a", "b", "c"}));
  ASSERT_TRUE(S().CreateJob(NewJob("queued"), {R("9")}, {"z"}));
  ASSERT_TRUE(S().CreateJob(NewJob("done"), {R("8")}, {"y"}));
  ASSERT_TRUE(S().UpdateJobCompleted("done", kCompleted, ""));
  ASSERT_TRUE(*S().ClaimRun("run"));
  auto open = *S().GetPendingResults("run", 0);
  ASSERT_TRUE(S().UpdateResultSent(open[0].ID));
  ASSERT_TRUE(*S().BeginSend("run", open[1].ID));  // the crash comes here

  // The next start's service mends it before anything can run.
  svc_ = Service::New(sender_, pacer_);
  auto n = svc_->Init(db_.get());
  svc_->OnStartup(tasks_->Ctx(), tasks_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto run = *S().GetJobWithResults("run");
  EXPECT_EQ(run.Status, "paused");
  EXPECT_EQ(run.Recipients[1].Status, "skipped");
  EXPECT_EQ(run.Recipients[1].Error, kInterrupted);
  EXPECT_EQ(run.SentCount, 1);
  EXPECT_EQ(run.SkippedCount, 1);
  EXPECT_EQ(run.CurrentIndex, 2);
  EXPECT_EQ(S().GetJob("queued")->Status, "paused");
  EXPECT_EQ(S().GetJob("done")->Status, "completed");

  ASSERT_TRUE(svc_->ResumeJob("run"));
  tasks_->Wait();
  auto after = Reload("run");
  EXPECT_EQ(after.Status, "completed");
  ASSERT_EQ(sender_->Delivered().size(), 1u);
  EXPECT_EQ(sender_->Delivered()[0].Phone, run.Recipients[2].Phone);
  EXPECT_EQ(after.CurrentIndex, 3);
}

}  // namespace
}  // namespace vyn::bulk
