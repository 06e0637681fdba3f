#include "simnet/http_ws_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <list>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "base/tasks.hpp"

namespace vyn::simnet {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using wa::sim::HttpRequest;
using wa::sim::HttpResponse;

namespace {

// A peer that does not read its messages is cut off rather than buffered without end.
constexpr size_t kMaxQueuedMessages = 4096;
// Above this a message is not even read to the end: the connection is dropped.
constexpr size_t kHardMessageLimit = 64u << 20;

// Prefixes the system error text with what was being attempted.
base::Error NetError(std::string_view what, const error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

namespace {

// Lets Stop force-close tracked sessions of either kind through one interface.
struct Closable {
  virtual ~Closable() = default;
  virtual void ForceClose() = 0;  // on the I/O thread
};

struct ServerState {
  // One thread runs this context, so members marked "I/O thread only" and the session fields are
  // touched without locks.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  ServerHandlers h;
  ServerLimits limits;
  std::mutex mu;
  bool stopped = false;                          // guarded by mu: nothing is posted after it is set
  std::list<std::weak_ptr<Closable>> sessions;   // I/O thread only
  uint64_t nextId = 1;                           // I/O thread only
  uint16_t port = 0;                             // set before the I/O thread starts

  // Drops expired entries before each insertion so the list does not grow with finished sessions.
  void Track(const std::shared_ptr<Closable>& s) {
    sessions.remove_if([](const std::weak_ptr<Closable>& w) { return w.expired(); });
    sessions.push_back(s);
  }
  // Posts fn unless the server is stopping.
  template <typename Fn>
  void Post(Fn&& fn) {
    // Checking stopped and posting under the same lock as Stop guarantees Stop's cleanup is the
    // last handler ever posted.
    std::lock_guard lk(mu);
    if (stopped) return;
    net::post(io, std::forward<Fn>(fn));
  }
};

// Kept alive by the shared_ptr captured in every pending handler; Send and Close may be called
// from any thread and run their work on the I/O thread.
class ServerWs : public WsConn, public Closable, public std::enable_shared_from_this<ServerWs> {
 public:
  ServerWs(std::shared_ptr<ServerState> st, beast::tcp_stream&& stream)
      : st_(std::move(st)), ws_(std::move(stream)), id_(st_->nextId++) {}

  void Start(http::request<http::string_body> req) {
    // The 60-second request deadline from the HTTP stage is removed; WebSocket's suggested server
    // timeouts take over.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Beast itself fails reads above kHardMessageLimit; the softer maxMessageBytes limit is
    // applied in OnRead.
    ws_.read_message_max(kHardMessageLimit);
    ws_.async_accept(req, [self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->open_ = true;
      if (self->st_->h.open) self->st_->h.open(self);
      self->DoRead();
    });
  }

  // At most one write is in flight: only the push that makes the queue non-empty starts DoWrite,
  // and each completion starts the next; a queue already holding kMaxQueuedMessages makes the
  // connection close instead.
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

  // closing_ keeps a second Close from starting another close handshake.
  void Close() override {
    st_->Post([self = shared_from_this()] {
      if (!self->open_ || self->closing_) return;
      self->closing_ = true;
      self->ws_.async_close(websocket::close_code::normal, [self](error_code) {});
    });
  }

  uint64_t Id() const override { return id_; }

  // Closing the socket makes the pending read fail, so OnRead still runs the close handler.
  void ForceClose() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void DoRead() {
    ws_.async_read_some(buf_, 64 * 1024, [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  // On any read error the connection counts as closed: later Sends are dropped, queued text is
  // discarded and the close handler runs; normal endings are not logged.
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
    // With maxMessageBytes 100 and two 60-byte frames of one message, the second frame reaches
    // 120: the 60 bytes kept are dropped, the count goes on, and oversized gets 120.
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
    // Once the final frame arrives the state is reset so the next message starts empty.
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

  // Every queued string goes out as a text frame.
  void DoWrite() {
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](error_code ec, size_t) {
      // After a failed write the queue is empty, so the next Send restarts writing.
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

// Serves HTTP requests on one connection until it closes, is refused, or is upgraded to a
// WebSocket.
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<ServerState> st, tcp::socket&& s) : st_(std::move(st)), stream_(std::move(s)) {}

  void DoRead() {
    // A new parser per request resets its state and applies the body limit again.
    parser_.emplace();
    parser_->body_limit(st_->limits.maxHttpBodyBytes);
    // The deadline also covers idle time waiting for the next keep-alive request.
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
    // An oversized body gets 413 and the connection is closed after the reply.
    if (ec == http::error::body_limit) {
      base::Logf("[WA-SIM] refused an HTTP body above {} bytes", st_->limits.maxHttpBodyBytes);
      Reply(HttpResponse{413, "text/plain; charset=utf-8", "request body too large"}, false);
      return;
    }
    // Other read errors, such as the deadline or the peer closing, only shut down the sending
    // side.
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
      // Only a prefix is checked, so "/ws", "/ws?x" and "/wsx" all upgrade.
      if (req.target().substr(0, 3) != "/ws") {
        Reply(HttpResponse{404, "text/plain; charset=utf-8", "404 page not found"}, false);
        return;
      }
      // The stream moves into the ServerWs; this session keeps no use for it and ends when this
      // handler returns.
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
    // HTTP/1.1; the response lives in a shared_ptr captured by the completion so it outlives
    // async_write.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::content_type, r.contentType);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keepAlive);
    res->body() = r.body;
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res, keepAlive](error_code ec, size_t) {
      if (ec) return;
      // Keep-alive reads the next request; otherwise only the sending side is shut down.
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

// Re-arms after every result, errors included, except once the acceptor has been closed or the
// accept was aborted.
void DoAccept(const std::shared_ptr<ServerState>& st) {
  st->acceptor.async_accept([st](error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == net::error::operation_aborted || !st->acceptor.is_open()) return;
      base::Logf("[WA-SIM] accept: {}", ec.message());
    } else {
      // Small frames (receipts, acks) go out at once instead of waiting on Nagle's delay.
      error_code nd;
      // A failure to set the option is ignored and the connection is served anyway.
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
  // Destroying the server stops it; Stop runs its work once however often it is called.
  ~ServerImpl() override { Stop(); }

  void Start() {
    // io.run returns when no work remains, which happens after Stop's cleanup closes the acceptor
    // and every tracked session.
    tasks_.Go([st = st_](const base::Context&) { st->io.run(); });
  }
  uint16_t Port() const override { return port_; }
  // Sets stopped and posts the cleanup under one lock, so nothing is posted after the cleanup,
  // then stops the task group.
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
  // Public so Listen can store the bound port before returning the server.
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

}  // namespace vyn::simnet
