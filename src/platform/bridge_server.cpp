// The bridge server on Boost.Beast. Shape: a listener accepts connections; an HTTP session reads
// requests, checks them and answers them or hands the socket to a WebSocket session; the shared
// state holds the secret, the set of connected pages and the worker pool. Each connection runs on
// its own strand; each WebSocket session has its own write queue. This file: the listener, start
// and stop; the sessions are in bridge_server_http.cpp and bridge_server_websocket.cpp.
#include "platform/bridge_server.hpp"

#include <thread>

#include "base/log.hpp"
#include "platform/bridge_server_impl.hpp"

namespace vyn::platform {

using namespace bridge_impl;

namespace {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor, std::shared_ptr<SharedState> state)
      : ioc_(ioc), acceptor_(std::move(acceptor)), state_(std::move(state)) {}

  void Run() { DoAccept(); }

  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
  }

 private:
  void DoAccept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      // Beast writes a WebSocket frame in 4 KB pieces: with Nagle's algorithm every piece after
      // the first waits for the page's delayed ACK (≈ 40 ms per mid-sized answer).
      socket.set_option(tcp::no_delay(true), ec);
      if (ec) base::Logf("[APP] Bridge connection without TCP_NODELAY: {}", ec.message());
      StartHttpSession(std::move(socket), state_);
    }
    DoAccept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<SharedState> state_;
};

}  // namespace

struct BridgeServer::Impl {
  net::io_context ioc{1};
  std::shared_ptr<SharedState> state;
  std::shared_ptr<Listener> listener;
  std::thread thread;
  std::mutex stop_mu;
  bool stopped = false;          // guarded by stop_mu
  std::atomic<bool> live{true};  // false once Stop has begun: events are dropped
};

base::Result<std::unique_ptr<BridgeServer>> BridgeServer::Start(BridgeOptions opts) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::acceptor acceptor(impl->ioc);
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("start bridge server: {}", ec.message());
  uint16_t port = acceptor.local_endpoint().port();

  impl->state = std::make_shared<SharedState>(std::move(opts), base::Base64URLEncode(base::RandomBytes(32)), port);
  impl->listener = std::make_shared<Listener>(impl->ioc, std::move(acceptor), impl->state);
  impl->listener->Run();
  impl->thread = std::thread([ioc = &impl->ioc] { ioc->run(); });
  base::Logf("[APP] Bridge server listening on 127.0.0.1:{}", port);
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { Stop(); }

void BridgeServer::Stop() {
  std::lock_guard lk(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->live = false;
  impl_->listener->Close();
  // Calls still running return before their connections close and the handlers they reach die.
  impl_->state->Pool().Stop();
  impl_->state->CloseAll();
  // Queued after the closes above, so the pages see their connections end before the loop stops.
  net::post(impl_->ioc, [ioc = &impl_->ioc] { ioc->stop(); });
  if (impl_->thread.joinable()) impl_->thread.join();
  // A close posted to a session's strand while that strand was busy can still be queued when the
  // loop stops; run what is ready here, on this thread now that the loop's own thread is gone, so
  // every page sees its connection end.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

uint16_t BridgeServer::Port() const { return impl_->state->Port(); }
std::string BridgeServer::Origin() const { return impl_->state->Origin(); }
std::string BridgeServer::FirstURL() const {
  return impl_->state->Origin() + "/?" + std::string(kSecretParam) + "=" + impl_->state->Secret();
}
std::string BridgeServer::NewPageURL() {
  return impl_->state->Origin() + "/?" + std::string(kSecretParam) + "=" + impl_->state->NewAddressToken();
}
std::string BridgeServer::CookieName() const { return impl_->state->CookieName(); }

void BridgeServer::Broadcast(const std::string& event, const base::Json& data) {
  if (!impl_->live) return;
  impl_->state->Broadcast(bridge::EventFrame(event, data));
}

size_t BridgeServer::PageCount() const { return impl_->state->Count(); }
size_t BridgeServer::QueuedBytes() const { return impl_->state->QueuedBytes(); }
size_t BridgeServer::PeakQueuedBytes() const { return impl_->state->PeakQueuedBytes(); }

}  // namespace vyn::platform
