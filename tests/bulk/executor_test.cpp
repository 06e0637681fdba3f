#include <gtest/gtest.h>

#include "bulk/template.hpp"
#include "fixture.hpp"

namespace vyn::bulk {
namespace {

using namespace std::chrono_literals;
using testing::BulkFixture;
using testing::Numbered;
using testing::Plain;
using testing::R;

class ExecutorTest : public BulkFixture {
 protected:
  // The one job of the test, for hooks that run before CreateJob has returned.
  std::string OnlyJobID() {
    auto list = svc_->ListJobs();
    EXPECT_TRUE(list && list->size() == 1);
    return list && !list->empty() ? (*list)[0].ID : "";
  }
  std::vector<std::string> DeliveredPhones() {
    std::vector<std::string> out;
    for (const auto& c : sender_->Delivered()) out.push_back(c.Phone);
    return out;
  }
};

std::vector<std::string> Repeat(const std::string& s, int n) { return std::vector<std::string>(n, s); }

TEST_F(ExecutorTest, SendingWindowOnTheClock) {
  struct Case {
    const char* name;
    int hour, start, end;
    bool sends;
  };
  const Case cases[] = {
      {"22-6 at 23:00", 23, 22, 6, true},
      {"22-6 at 05:00", 5, 22, 6, true},
      {"22-6 at 06:00", 6, 22, 6, false},
      {"start equal to end", 10, 10, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pacer_ = std::make_shared<testing::FakePacer>();
    pacer_->hour = c.hour;
    sender_ = std::make_shared<testing::FakeSender>();
    svc_ = Service::New(sender_, pacer_);
    ASSERT_TRUE(svc_->Init(db_.get()));
    svc_->OnStartup(tasks_->Ctx(), tasks_);
    BulkConfig cfg = Plain();
    cfg.WindowStart = c.start;
    cfg.WindowEnd = c.end;
    BulkJob job = CreateAndRun("Oi", Numbered(3), cfg);
    if (c.sends) {
      EXPECT_EQ(Statuses(job), Repeat("sent", 3));
      EXPECT_EQ(sender_->Delivered().size(), 3u);
      EXPECT_EQ(job.Status, "completed");
    } else {
      EXPECT_EQ(Statuses(job), Repeat("skipped", 3));
      for (const auto& r : job.Recipients) EXPECT_EQ(r.Error, kOutsideWindow);
      EXPECT_TRUE(sender_->Calls().empty());
      // The run does not wait for the window to open.
      EXPECT_TRUE(pacer_->Waits().empty());
      EXPECT_EQ(job.Status, "completed");
      EXPECT_EQ(job.SkippedCount, 3);
      EXPECT_EQ(job.CurrentIndex, 3);
    }
  }
}

// Failed sends do not count against the run's limit.
TEST_F(ExecutorTest, DailyLimitSkipsTheRest) {
  BulkConfig cfg = Plain();
  cfg.DailyLimit = 2;
  auto rs = Numbered(5);
  sender_->FailNext(rs[0].Phone, 2);
  BulkJob job = CreateAndRun("Oi", rs, cfg);
  EXPECT_EQ(Statuses(job), (std::vector<std::string>{"failed", "sent", "sent", "skipped", "skipped"}));
  EXPECT_EQ(job.Recipients[3].Error, kLimitReached);
  EXPECT_EQ(job.Recipients[4].Error, kLimitReached);
  EXPECT_EQ(job.SentCount, 2);
  EXPECT_EQ(job.FailedCount, 1);
  EXPECT_EQ(job.SkippedCount, 2);
  EXPECT_EQ(job.Status, "completed");
}

TEST_F(ExecutorTest, PauseDuringTheDelayResumesAtTheNextRecipient) {
  auto rs = Numbered(6);
  pacer_->duringWait = [&](WaitKind kind, int n) {
    if (kind == WaitKind::Delay && n == 4) {
      ASSERT_TRUE(svc_->PauseJob(OnlyJobID()));
    }
  };
  BulkJob job = CreateAndRun("Oi", rs, Plain());
  EXPECT_EQ(job.Status, "paused");
  EXPECT_EQ(job.CurrentIndex, 4);
  EXPECT_EQ(job.SentCount, 4);
  ASSERT_FALSE(events_.All().empty());
  EXPECT_EQ(events_.All().back().Status, "paused");
  EXPECT_EQ(events_.All().back().CurrentIndex, 4);
  auto notRunning = svc_->PauseJob(job.ID);
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().Message(), kNotRunning);

  events_.Clear();
  pacer_->duringWait = nullptr;
  ASSERT_TRUE(svc_->ResumeJob(job.ID));
  tasks_->Wait();
  auto evs = events_.All();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front().CurrentIndex, 4);
  EXPECT_EQ(evs.front().CurrentPhone, rs[4].Phone);
  EXPECT_EQ(evs.back().Status, "completed");
  EXPECT_EQ(evs.back().CurrentIndex, 6);
  EXPECT_EQ(DeliveredPhones(), (std::vector<std::string>{rs[0].Phone, rs[1].Phone, rs[2].Phone, rs[3].Phone,
                                                         rs[4].Phone, rs[5].Phone}));
  job = Reload(job.ID);
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(job.CurrentIndex, 6);
  EXPECT_EQ(job.SentCount, 6);

  auto again = svc_->ResumeJob(job.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "job não está pausado (status: completed)");
}

// The back-off is cut short by a cancellation or a deletion, and no send follows it.
TEST_F(ExecutorTest, StopDuringBackoffSendsNothingMore) {
  for (bool deleteIt : {false, true}) {
    SCOPED_TRACE(deleteIt ? "delete" : "cancel");
    sender_ = std::make_shared<testing::FakeSender>();
    pacer_ = std::make_shared<testing::FakePacer>();
    svc_ = Service::New(sender_, pacer_);
    svc_->SetEmitter(events_.Fn());
    ASSERT_TRUE(svc_->Init(db_.get()));
    svc_->OnStartup(tasks_->Ctx(), tasks_);
    events_.Clear();
    auto rs = Numbered(3);
    sender_->FailNext(rs[0].Phone, 1);
    std::string id;
    pacer_->duringWait = [&](WaitKind kind, int) {
      if (kind != WaitKind::Backoff) return;
      id = OnlyJobID();
      ASSERT_TRUE(deleteIt ? svc_->DeleteJob(id) : svc_->CancelJob(id));
    };
    ASSERT_TRUE(svc_->CreateJob("Oi", rs, Plain(), "", "", ""));
    tasks_->Wait();
    ASSERT_EQ(sender_->Calls().size(), 1u);  // the failed first attempt only
    EXPECT_TRUE(sender_->Delivered().empty());
    auto evs = events_.All();
    if (deleteIt) {
      EXPECT_FALSE(svc_->GetJob(id));
      for (const auto& e : evs) EXPECT_EQ(e.Status, "running");
    } else {
      BulkJob job = Reload(id);
      EXPECT_EQ(job.Status, "cancelled");
      EXPECT_EQ(job.Error, kCancelledByUser);
      EXPECT_EQ(Statuses(job), (std::vector<std::string>{"failed", "pending", "pending"}));
      ASSERT_FALSE(evs.empty());
      EXPECT_EQ(evs.back().Status, "cancelled");  // nothing announced after the cancellation
      // The attempt that failed before the cancellation counts in the stored job.
      EXPECT_EQ(job.FailedCount, 1);
      EXPECT_EQ(job.CurrentIndex, 1);
      ASSERT_TRUE(svc_->DeleteJob(id));
    }
  }
}

// Retry maximum 2, back-off 30: one retry per run after attempts × 30 s more; a result that
// failed and then succeeded counts once, as sent.
TEST_F(ExecutorTest, RetryCountsAndBackoff) {
  auto rs = Numbered(2);
  sender_->FailNext(rs[0].Phone, 2);
  pacer_->duringWait = [&](WaitKind kind, int n) {
    if (kind == WaitKind::Delay && n == 1) {
      ASSERT_TRUE(svc_->PauseJob(OnlyJobID()));
    }
  };
  BulkJob job = CreateAndRun("Oi", rs, Plain());
  EXPECT_EQ(pacer_->Waits(WaitKind::Backoff), (std::vector<std::chrono::milliseconds>{30s}));
  EXPECT_EQ(job.Recipients[0].Status, "failed");
  EXPECT_EQ(job.Recipients[0].Attempts, 1);
  EXPECT_EQ(job.Recipients[0].Error, "boom");
  EXPECT_EQ(job.Status, "paused");
  EXPECT_EQ(job.FailedCount, 1);

  sender_->FailNext(rs[0].Phone, 1);
  pacer_->duringWait = nullptr;
  ASSERT_TRUE(svc_->ResumeJob(job.ID));
  tasks_->Wait();
  EXPECT_EQ(pacer_->Waits(WaitKind::Backoff), (std::vector<std::chrono::milliseconds>{30s, 60s}));
  job = Reload(job.ID);
  EXPECT_EQ(Statuses(job), (std::vector<std::string>{"sent", "sent"}));
  EXPECT_EQ(job.Recipients[0].Attempts, 2);
  EXPECT_EQ(job.SentCount, 2);
  EXPECT_EQ(job.FailedCount, 0);
  EXPECT_EQ(job.CurrentIndex, 2);
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(sender_->Calls().size(), 5u);  // 2 + 1 + 1 + 1
}

// A send the network took without answering may have reached the customer: neither the retry nor
// a resume may send it again.
TEST_F(ExecutorTest, AnUnansweredSendIsNeverRepeated) {
  auto rs = Numbered(2);
  sender_->UnansweredNext(rs[0].Phone);
  BulkJob job = CreateAndRun("Oi", rs, Plain());
  EXPECT_TRUE(pacer_->Waits(WaitKind::Backoff).empty());
  EXPECT_EQ(Statuses(job), (std::vector<std::string>{"skipped", "sent"}));
  EXPECT_EQ(job.Recipients[0].Error, kInterrupted);
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(job.SkippedCount, 1);
  EXPECT_EQ(job.SentCount, 1);
  size_t toFirst = 0;
  for (const auto& c : sender_->Calls()) toFirst += c.Phone == rs[0].Phone && c.What == "text";
  EXPECT_EQ(toFirst, 1u);
}

TEST_F(ExecutorTest, NoRetryWhenAttemptsReachTheMaximum) {
  BulkConfig cfg = Plain();
  cfg.RetryMax = 0;
  cfg.RetryBackoff = 0;  // the run's copy gets 30 s, but no retry is owed here
  auto rs = Numbered(3);
  for (const auto& r : rs) sender_->FailNext(r.Phone, 1);
  BulkJob job = CreateAndRun("Oi", rs, cfg);
  EXPECT_TRUE(pacer_->Waits(WaitKind::Backoff).empty());
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.Error, "todas 3 mensagens falharam");
  EXPECT_EQ(events_.All().back().Status, "failed");
}

TEST_F(ExecutorTest, TypingTimeFollowsTheMessageLength) {
  BulkConfig cfg = Plain();
  cfg.TypingSim = true;
  std::string longText(25, 'x');
  BulkJob job = CreateAndRun("{{m}}", {R("1", {{"m", longText}}), R("2", {{"m", "Oi"}})}, cfg);
  EXPECT_EQ(pacer_->Waits(WaitKind::Typing), (std::vector<std::chrono::milliseconds>{8s, 1s}));
  auto calls = sender_->Calls();
  std::vector<std::string> seen;
  for (const auto& c : calls) seen.push_back(c.What + ":" + c.Phone + ":" + c.Text);
  EXPECT_EQ(seen, (std::vector<std::string>{"presence:1:composing", "presence:1:paused", "text:1:" + longText,
                                            "presence:2:composing", "presence:2:paused", "text:2:Oi"}));
  // Delays between messages only: base 15 + the drawn jitter.
  EXPECT_EQ(pacer_->Waits(WaitKind::Delay), (std::vector<std::chrono::milliseconds>{15s}));
  EXPECT_EQ(job.Status, "completed");
}

// Stopping during the typing time sends nothing and no "paused" presence.
TEST_F(ExecutorTest, PauseDuringTypingSendsNothing) {
  BulkConfig cfg = Plain();
  cfg.TypingSim = true;
  pacer_->duringWait = [&](WaitKind kind, int) {
    if (kind == WaitKind::Typing) {
      ASSERT_TRUE(svc_->PauseJob(OnlyJobID()));
    }
  };
  BulkJob job = CreateAndRun("Oi", Numbered(2), cfg);
  ASSERT_EQ(sender_->Calls().size(), 1u);
  EXPECT_EQ(sender_->Calls()[0].Text, "composing");
  EXPECT_EQ(job.Status, "paused");
  EXPECT_EQ(Statuses(job), (std::vector<std::string>{"pending", "pending"}));
}

TEST_F(ExecutorTest, FingerprintOnlyForTemplatesWithoutPlaceholders) {
  BulkConfig cfg = Plain();
  cfg.Fingerprint = true;
  pacer_->uniform = 2;  // 5 characters, all U+200D
  auto rs = Numbered(2);
  sender_->FailNext(rs[1].Phone, 1);
  CreateAndRun("Oi", rs, cfg);
  auto calls = sender_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  std::string mark;
  for (int i = 0; i < 5; ++i) mark += kFingerprintChars[2];
  EXPECT_EQ(calls[0].Text, "Oi" + mark);
  EXPECT_EQ(calls[1].Text, "Oi" + mark);
  EXPECT_EQ(calls[2].Text, "Oi");  // the retry goes without

  sender_ = std::make_shared<testing::FakeSender>();
  svc_ = Service::New(sender_, pacer_);
  ASSERT_TRUE(svc_->Init(db_.get()));
  svc_->OnStartup(tasks_->Ctx(), tasks_);
  CreateAndRun("Oi {{nome}}", {R("1", {{"nome", "Ana"}}), R("2")}, cfg);
  calls = sender_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Text, "Oi Ana");
  EXPECT_EQ(calls[1].Text, "Oi {{nome}}");
}

TEST_F(ExecutorTest, DryRunSendsNothingButShowsTyping) {
  BulkConfig cfg = Plain();
  cfg.DryRun = true;
  cfg.TypingSim = true;
  BulkJob job = CreateAndRun("Oi", Numbered(2), cfg);
  EXPECT_EQ(Statuses(job), Repeat("sent", 2));
  EXPECT_TRUE(sender_->Delivered().empty());
  EXPECT_EQ(pacer_->Waits(WaitKind::DryRun), (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
  EXPECT_EQ(sender_->Calls().size(), 4u);  // composing and paused for each
}

TEST_F(ExecutorTest, MediaGoesWithTheTextAsCaption) {
  auto job = svc_->CreateJob("Veja", {R("1")}, Plain(), "/tmp/x.png", "IMAGE/PNG", "");
  ASSERT_TRUE(job);
  tasks_->Wait();
  auto calls = sender_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].What, "media");
  EXPECT_EQ(calls[0].Kind, "image");
  EXPECT_EQ(calls[0].Text, "Veja");
}

TEST_F(ExecutorTest, OneSuccessAmongFailuresCompletes) {
  BulkConfig cfg = Plain();
  cfg.RetryMax = 0;
  auto rs = Numbered(3);
  sender_->FailNext(rs[0].Phone, 1);
  sender_->FailNext(rs[2].Phone, 1);
  BulkJob job = CreateAndRun("Oi", rs, cfg);
  EXPECT_EQ(job.Status, "completed");
  EXPECT_TRUE(job.Error.empty());
  EXPECT_EQ(job.FailedCount, 2);
  EXPECT_EQ(job.SentCount, 1);
}

// Two recipients with one phone keep their own texts, and the page's {{nome}}/{{empresa}} are
// filled from a contact's "name" and "company".
TEST_F(ExecutorTest, TextsBelongToTheirPositions) {
  BulkJob job = CreateAndRun("Oi {{nome}} da {{empresa}}",
                             {R("5511", {{"name", "Ana"}, {"company", "Loja"}}), R("5511", {{"nome", "Bia"}})},
                             Plain());
  ASSERT_EQ(job.Recipients.size(), 2u);
  EXPECT_EQ(job.Recipients[0].Message, "Oi Ana da Loja");
  EXPECT_EQ(job.Recipients[1].Message, "Oi Bia da {{empresa}}");
  auto d = sender_->Delivered();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Text, "Oi Ana da Loja");
  EXPECT_EQ(d[1].Text, "Oi Bia da {{empresa}}");
}

TEST_F(ExecutorTest, CreateAndCancelGuards) {
  auto none = svc_->CreateJob("Oi", {}, Plain(), "", "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoRecipients);
  auto empty = svc_->CreateJob("", {R("1")}, Plain(), "", "", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), kEmptyTemplate);

  BulkJob job = CreateAndRun("Oi", {R("1")}, Plain());
  EXPECT_EQ(job.ID.size(), 36u);
  EXPECT_EQ(job.ID[14], '4');
  EXPECT_NE(std::string("89ab").find(job.ID[19]), std::string::npos);
  ASSERT_TRUE(svc_->CancelJob(job.ID));  // a finished job is cancelled all the same
  job = Reload(job.ID);
  EXPECT_EQ(job.Status, "cancelled");
  EXPECT_EQ(job.Error, kCancelledByUser);
  EXPECT_TRUE(svc_->CancelJob("no-such-job"));
  auto p = svc_->PauseJob("no-such-job");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), kNotRunning);
}

}  // namespace
}  // namespace vyn::bulk
