// Two services on one simulated network, in process: pairing, every message kind, receipts.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fake_client.hpp"
#include "service_fixture.hpp"
#include "testutil/tempdir.hpp"
#include "wa/sim/client.hpp"
#include "wa/sim/phone.hpp"
#include "wa/sim/server.hpp"

namespace vyn::whatsapp::testing {
namespace {

using ::testing::UnorderedElementsAre;

// Keeps the descriptors the service offers, never taking a transfer.
struct DescriptorTap : MediaPipelineLink {
  std::mutex mu;
  std::map<std::string, Descriptor> seen;
  bool Eligible(const Message& m, const Descriptor& d) override {
    std::lock_guard lk(mu);
    seen[m.ID] = d;
    return false;
  }
  base::Status Register(const Message&, const Descriptor&, std::string_view) override { return base::Ok(); }
  void Wake() override {}
  std::optional<std::string> CachedPath(std::string_view, std::string_view) override { return std::nullopt; }
};

struct Account {
  std::string phone;
  testutil::TempDir dir;
  Emits emits;
  std::shared_ptr<DescriptorTap> tap = std::make_shared<DescriptorTap>();
  std::unique_ptr<Service> svc;

  std::string JID() const { return phone + "@s.whatsapp.net"; }
};

class SimEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = wa::sim::Server::Start({.port = 0, .dataDir = netDir_.Path()});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    for (auto* a : {&a_, &b_}) a->svc.reset();
    server_->Stop();
  }

  void Pair(Account& acc) {
    ServiceOptions o;
    o.clientFactory = wa::sim::NewClientFactory({.networkURL = server_->NetworkURL()});
    acc.svc = NewService(acc.dir.Path(), media::Cache(), o);
    acc.svc->SetEmitter(acc.emits.Fn());
    acc.svc->SetMediaPipeline(acc.tap);
    acc.svc->OnStartup(base::Context::Background());
    ASSERT_TRUE(acc.svc->Connect());
    ASSERT_TRUE(acc.emits.WaitCount("wa:qr-code", 1));
    EXPECT_EQ(acc.svc->GetConnectionStatus().Status, "qr");
    std::string code = acc.emits.Payloads("wa:qr-code")[0]["code"];
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15)).first;
    auto scanned = wa::sim::PhoneRequest(ctx, server_->NetworkURL(), "phone.scan",
                                         base::Json{{"phone", acc.phone}, {"code", code}});
    ASSERT_TRUE(scanned) << scanned.error().Message();
    ASSERT_TRUE(acc.emits.WaitCount("wa:connected", 1));
    auto st = acc.svc->GetConnectionStatus();
    EXPECT_EQ(st.Status, "connected");
    EXPECT_THAT(st.JID, ::testing::StartsWith(acc.phone));
  }

  testutil::TempDir netDir_;
  std::unique_ptr<wa::sim::Server> server_;
  Account a_{.phone = "5511911111111"};
  Account b_{.phone = "5511922222222"};
};

TEST_F(SimEndToEnd, TwoServicesExchangeEveryKindAndSeeReceipts) {
  Pair(a_);
  Pair(b_);

  std::string file = a_.dir.Join("foto.png");
  ASSERT_TRUE(base::WriteFile(file, std::string(3000, 'p')));
  const std::string to = b_.phone;
  ASSERT_TRUE(a_.svc->SendText(to, "olá", ""));
  ASSERT_TRUE(a_.svc->SendLink(to, "https://loja.example", "veja"));
  ASSERT_TRUE(a_.svc->SendLocation(to, -23.5, -46.6));
  ASSERT_TRUE(a_.svc->SendContact(to, "Bia", "5511966666666"));
  ASSERT_TRUE(a_.svc->SendPoll(to, "Almoço?", {"sim", "não"}, 1));
  ASSERT_TRUE(a_.svc->SendMedia(to, "image", file, "foto"));
  ASSERT_TRUE(a_.svc->SendMedia(to, "document", file, ""));

  ASSERT_TRUE(b_.emits.WaitCount("wa:message", 7));
  std::vector<std::string> got;
  for (const auto& m : b_.svc->chatStore().GetMessages(a_.JID(), 20, 0)) got.push_back(m.Type + ":" + m.Content);
  // Messages sent within one second tie on their time, so their order is not fixed.
  EXPECT_THAT(got, UnorderedElementsAre("text:olá", "text:veja\nhttps://loja.example", "location:📍 Localização",
                               "contact:👤 Bia", "poll:📊 Almoço?", "image:foto", "document:📄 Documento"));
  EXPECT_EQ(b_.svc->chatStore().GetChat(a_.JID())->UnreadCount, 7);

  // The image as B received it downloads and decrypts to what A sent.
  auto incoming = b_.svc->chatStore().GetMessages(a_.JID(), 20, 0);
  auto image = *std::find_if(incoming.begin(), incoming.end(), [](const Message& m) { return m.Type == "image"; });
  EXPECT_EQ(image.MediaMime, "image/jpeg");
  Descriptor d;
  {
    std::lock_guard lk(b_.tap->mu);
    ASSERT_TRUE(b_.tap->seen.count(image.ID));
    d = b_.tap->seen[image.ID];
  }
  StringFile out;
  ASSERT_TRUE(b_.svc->mediaDownloadToFile(base::Context::Background(), out, d));
  EXPECT_EQ(out.data, std::string(3000, 'p'));

  // B's device acknowledged every message: A sees them delivered.
  auto own = a_.svc->chatStore().GetMessages(b_.JID(), 20, 0);
  ASSERT_EQ(own.size(), 7u);
  const std::string first =
      std::find_if(own.begin(), own.end(), [](const Message& m) { return m.Content == "olá"; })->ID;
  ASSERT_TRUE(a_.emits.WaitCount("wa:receipt", 1));
  // Reading on B sends read receipts that A records.
  ASSERT_TRUE(b_.svc->MarkChatRead(a_.JID()));
  EXPECT_EQ(b_.svc->chatStore().GetChat(a_.JID())->UnreadCount, 0);
  int before = a_.emits.Count("wa:receipt");
  bool read = false;
  for (int n = before + 1; !read && a_.emits.WaitCount("wa:receipt", n); ++n)
    read = a_.svc->chatStore().GetMessage(b_.JID(), first)->DeliveryStatus == "read";
  EXPECT_TRUE(read);

  // And the other way round.
  ASSERT_TRUE(b_.svc->SendText(a_.phone, "obrigado", ""));
  ASSERT_TRUE(a_.emits.WaitCount("wa:message", 1));
  EXPECT_EQ(a_.svc->chatStore().GetChat(b_.JID())->LastMessage->Content, "obrigado");
}

}  // namespace
}  // namespace vyn::whatsapp::testing
