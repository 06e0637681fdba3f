#pragma once
// A bulk service over a real contacts.db in a temporary folder, with a fake sender and a pacer
// whose clock, chance and waits the test controls (waits return at once unless stopped).
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/tasks.hpp"
#include "bulk/schema.hpp"
#include "bulk/service.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::bulk::testing {

struct SentCall {
  std::string What;  // "text", "media", "presence"
  std::string Phone;
  std::string Text;  // text, caption or presence state
  std::string Kind;  // media kind
};

class FakeSender final : public MessageSender {
 public:
  // How many of the next sends to a phone fail (with "boom").
  void FailNext(const std::string& phone, int times) {
    std::lock_guard lk(mu_);
    fail_[phone] = times;
  }
  // The next send to a phone goes out but gets no answer (it may have been delivered).
  void UnansweredNext(const std::string& phone) {
    std::lock_guard lk(mu_);
    unanswered_[phone] = true;
  }
  // Runs before a text or media send is recorded (in the run's thread).
  std::function<void(const std::string& phone)> beforeSend;

  base::Status SendChatPresence(const std::string& phone, const std::string& state) override {
    std::lock_guard lk(mu_);
    calls_.push_back({"presence", phone, state, ""});
    return base::Ok();
  }
  base::Status SendMedia(const std::string& phone, const std::string& kind, const std::string& path,
                         const std::string& caption) override {
    (void)path;
    return Send({"media", phone, caption, kind});
  }
  base::Status SendText(const std::string& phone, const std::string& text, const std::string&) override {
    return Send({"text", phone, text, ""});
  }
  std::vector<SentCall> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Successful text and media sends, in order.
  std::vector<SentCall> Delivered() {
    std::lock_guard lk(mu_);
    std::vector<SentCall> out;
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i].What != "presence" && ok_[i]) out.push_back(calls_[i]);
    }
    return out;
  }

 private:
  base::Status Send(SentCall c) {
    if (beforeSend) beforeSend(c.Phone);
    std::lock_guard lk(mu_);
    if (std::exchange(unanswered_[c.Phone], false)) {
      calls_.push_back(c);
      ok_.push_back(true);  // the recipient has it, though nobody said so
      return base::Error("send text: no answer from the network", std::string(kMaybeSent));
    }
    bool fails = fail_[c.Phone] > 0;
    if (fails) --fail_[c.Phone];
    calls_.push_back(c);
    ok_.resize(calls_.size());
    ok_.back() = !fails;
    if (fails) return base::Error("boom");
    return base::Ok();
  }
  std::mutex mu_;
  std::map<std::string, int> fail_;
  std::map<std::string, bool> unanswered_;
  std::vector<SentCall> calls_;
  std::vector<bool> ok_;  // per call; presences count as ok
};

struct WaitCall {
  WaitKind Kind;
  std::chrono::milliseconds D;
};

class FakePacer final : public Pacer {
 public:
  int hour = 12;
  int64_t uniform = 0;  // what every draw answers (clamped to n)
  // Runs inside a wait, before it answers (may stop the run): kind, number of that kind so far.
  std::function<void(WaitKind, int)> duringWait;

  int LocalHour() override { return hour; }
  int64_t Uniform(int64_t n) override { return std::min(uniform, n); }
  bool Wait(const base::Context& ctx, std::chrono::milliseconds d, WaitKind kind) override {
    int n;
    {
      std::lock_guard lk(mu_);
      waits_.push_back({kind, d});
      n = ++count_[kind];
    }
    if (duringWait) duringWait(kind, n);
    return ctx.Done();
  }
  std::vector<WaitCall> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  std::vector<std::chrono::milliseconds> Waits(WaitKind kind) {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& w : Waits()) {
      if (w.Kind == kind) out.push_back(w.D);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<WaitCall> waits_;
  std::map<WaitKind, int> count_;
};

class Events {
 public:
  EmitFn Fn() {
    return [this](const std::string& name, const base::Json& payload) {
      std::lock_guard lk(mu_);
      if (name == kProgressEvent) items_.push_back(payload.get<BulkProgress>());
    };
  }
  std::vector<BulkProgress> All() {
    std::lock_guard lk(mu_);
    return items_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<BulkProgress> items_;
};

inline BulkRecipient R(std::string phone, std::map<std::string, std::string> fields = {}) {
  return BulkRecipient{std::move(phone), std::move(fields)};
}

// Recipients "5511900000001" … numbered from 1.
inline std::vector<BulkRecipient> Numbered(int n) {
  std::vector<BulkRecipient> out;
  for (int i = 1; i <= n; ++i) out.push_back(R(fmt::format("55119{:08d}", i)));
  return out;
}

// The form's configuration without typing or fingerprint; the fake clock stands at noon.
inline BulkConfig Plain() {
  BulkConfig c;
  c.DelayBase = 15;
  c.DelayJitter = 10;
  c.DailyLimit = 200;
  c.RetryMax = 2;
  c.RetryBackoff = 30;
  c.CharsPerSec = 3;
  c.WindowStart = 8;
  c.WindowEnd = 20;
  return c;
}

class BulkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = base::sqlite::Db::Open(tmp_.Join("contacts.db"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(InitSchema(*db_));
    sender_ = std::make_shared<FakeSender>();
    pacer_ = std::make_shared<FakePacer>();
    svc_ = Service::New(sender_, pacer_);
    svc_->SetEmitter(events_.Fn());
    ASSERT_TRUE(svc_->Init(db_.get()));
    svc_->OnStartup(tasks_->Ctx(), tasks_);
  }
  void TearDown() override {
    tasks_->Stop();
    svc_->Detach();
  }

  // Creates the job and waits for its run to end.
  BulkJob CreateAndRun(const std::string& tmpl, const std::vector<BulkRecipient>& rs, const BulkConfig& cfg) {
    auto job = svc_->CreateJob(tmpl, rs, cfg, "", "", "");
    EXPECT_TRUE(job) << job.error().Message();
    tasks_->Wait();
    return Reload(job ? job->ID : "");
  }
  BulkJob Reload(const std::string& id) {
    auto j = svc_->GetJobWithResults(id);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? *j : BulkJob{};
  }
  static std::vector<std::string> Statuses(const BulkJob& j) {
    std::vector<std::string> out;
    for (const auto& r : j.Recipients) out.push_back(r.Status);
    return out;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<base::sqlite::Db> db_;
  std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>();
  std::shared_ptr<FakeSender> sender_;
  std::shared_ptr<FakePacer> pacer_;
  Events events_;
  std::shared_ptr<Service> svc_;
};

}  // namespace vyn::bulk::testing
