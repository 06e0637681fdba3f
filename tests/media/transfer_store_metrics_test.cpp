// The media counters: what they accept, and the snapshot of attempts, outcomes and the transfers
// still waiting.
#include <utility>
#include <vector>

#include "transfer_store_fixture.hpp"

namespace vyn::media {
namespace {

using base::SysTime;
using namespace std::chrono_literals;
using namespace testing;

// Covers the rejected labels and values, the empty snapshot, counter aggregation, and the pending,
// retrying and failed gauges.
TEST_F(TransferStoreTest, Metrics) {
  Metrics m(store_.get());
  struct Bad {
    const char* phase;
    const char* kind;
    const char* outcome;
    int64_t bytes;
  };
  // Each entry has exactly one bad field: a capitalised phase, the kind "sticker", the outcome
  // "ok", or a negative byte count. All four get the same message.
  const std::vector<Bad> badOutcomes = {{"Download", "image", "success", 1},
                                        {"download", "sticker", "success", 1},
                                        {"download", "image", "ok", 1},
                                        {"download", "image", "success", -1}};
  for (const auto& b : badOutcomes) {
    auto st = m.RecordOutcome(kCtx, b.phase, b.kind, b.outcome, b.bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid media metric values");
  }
  // Attempts are checked on labels only: a capitalised phase, or "sticker" as the kind.
  for (auto [phase, kind] : std::vector<std::pair<const char*, const char*>>{{"Download", "image"}, {"upload", "sticker"}}) {
    auto st = m.RecordAttempt(kCtx, phase, kind);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid media metric labels");
  }
  // A Metrics without a store fails on the first call rather than at construction.
  Metrics none(nullptr);
  auto st = none.RecordAttempt(kCtx, "download", "image");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "media metrics store is required");

  auto empty = m.Snapshot(kCtx, base::Now());
  ASSERT_TRUE(empty);
  base::Json ej = *empty;
  // The empty snapshot still has every key, with empty lists and zero gauges, in this fixed order.
  EXPECT_EQ(ej.dump(),
            R"({"attempts":[],"outcomes":[],"pending":0,"retrying":0,"permanent_failed":0,"oldest_pending_age_seconds":0})");

  ASSERT_TRUE(m.RecordAttempt(kCtx, "upload", "video"));
  ASSERT_TRUE(m.RecordAttempt(kCtx, "download", "image"));
  ASSERT_TRUE(m.RecordAttempt(kCtx, "download", "image"));
  ASSERT_TRUE(m.RecordOutcome(kCtx, "download", "image", "success", 100));
  ASSERT_TRUE(m.RecordOutcome(kCtx, "download", "image", "success", 50));
  ASSERT_TRUE(m.RecordOutcome(kCtx, "download", "audio", "timeout", 0));

  const SysTime t0 = SysTime{} + std::chrono::seconds(1'750'000'000);
  Transfer oldest = NewTransfer("g1");
  oldest.CreatedAt = t0;
  MustCreate(oldest);
  Transfer retrying = NewTransfer("g2");
  retrying.CreatedAt = t0 + 10s;
  MustCreate(retrying);
  ASSERT_TRUE(store_->ScheduleRetry(kCtx, retrying.Key, t0 + 1h, "cdn_5xx"));
  Transfer failed = NewTransfer("g3");
  failed.CreatedAt = t0 - 1h;  // final rows do not count as pending
  MustCreate(failed);
  ASSERT_TRUE(store_->Transition(kCtx, failed.Key, kStatePermanentFailed, {}));

  // Oldest pending g1 was created at t0, so the age is 90.999 s, reported as 90 whole seconds. g2
  // has a scheduled next attempt and counts as retrying. g3 is older but final, so it counts only
  // as failed.
  auto snap = m.Snapshot(kCtx, t0 + 90s + 999ms);
  ASSERT_TRUE(snap) << snap.error().Message();
  // Counters are grouped by phase and kind and come back sorted; outcome bytes are summed, so 100
  // + 50 = 150.
  EXPECT_EQ(snap->Attempts, (std::vector<AttemptCounter>{{"download", "image", 2}, {"upload", "video", 1}}));
  EXPECT_EQ(snap->Outcomes, (std::vector<OutcomeCounter>{{"download", "audio", "timeout", 1, 0},
                                                         {"download", "image", "success", 2, 150}}));
  EXPECT_EQ(snap->Pending, 1);
  EXPECT_EQ(snap->Retrying, 1);
  EXPECT_EQ(snap->PermanentFailed, 1);
  EXPECT_EQ(snap->OldestPendingAgeSeconds, 90);
  // A clock earlier than every creation time gives an age of 0, not a negative one.
  auto early = m.Snapshot(kCtx, t0 - 5s);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->OldestPendingAgeSeconds, 0);
}

}  // namespace
}  // namespace vyn::media
