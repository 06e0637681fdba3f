#pragma once
// A pass-through between vyn-desktop and the simulated network that can keep one send's answer
// from the program (the network delivered the message; the program never learns it).
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "wa/sim/frame.hpp"
#include "simnet/server.hpp"
#include "simnet/http_ws_server.hpp"

namespace vyn::apptest {

using namespace std::chrono_literals;

// Stands between the program and the simulated network and passes every frame on. It counts the
// network's answers to the program's sends (each one a message the network has taken), and on
// request keeps the next such answer from the program: the recipient has the message, the
// program never learns it.
class SendTap {
 public:
  // network: the network's WebSocket address; http: its HTTP origin (http://127.0.0.1:PORT).
  SendTap(std::string network, std::string http) : network_(std::move(network)), http_(std::move(http)) {
    simnet::ServerHandlers h;
    h.open = [this](const std::shared_ptr<simnet::WsConn>& c) { OnOpen(c); };
    h.message = [this](const std::shared_ptr<simnet::WsConn>& c, std::string text) { OnDown(c, std::move(text)); };
    h.close = [this](const std::shared_ptr<simnet::WsConn>& c) {
      std::lock_guard lk(mu_);
      if (auto it = links_.find(c->Id()); it != links_.end()) {
        it->second->closed = true;
        it->second->cancel();
      }
    };
    h.oversized = [](const std::shared_ptr<simnet::WsConn>&, size_t n) { ADD_FAILURE() << "frame of " << n; };
    h.http = [this](const wa::sim::HttpRequest& r) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
      auto res = wa::sim::HttpDo(ctx, r.method, http_ + r.target, r.body, r.contentType, 128u << 20);
      cancel();
      return res ? *res : wa::sim::HttpResponse{.status = 502, .body = res.error().Message()};
    };
    auto s = simnet::HttpWsServer::Listen(0, std::move(h));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) server_ = std::move(*s);
  }

  ~SendTap() {
    if (server_) server_->Stop();
    std::map<uint64_t, std::shared_ptr<Link>> links;
    {
      std::lock_guard lk(mu_);
      links.swap(links_);
    }
    for (auto& [id, l] : links) {
      l->cancel();
      if (l->pump.joinable()) l->pump.join();
    }
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(server_ ? server_->Port() : 0) + "/ws"; }

  int Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }
  // Waits until the network has answered n sends in all.
  bool WaitAnswered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 120s, [&] { return answered_ >= n; });
  }
  // The sends the program put on the wire to a recipient JID ("<phone>@…") whatever came of them.
  int SendsTo(const std::string& phone) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [to, count] : sent_)
      if (to.rfind(phone + "@", 0) == 0) n += count;
    return n;
  }
  // The next answer to a send goes no further; returns the recipient ("to") of that send once it
  // has been held back, empty after the deadline.
  std::string HoldNextAnswer() {
    std::unique_lock lk(mu_);
    hold_ = true;
    held_.clear();
    cv_.wait_for(lk, 120s, [&] { return !held_.empty(); });
    return held_;
  }

 private:
  struct Link {
    std::unique_ptr<wa::sim::WsClient> up = wa::sim::WsClient::New();
    base::CancelFn cancel;
    std::thread pump;
    bool closed = false;  // guarded by the tap's mu_: the program's side has gone
    std::mutex mu;  // guards the fields below
    bool open = false;
    std::vector<std::string> early;         // the program's frames before the network's side opened
    std::map<int64_t, std::string> sends;  // request id → recipient, until answered
  };

  void OnOpen(const std::shared_ptr<simnet::WsConn>& c) {
    auto l = std::make_shared<Link>();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    l->cancel = cancel;
    {
      std::lock_guard lk(mu_);
      links_[c->Id()] = l;
    }
    Link* raw = l.get();
    l->pump = std::thread([this, raw, c, ctx] {
      (void)raw->up->Run(
          ctx, network_,
          [raw] {
            std::lock_guard lk(raw->mu);
            raw->open = true;
            for (auto& t : raw->early) raw->up->Send(std::move(t));
            raw->early.clear();
          },
          [this, raw, c](std::string text) {
            if (OnUp(*raw, text)) c->Send(std::move(text));
          });
      c->Close();
    });
  }

  // From the program to the network.
  void OnDown(const std::shared_ptr<simnet::WsConn>& c, std::string text) {
    std::shared_ptr<Link> l;
    {
      std::lock_guard lk(mu_);
      if (auto it = links_.find(c->Id()); it != links_.end()) l = it->second;
    }
    if (!l) return;
    std::lock_guard lk(l->mu);
    if (auto f = wa::sim::DecodeFrame(text); f && f->kind == wa::sim::FrameKind::Request && f->name == "send") {
      l->sends[f->id] = f->body.value("to", "");
      std::lock_guard lk2(mu_);
      ++sent_[f->body.value("to", "")];
    }
    if (l->open) {
      l->up->Send(std::move(text));
    } else {
      l->early.push_back(std::move(text));
    }
  }

  // From the network to the program; false when the frame is held back.
  bool OnUp(Link& l, const std::string& text) {
    auto f = wa::sim::DecodeFrame(text);
    if (!f || f->kind != wa::sim::FrameKind::Response) return true;
    std::string to;
    {
      std::lock_guard lk(l.mu);
      auto it = l.sends.find(f->id);
      if (it == l.sends.end()) return true;
      to = it->second;
      l.sends.erase(it);
    }
    std::lock_guard lk(mu_);
    // An answer a killed program can no longer get belongs to no later kill point.
    if (!f->error.empty() || l.closed) return true;
    if (hold_) {
      hold_ = false;
      held_ = to;
      cv_.notify_all();
      return false;
    }
    ++answered_;
    cv_.notify_all();
    return true;
  }

  std::string network_, http_;
  std::unique_ptr<simnet::HttpWsServer> server_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<Link>> links_;
  std::map<std::string, int> sent_;  // recipient → sends seen
  int answered_ = 0;
  bool hold_ = false;
  std::string held_;
};

}  // namespace vyn::apptest
