// Receipts from the network: one-to-one statuses that only move forward, receipts that come before
// the send is recorded, and group statuses from distinct recipients.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "events_fixture.hpp"
#include "whatsapp/convert.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(EventsTest, ReceiptsMoveOneToOneStatusesForward) {
  Own(kAna, "o1");
  Deliver(Receipt(kAna, "5511911111111:4@s.whatsapp.net", {"o1", "unknown"}, ""));
  EXPECT_EQ(Status(kAna, "o1"), "delivered");
  Deliver(Receipt(kAna, kAna, {"o1"}, "read"));
  EXPECT_EQ(Status(kAna, "o1"), "read");
  Deliver(Receipt(kAna, kAna, {"o1"}, ""));  // late delivery does not move it back
  EXPECT_EQ(Status(kAna, "o1"), "read");
  Deliver(Receipt(kAna, kAna, {"o1"}, "sender"));  // untracked: the event only
  EXPECT_EQ(emits_.Count("wa:receipt"), 4);
  EXPECT_EQ(emits_.Count("wa:chat-list-update"), 3);
  EXPECT_EQ(emits_.Payloads("wa:receipt")[0], (base::Json{{"ids", {"o1", "unknown"}},
                                                           {"type", ""},
                                                           {"chat", kAna},
                                                           {"actor_jid", kAna},
                                                           {"timestamp", 1700000100}}));
  std::vector<std::string> acts;
  for (const auto& a : svc_->StoredChats().GetMessageActivities(kAna, "o1")) acts.push_back(a.Activity);
  std::sort(acts.begin(), acts.end());
  EXPECT_THAT(acts, ElementsAre("delivered", "read", "sent"));
}

// The network may report a delivery before the send that caused it is recorded: the receipt
// waits for the message instead of being lost.
TEST_F(EventsTest, ReceiptsBeforeTheSendIsRecordedAreKept) {
  Deliver(Receipt(kAna, kAna, {"SENT1"}, ""));
  Deliver(Receipt(kAna, kAna, {"SENT1"}, "read"));
  Deliver(Receipt(kAna, kAna, {"never-sent"}, ""));
  EXPECT_FALSE(svc_->StoredChats().HasMessage(kAna, "never-sent"));
  int before = emits_.Count("wa:receipt");
  ASSERT_TRUE(svc_->Sending().SendText(kAna, "oi", ""));
  EXPECT_EQ(Status(kAna, "SENT1"), "read");
  EXPECT_EQ(emits_.Count("wa:receipt"), before + 2);
  std::vector<std::string> acts;
  for (const auto& a : svc_->StoredChats().GetMessageActivities(kAna, "SENT1")) acts.push_back(a.Activity);
  std::sort(acts.begin(), acts.end());
  EXPECT_THAT(acts, ElementsAre("delivered", "read", "sent"));
  // Taken once: the next message with another id starts as sent.
  ASSERT_TRUE(svc_->Sending().SendText(kAna, "de novo", ""));
  EXPECT_EQ(Status(kAna, "SENT2"), "sent");
}

TEST_F(EventsTest, GroupReceiptsCountDistinctRecipients) {
  {
    std::lock_guard lk(net_.mu);
    wa::GroupMetadata g{.JID = J(kGroup)};
    for (const char* p : {"5511900000000@s.whatsapp.net", "5511911111111@s.whatsapp.net",
                          "5511922222222@s.whatsapp.net", "5511933333333@s.whatsapp.net"})
      g.Participants.push_back({J(p)});
    net_.groups[kGroup] = g;
  }
  Own(kGroup, "g1");
  Deliver(Receipt(kGroup, "5511911111111@s.whatsapp.net", {"g1"}, "read"));
  Deliver(Receipt(kGroup, "5511922222222:3@s.whatsapp.net", {"g1"}, "read"));
  Deliver(Receipt(kGroup, "5511922222222@s.whatsapp.net", {"g1"}, "read"));  // same reader again
  EXPECT_EQ(Status(kGroup, "g1"), "sent");
  Deliver(Receipt(kGroup, "5511933333333@s.whatsapp.net", {"g1"}, "read"));
  // The group's size is fetched off the event thread; the status follows once it is known.
  EXPECT_TRUE(Eventually([&] { return Status(kGroup, "g1") == "read"; }));
  auto queries = [&] {
    std::lock_guard lk(net_.mu);
    return net_.groupQueries;
  };
  EXPECT_EQ(queries(), 1);  // the size is cached (and fetched once while unknown)
  Deliver(wa::GroupInfoEvent{.JID = J(kGroup)});
  Deliver(Receipt(kGroup, "5511933333333@s.whatsapp.net", {"g1"}, "played"));
  EXPECT_TRUE(Eventually([&] { return queries() == 2; }));  // a group change drops the cached size
}

TEST(GroupReceiptAggregation, Table) {
  auto act = [](std::string actor, std::string a) { return MessageActivity{.Activity = a, .ActorJID = actor}; };
  struct Case {
    std::string fallback;
    std::vector<MessageActivity> acts;
    int recipients;
    std::string want;
  } cases[] = {
      {"", {act("a", "read")}, 0, "sent"},
      {"delivered", {}, -1, "delivered"},
      {"sent", {act("a", "read"), act("b", "delivered")}, 2, "delivered"},
      {"sent", {act("a", "played"), act("b", "read")}, 2, "read"},
      {"sent", {act("a", "played"), act("b", "played")}, 2, "played"},
      {"sent", {act("a", "read"), act("a", "read"), act("", "read")}, 2, "sent"},
      {"sent", {act("a", "sent"), act("b", "received")}, 1, "sent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AggregateGroupReceiptStatus(c.fallback, c.acts, c.recipients), c.want) << c.recipients;
}

}  // namespace
}  // namespace vyn::whatsapp::testing
