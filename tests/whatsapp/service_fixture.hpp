#pragma once
// A service on a temporary directory with a scripted client, its events recorded.
#include <gtest/gtest.h>

#include "fake_client.hpp"
#include "testutil/tempdir.hpp"
#include "wa/device_store.hpp"
#include "whatsapp/service.hpp"

namespace vyn::whatsapp::testing {

inline const wa::JID kOwnDevice{"5511900000000", "s.whatsapp.net"};

inline wa::JID J(const std::string& text) { return *wa::ParseJIDText(text); }

inline wa::MessageEvent TextEvent(const std::string& chat, const std::string& sender, const std::string& id,
                                  const std::string& text, int64_t ts = 1700000000, const std::string& push = "Ana") {
  wa::MessageEvent e;
  e.Info.Chat = J(chat);
  e.Info.Sender = J(sender);
  e.Info.ID = id;
  e.Info.PushName = push;
  e.Info.Timestamp = ts;
  e.Info.IsGroup = chat.find("@g.us") != std::string::npos;
  wa::MessageContent c;
  c.Conversation = text;
  e.Message = c;
  return e;
}

class ServiceFixture : public ::testing::Test {
 protected:
  ServiceOptions Options() {
    ServiceOptions o;
    o.clientFactory = net_.Factory();
    // Far enough away that no pass runs unless a test waits for it; Disconnect cancels them.
    o.namePassWaits = {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
    return o;
  }

  void Start(ServiceOptions o) {
    svc_ = NewService(tmp_.Path(), media::Cache(), std::move(o));
    svc_->SetEmitter(emits_.Fn());
    svc_->OnStartup(base::Context::Background());
  }
  void Start() { Start(Options()); }

  // Writes a paired identity into the device store file before Connect.
  void SeedPairedDevice(const std::string& pushName = "Loja") {
    auto store = wa::DeviceStore::Open(tmp_.Join(kDeviceStoreFile));
    ASSERT_TRUE(store) << store.error().Message();
    wa::JID dev = kOwnDevice;
    dev.Device = 7;
    ASSERT_TRUE((*store)->SaveIdentity(dev, pushName, "android", "token"));
    ASSERT_TRUE((*store)->Close());
  }

  // A started service connected as a paired device.
  void StartConnected() {
    SeedPairedDevice();
    Start();
    ASSERT_TRUE(svc_->Connect());
    ASSERT_TRUE(emits_.WaitCount("wa:connected", 1));
    emits_.Clear();
  }

  void Deliver(wa::Event e) {
    auto& c = net_.Last();
    c.Deliver(std::move(e));
    c.WaitIdle();
  }

  testutil::TempDir tmp_;
  FakeNet net_;
  Emits emits_;
  std::unique_ptr<Service> svc_;
};

}  // namespace vyn::whatsapp::testing
