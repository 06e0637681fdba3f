// Two services on one simulated network, in process: pairing, every message kind, receipts.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fake_client.hpp"
#include "sim_fixture.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::UnorderedElementsAre;

TEST_F(SimEndToEnd, TwoServicesExchangeEveryKindAndSeeReceipts) {
  Pair(a_);
  Pair(b_);

  std::string file = a_.dir.Join("foto.png");
  ASSERT_TRUE(base::WriteFile(file, std::string(3000, 'p')));
  const std::string to = b_.phone;
  ASSERT_TRUE(a_.svc->Sending().SendText(to, "olá", ""));
  ASSERT_TRUE(a_.svc->Sending().SendLink(to, "https://loja.example", "veja"));
  ASSERT_TRUE(a_.svc->Sending().SendLocation(to, -23.5, -46.6));
  ASSERT_TRUE(a_.svc->Sending().SendContact(to, "Bia", "5511966666666"));
  ASSERT_TRUE(a_.svc->Sending().SendPoll(to, "Almoço?", {"sim", "não"}, 1));
  ASSERT_TRUE(a_.svc->Sending().SendMedia(to, "image", file, "foto"));
  ASSERT_TRUE(a_.svc->Sending().SendMedia(to, "document", file, ""));

  ASSERT_TRUE(b_.emits.WaitCount("wa:message", 7));
  std::vector<std::string> got;
  for (const auto& m : b_.svc->StoredChats().GetMessages(a_.JID(), 20, 0)) got.push_back(m.Type + ":" + m.Content);
  // Messages sent within one second tie on their time, so their order is not fixed.
  EXPECT_THAT(got, UnorderedElementsAre("text:olá", "text:veja\nhttps://loja.example", "location:📍 Localização",
                               "contact:👤 Bia", "poll:📊 Almoço?", "image:foto", "document:📄 Documento"));
  EXPECT_EQ(b_.svc->StoredChats().GetChat(a_.JID())->UnreadCount, 7);

  // The image as B received it downloads and decrypts to what A sent.
  auto incoming = b_.svc->StoredChats().GetMessages(a_.JID(), 20, 0);
  auto image = *std::find_if(incoming.begin(), incoming.end(), [](const Message& m) { return m.Type == "image"; });
  EXPECT_EQ(image.MediaMime, "image/jpeg");
  Descriptor d;
  {
    std::lock_guard lk(b_.tap->mu);
    ASSERT_TRUE(b_.tap->seen.count(image.ID));
    d = b_.tap->seen[image.ID];
  }
  StringFile out;
  ASSERT_TRUE(b_.svc->MediaLink().DownloadToFile(base::Context::Background(), out, d));
  EXPECT_EQ(out.data, std::string(3000, 'p'));

  // B's device acknowledged every message: A sees them delivered.
  auto own = a_.svc->StoredChats().GetMessages(b_.JID(), 20, 0);
  ASSERT_EQ(own.size(), 7u);
  const std::string first =
      std::find_if(own.begin(), own.end(), [](const Message& m) { return m.Content == "olá"; })->ID;
  ASSERT_TRUE(a_.emits.WaitCount("wa:receipt", 1));
  // Reading on B sends read receipts that A records.
  ASSERT_TRUE(b_.svc->Sending().MarkChatRead(a_.JID()));
  EXPECT_EQ(b_.svc->StoredChats().GetChat(a_.JID())->UnreadCount, 0);
  // The read receipt may already be in: the count is taken, then the state checked, and only then
  // is one more receipt awaited.
  auto isRead = [&] { return a_.svc->StoredChats().GetMessage(b_.JID(), first)->DeliveryStatus == "read"; };
  int seen = a_.emits.Count("wa:receipt");
  bool read = isRead();
  while (!read && a_.emits.WaitCount("wa:receipt", ++seen)) read = isRead();
  EXPECT_TRUE(read);

  // And the other way round.
  ASSERT_TRUE(b_.svc->Sending().SendText(a_.phone, "obrigado", ""));
  ASSERT_TRUE(a_.emits.WaitCount("wa:message", 1));
  EXPECT_EQ(a_.svc->StoredChats().GetChat(b_.JID())->LastMessage->Content, "obrigado");
}

}  // namespace
}  // namespace vyn::whatsapp::testing
