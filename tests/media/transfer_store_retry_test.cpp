// When a transfer is tried again: the retry count and category, the due set the worker takes,
// and the back-off between attempts.
#include <string>
#include <utility>
#include <vector>

#include "transfer_store_fixture.hpp"

namespace vyn::media {
namespace {

using base::SysTime;
using base::sqlite::Row;
using namespace std::chrono_literals;
using namespace testing;

// Each call adds one attempt, keeps the state, and stores the next time exactly as given.
TEST_F(TransferStoreTest, ScheduleRetryCountsAndNormalises) {
  TransferKey key = CreateIn("r1", kStatePendingUpload);
  // The extra 5 ns shows that the stored time round-trips below one second.
  const SysTime next = SysTime{} + std::chrono::seconds(1'800'000'000) + 5ns;
  struct Case {
    const char* category;
    const char* stored;
  };
  // Only known lowercase categories are kept, matching case-sensitively; other text becomes
  // "unknown", and an empty category stays empty.
  const std::vector<Case> cases = {{"boom", "unknown"}, {"cdn_timeout", "cdn_timeout"}, {"CDN_TIMEOUT", "unknown"},
                                   {"", ""}};
  int attempts = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->ScheduleRetry(kCtx, key, next, c.category));
    Transfer got = MustGet(key);
    EXPECT_EQ(got.LastErrorCategory, c.stored) << c.category;
    EXPECT_EQ(got.Attempts, ++attempts);
    EXPECT_EQ(got.State, kStatePendingUpload);
    ASSERT_TRUE(got.NextAttemptAt);
    EXPECT_EQ(*got.NextAttemptAt, next);
  }
  // The zero time is rejected as invalid, separate from the transition and lookup errors below.
  auto zero = store_->ScheduleRetry(kCtx, key, SysTime{}, "cdn_5xx");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "invalid media transfer");

  // synchronized is final, so the retry is refused and the attempt count stays 0.
  TransferKey done = CreateIn("r2", kStateSynchronized);
  auto final = store_->ScheduleRetry(kCtx, done, next, "cdn_5xx");
  ASSERT_FALSE(final);
  EXPECT_EQ(final.error().Message(), "invalid media transfer transition");
  EXPECT_EQ(MustGet(done).Attempts, 0);
  auto missing = store_->ScheduleRetry(kCtx, {7, "x@s.whatsapp.net", "none"}, next, "cdn_5xx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "media transfer not found");
}

TEST_F(TransferStoreTest, DueReturnsTheOldestDueRowsThroughItsIndex) {
  const SysTime t0 = SysTime{} + std::chrono::seconds(1'750'000'000);
  for (int i = 0; i < 60; ++i) {
    // i = 0 gives "d59" at t0, so d59 is the oldest of the sixty and d00 the newest.
    Transfer t = NewTransfer(fmt::format("d{:02}", 59 - i));
    t.CreatedAt = t0 + std::chrono::seconds(i);
    MustCreate(t);
  }
  // Same creation time: the message ID decides.
  Transfer tieB = NewTransfer("tie-b");
  // tie-b is inserted first, so tie-a coming out first shows the message ID, not insertion order,
  // breaks the tie.
  Transfer tieA = NewTransfer("tie-a");
  tieA.CreatedAt = tieB.CreatedAt = t0 - 1s;
  MustCreate(tieB);
  MustCreate(tieA);
  const SysTime now = t0 + 1h;
  // d59 is due after now and is excluded. d58 is due at now and is included, since the bound is
  // inclusive. d57 is final. That leaves tie-a, tie-b, d58, d56 at the front.
  ASSERT_TRUE(store_->ScheduleRetry(kCtx, {7, tieA.Key.ChatJID, "d59"}, now + 1s, "cdn_5xx"));  // future
  ASSERT_TRUE(store_->ScheduleRetry(kCtx, {7, tieA.Key.ChatJID, "d58"}, now, "cdn_5xx"));       // due exactly now
  ASSERT_TRUE(store_->Transition(kCtx, {7, tieA.Key.ChatJID, "d57"}, kStatePermanentFailed, {}));

  // A limit of 0 returns 50 rows here.
  auto due = store_->Due(kCtx, now, 0);
  ASSERT_TRUE(due) << due.error().Message();
  ASSERT_EQ(due->size(), 50u);
  EXPECT_EQ((*due)[0].Key.MessageID, "tie-a");
  EXPECT_EQ((*due)[1].Key.MessageID, "tie-b");
  EXPECT_EQ((*due)[2].Key.MessageID, "d58");
  EXPECT_EQ((*due)[3].Key.MessageID, "d56");
  for (size_t i = 1; i < due->size(); ++i) EXPECT_LE((*due)[i - 1].CreatedAt, (*due)[i].CreatedAt);
  auto few = store_->Due(kCtx, now, 3);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->size(), 3u);
  auto all = store_->Due(kCtx, now, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 60u);  // 62 rows less the future and the failed one

  // Column 3 of EXPLAIN QUERY PLAN is the detail text, which names any index used. This query
  // filters and orders the way the Due results above do.
  std::string plan;
  ASSERT_TRUE(db_->Query(
      "EXPLAIN QUERY PLAN SELECT * FROM media_transfers "
      "WHERE state IN ('pending_download', 'cached', 'pending_upload', 'uploaded') "
      "AND (next_attempt_at IS NULL OR next_attempt_at <= ?) ORDER BY created_at ASC, message_id ASC LIMIT ?",
      {"x", 50}, [&](const Row& r) { plan += r.Text(3) + "\n"; }));
  EXPECT_NE(plan.find("idx_media_transfers_due"), std::string::npos) << plan;
  plan.clear();
  ASSERT_TRUE(db_->Query("EXPLAIN QUERY PLAN SELECT * FROM media_transfers WHERE opaque_id = ? AND opaque_id <> ''",
                         {"x"},
                         [&](const Row& r) { plan += r.Text(3) + "\n"; }));
  EXPECT_NE(plan.find("idx_media_transfers_opaque"), std::string::npos) << plan;
}

// The delay doubles from the base with each attempt and is capped at the maximum: attempt 8 gives
// 5 s × 2^7 = 640 s, and attempt 9 would be 1280 s, capped to 900 s. Attempts below 1 get the
// base.
TEST(RetryPolicy, NextAttempt) {
  const SysTime now = SysTime{} + std::chrono::seconds(1'750'000'000);
  RetryPolicy plain{5s, 900s, nullptr};
  struct Case {
    int attempt;
    std::chrono::seconds delay;
  };
  const std::vector<Case> cases = {{1, 5s},  {2, 10s},  {3, 20s},  {4, 40s}, {8, 640s},
                                   {9, 900s}, {30, 900s}, {0, 5s}, {-3, 5s}};
  for (const auto& c : cases) EXPECT_EQ(plain.NextAttempt(now, c.attempt) - now, c.delay) << c.attempt;

  RetryPolicy defaults{0s, 0s, nullptr};  // base 5 s; a maximum below it is the base
  EXPECT_EQ(defaults.NextAttempt(now, 4) - now, 5s);

  // Jitter from an injected source: the draw's ends are -20 % and +20 %, kept inside [0, max].
  const std::vector<std::pair<RandIntn, std::chrono::nanoseconds>> draws = {
      {[](int64_t) { return int64_t{0}; }, 4s},
      {[](int64_t n) { return n - 1; }, 6s},
      {[](int64_t n) { return n / 2; }, 5s},
  };
  // Traced cases: a draw of 0 gives 4 s, −20 % of 5 s; a draw of n−1 gives 6 s; a draw of n/2
  // gives the unjittered 5 s.
  for (const auto& [intn, want] : draws) {
    RetryPolicy p{5s, 900s, ProportionalJitter(intn)};
    EXPECT_EQ(p.NextAttempt(now, 1) - now, want);
  }
  RetryPolicy high{5s, 900s, ProportionalJitter([](int64_t n) { return n - 1; })};
  // Even the highest jitter cannot push the capped 900 s past the maximum.
  EXPECT_EQ(high.NextAttempt(now, 9) - now, 900s);
  RetryPolicy negative{5s, 900s, [](std::chrono::nanoseconds d) { return -2 * d; }};
  // A jitter that makes the delay negative is clamped to zero, so the next attempt is never before
  // now.
  EXPECT_EQ(negative.NextAttempt(now, 1) - now, 0s);

  // The default policy jitters attempt 2's nominal 10 s by ±20 %, so all 100 draws must fall
  // between 8 s and 12 s.
  RetryPolicy real = DefaultRetryPolicy();
  EXPECT_EQ(real.BaseDelay, 5s);
  EXPECT_EQ(real.MaxDelay, 15min);
  for (int i = 0; i < 100; ++i) {
    auto d = real.NextAttempt(now, 2) - now;
    EXPECT_GE(d, 8s);
    EXPECT_LE(d, 12s);
  }
}

}  // namespace
}  // namespace vyn::media
