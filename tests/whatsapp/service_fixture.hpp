#pragma once
#include <chrono>
#include <thread>
// A service on a temporary directory with a scripted client, its events recorded.
#include <algorithm>
#include <span>

#include <gtest/gtest.h>

#include "fake_client.hpp"
#include "testutil/tempdir.hpp"
#include "wa/device_store.hpp"
#include "whatsapp/account.hpp"
#include "whatsapp/intake.hpp"
#include "whatsapp/sender.hpp"
#include "whatsapp/service.hpp"
#include "whatsapp/session.hpp"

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

// A download target in memory.
struct StringFile : wa::DownloadFile {
  std::string data;
  size_t pos = 0;
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = ReadAt(buf, static_cast<int64_t>(pos));
    if (n) pos += *n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    auto n = WriteAt(d, static_cast<int64_t>(pos));
    if (n) pos += *n;
    return n;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(pos) : static_cast<int64_t>(data.size());
    if (base + offset < 0) return base::Error("negative offset");
    pos = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(pos);
  }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    auto off = static_cast<size_t>(offset);
    if (off >= data.size()) return size_t{0};
    size_t n = std::min(buf.size(), data.size() - off);
    std::copy_n(data.data() + off, n, buf.data());
    return n;
  }
  base::Result<size_t> WriteAt(std::string_view d, int64_t offset) override {
    auto off = static_cast<size_t>(offset);
    if (data.size() < off + d.size()) data.resize(off + d.size());
    std::copy(d.begin(), d.end(), data.begin() + static_cast<std::ptrdiff_t>(off));
    return d.size();
  }
  base::Status Truncate(int64_t size) override {
    data.resize(static_cast<size_t>(size));
    return base::Ok();
  }
  base::Result<int64_t> Stat() override { return static_cast<int64_t>(data.size()); }
};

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
    ASSERT_TRUE(svc_->Session().Connect());
    ASSERT_TRUE(emits_.WaitCount("wa:connected", 1));
    net_.Last().WaitIdle();  // the rest of the connected event's handling too
    emits_.Clear();
  }

  // Waits for cond, set by the service's background work; false only if it never holds (the
  // deadline bounds a hang, it is not a timing).
  template <typename Cond>
  static bool Eventually(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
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
