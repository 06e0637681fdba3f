#include "wa/sim/transport.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <charconv>
#include <deque>
#include <list>
#include <mutex>

#include "base/log.hpp"
#include "base/tasks.hpp"

namespace vyn::wa::sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A peer that does not read its messages is cut off rather than buffered without end.
constexpr size_t kMaxQueuedMessages = 4096;
// Above this a message is not even read to the end: the connection is dropped.
constexpr size_t kHardMessageLimit = 64u << 20;

base::Error NetError(std::string_view what, const error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  error_code ec;
  auto a = net::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

}  // namespace

base::Result<Url> ParseLoopbackUrl(const std::string& url);

namespace {
std::string HostHeader(const Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + std::to_string(u.port);
}
}  // namespace

base::Result<Url> ParseLoopbackUrl(const std::string& url) {
  Url u;
  auto sep = url.find("://");
  if (sep == std::string::npos) return base::Errorf("invalid address {}", url);
  u.scheme = url.substr(0, sep);
  if (u.scheme != "ws" && u.scheme != "http") return base::Errorf("unsupported scheme in {}", url);
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string portText;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return base::Errorf("invalid host in {}", url);
    u.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') portText = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) portText = hostport.substr(colon + 1);
  }
  if (portText.empty()) {
    u.port = 80;
  } else {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || p == 0 || p > 65535)
      return base::Errorf("invalid port in {}", url);
    u.port = static_cast<uint16_t>(p);
  }
  if (!IsLoopbackHost(u.host)) return base::Errorf("only loopback addresses are allowed: {}", url);
  if (u.host == "localhost") u.host = "127.0.0.1";
  return u;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

struct Closable {
  virtual ~Closable() = default;
  virtual void ForceClose() = 0;  // on the I/O thread
};

struct ServerState {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  ServerHandlers h;
  ServerLimits limits;
  std::mutex mu;
  bool stopped = false;                          // guarded by mu: nothing is posted after it is set
  std::list<std::weak_ptr<Closable>> sessions;   // I/O thread only
  uint64_t nextId = 1;                           // I/O thread only
  uint16_t port = 0;                             // set before the I/O thread starts

  void Track(const std::shared_ptr<Closable>& s) {
    sessions.remove_if([](const std::weak_ptr<Closable>& w) { return w.expired(); });
    sessions.push_back(s);
  }
  // Posts fn unless the server is stopping.
  template <typename Fn>
  void Post(Fn&& fn) {
    std::lock_guard lk(mu);
    if (stopped) return;
    net::post(io, std::forward<Fn>(fn));
  }
};

class ServerWs : public WsConn, public Closable, public std::enable_shared_from_this<ServerWs> {
 public:
  ServerWs(std::shared_ptr<ServerState> st, beast::tcp_stream&& stream)
      : st_(std::move(st)), ws_(std::move(stream)), id_(st_->nextId++) {}

  void Start(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kHardMessageLimit);
    ws_.async_accept(req, [self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->open_ = true;
      if (self->st_->h.open) self->st_->h.open(self);
      self->DoRead();
    });
  }

  void Send(std::string text) override {
    st_->Post([self = shared_from_this(), t = std::move(text)]() mutable {
      if (!self->open_) return;
      if (self->queue_.size() >= kMaxQueuedMessages) {
        base::Logf("[WA-SIM] connection {} does not read its messages; closing it", self->id_);
        self->ForceClose();
        return;
      }
      self->queue_.push_back(std::move(t));
      if (self->queue_.size() == 1) self->DoWrite();
    });
  }

  void Close() override {
    st_->Post([self = shared_from_this()] {
      if (!self->open_ || self->closing_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::normal, [self](error_code) {});
    });
  }

  uint64_t Id() const override { return id_; }

  void ForceClose() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void DoRead() {
    ws_.async_read_some(buf_, 64 * 1024, [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec) {
      open_ = false;
      queue_.clear();
      if (ec != websocket::error::closed && ec != net::error::operation_aborted && ec != net::error::eof)
        base::Logf("[WA-SIM] connection {} ended: {}", id_, ec.message());
      if (st_->h.close) st_->h.close(shared_from_this());
      return;
    }
    size_t n = buf_.size();
    if (!discarding_ && msg_.size() + n > st_->limits.maxMessageBytes) {
      discarding_ = true;
      discarded_ = msg_.size();
      msg_.clear();
    }
    if (discarding_) {
      discarded_ += n;
    } else {
      msg_.append(static_cast<const char*>(buf_.data().data()), n);
    }
    buf_.consume(n);
    if (ws_.is_message_done()) {
      if (discarding_) {
        if (st_->h.oversized) st_->h.oversized(shared_from_this(), discarded_);
      } else if (st_->h.message) {
        st_->h.message(shared_from_this(), std::move(msg_));
      }
      msg_.clear();
      discarding_ = false;
      discarded_ = 0;
    }
    DoRead();
  }

  void DoWrite() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->DoWrite();
    });
  }

  std::shared_ptr<ServerState> st_;
  websocket::stream<beast::tcp_stream> ws_;
  uint64_t id_;
  beast::flat_buffer buf_;
  std::string msg_;
  bool discarding_ = false;
  size_t discarded_ = 0;
  bool open_ = false;
  bool closing_ = false;
  std::deque<std::string> queue_;
};

class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<ServerState> st, tcp::socket&& s) : st_(std::move(st)), stream_(std::move(s)) {}

  void DoRead() {
    parser_.emplace();
    parser_->body_limit(st_->limits.maxHttpBodyBytes);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void ForceClose() override {
    error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void OnRead(error_code ec) {
    if (ec == http::error::body_limit) {
      base::Logf("[WA-SIM] refused an HTTP body above {} bytes", st_->limits.maxHttpBodyBytes);
      Reply(HttpResponse{413, "text/plain; charset=utf-8", "request body too large"}, false);
      return;
    }
    if (ec) {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    auto req = parser_->release();
    // Only this machine's own names for the server; pages of other sites may not drive it.
    auto hostField = req[http::field::host];
    if (!KnownHost(std::string_view(hostField.data(), hostField.size()))) {
      Reply(HttpResponse{403, "text/plain; charset=utf-8", "unknown host"}, false);
      return;
    }
    if (auto origin = req[http::field::origin];
        !origin.empty() && !KnownOrigin(std::string_view(origin.data(), origin.size()))) {
      Reply(HttpResponse{403, "text/plain; charset=utf-8", "origin not allowed"}, false);
      return;
    }
    if (websocket::is_upgrade(req)) {
      if (req.target().substr(0, 3) != "/ws") {
        Reply(HttpResponse{404, "text/plain; charset=utf-8", "404 page not found"}, false);
        return;
      }
      auto ws = std::make_shared<ServerWs>(st_, std::move(stream_));
      st_->Track(ws);
      ws->Start(std::move(req));
      return;
    }
    HttpRequest r{std::string(req.method_string()), std::string(req.target()), std::move(req.body()),
                  std::string(req[http::field::content_type])};
    HttpResponse resp = st_->h.http ? st_->h.http(r) : HttpResponse{404, "text/plain", "404 page not found"};
    Reply(resp, req.keep_alive());
  }

  bool KnownHost(std::string_view host) const {
    std::string port = std::to_string(st_->port);
    return host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
  }
  bool KnownOrigin(std::string_view origin) const {
    return origin.substr(0, 7) == "http://" && KnownHost(origin.substr(7));
  }

  void Reply(const HttpResponse& r, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::content_type, r.contentType);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keepAlive);
    res->body() = r.body;
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res, keepAlive](error_code ec, size_t) {
      if (ec) return;
      if (keepAlive) {
        self->DoRead();
      } else {
        error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
    });
  }

  std::shared_ptr<ServerState> st_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void DoAccept(const std::shared_ptr<ServerState>& st) {
  st->acceptor.async_accept([st](error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == net::error::operation_aborted || !st->acceptor.is_open()) return;
      base::Logf("[WA-SIM] accept: {}", ec.message());
    } else {
      // Small frames (receipts, acks) go out at once instead of waiting on Nagle's delay.
      error_code nd;
      s.set_option(tcp::no_delay(true), nd);
      auto session = std::make_shared<HttpSession>(st, std::move(s));
      st->Track(session);
      session->DoRead();
    }
    DoAccept(st);
  });
}

class ServerImpl : public HttpWsServer {
 public:
  explicit ServerImpl(std::shared_ptr<ServerState> st) : st_(std::move(st)) {}
  ~ServerImpl() override { Stop(); }

  void Start() {
    tasks_.Go([st = st_](const base::Context&) { st->io.run(); });
  }
  uint16_t Port() const override { return port_; }
  void Stop() override {
    std::call_once(stopOnce_, [this] {
      {
        std::lock_guard lk(st_->mu);
        st_->stopped = true;
        net::post(st_->io, [st = st_] {
          error_code ec;
          st->acceptor.close(ec);
          for (auto& w : st->sessions)
            if (auto s = w.lock()) s->ForceClose();
          st->sessions.clear();
        });
      }
      tasks_.Stop();
    });
  }
  uint16_t port_ = 0;

 private:
  std::shared_ptr<ServerState> st_;
  base::TaskGroup tasks_;
  std::once_flag stopOnce_;
};

}  // namespace

base::Result<std::unique_ptr<HttpWsServer>> HttpWsServer::Listen(uint16_t port, ServerHandlers handlers,
                                                                  ServerLimits limits) {
  auto st = std::make_shared<ServerState>();
  st->h = std::move(handlers);
  st->limits = limits;
  error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return NetError(fmt::format("listen on 127.0.0.1:{}", port), ec);
  auto impl = std::make_unique<ServerImpl>(st);
  impl->port_ = st->acceptor.local_endpoint().port();
  st->port = impl->port_;
  DoAccept(st);
  impl->Start();
  return std::unique_ptr<HttpWsServer>(std::move(impl));
}

// ---------------------------------------------------------------------------------------------
// Client

namespace {

class WsClientImpl : public WsClient {
 public:
  base::Status Run(const base::Context& ctx, const std::string& url, const std::function<void()>& onOpen,
                   const std::function<void(std::string)>& onMessage) override {
    auto u = ParseLoopbackUrl(url);
    if (!u) return std::move(u).error();
    if (ctx.Done()) return *ctx.Err();
    error_code aec;
    tcp::endpoint ep(net::ip::make_address(u->host, aec), u->port);
    if (aec) return NetError("address", aec);
    io_.restart();
    ws_.emplace(io_);
    {
      std::lock_guard lk(mu_);
      running_ = true;
    }
    auto reg = ctx.OnCancel([this] { Close(); });
    base::Status result;
    bool opened = false;
    beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(*ws_).async_connect(ep, [&](error_code ec) {
      if (ec) {
        result = NetError("connect", ec);
        return;
      }
      beast::get_lowest_layer(*ws_).expires_never();
      error_code nd;
      beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), nd);
      ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      ws_->read_message_max(kMaxMessage);
      ws_->async_handshake(HostHeader(*u), u->target, [&](error_code ec2) {
        if (ec2) {
          result = NetError("websocket handshake", ec2);
          return;
        }
        opened = true;
        {
          std::lock_guard lk(mu_);
          open_ = true;
        }
        onOpen();
        ReadLoop(onMessage, result);
      });
    });
    io_.run();
    {
      std::lock_guard lk(mu_);
      running_ = false;
      open_ = false;
    }
    // Handlers posted before running_ dropped still run here, on a closed stream.
    io_.restart();
    io_.poll();
    queue_.clear();
    ws_.reset();
    if (opened && result.has_value()) result = base::Error("connection closed");
    return result;
  }

  void Send(std::string text) override {
    std::lock_guard lk(mu_);
    if (!open_) return;
    net::post(io_, [this, t = std::move(text)]() mutable {
      if (!ws_ || !ws_->is_open()) return;
      if (queue_.size() >= kMaxQueuedMessages) return;
      queue_.push_back(std::move(t));
      if (queue_.size() == 1) DoWrite();
    });
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (!running_) return;
    net::post(io_, [this] {
      if (!ws_) return;
      error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
      // A handshake cut short leaves the stream's own 30 s handshake timer armed, which would
      // keep run() (and whoever waits for the connection to end) for that long. Run polls what
      // completes after this.
      io_.stop();
    });
  }

 private:
  static constexpr size_t kMaxMessage = 4u << 20;

  void ReadLoop(const std::function<void(std::string)>& onMessage, base::Status& result) {
    ws_->async_read(buf_, [this, &onMessage, &result](error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::message_too_big) base::Logf("[WA-SIM] refused a message above {} bytes", kMaxMessage);
        result = NetError("read", ec);
        error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        return;
      }
      std::string text = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      onMessage(std::move(text));
      ReadLoop(onMessage, result);
    });
  }

  void DoWrite() {
    ws_->text(true);
    ws_->async_write(net::buffer(queue_.front()), [this](error_code ec, size_t) {
      if (ec) {
        queue_.clear();
        return;
      }
      queue_.pop_front();
      if (!queue_.empty()) DoWrite();
    });
  }

  net::io_context io_{1};
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;  // I/O thread only
  std::mutex mu_;
  bool running_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

}  // namespace

std::unique_ptr<WsClient> WsClient::New() { return std::make_unique<WsClientImpl>(); }

base::Result<HttpResponse> HttpDo(const base::Context& ctx, const std::string& method, const std::string& url,
                                  const std::string& body, const std::string& contentType, size_t maxBody) {
  auto u = ParseLoopbackUrl(url);
  if (!u) return std::move(u).error();
  if (u->scheme != "http") return base::Errorf("not an http address: {}", url);
  error_code aec;
  tcp::endpoint ep(net::ip::make_address(u->host, aec), u->port);
  if (aec) return NetError("address", aec);
  net::io_context io{1};
  beast::tcp_stream stream(io);
  auto deadline = ctx.Deadline().value_or(base::Context::Clock::now() + std::chrono::seconds(30));
  stream.expires_after(std::max<std::chrono::steady_clock::duration>(deadline - base::Context::Clock::now(),
                                                                     std::chrono::milliseconds(1)));
  auto reg = ctx.OnCancel([&] {
    net::post(io, [&] {
      error_code ec;
      stream.socket().close(ec);
    });
  });
  http::request<http::string_body> req{http::string_to_verb(method), u->target, 11};
  req.set(http::field::host, HostHeader(*u));
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  req.body() = body;
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxBody);
  error_code result;
  stream.async_connect(ep, [&](error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, req, [&](error_code ec2, size_t) {
      if (ec2) {
        result = ec2;
        return;
      }
      http::async_read(stream, buf, parser, [&](error_code ec3, size_t) { result = ec3; });
    });
  });
  io.run();
  reg.reset();
  if (ctx.Done()) return *ctx.Err();
  if (result) return NetError(fmt::format("{} {}", method, u->target), result);
  auto res = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.contentType = std::string(res[http::field::content_type]);
  out.body = std::move(res.body());
  return out;
}

}  // namespace vyn::wa::sim
