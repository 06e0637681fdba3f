// The Socket.IO client over Beast (client_impl.hpp lists its files). This file: starting, the
// public operations, acks and their time-out, and closing.
#include "platform/socketio/client.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "platform/socketio/client_impl.hpp"
#include "platform/socketio/codec.hpp"
#include "platform/tls_trust.hpp"

namespace vyn::socketio {

using namespace internal;

namespace internal {
namespace {

// A graceful WebSocket close that the server does not answer is cut off after this.
constexpr Duration kCloseGrace{2000};

}  // namespace

Impl::Impl(ClientOptions o, ClientHandlers h, Url u)
    : o_(std::move(o)), h_(std::move(h)), url_(std::move(u)), sslCtx_(ssl::context::tls_client) {
  if (!o_.random) o_.random = SystemRandom();
  if (o_.nsp.empty() || o_.nsp[0] != '/') o_.nsp = "/" + o_.nsp;
  if (o_.path.empty() || o_.path[0] != '/') o_.path = "/" + o_.path;
  gate_->impl = this;
}

base::Status Impl::InitTls() {
  if (!url_.tls) return base::Ok();
  error_code ec;
  sslCtx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  sslCtx_.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return base::Errorf("socket.io tls: {}", ec.message());
  if (o_.useSystemTrustStore) {
    sslCtx_.set_default_verify_paths(ec);
    if (ec) return base::Errorf("socket.io tls: system trust store: {}", ec.message());
  }
  if (!o_.caFile.empty()) {
    sslCtx_.load_verify_file(o_.caFile, ec);
    if (ec) return base::Errorf("socket.io tls: load {}: {}", o_.caFile, ec.message());
  }
  if (std::string extra = platform::ExtraCACertsFile(); !extra.empty()) {
    if (auto st = platform::AddPEMCertificates(sslCtx_.native_handle(), extra); !st)
      return base::Wrap("socket.io tls", std::move(st).error());
  }
  return base::Ok();
}

void Impl::Run() {
  thread_ = std::thread([this] {
    ioThread_.store(std::this_thread::get_id());
    io_.run();
  });
  net::post(io_, [this] { StartAttempt(); });
}

void Impl::Shutdown() {
  {
    std::lock_guard lk(gate_->mu);
    gate_->impl = nullptr;
  }
  Close();
  if (thread_.joinable()) thread_.join();
  FailAllAcks();
}

base::Status Impl::Emit(std::string_view name, base::Json args, AckCallback cb) {
  std::optional<uint64_t> id;
  bool armTimer = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Error("socket.io client is closed", std::string(kClosed));
    if (queued_ >= o_.maxQueuedPackets) return base::Error("socket.io send queue is full");
    if (cb) {
      if (acks_.size() >= o_.maxPendingAcks) return base::Error("too many socket.io acks awaited");
      id = nextAckId_++;
      armTimer = acks_.empty();
      acks_.emplace(*id, PendingAck{std::move(cb), Clock::now() + o_.ackTimeout});
    }
    ++queued_;
  }
  Out out{EncodeMessage(EventPacket(o_.nsp, name, args, id)), true, id};
  // A handler emitting (an ack's callback sending the next event) goes straight to the write
  // queue: a post would cost another turn of the I/O loop per event. A packet over the server's
  // limit still takes the post, so that its failure never reaches the callback inside Emit.
  if (OnIoThread() && out.frame.size() <= maxPayload_) {
    if (armTimer) ArmAckTimer();
    OnUserPacket(std::move(out));
    return base::Ok();
  }
  net::post(io_, [self = this, out = std::move(out), armTimer]() mutable {
    if (armTimer) self->ArmAckTimer();
    self->OnUserPacket(std::move(out));
  });
  return base::Ok();
}

void Impl::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  connected_.store(false);
  net::post(io_, [self = this] { self->DoClose(); });
}

void Impl::Reply(uint64_t id, base::Json args) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  std::string frame = EncodeMessage(AckPacket(o_.nsp, id, std::move(args)));
  // Inline from a handler, like Emit, so that a reply and an event sent after it keep their order.
  if (OnIoThread()) {
    if (conn_ && joined_) Send(Out{std::move(frame), false, std::nullopt});
    return;
  }
  net::post(io_, [self = this, frame = std::move(frame)]() mutable {
    if (self->conn_ && self->joined_) self->Send(Out{std::move(frame), false, std::nullopt});
  });
}

bool Impl::IsClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void Impl::FailAck(uint64_t id, base::Error err) {
  AckCallback cb;
  {
    std::lock_guard lk(mu_);
    auto it = acks_.find(id);
    if (it == acks_.end()) return;
    cb = std::move(it->second.cb);
    acks_.erase(it);
  }
  cb(std::move(err));
}

void Impl::ArmAckTimer() {
  Clock::time_point first;
  {
    std::lock_guard lk(mu_);
    if (acks_.empty() || closed_) return;
    first = acks_.begin()->second.deadline;
  }
  // Deadlines only grow: a timer armed for an earlier one fires first and re-arms then.
  if (ackTimerArmed_ && ackTimerAt_ <= first) return;
  ackTimerArmed_ = true;
  ackTimerAt_ = first;
  ackTimer_.expires_at(first);
  ackTimer_.async_wait([self = this](error_code ec) {
    if (ec) return;
    self->ackTimerArmed_ = false;
    self->ExpireAcks();
  });
}

void Impl::ExpireAcks() {
  std::vector<AckCallback> expired;
  auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    while (!acks_.empty() && acks_.begin()->second.deadline <= now) {
      expired.push_back(std::move(acks_.begin()->second.cb));
      acks_.erase(acks_.begin());
    }
  }
  for (auto& cb : expired) cb(base::Error("socket.io ack timeout", std::string(kAckTimeout)));
  ArmAckTimer();
}

void Impl::FailAllAcks() {
  std::map<uint64_t, PendingAck> all;
  {
    std::lock_guard lk(mu_);
    all.swap(acks_);
  }
  for (auto& [id, a] : all) a.cb(base::Error("socket.io client is closed", std::string(kClosed)));
}

void Impl::DoClose() {
  ++gen_;
  error_code ignored;
  reconnectTimer_.cancel();
  attemptTimer_.cancel();
  watchdog_.cancel();
  ackTimer_.cancel();
  resolver_.cancel();
  joined_ = false;
  buffer_.clear();
  {
    std::lock_guard lk(mu_);
    queued_ = 0;
  }
  FailAllAcks();
  auto c = std::move(conn_);
  conn_.reset();
  if (!c) {
    io_.stop();
    return;
  }
  c->queue.clear();
  // The close frame goes out when the write in progress ends; a server that does not answer
  // is cut off after the grace period. Nothing runs on this context after that.
  closeTimer_.expires_after(kCloseGrace);
  closeTimer_.async_wait([self = this, c](error_code ec) {
    if (ec) return;
    c->Abort();
    self->io_.stop();
  });
  c->Close([self = this, c] {
    c->Abort();
    self->closeTimer_.cancel();
    self->io_.stop();
  });
}

}  // namespace internal

namespace {

class Handle final : public Client {
 public:
  explicit Handle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Handle() override {
    if (impl_->OnIoThread()) {
      base::Logf("[SOCKETIO] a client was destroyed on its own I/O thread");
      std::abort();
    }
    impl_->Shutdown();
  }
  base::Status Emit(std::string_view name, base::Json args, AckCallback cb) override {
    return impl_->Emit(name, std::move(args), std::move(cb));
  }
  void Close() override { impl_->Close(); }
  bool Connected() const override { return impl_->Connected(); }
  bool OnIoThread() const override { return impl_->OnIoThread(); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Start(ClientOptions options, ClientHandlers handlers) {
  auto u = ParseUrl(options.url, options.allowPlaintextLoopback);
  if (!u) return std::move(u).error();
  if (options.maxQueuedPackets == 0 || options.maxPendingAcks == 0) return base::Error("socket.io client limits must be positive");
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handlers), std::move(*u));
  if (auto st = impl->InitTls(); !st) return std::move(st).error();
  impl->Run();
  return std::unique_ptr<Client>(std::make_unique<Handle>(std::move(impl)));
}

}  // namespace vyn::socketio
