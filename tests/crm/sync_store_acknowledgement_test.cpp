// Acknowledgement by the CRM: exactly the version and chat that were sent, media links that
// survive it, and refused rows deferred for a growing while.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sync_store_fixture.hpp"

namespace vyn::crm {
namespace {

using namespace testing;

TEST_F(SyncStoreTest, AcknowledgedRowsKeepKeyAndTimesWithAnEmptyPayload) {
  Put(Msg("a", 1));
  Put(Msg("b", 2));
  auto created = Row("a")->created;
  now_ += std::chrono::seconds(5);
  auto b = Next();
  EXPECT_EQ(Ack(*b, {"a", "not-in-batch"}), (std::vector<std::string>{"a"}));
  auto row = Row("a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "acknowledged");
  EXPECT_EQ(row->payload, "");
  EXPECT_EQ(row->created, created);
  EXPECT_EQ(row->acknowledged, base::FormatRFC3339Nano(now_));
  EXPECT_EQ(row->updated, row->acknowledged);
  EXPECT_EQ(Counts(), (MessageSyncCounts{1, 1}));

  // Enqueued again unchanged, live or historical: nothing moves, nothing is sent again.
  now_ += std::chrono::seconds(5);
  Put(Msg("a", 1, "historical"));
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, {Msg("a", 1)}));
  auto after = Row("a");
  EXPECT_EQ(after->state, "acknowledged");
  EXPECT_EQ(after->updated, row->updated);
  // "b" was in the batch but not accepted: it waits out its deferral.
  EXPECT_TRUE(NextIds().empty());
  now_ += std::chrono::seconds(25);  // 30 s after the refusal
  ASSERT_EQ(NextIds(), (std::vector<std::string>{"b"}));

  // Nothing for an empty batch or a non-positive instance.
  EXPECT_TRUE(Ack(MessageSyncBatch{}, {"b"}).empty());
  EXPECT_TRUE(Ack(Next().value(), {"b"}, 0).empty());
  EXPECT_EQ(Row("b")->state, "pending");
}

// A media update written after the CRM took the plain message reaches the CRM.
TEST_F(SyncStoreTest, MediaUpdateAfterAcknowledgementOpensTheRowAgain) {
  Put(Image("img", 10));
  AckAll();
  ASSERT_EQ(Row("img")->state, "acknowledged");

  Put(Uploaded(Image("img", 10)));
  EXPECT_EQ(Row("img")->state, "pending");
  auto b = Next();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Messages.size(), 1u);
  EXPECT_EQ(b->Messages[0].MediaURL, "/api/media/proxy/abc");
  EXPECT_EQ(b->Messages[0].MediaTransferStatus, "uploaded");
  Ack(*b, {"img"});
  EXPECT_EQ(Counts(), (MessageSyncCounts{0, 1}));

  // The same update published again (after a restart) stays acknowledged.
  Put(Uploaded(Image("img", 10)));
  EXPECT_EQ(Row("img")->state, "acknowledged");
  // So does a plain copy from a backfill: it would only erase the link.
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, {Image("img", 10)}));
  EXPECT_EQ(Row("img")->state, "acknowledged");
  // A real change does not.
  SyncMessage read = Image("img", 10);
  read.DeliveryStatus = "read";
  Put(read);
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Messages[0].DeliveryStatus, "read");
  EXPECT_EQ(again->Messages[0].MediaURL, "/api/media/proxy/abc");
}

// The CRM accepts the version it was sent; a newer one written meanwhile is still owed.
TEST_F(SyncStoreTest, AcknowledgementCoversOnlyTheVersionThatWasSent) {
  Put(Image("img", 10));
  Put(Msg("txt", 11));
  auto inFlight = Next();
  ASSERT_TRUE(inFlight);
  Put(Uploaded(Image("img", 10)));  // while the batch is out

  EXPECT_EQ(Ack(*inFlight, {"img", "txt"}), (std::vector<std::string>{"txt"}));
  EXPECT_EQ(Row("img")->state, "pending");
  auto next = Next();
  ASSERT_TRUE(next);
  ASSERT_EQ(Ids(*next), (std::vector<std::string>{"img"}));
  EXPECT_EQ(next->Messages[0].MediaURL, "/api/media/proxy/abc");
  EXPECT_EQ(Ack(*next, {"img"}), (std::vector<std::string>{"img"}));
  EXPECT_EQ(Counts(), (MessageSyncCounts{0, 2}));

  // A kind-only change (a historical copy of a live message) is the same version.
  Put(Msg("k", 20, "historical"));
  auto k = Next();
  Put(Msg("k", 20, "live"));
  EXPECT_EQ(Ack(*k, {"k"}), (std::vector<std::string>{"k"}));
}

// A backfill's plain copy never wipes media fields queued by the pipeline.
TEST_F(SyncStoreTest, EmptyMediaFieldsNeverReplaceQueuedOnes) {
  Put(Uploaded(Image("img", 10)));
  SyncMessage plain = Image("img", 10);
  plain.MediaMime = "";
  plain.DeliveryStatus = "read";
  ASSERT_TRUE(store_->EnqueueBackfill(ctx_, 7, {plain}));
  auto b = Next();
  ASSERT_TRUE(b);
  const auto& m = b->Messages[0];
  EXPECT_EQ(m.DeliveryStatus, "read");  // the rest is taken from the newer copy
  EXPECT_EQ(m.MediaMime, "image/jpeg");
  EXPECT_EQ(m.MediaURL, "/api/media/proxy/abc");
  EXPECT_EQ(m.MediaFileName, "img.jpg");
  EXPECT_EQ(m.MediaSize, 1234);
  EXPECT_EQ(m.MediaSHA256, std::string(64, 'a'));
  EXPECT_EQ(m.MediaTransferStatus, "uploaded");
  EXPECT_EQ(m.PTT, std::optional<bool>(false));
  EXPECT_EQ(m.SyncKind, "live");

  // Non-empty values do replace: a later failure status or a new link.
  SyncMessage moved = Uploaded(Image("img", 10), "/api/media/proxy/new");
  Put(moved);
  EXPECT_EQ(Next().value().Messages[0].MediaURL, "/api/media/proxy/new");
}

// Acknowledgement matches the (chat, id) pairs of the batch, not an id in any chat.
TEST_F(SyncStoreTest, AcknowledgementMatchesTheChatOfEachSentMessage) {
  Put(Msg("same", 10, "live", kChat));
  auto b = Next();
  Put(Msg("same", 11, "live", kOtherChat));  // another chat, after the batch left
  EXPECT_EQ(Ack(*b, {"same"}), (std::vector<std::string>{"same"}));
  EXPECT_EQ(Row("same", kChat)->state, "acknowledged");
  EXPECT_EQ(Row("same", kOtherChat)->state, "pending");
  EXPECT_EQ(Counts(), (MessageSyncCounts{1, 1}));
  // Nor in another instance.
  Put(Msg("x", 10), 8);
  Put(Msg("x", 10), 7);
  auto b7 = Next();
  Ack(*b7, Ids(*b7));
  EXPECT_EQ(Row("x", kChat, 8)->state, "pending");
}

// Rows the CRM refuses step aside for a growing while; a change brings them back at once.
TEST_F(SyncStoreTest, RefusedRowsAreDeferredAndDoNotBlockTheRest) {
  for (int i = 0; i < 100; ++i) Put(Msg("old" + std::to_string(100 + i), 10 + i));
  auto head = Next();
  ASSERT_EQ(head->Messages.size(), 100u);
  EXPECT_TRUE(Ack(*head, {}).empty());  // the CRM accepted nothing
  Put(Msg("new", 500));
  auto fresh = Next();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Ids(*fresh), (std::vector<std::string>{"new"}));
  EXPECT_EQ(Counts().Pending, 101);  // refused rows are still owed
  Ack(*fresh, {"new"});

  // Deferral doubles per refusal: 30 s, then 60 s.
  struct Step {
    std::chrono::seconds advance;
    bool back;
  };
  auto refuseOne = [&](const std::string& id) {
    auto b = Next();
    ASSERT_TRUE(b);
    ASSERT_EQ(Ids(*b).front(), id);
    std::vector<std::string> others;
    for (const auto& m : b->Messages)
      if (m.ID != id) others.push_back(m.ID);
    Ack(*b, others);
  };
  now_ += std::chrono::seconds(30);
  refuseOne("old100");  // second refusal; the others of the batch are accepted
  const Step steps[] = {{std::chrono::seconds(59), false}, {std::chrono::seconds(1), true}};
  for (const auto& s : steps) {
    now_ += s.advance;
    auto b = Next();
    EXPECT_EQ(b.has_value(), s.back) << s.advance.count();
  }
  refuseOne("old100");  // third: 120 s
  now_ += std::chrono::seconds(119);
  EXPECT_FALSE(Next());
  // The same payload published again does not bring it back; a changed one does.
  Put(Msg("old100", 10));
  EXPECT_FALSE(Next());
  SyncMessage changed = Msg("old100", 10);
  changed.Content = "corrigido";
  Put(changed);
  auto b = Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Messages[0].Content, "corrigido");
  EXPECT_EQ(Ack(*b, {"old100"}), (std::vector<std::string>{"old100"}));
  EXPECT_EQ(Counts(), (MessageSyncCounts{0, 101}));
}

TEST_F(SyncStoreTest, DeferralIsCappedAndRefusalOfAnOlderVersionDefersNothing) {
  Put(Msg("r", 10));
  for (int i = 0; i < 20; ++i) {
    auto b = Next();
    ASSERT_TRUE(b) << i;
    Ack(*b, {});
    now_ += std::chrono::hours(1);  // the cap
  }
  // A refused version that was replaced meanwhile leaves the new one eligible.
  auto b = Next();
  ASSERT_TRUE(b);
  SyncMessage changed = Msg("r", 10);
  changed.Content = "novo";
  Put(changed);
  Ack(*b, {});
  auto again = Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Messages[0].Content, "novo");
}

}  // namespace
}  // namespace vyn::crm
