#pragma once
// A connected service whose notifications land in a probe: the fixture the event suites share.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "notify/notifier.hpp"
#include "service_fixture.hpp"

namespace vyn::whatsapp::testing {

inline const std::string kAna = "5511911111111@s.whatsapp.net";
inline const std::string kGroup = "120363000000000001@g.us";

// Counts notifications; the clock moves ten seconds per request so none is rate-limited.
struct NotifierProbe {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  std::atomic<int64_t> ticks{0};
  std::shared_ptr<notify::Notifier> Make() {
    return std::make_shared<notify::Notifier>(
        [this] { return notify::Clock::time_point{} + std::chrono::seconds(10 * ++ticks); },
        [this](const std::string& t, const std::string& b) {
          std::lock_guard lk(mu);
          shown.emplace_back(t, b);
          return base::Ok();
        });
  }
};

class EventsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    StartConnected();
    notifier_ = probe_.Make();
    svc_->SetNotifier(notifier_);
  }
  // The service holds the notifier, whose toasts write into the probe: both go first.
  void TearDown() override {
    svc_.reset();
    // Joins toasts still in flight even if something else keeps the notifier alive.
    notifier_->Shutdown();
    notifier_.reset();
  }
  std::vector<std::pair<std::string, std::string>> Shown() {
    notifier_->Shutdown();  // waits for the toasts in flight
    std::lock_guard lk(probe_.mu);
    return probe_.shown;
  }
  Message Own(const std::string& chat, const std::string& id) {
    EXPECT_TRUE(*svc_->Intake().StoreMessageWithMedia("sent", kSourceLocal, std::nullopt,
                                             Message{.ID = id, .ChatJID = chat, .Sender = "5511900000000:7@s.whatsapp.net",
                                                     .Content = "x", .Type = "text", .Timestamp = 10, .FromMe = true,
                                                     .DeliveryStatus = "sent"}));
    return *svc_->StoredChats().GetMessage(chat, id);
  }
  std::string Status(const std::string& chat, const std::string& id) {
    return svc_->StoredChats().GetMessage(chat, id)->DeliveryStatus;
  }
  wa::ReceiptEvent Receipt(const std::string& chat, const std::string& sender, std::vector<std::string> ids,
                           std::string type) {
    return wa::ReceiptEvent{.Chat = J(chat), .Sender = J(sender), .IsGroup = chat == kGroup,
                            .MessageIDs = std::move(ids), .Type = std::move(type), .Timestamp = 1700000100};
  }

  NotifierProbe probe_;
  std::shared_ptr<notify::Notifier> notifier_;
};

}  // namespace vyn::whatsapp::testing
