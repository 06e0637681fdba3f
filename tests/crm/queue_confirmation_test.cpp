// The queue's side of a confirmation: the preview and its masked recipients, the next delivery to
// confirm, and confirmations that are stale, promoted or rejected.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "queue_fixture.hpp"

namespace vyn::crm {
namespace {

using namespace testing;

// The preview lists every item a confirmation can take (all `received` items with a live
// reservation, beyond the first hundred) and nothing it would refuse.
TEST_F(QueueTest, PreviewListsEveryConfirmableItem) {
  // 150 numbered items are joined by an unsupported location item and an item whose reservation
  // expired a second ago. d2's item is confirmed, and m-149 is set to confirmed directly. Total
  // counts all 152 items of d1, while Items holds only the 149 still received with a live
  // reservation, from m-0 to m-148.
  auto b = Numbered("d1", 150);
  b.Items.push_back(Item("loc", "d1", R"({"kind":"location"})"));
  b.Items.push_back(Item("gone", "d1"));
  b.Items.back().ReservationExpiresAt = base::Now() - std::chrono::seconds(1);
  Ingest(b);
  Ingest(Batch("d2", {Item("x", "d2")}));
  Confirm("d2", {"x"});
  Exec("UPDATE crm_queue_items SET status = 'confirmed' WHERE client_message_id = 'm-149'");

  TenantIdentity tenant{3, "Loja"};
  InstanceIdentity instance{7, "Centro", "*****0000"};
  auto p = queue_->GetDeliveryPreview(ctx_, "d1", tenant, instance);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Total, 152);
  ASSERT_EQ(p->Items.size(), 149u);
  for (int i = 0; i < 149; ++i) EXPECT_EQ(p->Items[i].ClientMessageID, "m-" + std::to_string(i));

  // An unknown delivery fails with the sqlite no-rows error rather than giving an empty preview.
  auto missing = queue_->GetDeliveryPreview(ctx_, "nope", tenant, instance);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::sqlite::kNoRows));
}

TEST_F(QueueTest, PreviewItemsAndJSON) {
  const std::string long161(161, 'a');
  // Text longer than 160 code points is cut to 160 and followed by "…". The count is in code
  // points, not bytes, so 159 'x' plus "çãé" becomes 159 'x', "ç" and "…". Media and documents
  // show their caption, and a non-string body gives an empty preview.
  const std::string accents = std::string(159, 'x') + "çãé";  // 162 code points, 165 bytes
  struct Case {
    std::string destination, name, content;
    PreviewItem want;
  };
  const Case cases[] = {
      {"+55 (11) 98888-1234", "Ana", TextContent("Olá"), {"", "*****1234", "Ana", "text", "Olá"}},
      {"1234", "", TextContent("curto"), {"", "1234", "", "text", "curto"}},
      {"5511988881234@s.whatsapp.net", "", R"({"kind":"media","mediaType":"image","caption":"foto"})",
       {"", "*****1234", "", "image", "foto"}},
      {"12345", "", R"({"kind":"document","body":"","caption":"nota"})", {"", "*****2345", "", "document", "nota"}},
      {"99", "", TextContent(long161), {"", "99", "", "text", std::string(160, 'a') + "…"}},
      {"99", "", TextContent(std::string(160, 'a')), {"", "99", "", "text", std::string(160, 'a')}},
      {"99", "", TextContent(accents), {"", "99", "", "text", std::string(159, 'x') + "ç…"}},
      {"99", "", R"({"kind":"video","body":5})", {"", "99", "", "video", ""}},
  };
  std::vector<OutboundItem> items;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto it = Item("p" + std::to_string(i), "d1", cases[i].content);
    it.Destination = cases[i].destination;
    it.RecipientName = cases[i].name;
    items.push_back(it);
  }
  Ingest(Batch("d1", items));
  // The instance's third field is empty here, and the preview still succeeds.
  auto p = queue_->GetDeliveryPreview(ctx_, "d1", {3, "Loja"}, {7, "Centro", ""});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Items.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto want = cases[i].want;
    want.ClientMessageID = "p" + std::to_string(i);
    EXPECT_EQ(p->Items[i], want) << i;
  }

  // In the JSON, tenant and instance carry only id and name, so the instance's third field is not
  // written.
  base::Json j = *p;
  EXPECT_EQ(j["deliveryId"], "d1");
  EXPECT_EQ(j["tenant"], (base::Json{{"id", 3}, {"name", "Loja"}}));
  EXPECT_EQ(j["instance"], (base::Json{{"id", 7}, {"name", "Centro"}}));
  EXPECT_EQ(j["total"], 8);
  EXPECT_EQ(j["items"][0].dump(),
            R"({"clientMessageId":"p0","recipient":"*****1234","recipientName":"Ana","kind":"text","preview":"Olá"})");
  // An empty recipient name is left out of the JSON item rather than written as an empty string.
  EXPECT_FALSE(j["items"][1].contains("recipientName"));

  // Nothing to list is an empty list, not null.
  ASSERT_TRUE(queue_->Cancel(ctx_, {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}));
  base::Json empty = *queue_->GetDeliveryPreview(ctx_, "d1", {}, {});
  EXPECT_TRUE(empty["items"].is_array());
  EXPECT_TRUE(empty["items"].empty());
}

// NextPendingDeliveryID gives an empty string, not an error, when no batch has a received item
// with a live reservation. Batches holding only unsupported, confirmed or expired items are passed
// over. "second" is returned before "third", and rejecting it moves the answer on.
TEST_F(QueueTest, NextPendingDeliverySkipsBatchesWithoutReceivedItems) {
  auto next = [&] {
    auto r = queue_->NextPendingDeliveryID(ctx_);
    EXPECT_TRUE(r);
    return r ? *r : "<error>";
  };
  EXPECT_EQ(next(), "");
  Ingest(Batch("only-unsupported", {Item("u", "only-unsupported", R"({"kind":"location"})")}));
  Ingest(Batch("confirmed", {Item("c", "confirmed")}));
  Confirm("confirmed", {"c"});
  auto expired = Item("e", "expired");
  expired.ReservationExpiresAt = base::Now() - std::chrono::seconds(1);
  Ingest(Batch("expired", {expired}));
  EXPECT_EQ(next(), "");
  Ingest(Batch("second", {Item("s", "second")}));
  Ingest(Batch("third", {Item("t", "third")}));
  EXPECT_EQ(next(), "second");
  ASSERT_TRUE(queue_->RejectDelivery(ctx_, "second"));
  EXPECT_EQ(next(), "third");
}

// A stale confirmation fails with the fixed text and writes nothing.
TEST_F(QueueTest, StaleConfirmationsWriteNothing) {
  auto b = Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("late", "d1"), Item("done", "d1")});
  b.Items[2].ReservationExpiresAt = base::Now() - std::chrono::milliseconds(1);
  Ingest(b);
  Ingest(Batch("d2", {Item("other", "d2")}));
  Exec("UPDATE crm_queue_items SET status = 'sent' WHERE client_message_id = 'done'");
  struct Case {
    const char* name;
    std::string confirmation, delivery;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"expired reservation", "c1", "d1", {"a", "late"}},
      {"item of another delivery", "c1", "d1", {"a", "other"}},
      {"unknown item", "c1", "d1", {"a", "zzz"}},
      {"item already sent", "c1", "d1", {"done"}},
      {"id twice", "c1", "d1", {"a", "a"}},
      {"no items", "c1", "d1", {}},
      {"no confirmation id", "", "d1", {"a"}},
      {"no delivery", "c1", "", {"a"}},
  };
  // Every case fails with a message and an error both equal to kErrStaleConfirmation. Afterwards
  // no confirmation row exists, d1 stays awaiting_confirmation and a stays received, even where a
  // valid id was listed next to a bad one.
  for (const auto& c : cases) {
    auto st = queue_->CreatePendingConfirmation(ctx_, c.confirmation, c.delivery, c.ids);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), kErrStaleConfirmation) << c.name;
    EXPECT_TRUE(st.error().Is(kErrStaleConfirmation)) << c.name;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM crm_confirmations"), 0);
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches WHERE delivery_id = 'd1'"), "awaiting_confirmation");
  EXPECT_EQ(Status("a"), "received");
}

// Creating a confirmation moves the batch to confirming and stores the ids as a JSON array in
// request order. Promotion needs exactly that set: subsets, supersets, duplicates, an empty list
// and another delivery id are all refused, and none of them change item status.
TEST_F(QueueTest, PromotionMatchesTheRecordedIds) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("c", "d1")}));
  ASSERT_TRUE(queue_->CreatePendingConfirmation(ctx_, "c1", "d1", {"a", "b"}));
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirming");
  EXPECT_EQ(Text("SELECT item_ids_json FROM crm_confirmations"), R"(["a","b"])");

  const std::vector<std::string> refused[] = {{"a"}, {"a", "b", "c"}, {"a", "a"}, {"a", "b", "b"}, {}};
  for (const auto& ids : refused) {
    auto st = queue_->PromoteConfirmation(ctx_, "c1", "d1", ids);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kErrStaleConfirmation);
  }
  auto st = queue_->PromoteConfirmation(ctx_, "c1", "other", {"a", "b"});
  EXPECT_FALSE(st);
  EXPECT_EQ(Status("a"), "received");
  EXPECT_EQ(Status("c"), "received");

  // Another order is the same set; the unpicked item is dropped.
  ASSERT_TRUE(queue_->PromoteConfirmation(ctx_, "c1", "d1", {"b", "a"}));
  EXPECT_EQ(Status("a"), "confirmed");
  EXPECT_EQ(Status("b"), "confirmed");
  EXPECT_EQ(Status("c"), "cancelled");
  // Each promoted item records its confirmation id. confirmed_count is 2, the picked items, not
  // the 3 ingested.
  EXPECT_EQ(Text("SELECT desktop_confirmation_id FROM crm_queue_items WHERE client_message_id = 'a'"), "c1");
  EXPECT_EQ(Text("SELECT status FROM crm_confirmations"), "confirmed");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "confirmed");
  EXPECT_EQ(Int("SELECT confirmed_count FROM crm_queue_batches"), 2);
  // Once promoted, the same confirmation cannot be promoted again.
  EXPECT_FALSE(queue_->PromoteConfirmation(ctx_, "c1", "d1", {"a", "b"}));
}

// Items of the same delivery that arrive after the user asked for the confirmation were never
// shown, so the promotion does not drop them.
TEST_F(QueueTest, PromotionKeepsItemsThatArrivedAfterTheRequest) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1")}));
  ASSERT_TRUE(queue_->CreatePendingConfirmation(ctx_, "c1", "d1", {"a"}));
  // The new item reaches the same delivery after c1 was created. Only b, which existed then and
  // was not picked, is cancelled.
  Ingest(Batch("d1", {Item("new", "d1")}));
  ASSERT_TRUE(queue_->PromoteConfirmation(ctx_, "c1", "d1", {"a"}));
  EXPECT_EQ(Status("b"), "cancelled");
  EXPECT_EQ(Status("new"), "received");
}

TEST_F(QueueTest, RejectCancelsOpenItemsBatchAndPendingConfirmations) {
  Ingest(Batch("d1", {Item("a", "d1"), Item("b", "d1"), Item("c", "d1")}));
  ASSERT_TRUE(queue_->CreatePendingConfirmation(ctx_, "c1", "d1", {"a"}));
  Exec("UPDATE crm_queue_items SET status = 'sent' WHERE client_message_id = 'c'");
  // Rejection cancels the open items a and b, leaves the sent item c alone, and marks the batch
  // cancelled and c1 rejected.
  ASSERT_TRUE(queue_->RejectDelivery(ctx_, "d1"));
  EXPECT_EQ(Status("a"), "cancelled");
  EXPECT_EQ(Status("b"), "cancelled");
  EXPECT_EQ(Status("c"), "sent");
  EXPECT_EQ(Text("SELECT status FROM crm_queue_batches"), "cancelled");
  EXPECT_EQ(Text("SELECT status FROM crm_confirmations"), "rejected");
  // A pending confirmation that was rejected can no longer be promoted.
  EXPECT_FALSE(queue_->PromoteConfirmation(ctx_, "c1", "d1", {"a"}));
}

TEST(MaskRecipientTest, KeepsLastFourDigits) {
  // Only digits are kept, and the last four follow five asterisks. Four or fewer digits are shown
  // bare, so "+1-2" gives "12", and input with no digits gives an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"+55 (11) 98888-1234", "*****1234"}, {"12345", "*****2345"}, {"1234", "1234"}, {"+1-2", "12"}, {"abc", ""}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskRecipient(in), want) << in;
}

}  // namespace
}  // namespace vyn::crm
