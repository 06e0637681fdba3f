#pragma once
// The simulated network and real clients in one process on a random loopback port: the fixture
// and helpers the conformance suites share (each suite file is one concern of the network).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/sqlite.hpp"
#include "base/strings.hpp"
#include "testutil/tempdir.hpp"
#include "wa/client.hpp"
#include "wa/mediacrypto.hpp"
#include "wa/sim/client.hpp"
#include "wa/sim/frame.hpp"
#include "simnet/phone.hpp"
#include "simnet/server.hpp"
#include "simnet/http_ws_server.hpp"

namespace vyn::simnet::conformance {

using namespace wa;
using namespace wa::sim;

using namespace std::chrono_literals;
using base::Json;

// Bounds a hang only: every wait is on a condition.
constexpr auto kWait = 60s;

inline base::Context Deadline(std::chrono::seconds s = kWait) {
  return base::Context::WithTimeout(base::Context::Background(), s).first;
}

inline JID J(const std::string& s) { return *ParseJIDText(s); }
inline JID Phone(const std::string& digits) { return JID(digits, std::string(kUserServer)); }

// Collects a client's events; waits are on a predicate, never on time alone.
class EventLog {
 public:
  void Add(const Event& e) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }

  // The first event of type T at or after position from that satisfies pred.
  template <typename T>
  std::optional<T> Wait(std::function<bool(const T&)> pred = nullptr, size_t from = 0) {
    std::unique_lock lk(mu_);
    std::optional<T> found;
    cv_.wait_for(lk, kWait, [&] {
      for (size_t i = from; i < events_.size(); ++i)
        if (auto* v = std::get_if<T>(&events_[i]); v && (!pred || pred(*v))) {
          found = *v;
          return true;
        }
      return false;
    });
    return found;
  }

  // Every event of type T so far, from position from on.
  template <typename T>
  std::vector<T> All(size_t from = 0) {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    for (size_t i = from; i < events_.size(); ++i)
      if (auto* v = std::get_if<T>(&events_[i])) out.push_back(*v);
    return out;
  }

  std::optional<Event> FirstFrom(size_t from) {
    std::lock_guard lk(mu_);
    if (from >= events_.size()) return std::nullopt;
    return events_[from];
  }

  size_t Size() {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Keeps what a client logs; waits are on a predicate.
class LogRecorder : public Logger {
 public:
  void Log(LogLevel level, std::string_view message) const override {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(level, std::string(message));
    }
    cv_.notify_all();
  }
  bool Wait(LogLevel level, const std::string& part) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] {
      for (const auto& [l, m] : lines_)
        if (l == level && m.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::pair<LogLevel, std::string>> lines_;
};

inline ClientOptions FastOptions(const std::string& url) {
  ClientOptions o;
  o.networkURL = url;
  o.backoff = BackoffPolicy{20ms, 200ms, 0.2};
  o.requestTimeout = kWait;
  return o;
}

struct TestDevice {
  testutil::TempDir dir;
  std::shared_ptr<DeviceStore> store;
  EventLog log;  // outlives the client, whose threads write to it
  std::unique_ptr<Client> client;
  std::string phone;

  TestDevice(const std::string& url, ClientOptions opts = {}, std::shared_ptr<Logger> logger = nullptr) {
    store = *DeviceStore::Open(dir.Join("device.db"));
    if (opts.networkURL.empty()) opts = FastOptions(url);
    client = NewClient(store, opts, std::move(logger));
    client->AddEventHandler([this](const Event& e) {
      log.Add(e);
      return base::Ok();
    });
  }
  JID Me() const { return Phone(phone); }
};

class Conformance : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(0); }

  void StartServer(uint16_t port, bool demo = false, int flushBatch = 500) {
    auto s = Server::Start(ServerOptions{port, data_.Path(), demo, flushBatch});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    url_ = server_->NetworkURL();
  }

  Json PhoneOp(const std::string& op, const Json& args) {
    auto r = PhoneRequest(Deadline(), url_, op, args);
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().Message());
    return r ? *r : Json();
  }

  static CompanionProps Props(bool fullSync = false, uint32_t days = 0) {
    CompanionProps props;
    props.Os = "Chrome (Linux)";
    props.PlatformType = 1;
    props.RequireFullSync = fullSync;
    props.FullSyncDaysLimit = days;
    return props;
  }

  // Links a new device to phone through the pairing queue and a phone scan.
  std::unique_ptr<TestDevice> Pair(const std::string& phone, CompanionProps props = Props(),
                                   std::shared_ptr<Logger> logger = nullptr) {
    auto d = std::make_unique<TestDevice>(url_, ClientOptions{}, std::move(logger));
    d->phone = phone;
    auto qr = d->client->GetQRChannel(base::Context::Background());
    EXPECT_TRUE(qr);
    d->client->SetCompanionProps(props);
    EXPECT_TRUE(d->client->Connect());
    auto st = ScanNextCode(Deadline(), url_, **qr, phone);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(d->log.Wait<Connected>());
    return d;
  }

  testutil::TempDir data_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

inline MessageContent Text(const std::string& s) {
  MessageContent m;
  m.Conversation = s;
  return m;
}

inline auto WithID(const std::string& id) {
  return std::function<bool(const MessageEvent&)>([id](const MessageEvent& m) { return m.Info.ID == id; });
}

}  // namespace vyn::simnet::conformance
