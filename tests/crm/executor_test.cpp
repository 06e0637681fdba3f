/*
 * Tests the CRM executor against the queue fixture's database, with fakes standing in for the
 * WhatsApp sender, the relay's acknowledgement and the executor's wait and clock hooks. Each test
 * ingests and confirms batches through the fixture, then runs a delivery inline with RunDelivery
 * or in the executor's own task with StartDelivery. It then checks which items reached the sender,
 * what was acknowledged, which waits were requested and the stored item statuses. Each fake guards
 * its state with its own mutex, so a test can hold a send or a wait, pause or stop the executor at
 * that moment, and then release it. MakeExecutor has to run again after Open, because the executor
 * is built over queue_.get().
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "crm/executor.hpp"
#include "queue_fixture.hpp"

namespace vyn::crm {
namespace {

using namespace std::chrono_literals;
using testing::Batch;
using testing::Item;
using testing::QueueFixture;

// No test expects this to elapse; it turns a stuck executor into a failed test instead of a hung
// one.
constexpr auto kHang = std::chrono::seconds(60);  // bounds a hang only

// The WhatsApp side: records every attempt; answers from a script (default: accepted with the
// stable id); can hold one item's send until released, ignoring the context like a send that
// has already left.
class FakeSender : public WhatsAppSender {
 public:
  // One recorded attempt: the item's client message id and the stable id it was sent with.
  struct Call {
    std::string id, stable;
  };
  // The call and the per-item attempt count are recorded under mu before any hold, so Ids() shows
  // a send that is still blocked. The script is copied under the lock but called outside it, so a
  // script can call back into the queue without holding mu. With no script, every send is accepted
  // as "WA-" plus the stable id, which tests compare with the acknowledged provider id.
  base::Result<std::string> SendCRMItem(const base::Context&, const OutboundItem& item, const std::string& stable) override {
    std::function<base::Result<std::string>(const OutboundItem&, int)> fn;
    int attempt = 0;
    {
      std::unique_lock lk(mu);
      calls.push_back({item.ClientMessageID, stable});
      // Attempts are counted from 1 per item: the first send of "a" gets 1, the retry 2, and
      // RetriesOnlyRetryableFailures reads outcomes at attempt - 1.
      attempt = ++attempts[item.ClientMessageID];
      if (item.ClientMessageID == holdId) {
        holding = true;
        cv.notify_all();
        // The wait ignores the context. Since released is never reset, once Release has run every
        // later hold passes straight through.
        cv.wait(lk, [&] { return released; });
      }
      fn = script;
    }
    if (fn) return fn(item, attempt);
    return "WA-" + stable;
  }
  // Returns false only when kHang passes without the held item arriving.
  bool WaitHolding() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kHang, [&] { return holding; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> Ids() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.id);
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::map<std::string, int> attempts;
  std::function<base::Result<std::string>(const OutboundItem&, int attempt)> script;
  std::string holdId;
  bool holding = false, released = false;
};

// The relay's "vyn:ack".
class FakeAcks : public AckRemote {
 public:
  struct Call {
    std::string id, confirmation, provider;
    std::optional<std::string> error;
  };
  // The call is recorded even when fail is set, so refused acknowledgements still show in Calls().
  // The error is kept as its message, or nullopt for a success.
  base::Status Ack(const base::Context&, const OutboundItem& item, const std::string& provider, const base::Error* err) override {
    std::lock_guard lk(mu);
    calls.push_back({item.ClientMessageID, item.ConfirmationID, provider,
                     err ? std::optional<std::string>(err->Message()) : std::nullopt});
    if (fail) return CRMError(kErrUnavailable);
    return base::Ok();
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
  bool fail = false;
};

// Waits the executor asked for; with block set, a wait lasts until its context ends.
struct FakeWaits {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::nanoseconds> waits;
  bool block = false;
  int blocked = 0;

  // Every requested duration is recorded. With block unset it returns at once, so pacing and retry
  // delays cost no real time. With block set it counts the wait and notifies before blocking on
  // the context, which lets WaitBlocked see it. It then returns the context's error, which is how
  // Pause and Stop reach a waiting run.
  base::Status Wait(const base::Context& ctx, std::chrono::nanoseconds d) {
    bool b;
    {
      std::lock_guard lk(mu);
      waits.push_back(d);
      b = block;
      if (b) ++blocked;
      cv.notify_all();
    }
    if (!b) return base::Ok();
    ctx.Wait();
    return *ctx.Err();
  }
  bool WaitBlocked() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kHang, [&] { return blocked > 0; });
  }
  std::vector<std::chrono::nanoseconds> All() {
    std::lock_guard lk(mu);
    return waits;
  }
};

class ExecutorTest : public QueueFixture {
 protected:
  // Every test starts with an executor using the fixed test delays.
  void SetUp() override {
    QueueFixture::SetUp();
    MakeExecutor();
  }
  // The old executor is destroyed before the new one is built. Unless defaults is set, pacing is a
  // fixed 45 s and retry k waits 7 + k ms (k = 0 gives 7 ms, k = 1 gives 8 ms), so expected waits
  // can be stated exactly. With defaults set, ExecutorOptions keeps its own delays.
  void MakeExecutor(bool defaults = false) {
    executor_.reset();
    ExecutorOptions o;
    if (!defaults) {
      o.interMessageDelay = [] { return std::chrono::nanoseconds(45s); };
      o.retryDelay = [](int k) { return std::chrono::nanoseconds(std::chrono::milliseconds(7 + k)); };
    }
    o.wait = [this](const base::Context& ctx, std::chrono::nanoseconds d) { return waits_.Wait(ctx, d); };
    // The clock starts at the zero time point and moves only through Advance. Pacing between
    // deliveries therefore depends only on what a test advances.
    o.now = [this] {
      std::lock_guard lk(clockMu_);
      return clock_;
    };
    executor_ = std::make_unique<Executor>(queue_.get(), &sender_, &acks_, o);
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(clockMu_);
    clock_ += d;
  }
  base::Status Run(const std::string& delivery) { return executor_->RunDelivery(ctx_, delivery); }
  // Starts the delivery in the executor's own task; the future gets its result.
  std::future<base::Status> Start(const std::string& delivery) {
    // The promise is shared so the completion callback can hold it by copy; the future resolves
    // when the delivery reports its status.
    auto p = std::make_shared<std::promise<base::Status>>();
    auto f = p->get_future();
    EXPECT_TRUE(executor_->StartDelivery(delivery, [p](base::Status st) { p->set_value(std::move(st)); }));
    return f;
  }
  static base::Status Get(std::future<base::Status>& f) {
    // A run that never finishes yields an error instead of blocking the test.
    if (f.wait_for(kHang) != std::future_status::ready) return base::Error("hang");
    return f.get();
  }

  FakeSender sender_;
  FakeAcks acks_;
  FakeWaits waits_;
  std::mutex clockMu_;
  std::chrono::steady_clock::time_point clock_{};
  std::unique_ptr<Executor> executor_;
};

TEST_F(ExecutorTest, SendsEachItemOnceWithItsStableIdAndPausesBetween) {
  std::vector<std::string> lines;
  // Each line is cut at its first '[' to drop the leading timestamp.
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l.substr(l.find('['))); });  // past the time
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("c", "d1")}));
  Confirm("d1", {"a", "b", "c"}, "c1");
  auto st = Run("d1");
  base::SetLogSink({});
  ASSERT_TRUE(st) << st.error().Message();

  ASSERT_EQ(sender_.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string id(1, static_cast<char>('a' + i));
    EXPECT_EQ(sender_.calls[i].id, id);
    EXPECT_EQ(sender_.calls[i].stable, StableMessageID(id));
    EXPECT_EQ(Status(id), "sent");
    const auto& ack = acks_.calls.at(i);
    EXPECT_EQ(ack.id, id);
    EXPECT_EQ(ack.confirmation, "c1");
    EXPECT_EQ(ack.provider, "WA-" + StableMessageID(id));
    EXPECT_FALSE(ack.error);
  }
  // Three items give two pauses, after a and after b: none before the first send and none after
  // the last.
  EXPECT_EQ(waits_.All(), (std::vector<std::chrono::nanoseconds>{45s, 45s}));
  EXPECT_EQ(lines, (std::vector<std::string>{"[CRM-EXECUTOR] pacing wait_seconds=45 remaining=2",
                                             "[CRM-EXECUTOR] pacing wait_seconds=45 remaining=1"}));
  // The batch's sent counter rises once per accepted item.
  EXPECT_EQ(Int("SELECT sent_count FROM crm_queue_batches"), 3);
  EXPECT_EQ(Text("SELECT provider_message_id FROM crm_queue_items WHERE client_message_id = 'b'"),
            "WA-" + StableMessageID("b"));

  // A second run finds nothing left to send.
  ASSERT_TRUE(Run("d1"));
  EXPECT_EQ(sender_.calls.size(), 3u);
}

// The pause counts list positions: an item cancelled before its turn is skipped without a pause
// of its own, but the one before it still paused.
TEST_F(ExecutorTest, CancelledLastItemStillPausesAfterTheSecond) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("c", "d1")}));
  Confirm("d1", {"a", "b", "c"});
  // While b is being sent the script cancels c, so c is dropped before its turn.
  sender_.script = [this](const OutboundItem& it, int) -> base::Result<std::string> {
    if (it.ClientMessageID == "b") EXPECT_TRUE(queue_->Cancel(ctx_, {"c"}));
    return std::string("P");
  };
  ASSERT_TRUE(Run("d1"));
  EXPECT_EQ(sender_.Ids(), (std::vector<std::string>{"a", "b"}));
  // Two waits, after a and after b: the pause after b is still taken even though c is then
  // skipped.
  EXPECT_EQ(waits_.All().size(), 2u);
  EXPECT_EQ(Status("c"), "cancelled");
}

TEST_F(ExecutorTest, RetriesOnlyRetryableFailures) {
  struct Case {
    const char* name;
    std::vector<std::optional<base::Error>> outcomes;  // per attempt; nullopt = accepted
    int attempts;
    const char* status;
  };
  // Each case lists the sender's outcome per attempt, the expected number of sends and the final
  // status. In "retryable three times" the test expects three sends and failure, so its fourth,
  // accepted outcome is never reached.
  const Case cases[] = {
      {"not retryable", {CRMSendError("invalid_destination", false)}, 1, "failed"},
      {"plain error", {base::Error("boom")}, 1, "failed"},
      {"retryable three times",
       {CRMSendError("wire_error", true), CRMSendError("wire_error", true), CRMSendError("wire_error", true),
        std::nullopt},
       3, "failed"},
      {"wrapped retryable then accepted", {base::Wrap("send", CRMSendError("not_connected", true)), std::nullopt}, 2, "sent"},
      {"retryable then not", {CRMSendError("media_upload_failed", true), CRMSendError("media_too_large", false)}, 2, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reopens the fixture and rebuilds the executor over it, then clears the fakes and
    // tables so only item "a" exists.
    Open();
    MakeExecutor();
    sender_.calls.clear();
    sender_.attempts.clear();
    waits_.waits.clear();
    acks_.calls.clear();
    Exec("DELETE FROM crm_send_journal");
    Exec("DELETE FROM crm_confirmations");
    Exec("DELETE FROM crm_queue_items");
    Exec("DELETE FROM crm_queue_batches");
    Ingest(Batch("d1", {Item("a", "d1")}));
    Confirm("d1", {"a"});
    sender_.script = [&c](const OutboundItem&, int attempt) -> base::Result<std::string> {
      const auto& o = c.outcomes.at(attempt - 1);
      if (o) return *o;
      return std::string("P");
    };
    ASSERT_TRUE(Run("d1"));
    ASSERT_EQ(static_cast<int>(sender_.calls.size()), c.attempts);
    for (const auto& call : sender_.calls) EXPECT_EQ(call.stable, StableMessageID("a"));
    std::vector<std::chrono::nanoseconds> retryWaits;
    // Expected retry waits: one fewer than the attempts, 7 ms, 8 ms and so on. For example, 3
    // attempts give {7 ms, 8 ms}.
    for (int k = 0; k + 1 < c.attempts; ++k) retryWaits.push_back(std::chrono::milliseconds(7 + k));
    EXPECT_EQ(waits_.All(), retryWaits);
    EXPECT_EQ(Status("a"), c.status);
    ASSERT_EQ(acks_.calls.size(), 1u);
    // The single acknowledgement carries an error exactly when the item ended failed.
    EXPECT_EQ(acks_.calls[0].error.has_value(), std::string(c.status) == "failed");
    EXPECT_EQ(Int("SELECT attempt_count FROM crm_queue_items"), 1);  // one PrepareSend per item
  }
}

TEST_F(ExecutorTest, DefaultDelays) {
  MakeExecutor(/*defaults=*/true);
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"});
  sender_.script = [](const OutboundItem& it, int) -> base::Result<std::string> {
    if (it.ClientMessageID == "a") return CRMSendError("wire_error", true);
    return std::string("P");
  };
  ASSERT_TRUE(Run("d1"));
  auto w = waits_.All();
  ASSERT_EQ(w.size(), 3u);  // two retry waits for a, then the pause before b
  // With the default options the test requires the first retry wait in [200, 300) ms, the second
  // in [400, 600) ms, and the pause between messages within [30, 90] s in whole seconds.
  EXPECT_GE(w[0], 200ms);
  EXPECT_LT(w[0], 300ms);
  EXPECT_GE(w[1], 400ms);
  EXPECT_LT(w[1], 600ms);
  EXPECT_GE(w[2], 30s);
  EXPECT_LE(w[2], 90s);
  EXPECT_EQ(w[2] % std::chrono::nanoseconds(1s), std::chrono::nanoseconds(0));
}

TEST_F(ExecutorTest, PauseDuringThePauseBetweenMessagesEndsTheRun) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"});
  // With block set, the pause after a lasts until the run's context ends.
  waits_.block = true;
  auto f = Start("d1");
  ASSERT_TRUE(waits_.WaitBlocked());
  // Pause ends the blocked pause wait; a is already sent and b stays confirmed.
  executor_->Pause();
  auto st = Get(f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrExecutorPaused);
  EXPECT_EQ(Status("a"), "sent");
  EXPECT_EQ(Status("b"), "confirmed");

  // While paused a run refuses to start; after Resume nothing is sent until a run is started.
  auto refused = Run("d1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kErrExecutorPaused);
  // Resume alone sends nothing; only the next run sends b.
  executor_->Resume();
  EXPECT_EQ(sender_.Ids(), (std::vector<std::string>{"a"}));
  // Unblocked so that the second run's waits return at once.
  waits_.block = false;
  ASSERT_TRUE(Run("d1"));
  EXPECT_EQ(sender_.Ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Status("b"), "sent");
}

// A pause that arrives while WhatsApp is taking a message does not orphan it in `sending`: the
// result is recorded and acknowledged, and the run then ends as paused.
TEST_F(ExecutorTest, PauseMidSendStillRecordsAndAcknowledges) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"});
  // Holding a keeps the sender inside SendCRMItem when Pause arrives; Release then lets that send
  // return.
  sender_.holdId = "a";
  auto f = Start("d1");
  ASSERT_TRUE(sender_.WaitHolding());
  executor_->Pause();
  sender_.Release();
  auto st = Get(f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrExecutorPaused);
  EXPECT_EQ(Status("a"), "sent");
  auto acks = acks_.Calls();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, "a");
  EXPECT_EQ(acks[0].provider, "WA-" + StableMessageID("a"));
  EXPECT_EQ(Status("b"), "confirmed");
  // No item is left counted as sending once the paused run has recorded a's result.
  EXPECT_EQ(queue_->Counts(ctx_)->Sending, 0);
}

TEST_F(ExecutorTest, AckFailureStopsTheRunAndIsRepairedBeforeTheNextSend) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"});
  // The relay refuses every acknowledgement, so a is sent but its result cannot be reported.
  acks_.fail = true;
  auto st = Run("d1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kErrUnavailable);
  EXPECT_EQ(Status("a"), "sent_unacked");
  EXPECT_EQ(Status("b"), "confirmed");
  // The unacknowledged item is still counted under Sending.
  EXPECT_EQ(queue_->Counts(ctx_)->Sending, 1);

  // While the relay still refuses, a new run sends nothing.
  EXPECT_FALSE(Run("d1"));
  EXPECT_EQ(sender_.Ids(), (std::vector<std::string>{"a"}));

  acks_.fail = false;
  ASSERT_TRUE(Run("d1"));
  EXPECT_EQ(sender_.Ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Status("a"), "sent");
  EXPECT_EQ(Status("b"), "sent");
  auto acks = acks_.Calls();
  ASSERT_EQ(acks.size(), 4u);  // a refused twice, then a repaired, then b
  EXPECT_EQ(acks[2].id, "a");
  EXPECT_EQ(acks[2].provider, "WA-" + StableMessageID("a"));
  EXPECT_EQ(acks[3].id, "b");
}

// After a crash mid-send the item is reported failed at the next start and never sent again.
TEST_F(ExecutorTest, CrashMidSendIsReportedAndNeverResent) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"});
  // PrepareSend without a send stands for a process that died mid-send; the executor is then
  // dropped and the same file reopened.
  OutboundItem a = (*queue_->SendableItems(ctx_, "d1"))[0];
  ASSERT_TRUE(*queue_->PrepareSend(ctx_, a, StableMessageID("a")));

  executor_.reset();
  Open();  // the next process over the same file
  ASSERT_TRUE(queue_->Recover(ctx_));
  MakeExecutor();
  // Reconcile reports a as failed, with the redacted message and an empty provider id, and sends b
  // normally.
  ASSERT_TRUE(executor_->Reconcile(ctx_));

  EXPECT_EQ(sender_.Ids(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Status("a"), "failed");
  EXPECT_EQ(Status("b"), "sent");
  auto acks = acks_.Calls();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].id, "a");
  EXPECT_EQ(acks[0].error, std::optional<std::string>(std::string(kRedactedSendFailure)));
  EXPECT_EQ(acks[0].provider, "");
  EXPECT_EQ(acks[1].id, "b");
  EXPECT_EQ(Int("SELECT failed_count FROM crm_queue_batches"), 1);
}

// Reconcile (relay connect, each pull) resumes the confirmed items of every interrupted delivery,
// never an item in `sending`, and expires what ran out.
TEST_F(ExecutorTest, ReconcileResumesConfirmedDeliveries) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Ingest(Batch("d2", {Item("c", "d2")}));
  Ingest(Batch("d3", {Item("old", "d3")}));
  Ingest(Batch("d4", {Item("waiting", "d4")}));
  Confirm("d1", {"a", "b"});
  Confirm("d2", {"c"});
  Confirm("d3", {"old"});
  // b is forced into sending and old's reservation is put in the past, to check that Reconcile
  // skips the first and expires the second.
  Exec("UPDATE crm_queue_items SET status = 'sending' WHERE client_message_id = 'b'");
  Exec("UPDATE crm_queue_items SET reservation_expires_at = '2000-01-01T00:00:00.000000000Z' "
       "WHERE client_message_id = 'old'");
  ASSERT_TRUE(executor_->Reconcile(ctx_));
  EXPECT_EQ(sender_.Ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Status("b"), "sending");
  EXPECT_EQ(Status("old"), "expired");
  // d4 was never confirmed, so Reconcile leaves its item received.
  EXPECT_EQ(Status("waiting"), "received");

  // Paused: nothing is resumed.
  Ingest(Batch("d5", {Item("e", "d5")}));
  Confirm("d5", {"e"});
  executor_->Pause();
  // While paused, ResumeConfirmed returns an error and sends nothing.
  EXPECT_FALSE(executor_->ResumeConfirmed(ctx_));
  EXPECT_EQ(Status("e"), "confirmed");
}

// One message at a time per instance: a run that follows another run's send first waits out
// what remains of the pause.
TEST_F(ExecutorTest, PausesBetweenDeliveriesToo) {
  struct Case {
    std::chrono::seconds elapsed;
    std::vector<std::chrono::nanoseconds> waits;
  };
  // Each case sends x, advances the clock and then sends y. y waits 45 s minus the time since x's
  // send: 0 s gives 45 s, 20 s gives 25 s, and 45 s or more gives no wait.
  const Case cases[] = {{0s, {45s}}, {20s, {25s}}, {45s, {}}, {70s, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    // A fresh executor per case; clock_ is not reset, so only the advance between the two runs
    // matters.
    MakeExecutor();
    waits_.waits.clear();
    const std::string n = std::to_string(c.elapsed.count());
    Ingest(Batch("x" + n, {Item("x" + n, "x" + n)}));
    Ingest(Batch("y" + n, {Item("y" + n, "y" + n)}));
    Confirm("x" + n, {"x" + n});
    Confirm("y" + n, {"y" + n});
    ASSERT_TRUE(Run("x" + n));
    // The first delivery has no earlier send to pace against.
    EXPECT_TRUE(waits_.All().empty());
    Advance(c.elapsed);
    ASSERT_TRUE(Run("y" + n));
    EXPECT_EQ(waits_.All(), c.waits);
    EXPECT_EQ(Status("y" + n), "sent");
  }
}

TEST_F(ExecutorTest, StopCancelsAndJoinsBackgroundRuns) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  Confirm("d1", {"a", "b"});
  // The run blocks in its pause after a, so Stop finds it in the middle of a delivery.
  waits_.block = true;
  auto f = Start("d1");
  ASSERT_TRUE(waits_.WaitBlocked());
  executor_->Stop();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);  // joined before Stop returned
  EXPECT_FALSE(f.get());
  // After Stop the executor refuses to start a new delivery.
  EXPECT_FALSE(executor_->StartDelivery("d1"));
  EXPECT_EQ(Status("b"), "confirmed");
}

}  // namespace
}  // namespace vyn::crm
