/*
 * Checks the confirmation flow over a queue fixture. Items are ingested as delivery batches. The
 * coordinator then confirms a chosen subset through a ConfirmationRemote, and the tests read item,
 * confirmation and batch statuses back through the fixture's Status, Text and Int helpers.
 * FakeConfirmRemote records each per-item call, so tests can check call order and the confirmation
 * ID passed, and it can refuse chosen items. Standalone tests pin the format of the stable message
 * ID and the random confirmation ID, and the JSON keys of the request and the grant.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "queue_fixture.hpp"

namespace vyn::crm {
namespace {

using testing::Batch;
using testing::Item;
using testing::Numbered;
using testing::QueueFixture;

// The relay's "vyn:confirm": records each call, refuses the listed items.
class FakeConfirmRemote : public ConfirmationRemote {
 public:
  // The call is recorded before the refusal check, so a refused item still appears in calls.
  base::Status Confirm(const base::Context&, const std::string& item, const std::string& confirmation) override {
    calls.emplace_back(item, confirmation);
    if (refuse.contains(item)) return CRMError(kErrUnavailable);
    return base::Ok();
  }
  // Each entry is (item, confirmation ID), in the order the coordinator made the calls.
  std::vector<std::pair<std::string, std::string>> calls;
  // Items listed here get kErrUnavailable instead of success.
  std::set<std::string> refuse;
};

class ConfirmationTest : public QueueFixture {
 protected:
  FakeConfirmRemote remote_;
  // SetUp assigns a fresh coordinator after QueueFixture::SetUp, so the one built here is replaced
  // before any test body runs.
  ConfirmationCoordinator coordinator_{queue_.get(), &remote_};
  void SetUp() override {
    QueueFixture::SetUp();
    coordinator_ = ConfirmationCoordinator(queue_.get(), &remote_);
  }
};

// The expected ID is the digest's first ten bytes written as 20 upper-case hex characters.
TEST(StableMessageIDTest, FirstTenDigestBytesInUpperCaseHex) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223…
  EXPECT_EQ(StableMessageID("abc"), "BA7816BF8F01CFEA4141");
  // Every ID, including the one for an empty input, must be exactly 20 upper-case hex characters.
  const std::regex form("[0-9A-F]{20}");
  for (const char* id : {"", "m-1", "f1b8d7c2-0000-4000-8000-000000000001"}) {
    EXPECT_TRUE(std::regex_match(StableMessageID(id), form)) << id;
    // A char pointer and a std::string with the same text must give the same ID.
    EXPECT_EQ(StableMessageID(id), StableMessageID(std::string(id)));
  }
  EXPECT_NE(StableMessageID("m-1"), StableMessageID("m-2"));
}

TEST(ConfirmationIDTest, RandomVersion4UUIDs) {
  // The version nibble is 4 and the variant nibble is one of 8, 9, a or b, all in lower-case hex.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewConfirmationID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // 200 calls must give 200 distinct IDs, so no ID repeats within the run.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConfirmationJSONTest, RequestAndGrantKeys) {
  // The request keys are deliveryId and itemIds, and the item order is kept as sent.
  auto req = base::Json::parse(R"({"deliveryId":"d1","itemIds":["b","a"]})").get<ConfirmationRequest>();
  EXPECT_EQ(req.DeliveryID, "d1");
  EXPECT_EQ(req.ItemIDs, (std::vector<std::string>{"b", "a"}));
  // The extra 250 ms is written as .25 with the trailing zero dropped and a Z suffix.
  ConfirmedGrant g{"c1", {"b", "a"}, base::FromUnixSeconds(1'700'000'000) + std::chrono::milliseconds(250)};
  EXPECT_EQ(base::Json(g).dump(),
            R"({"desktopConfirmationId":"c1","itemIds":["b","a"],"confirmedAt":"2023-11-14T22:13:20.25Z"})");
}

TEST_F(ConfirmationTest, ConfirmsPickedItemsAndDropsTheRest) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("c", "d1")}));
  const auto before = base::Now();
  // Picks c then a out of three items; b, left out, is expected to end cancelled.
  auto g = coordinator_.Confirm(ctx_, {"d1", {"c", "a"}});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->ItemIDs, (std::vector<std::string>{"c", "a"}));
  // ConfirmedAt is taken from the clock during Confirm, so it is not earlier than before.
  EXPECT_GE(g->ConfirmedAt, before);
  ASSERT_EQ(remote_.calls.size(), 2u);
  // The relay gets one call per item in request order, c before a, each carrying the grant's
  // confirmation ID.
  EXPECT_EQ(remote_.calls[0], std::make_pair(std::string("c"), g->DesktopConfirmationID));
  EXPECT_EQ(remote_.calls[1], std::make_pair(std::string("a"), g->DesktopConfirmationID));
  EXPECT_EQ(Status("a"), "confirmed");
  EXPECT_EQ(Status("b"), "cancelled");
  EXPECT_EQ(Status("c"), "confirmed");
  EXPECT_EQ(Text("SELECT status FROM crm_confirmations WHERE desktop_confirmation_id = ?", {g->DesktopConfirmationID}),
            "confirmed");
}

// The relay refusing an item leaves everything as it was, with the pending confirmation recorded.
TEST_F(ConfirmationTest, RelayRefusalLeavesItemsReceived) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  remote_.refuse = {"b"};
  // a is sent first and accepted, then b is refused; the test still expects a to stay received.
  auto g = coordinator_.Confirm(ctx_, {"d1", {"a", "b"}});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), kErrUnavailable);
  EXPECT_EQ(Status("a"), "received");
  EXPECT_EQ(Status("b"), "received");
  EXPECT_EQ(Text("SELECT status FROM crm_confirmations"), "pending");
  // The batch is left in confirming, and the retry below is still accepted from that state.
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirming");

  // A later attempt the relay accepts goes through.
  remote_.refuse.clear();
  ASSERT_TRUE(coordinator_.Confirm(ctx_, {"d1", {"a", "b"}}));
  EXPECT_EQ(Status("b"), "confirmed");
}

TEST_F(ConfirmationTest, StaleConfirmationNeverReachesTheRelay) {
  Ingest(Batch("d1", {Item("a", "d1")}));
  // Confirming an already confirmed delivery fails as stale. calls is cleared first to show that
  // no relay call was made.
  ASSERT_TRUE(coordinator_.Confirm(ctx_, {"d1", {"a"}}));
  remote_.calls.clear();
  auto again = coordinator_.Confirm(ctx_, {"d1", {"a"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kErrStaleConfirmation);
  EXPECT_TRUE(remote_.calls.empty());
}

// Everything the preview lists can be confirmed at once, beyond the first hundred, and nothing
// listed is dropped.
TEST_F(ConfirmationTest, ConfirmsEveryPreviewedItemOfALargeDelivery) {
  Ingest(Numbered("d1", 150));
  // The item IDs come from the preview, so this checks both that the preview lists all 150 items
  // and that Confirm takes a list of that size.
  auto p = queue_->GetDeliveryPreview(ctx_, "d1", {3, "Loja"}, {7, "Centro", ""});
  ASSERT_TRUE(p);
  ConfirmationRequest req{"d1", {}};
  for (const auto& it : p->Items) req.ItemIDs.push_back(it.ClientMessageID);
  ASSERT_EQ(req.ItemIDs.size(), 150u);
  ASSERT_TRUE(coordinator_.Confirm(ctx_, req));
  // All 150 are confirmed and none cancelled, so nothing past the first hundred is dropped.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_items WHERE status = 'confirmed'"), 150);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_queue_items WHERE status = 'cancelled'"), 0);
}

// While the coordinator waits for the CRM, the relay's handlers run on their own thread and reach
// the queue: nothing of the confirmation may hold the database across the round trip.
TEST_F(ConfirmationTest, RelayHandlersReachTheQueueDuringTheRoundTrip) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  // This Confirm runs queue work on another thread and waits for it. If the coordinator held the
  // database during the call, that work would stall and the 60-second wait would end in an error.
  class HandlerDuringConfirm : public ConfirmationRemote {
   public:
    explicit HandlerDuringConfirm(Queue* q) : q_(q) {}
    base::Status Confirm(const base::Context& ctx, const std::string& item, const std::string&) override {
      // ctx and item are captured by reference. They stay alive because Confirm waits on the
      // future, and a std::async future's destructor also blocks until the task ends.
      auto done = std::async(std::launch::async, [&] {
        // Ingests a new batch d2, reads the counts, then cancels b, a received item of the batch
        // being confirmed.
        auto st = q_->Ingest(ctx, Batch("d2", {Item("n-" + item, "d2")}), nullptr);
        if (!st) return st;
        if (auto c = q_->Counts(ctx); !c) return base::Status(c.error());
        return q_->Cancel(ctx, {"b"});
      });
      // A timeout becomes an error, which the ASSERT on the grant then reports.
      if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return base::Error("handler blocked");
      return done.get();
    }
    Queue* q_;
  } remote(queue_.get());
  ConfirmationCoordinator coordinator(queue_.get(), &remote);
  // Only a is picked. b is cancelled by the handler, and n-a belongs to d2.
  auto g = coordinator.Confirm(ctx_, {"d1", {"a"}});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Status("a"), "confirmed");
  EXPECT_EQ(Status("b"), "cancelled");
  // The item ingested during the round trip is left untouched by confirming d1.
  EXPECT_EQ(Status("n-a"), "received");
}

TEST_F(ConfirmationTest, RejectCancelsTheDelivery) {
  Ingest(Batch("d1", {Item("a", "d1")}));
  // Reject cancels every item of d1, so a later Confirm for it fails.
  ASSERT_TRUE(coordinator_.Reject(ctx_, "d1"));
  EXPECT_EQ(Status("a"), "cancelled");
  EXPECT_FALSE(coordinator_.Confirm(ctx_, {"d1", {"a"}}));
}

}  // namespace
}  // namespace vyn::crm
