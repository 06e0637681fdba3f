#pragma once
// What the bridge server's source files share: bridge_server.cpp (the listener, start and stop),
// bridge_server_http.cpp (the HTTP session: the checks, the page's files, media) and
// bridge_server_websocket.cpp (the WebSocket session: calls, events, the write queue). Only
// those files include it. Beast stays inside them; its WebSocket part inside the two sessions.
#include "platform/bridge_server.hpp"

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/crypto.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/worker_pool.hpp"

namespace vyn::platform::bridge_impl {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

inline constexpr std::string_view kSecretParam = "session";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class WebSocketSession;

// What every session shares; outlives the sessions (each holds a reference).
class SharedState {
 public:
  SharedState(BridgeOptions opts, std::string secret, uint16_t port)
      : opts_(std::move(opts)),
        secret_(std::move(secret)),
        port_(port),
        host_("127.0.0.1:" + std::to_string(port)),
        origin_("http://" + host_),
        cookie_name_("vyn_session_" + std::to_string(port)),
        pool_(opts_.max_workers) {}

  const BridgeOptions& Opts() const { return opts_; }
  const std::string& Secret() const { return secret_; }
  uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }
  const std::string& Origin() const { return origin_; }
  const std::string& CookieName() const { return cookie_name_; }
  WorkerPool& Pool() { return pool_; }

  enum class Address { kOpened, kSpent, kUnknown };
  // Uses up a page address's token: kOpened the first time for a token that was given out, kSpent
  // after that.
  Address SpendAddress(std::string_view token) {
    std::lock_guard lk(tokens_mu_);
    for (auto it = open_tokens_.begin(); it != open_tokens_.end(); ++it) {
      if (bridge::SecretEquals(token, *it)) {
        Remember(spent_tokens_, std::move(*it));
        open_tokens_.erase(it);
        return Address::kOpened;
      }
    }
    for (const auto& t : spent_tokens_) {
      if (bridge::SecretEquals(token, t)) return Address::kSpent;
    }
    return Address::kUnknown;
  }
  // A new one-time token for a page address.
  std::string NewAddressToken() {
    std::string token = base::Base64URLEncode(base::RandomBytes(32));
    std::lock_guard lk(tokens_mu_);
    Remember(open_tokens_, token);
    return token;
  }

  void Join(WebSocketSession* s) {
    std::lock_guard lk(mu_);
    sessions_.insert(s);
  }
  void Leave(WebSocketSession* s) {
    std::lock_guard lk(mu_);
    sessions_.erase(s);
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }
  // One page's queue grew or shrank by delta bytes and now holds page_total.
  void NoteQueued(ptrdiff_t delta, size_t page_total) {
    queued_bytes_.fetch_add(static_cast<size_t>(delta));  // wraps back on the shrink
    size_t peak = peak_bytes_.load();
    while (page_total > peak && !peak_bytes_.compare_exchange_weak(peak, page_total)) {
    }
  }
  size_t QueuedBytes() const { return queued_bytes_.load(); }
  size_t PeakQueuedBytes() const { return peak_bytes_.load(); }
  void Broadcast(std::string frame);
  // Closes every page's connection (on the sessions' strands).
  void CloseAll();

 private:
  // Addresses nobody opens pile up only as fast as the user asks for them; the oldest are forgotten
  // (an address forgotten unused is refused like an unknown one).
  static constexpr size_t kTokensKept = 32;
  static void Remember(std::vector<std::string>& list, std::string token) {
    if (list.size() >= kTokensKept) list.erase(list.begin());
    list.push_back(std::move(token));
  }

  std::vector<std::weak_ptr<WebSocketSession>> Snapshot() const;

  const BridgeOptions opts_;
  const std::string secret_;
  const uint16_t port_;
  const std::string host_;
  const std::string origin_;
  const std::string cookie_name_;
  WorkerPool pool_;
  std::mutex tokens_mu_;
  std::vector<std::string> open_tokens_{secret_};  // guarded by tokens_mu_; the first URL's is the secret
  std::vector<std::string> spent_tokens_;          // guarded by tokens_mu_
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<size_t> peak_bytes_{0};
  mutable std::mutex mu_;
  std::unordered_set<WebSocketSession*> sessions_;  // guarded by mu_
};

// Serves HTTP on an accepted connection (bridge_server_http.cpp).
void StartHttpSession(tcp::socket&& socket, std::shared_ptr<SharedState> state);
// Runs a page's WebSocket session on a connection whose upgrade request passed the checks
// (bridge_server_websocket.cpp).
void StartWebSocketSession(tcp::socket&& socket, std::shared_ptr<SharedState> state, Request req);

}  // namespace vyn::platform::bridge_impl
