// A real bulk campaign against the simulated network, vyn-desktop killed with SIGKILL at chosen
// points of it and restarted each time: after every restart the job waits "paused", a send the
// crash cut short is "skipped" (never sent again), and at the end the recipients' phones hold the
// text at most once each, exactly once for every recipient not skipped.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json.hpp"
#include "bulk/store.hpp"
#include "bulk/types.hpp"
#include "desktop.hpp"
#include "send_tap.hpp"
#include "testutil/tempdir.hpp"
#include "wa/sim/frame.hpp"
#include "simnet/server.hpp"
#include "wa/sim/transport.hpp"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using apptest::Desktop;
using apptest::SendTap;

constexpr const char* kAccount = "5511944440000";
constexpr int kRecipients = 8;

// Where the program is killed, counted from its start (or the job's creation) in that run.
struct KillPoint {
  const char* name;
  int answers;      // sends the network answered in this run before the kill
  bool holdAnswer;  // then one more send whose answer the program never gets
};

class BulkCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = simnet::Server::Start({.port = 0, .dataDir = tmp_.Join("network")});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    tap_ = std::make_unique<SendTap>(server_->NetworkURL(), "http://127.0.0.1:" + std::to_string(server_->Port()));
    exe_ = apptest::CopyDesktop(tmp_);
    // Accounts exist before anything is sent: a send from a phone creates it (the number it
    // writes to has no account, so nothing is delivered).
    for (int i = 0; i <= kRecipients; ++i) {
      std::string phone = i == 0 ? kAccount : Recipient(i);
      (void)apptest::PhoneCall(server_->NetworkURL(), "phone.send",
                               base::Json{{"from", phone}, {"to", "5511944449999"}, {"text", "oi"}});
    }
  }

  static std::string Recipient(int i) { return "55119444400" + std::to_string(10 + i); }

  std::unique_ptr<Desktop> Start(bool pair) {
    // The sending window is compared with the local hour: UTC here, the window opened around it.
    auto d = apptest::StartConnecting(exe_, tap_->URL(), server_->NetworkURL(), kAccount, pair, {"TZ=UTC"});
    if (d && !d->WaitFor("wa:connected")) {
      ADD_FAILURE() << "not connected\n" << d->Process().Stderr();
      return nullptr;
    }
    return d;
  }

  void Kill(Desktop& d) { EXPECT_EQ(d.Process().Stop(SIGKILL, 60s), 128 + SIGKILL); }

  // The account's texts on phone's side: how many equal text, and how many differ from it.
  std::pair<int, int> Inbox(const std::string& phone, const std::string& text) {
    auto st = apptest::PhoneCall(server_->NetworkURL(), "phone.state", base::Json{{"phone", phone}});
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return {0, 0};
    int same = 0, other = 0;
    for (const auto& m : (*st)["messages"]) {
      if (m.value("from_me", true) || m.value("chat", "").rfind(kAccount, 0) != 0) continue;
      (m["message"].value("conversation", "") == text ? same : other)++;
    }
    return {same, other};
  }

  base::Json Job(Desktop& d) {
    auto r = d.Call("bulk.Service.GetJobWithResults", base::Json::array({jobID_}));
    EXPECT_TRUE(r.is_object() && r.contains("result")) << r;
    return r.is_object() ? r.value("result", base::Json::object()) : base::Json::object();
  }

  // What a restarted program shows: every result agrees with the recipient's phone, so that a
  // resume sends only what never reached it. Returns the copies on the phones.
  int ExpectConsistent(const base::Json& job, const std::string& point) {
    int copies = 0;
    std::map<std::string, int> count;
    for (const auto& r : job.value("recipients", base::Json::array())) {
      const std::string phone = r.value("phone", ""), status = r.value("status", "");
      auto [same, other] = Inbox(phone, r.value("message", ""));
      copies += same;
      ++count[status];
      SCOPED_TRACE(point + ": " + phone + " " + status);
      EXPECT_LE(same, 1) << "the recipient got the text " << same << " times";
      EXPECT_EQ(other, 0) << "the recipient got another recipient's text";
      EXPECT_NE(status, bulk::kSending) << "left sending after a restart";
      if (status == bulk::kSent) {
        EXPECT_EQ(same, 1);
      } else if (status == bulk::kPending || status == bulk::kFailed) {
        EXPECT_EQ(same, 0) << "marked open although the phone has it: a resume would send it again";
      } else if (status == bulk::kSkipped) {
        EXPECT_EQ(r.value("error", ""), bulk::kInterrupted);
      }
    }
    EXPECT_EQ(job.value("sent_count", -1), count[bulk::kSent]) << point;
    EXPECT_EQ(job.value("failed_count", -1), count[bulk::kFailed]) << point;
    EXPECT_EQ(job.value("skipped_count", -1), count[bulk::kSkipped]) << point;
    std::printf("%s: job %s, %d sent, %d skipped, %d open\n", point.c_str(), job.value("status", "").c_str(),
                count[bulk::kSent], count[bulk::kSkipped], count[bulk::kPending] + count[bulk::kFailed]);
    return copies;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<simnet::Server> server_;
  std::unique_ptr<SendTap> tap_;
  std::string exe_;
  std::string jobID_;
};

TEST_F(BulkCrashTest, KilledMidCampaignNobodyGetsTheTextTwice) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  bulk::BulkConfig cfg{.DelayBase = 1,
                       .DelayJitter = 0,
                       .DailyLimit = 100,
                       .WindowStart = utc.tm_hour,
                       .WindowEnd = (utc.tm_hour + 2) % 24,
                       .TypingSim = false,
                       .Fingerprint = false,
                       .DryRun = false,
                       .RetryMax = 0,
                       .RetryBackoff = 1,
                       .CharsPerSec = 0};
  base::Json recipients = base::Json::array();
  for (int i = 1; i <= kRecipients; ++i) {
    recipients.push_back(bulk::BulkRecipient{
        .Phone = Recipient(i), .Fields = {{"nome", "Cliente " + std::to_string(i)}, {"codigo", "BC-" + std::to_string(i)}}});
  }

  const KillPoint points[] = {
      {"right after the job was created", 0, false},
      {"after the first send the network delivered", 1, false},
      {"with a send the network took but never answered", 0, true},
      {"in the middle of the campaign", 2, false},
  };
  std::string heldPhone;
  for (size_t i = 0; i < std::size(points); ++i) {
    const KillPoint& kp = points[i];
    SCOPED_TRACE(kp.name);
    auto d = Start(i == 0);
    ASSERT_TRUE(d);
    if (i == 0) {
      auto created = d->Call("bulk.Service.CreateJob",
                             base::Json::array({"Olá {{nome}}, seu código é {{codigo}}.", recipients, base::Json(cfg),
                                                "", "", ""}));
      ASSERT_TRUE(created.is_object() && created.contains("result")) << created;
      jobID_ = created["result"].value("id", "");
      ASSERT_FALSE(jobID_.empty());
    } else {
      base::Json job = Job(*d);
      ASSERT_EQ(job.value("status", ""), bulk::kPaused) << "after the kill " << points[i - 1].name;
      (void)ExpectConsistent(job, std::string("after the kill ") + points[i - 1].name);
      if (points[i - 1].holdAnswer) {
        // The send cut short is never sent again, and the phone has it once.
        bool found = false;
        for (const auto& r : job["recipients"]) {
          if (heldPhone.rfind(r.value("phone", "") + "@", 0) != 0) continue;
          found = true;
          EXPECT_EQ(r.value("status", ""), bulk::kSkipped);
          EXPECT_EQ(r.value("error", ""), bulk::kInterrupted);
          EXPECT_EQ(Inbox(r.value("phone", ""), r.value("message", "")).first, 1);
        }
        EXPECT_TRUE(found) << heldPhone;
      }
      auto resumed = d->Call("bulk.Service.ResumeJob", base::Json::array({jobID_}));
      ASSERT_TRUE(resumed.is_object() && !resumed.contains("error")) << resumed;
    }
    int base = tap_->Answered();
    if (kp.answers > 0) {
      ASSERT_TRUE(tap_->WaitAnswered(base + kp.answers)) << d->Process().Stderr();
    }
    if (kp.holdAnswer) {
      heldPhone = tap_->HoldNextAnswer();
      ASSERT_FALSE(heldPhone.empty()) << d->Process().Stderr();
    }
    Kill(*d);
  }

  // The last run finishes the campaign.
  auto d = Start(false);
  ASSERT_TRUE(d);
  base::Json job = Job(*d);
  ASSERT_EQ(job.value("status", ""), bulk::kPaused);
  (void)ExpectConsistent(job, std::string("after the kill ") + points[std::size(points) - 1].name);
  auto resumed = d->Call("bulk.Service.ResumeJob", base::Json::array({jobID_}));
  ASSERT_TRUE(resumed.is_object() && !resumed.contains("error")) << resumed;
  ASSERT_TRUE(d->WaitFor("wa:bulk-progress", [&](const base::Json& p) {
    return p.value("job_id", "") == jobID_ && p.value("status", "") != bulk::kRunning;
  })) << d->Process().Stderr();
  EXPECT_EQ(d->Last().value("status", ""), bulk::kCompleted) << d->Last();

  job = Job(*d);
  EXPECT_EQ(job.value("status", ""), bulk::kCompleted);
  int copies = ExpectConsistent(job, "at the end");
  int sent = 0, skipped = 0;
  for (const auto& r : job["recipients"]) {
    if (r.value("status", "") == bulk::kSent) ++sent;
    if (r.value("status", "") == bulk::kSkipped) ++skipped;
  }
  EXPECT_EQ(sent + skipped, kRecipients) << "every recipient was either sent to or skipped";
  EXPECT_GE(skipped, 1) << "the send whose answer was held back is skipped";
  // Every message the network answered or held back is on a phone (a send cut off by a kill may
  // be there too, unanswered).
  EXPECT_GE(copies, tap_->Answered() + 1);
  EXPECT_EQ(d->Process().Stop(SIGTERM, 120s), 0);
}

}  // namespace
}  // namespace vyn
