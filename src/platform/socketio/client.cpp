// The client over Beast: URL checks, the connection (plain or TLS), the Engine.IO/Socket.IO session,
// acks and reconnection. Longer than our usual files on purpose: Beast, Asio and OpenSSL stay in
// one translation unit (each such unit costs 12–20 s and ~0.6 GB to compile).
#include "platform/socketio/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/socketio/codec.hpp"
#include "platform/tls_trust.hpp"

namespace vyn::socketio {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A graceful WebSocket close that the server does not answer is cut off after this.
constexpr Duration kCloseGrace{2000};

struct Url {
  bool tls = true;
  std::string host;  // without brackets
  std::string port;
};

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  error_code ec;
  auto a = net::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

base::Result<Url> ParseUrl(const std::string& text, bool allowPlaintextLoopback) {
  auto sep = text.find("://");
  if (sep == std::string::npos) return base::Errorf("socket.io address without scheme: {}", text);
  std::string scheme = text.substr(0, sep);
  Url u;
  if (scheme == "https" || scheme == "wss") {
    u.tls = true;
  } else if (scheme == "http" || scheme == "ws") {
    u.tls = false;
  } else {
    return base::Errorf("unsupported socket.io scheme: {}", scheme);
  }
  std::string rest = text.substr(sep + 3);
  std::string hostport = rest.substr(0, rest.find_first_of("/?#"));
  if (hostport.find('@') != std::string::npos) return base::Error("socket.io address with user information");
  std::string portText;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return base::Errorf("invalid host in {}", text);
    u.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return base::Errorf("invalid host in {}", text);
      portText = hostport.substr(close + 2);
    }
  } else {
    auto colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) portText = hostport.substr(colon + 1);
  }
  if (u.host.empty()) return base::Errorf("socket.io address without host: {}", text);
  if (portText.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || p == 0 || p > 65535)
      return base::Errorf("invalid port in {}", text);
    u.port = std::to_string(p);
  }
  if (!u.tls && !(allowPlaintextLoopback && IsLoopback(u.host)))
    return base::Errorf("refusing an unencrypted socket.io connection to {}", u.host);
  return u;
}

struct Out {
  std::string frame;
  bool user = false;  // counts against maxQueuedPackets
  std::optional<uint64_t> ackId;
};

// One WebSocket connection attempt; every member is used on the I/O thread only.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  virtual void Open(const tcp::resolver::results_type& eps, const Url& u, const std::string& target, Duration timeout,
                    size_t maxMessage, std::function<void(std::string err)> done) = 0;
  virtual void Read(std::function<void(error_code)> done) = 0;
  virtual void WriteFront(std::function<void(error_code)> done) = 0;
  virtual void Close(std::function<void()> done) = 0;
  virtual void Abort() = 0;

  beast::flat_buffer buf;
  std::deque<Out> queue;
  bool writing = false;
  bool opened = false;  // the Engine.IO open packet arrived
};

template <bool Tls>
class ConnImpl final : public Conn {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  ConnImpl(net::io_context& io, ssl::context& ctx)
    requires Tls
      : ws_(io, ctx) {}
  explicit ConnImpl(net::io_context& io)
    requires(!Tls)
      : ws_(io) {}

  void Open(const tcp::resolver::results_type& eps, const Url& u, const std::string& target, Duration timeout,
            size_t maxMessage, std::function<void(std::string)> done) override {
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    auto& low = beast::get_lowest_layer(ws_);
    low.expires_after(timeout);
    low.async_connect(eps, [self, u, target, timeout, maxMessage, done](error_code ec, const tcp::endpoint&) {
      if (ec) return done("connect: " + ec.message());
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
      if constexpr (Tls) {
        SSL* h = self->ws_.next_layer().native_handle();
        if (IsIpLiteral(u.host)) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), u.host.c_str());
        } else {
          SSL_set_tlsext_host_name(h, u.host.c_str());
          SSL_set1_host(h, u.host.c_str());
        }
        self->ws_.next_layer().async_handshake(ssl::stream_base::client, [self, u, target, timeout, maxMessage, done](error_code ec2) {
          if (ec2) return done("tls handshake: " + ec2.message());
          self->Handshake(u, target, timeout, maxMessage, done);
        });
      } else {
        self->Handshake(u, target, timeout, maxMessage, done);
      }
    });
  }

  void Read(std::function<void(error_code)> done) override {
    ws_.async_read(buf, [self = shared_from_this(), done](error_code ec, size_t) { done(ec); });
  }

  void WriteFront(std::function<void(error_code)> done) override {
    ws_.text(true);
    ws_.async_write(net::buffer(queue.front().frame), [self = shared_from_this(), done](error_code ec, size_t) { done(ec); });
  }

  void Close(std::function<void()> done) override {
    if (!ws_.is_open()) return done();
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this(), done](error_code) { done(); });
  }

  void Abort() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Handshake(const Url& u, const std::string& target, Duration timeout, size_t maxMessage,
                 const std::function<void(std::string)>& done) {
    // Beast's own timeouts govern the WebSocket; the stream's must be off. Keep-alive pings are
    // off too: the server pings, the client never does.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(maxMessage);
    std::string hostHeader = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;
    ws_.async_handshake(hostHeader, target, [self = shared_from_this(), done](error_code ec) {
      if (ec) return done("websocket handshake: " + ec.message());
      done({});
    });
  }

  websocket::stream<Next> ws_;
};

struct PendingAck {
  AckCallback cb;
  Clock::time_point deadline;
};

class Impl {
 public:
  Impl(ClientOptions o, ClientHandlers h, Url u)
      : o_(std::move(o)), h_(std::move(h)), url_(std::move(u)), sslCtx_(ssl::context::tls_client) {
    if (!o_.random) o_.random = SystemRandom();
    if (o_.nsp.empty() || o_.nsp[0] != '/') o_.nsp = "/" + o_.nsp;
    if (o_.path.empty() || o_.path[0] != '/') o_.path = "/" + o_.path;
    gate_->impl = this;
  }

  base::Status InitTls() {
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

  void Run() {
    thread_ = std::thread([this] {
      ioThread_.store(std::this_thread::get_id());
      io_.run();
    });
    net::post(io_, [this] { StartAttempt(); });
  }

  // Called by the handle's destructor, never on the I/O thread.
  void Shutdown() {
    {
      std::lock_guard lk(gate_->mu);
      gate_->impl = nullptr;
    }
    Close();
    if (thread_.joinable()) thread_.join();
    FailAllAcks();
  }

  bool OnIoThread() const { return std::this_thread::get_id() == ioThread_.load(); }
  bool Connected() const { return connected_.load(); }

  base::Status Emit(std::string_view name, base::Json args, AckCallback cb) {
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
    net::post(io_, [self = this, out = std::move(out), armTimer]() mutable {
      if (armTimer) self->ArmAckTimer();
      self->OnUserPacket(std::move(out));
    });
    return base::Ok();
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    connected_.store(false);
    net::post(io_, [self = this] { self->DoClose(); });
  }

  // A reply to the server's event; posted so that it can be called from any thread.
  void Reply(uint64_t id, base::Json args) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
    }
    std::string frame = EncodeMessage(AckPacket(o_.nsp, id, std::move(args)));
    net::post(io_, [self = this, frame = std::move(frame)]() mutable {
      if (self->conn_ && self->joined_) self->Send(Out{std::move(frame), false, std::nullopt});
    });
  }

 private:
  bool IsClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void StartAttempt() {
    if (IsClosed()) return;
    auto gen = ++gen_;
    attemptTimer_.expires_after(o_.connectTimeout);
    attemptTimer_.async_wait([self = this, gen](error_code ec) {
      if (ec || gen != self->gen_ || self->joined_) return;
      self->Drop("connect timeout");
    });
    resolver_.async_resolve(url_.host, url_.port, [self = this, gen](error_code ec, tcp::resolver::results_type eps) {
      if (gen != self->gen_ || self->IsClosed()) return;
      if (ec) return self->Drop("resolve " + self->url_.host + ": " + ec.message());
      std::shared_ptr<Conn> c;
      if (self->url_.tls) {
        c = std::make_shared<ConnImpl<true>>(self->io_, self->sslCtx_);
      } else {
        c = std::make_shared<ConnImpl<false>>(self->io_);
      }
      self->conn_ = c;
      std::string target = self->o_.path + "?EIO=4&transport=websocket";
      c->Open(eps, self->url_, target, self->o_.connectTimeout, self->o_.maxIncomingMessage, [self, c](std::string err) {
        if (c != self->conn_) return;
        if (!err.empty()) return self->Drop(err);
        self->ReadNext(c);
      });
    });
  }

  void ReadNext(const std::shared_ptr<Conn>& c) {
    c->Read([self = this, c](error_code ec) {
      if (c != self->conn_) return;
      if (ec) return self->Drop("read: " + ec.message());
      std::string text = beast::buffers_to_string(c->buf.data());
      c->buf.consume(c->buf.size());
      self->OnFrame(c, text);
      if (c == self->conn_) self->ReadNext(c);
    });
  }

  // Frames only move lastHeard_; the timer checks it when it fires, so that a busy connection
  // does not re-arm a timer per frame.
  void ArmWatchdog(Duration d) {
    watchdogFor_ = d;
    lastHeard_ = Clock::now();
    WatchFor(d);
  }

  void WatchFor(Clock::duration after) {
    watchdog_.expires_after(after);
    watchdog_.async_wait([self = this, gen = gen_](error_code ec) {
      if (ec || gen != self->gen_ || !self->conn_) return;
      auto silent = Clock::now() - self->lastHeard_;
      if (silent >= self->watchdogFor_) return self->Drop("ping timeout");
      self->WatchFor(self->watchdogFor_ - silent);
    });
  }

  void OnFrame(const std::shared_ptr<Conn>& c, std::string_view text) {
    auto eio = DecodeEio(text);
    if (!eio) return Drop("protocol error: " + eio.error().Message());
    if (!c->opened) {
      if (eio->type != EioType::Open) return Drop("protocol error: expected the engine.io open packet");
      auto info = DecodeOpen(eio->data);
      if (!info) return Drop("protocol error: " + info.error().Message());
      c->opened = true;
      maxPayload_ = info->maxPayload;
      ArmWatchdog(o_.heartbeatTimeout.count() > 0 ? o_.heartbeatTimeout : info->pingInterval + info->pingTimeout);
      Send(Out{EncodeMessage(ConnectPacket(o_.nsp, o_.auth.is_object() ? o_.auth : base::Json())), false, std::nullopt});
      return;
    }
    // Any traffic shows the server alive.
    lastHeard_ = Clock::now();
    switch (eio->type) {
      case EioType::Ping:
        return Send(Out{"3", false, std::nullopt});
      case EioType::Noop:
        return;
      case EioType::Close:
        return Drop("transport close");
      case EioType::Message:
        break;
      default:
        return Drop("protocol error: unexpected engine.io packet");
    }
    auto p = DecodeSio(eio->data);
    if (!p) return Drop("protocol error: " + p.error().Message());
    if (p->nsp != o_.nsp) return;
    switch (p->type) {
      case SioType::Connect:
        if (joined_) return;
        OnJoined();
        return;
      case SioType::ConnectError: {
        refusalReported_ = true;
        if (h_.onConnectError) h_.onConnectError(ConnectError{true, p->data});
        return Drop("connect refused");
      }
      case SioType::Disconnect:
        return Drop("io server disconnect");
      case SioType::Event: {
        if (!joined_) return;
        std::string name = p->data[0].get<std::string>();
        base::Json args = base::Json::array();
        for (size_t i = 1; i < p->data.size(); ++i) args.push_back(std::move(p->data[i]));
        AckReply reply;
        if (p->id) {
          auto once = std::make_shared<std::atomic<bool>>(false);
          reply = [gate = gate_, id = *p->id, once](base::Json a) {
            if (once->exchange(true)) return;
            std::lock_guard lk(gate->mu);
            if (gate->impl) gate->impl->Reply(id, std::move(a));
          };
        }
        if (h_.onEvent) h_.onEvent(name, std::move(args), std::move(reply));
        return;
      }
      case SioType::Ack: {
        AckCallback cb;
        {
          std::lock_guard lk(mu_);
          auto it = acks_.find(*p->id);
          if (it == acks_.end()) return;  // late (timed out) or unknown
          cb = std::move(it->second.cb);
          acks_.erase(it);
        }
        cb(std::move(p->data));
        return;
      }
      default:
        return;
    }
  }

  void OnJoined() {
    joined_ = true;
    connected_.store(true);
    attempt_ = 0;
    attemptTimer_.cancel();
    auto pending = std::move(buffer_);
    buffer_.clear();
    for (auto& o : pending) SendUser(std::move(o));
    if (h_.onConnect) h_.onConnect();
  }

  void OnUserPacket(Out o) {
    if (IsClosed()) return;  // the close sweep fails its ack
    if (conn_ && joined_) {
      SendUser(std::move(o));
    } else {
      buffer_.push_back(std::move(o));
    }
  }

  // A user packet above the server's maxPayload would make the server drop the connection.
  void SendUser(Out o) {
    if (o.frame.size() > maxPayload_) {
      Unqueue();
      if (o.ackId) FailAck(*o.ackId, base::Errorf("socket.io packet of {} bytes exceeds the server's limit of {}", o.frame.size(), maxPayload_));
      return;
    }
    Send(std::move(o));
  }

  void Send(Out o) {
    auto c = conn_;
    if (!c) return;
    c->queue.push_back(std::move(o));
    if (!c->writing) WriteNext(c);
  }

  void WriteNext(const std::shared_ptr<Conn>& c) {
    c->writing = true;
    c->WriteFront([self = this, c](error_code ec) {
      c->writing = false;
      if (c != self->conn_) return;
      if (ec) return self->Drop("write: " + ec.message());
      if (c->queue.front().user) self->Unqueue();
      c->queue.pop_front();
      if (!c->queue.empty()) self->WriteNext(c);
    });
  }

  void Unqueue() {
    std::lock_guard lk(mu_);
    if (queued_ > 0) --queued_;
  }

  void FailAck(uint64_t id, base::Error err) {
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

  // Ack ids grow with time and every ack waits the same time, so the first entry expires first.
  void ArmAckTimer() {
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

  void ExpireAcks() {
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

  void FailAllAcks() {
    std::map<uint64_t, PendingAck> all;
    {
      std::lock_guard lk(mu_);
      all.swap(acks_);
    }
    for (auto& [id, a] : all) a.cb(base::Error("socket.io client is closed", std::string(kClosed)));
  }

  // Ends the current connection attempt or session; reconnects unless closed.
  void Drop(const std::string& reason) {
    auto c = std::move(conn_);
    conn_.reset();
    ++gen_;  // stale timers and completions of the old attempt do nothing
    watchdog_.cancel();
    attemptTimer_.cancel();
    if (c) {
      c->Abort();
      // Packets not yet written go out again after the next join, in order.
      size_t keep = c->writing ? 1 : 0;
      std::deque<Out> again;
      while (c->queue.size() > keep) {
        Out o = std::move(c->queue.back());
        c->queue.pop_back();
        if (o.user) again.push_front(std::move(o));
      }
      if (keep == 1 && c->queue.front().user) Unqueue();  // the one cut off mid-write is lost
      c->queue.clear();
      for (auto it = again.rbegin(); it != again.rend(); ++it) buffer_.push_front(std::move(*it));
    }
    bool wasJoined = joined_;
    joined_ = false;
    connected_.store(false);
    bool refused = std::exchange(refusalReported_, false);
    if (IsClosed()) return;
    if (wasJoined) {
      if (h_.onDisconnect) h_.onDisconnect(reason);
    } else if (!refused) {
      base::Logf("[SOCKETIO] connection to {} failed: {}", url_.host, reason);
      if (h_.onConnectError) h_.onConnectError(ConnectError{false, base::Json{{"message", reason}}});
    }
    ScheduleReconnect();
  }

  void ScheduleReconnect() {
    if (!o_.reconnect || IsClosed()) return;
    auto delay = ReconnectDelay(o_.backoff, attempt_, o_.random());
    if (attempt_ < 64) ++attempt_;
    reconnectTimer_.expires_after(delay);
    reconnectTimer_.async_wait([self = this](error_code ec) {
      if (ec) return;
      self->StartAttempt();
    });
  }

  void DoClose() {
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

  // Replies handed to event handlers may outlive the client.
  struct ReplyGate {
    std::mutex mu;
    Impl* impl = nullptr;
  };

  ClientOptions o_;
  ClientHandlers h_;
  std::shared_ptr<ReplyGate> gate_ = std::make_shared<ReplyGate>();
  Url url_;
  ssl::context sslCtx_;
  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::atomic<std::thread::id> ioThread_{};

  // I/O thread only.
  tcp::resolver resolver_{io_};
  net::steady_timer attemptTimer_{io_};
  net::steady_timer reconnectTimer_{io_};
  net::steady_timer watchdog_{io_};
  net::steady_timer ackTimer_{io_};
  net::steady_timer closeTimer_{io_};
  bool ackTimerArmed_ = false;
  Clock::time_point ackTimerAt_{};
  std::shared_ptr<Conn> conn_;
  uint64_t gen_ = 0;
  bool joined_ = false;
  bool refusalReported_ = false;
  uint32_t attempt_ = 0;
  uint64_t maxPayload_ = 1000000;
  Duration watchdogFor_{0};
  Clock::time_point lastHeard_{};
  std::deque<Out> buffer_;  // user packets waiting for a join

  std::atomic<bool> connected_{false};
  mutable std::mutex mu_;
  bool closed_ = false;                    // guarded by mu_
  size_t queued_ = 0;                      // guarded by mu_: user packets not yet written
  uint64_t nextAckId_ = 0;                 // guarded by mu_
  std::map<uint64_t, PendingAck> acks_;    // guarded by mu_
};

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
