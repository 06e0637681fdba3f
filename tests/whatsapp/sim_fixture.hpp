/*
 * Starts a simulated network server for each test and pairs accounts to it, each through its own
 * service. Pair builds a service with a simulated-client factory, waits for the QR code, asks the
 * server to scan that code as the account's phone, and then waits for wa:connected. Each account's
 * DescriptorTap records the media descriptors the service offers, so tests can download a message
 * themselves. TearDown destroys both services before it stops the server.
 */
#pragma once
// Accounts paired by QR on an in-process simulated network, each with its own service.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "testutil/tempdir.hpp"
#include "wa/sim/client.hpp"
#include "simnet/phone.hpp"
#include "simnet/server.hpp"

namespace vyn::whatsapp::testing {

// Keeps the descriptors the service offers, never taking a transfer.
struct DescriptorTap : MediaPipelineLink {
  std::mutex mu;
  std::map<std::string, Descriptor> seen;
  // Stores each descriptor under its message ID, replacing any earlier one for the same ID, and
  // returning false turns down every transfer; the lock guards against the service's threads.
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
  // The service and the test share the tap, and the test reads seen under mu.
  std::shared_ptr<DescriptorTap> tap = std::make_shared<DescriptorTap>();
  std::unique_ptr<Service> svc;

  std::string JID() const { return phone + "@s.whatsapp.net"; }
};

class SimEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = simnet::Server::Start({.port = 0, .dataDir = netDir_.Path()});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The services are destroyed while the server is still running.
    for (auto* a : {&a_, &b_}) a->svc.reset();
    server_->Stop();
  }

  // adjust changes the service's options before it is built.
  void Pair(Account& acc, const std::function<void(ServiceOptions&)>& adjust = nullptr) {
    ServiceOptions o;
    // The default client factory points at this test's server; adjust may replace it.
    o.clientFactory = wa::sim::NewClientFactory({.networkURL = server_->NetworkURL()});
    if (adjust) adjust(o);
    auto cache = media::NewCache(acc.dir.Path());
    ASSERT_TRUE(cache) << cache.error().Message();
    acc.svc = NewService(acc.dir.Path(), *cache, o);
    acc.svc->SetEmitter(acc.emits.Fn());
    acc.svc->SetMediaPipeline(acc.tap);
    acc.svc->OnStartup(base::Context::Background());
    ASSERT_TRUE(acc.svc->Session().Connect());
    ASSERT_TRUE(acc.emits.WaitCount("wa:qr-code", 1));
    EXPECT_EQ(acc.svc->Session().GetConnectionStatus().Status, "qr");
    // The code comes from the first qr-code payload, because the wait above ensured that one
    // exists.
    std::string code = acc.emits.Payloads("wa:qr-code")[0]["code"];
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)).first;
    // The server acts as the account's phone and scans the code, which completes the pairing.
    auto scanned = simnet::PhoneRequest(ctx, server_->NetworkURL(), "phone.scan",
                                         base::Json{{"phone", acc.phone}, {"code", code}});
    ASSERT_TRUE(scanned) << scanned.error().Message();
    ASSERT_TRUE(acc.emits.WaitCount("wa:connected", 1));
    auto st = acc.svc->Session().GetConnectionStatus();
    EXPECT_EQ(st.Status, "connected");
    // The paired JID begins with the phone number that scanned the code.
    EXPECT_THAT(st.JID, ::testing::StartsWith(acc.phone));
  }

  testutil::TempDir netDir_;
  std::unique_ptr<simnet::Server> server_;
  Account a_{.phone = "5511911111111"};
  Account b_{.phone = "5511922222222"};
};

}  // namespace vyn::whatsapp::testing
