/*
 * Provides the loopback-only WebSocket client and one-shot HTTP requests used to reach the
 * simulated network, built on Boost.Beast. ParseLoopbackUrl turns an address into scheme, host,
 * port and target, and refuses any host that is not loopback. WsClientImpl::Run drives its own
 * single-threaded io_context on the calling thread for the life of one connection. Send and Close
 * may come from other threads: they check flags under mu_ and post their work onto that context,
 * so the stream and write queue are only touched by the I/O thread. HttpDo uses a private
 * io_context per call to connect, write and read once.
 */
#include "wa/sim/transport.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <deque>
#include <mutex>

#include "base/log.hpp"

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

// Produces errors of the form "connect: Connection refused", prefixing the failed step to the
// system message.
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
// IPv6 literals contain ':' and must be bracketed in the Host header: host "::1" with port 7300
// gives "[::1]:7300".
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
  // Bracketed IPv6 form such as "[::1]:8080"; a port is read only when ':' directly follows ']'.
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return base::Errorf("invalid host in {}", url);
    u.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') portText = hostport.substr(close + 2);
  } else {
    // With no colon, rfind returns npos and substr(0, npos) keeps the whole hostport as host.
    auto colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) portText = hostport.substr(colon + 1);
  }
  if (portText.empty()) {
    u.port = 80;
  } else {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    // The whole text must be digits: "80x" is rejected because ptr stops early, and 0 or anything
    // above 65535 is out of range.
    if (ec != std::errc() || ptr != portText.data() + portText.size() || p == 0 || p > 65535)
      return base::Errorf("invalid port in {}", url);
    u.port = static_cast<uint16_t>(p);
  }
  if (!IsLoopbackHost(u.host)) return base::Errorf("only loopback addresses are allowed: {}", url);
  // Callers pass the host to make_address, which cannot resolve names, so the name becomes a
  // literal here.
  if (u.host == "localhost") u.host = "127.0.0.1";
  return u;
}

// ---------------------------------------------------------------------------------------------
// Client

namespace {

class WsClientImpl : public WsClient {
 public:
  // Blocks the calling thread until the connection ends, then returns why it ended. onOpen and
  // every onMessage run on this thread, from inside io_.run().
  base::Status Run(const base::Context& ctx, const std::string& url, const std::function<void()>& onOpen,
                   const std::function<void(std::string)>& onMessage) override {
    auto u = ParseLoopbackUrl(url);
    if (!u) return std::move(u).error();
    if (ctx.Done()) return *ctx.Err();
    error_code aec;
    tcp::endpoint ep(net::ip::make_address(u->host, aec), u->port);
    if (aec) return NetError("address", aec);
    // A previous Run may have left io_ stopped, and each call starts with a fresh stream.
    io_.restart();
    ws_.emplace(io_);
    {
      std::lock_guard lk(mu_);
      running_ = true;
    }
    // Cancellation goes through Close, so it has the same effect as a caller closing the client.
    auto reg = ctx.OnCancel([this] { Close(); });
    base::Status result;
    bool opened = false;
    // The 10 s limit covers only the TCP connect. It is cleared once connected so the tcp_stream
    // does not time out an idle link, and the websocket's suggested timeouts take over.
    beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(10));
    // These handlers capture Run's locals by reference, which is why Run drains every handler with
    // run and poll before it returns.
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
    // The next Run must start with an empty write queue.
    queue_.clear();
    ws_.reset();
    // An opened connection that ended without a read error, for example through Close, is still
    // reported as an error.
    if (opened && result.has_value()) result = base::Error("connection closed");
    return result;
  }

  // Text sent before the handshake completes or after the connection ends is dropped. A write is
  // started only when the queue was empty, because DoWrite chains itself through the rest of the
  // queue.
  void Send(std::string text) override {
    std::lock_guard lk(mu_);
    if (!open_) return;
    net::post(io_, [this, t = std::move(text)]() mutable {
      if (!ws_ || !ws_->is_open()) return;
      // At 4096 pending messages, further ones are discarded.
      if (queue_.size() >= kMaxQueuedMessages) return;
      queue_.push_back(std::move(t));
      if (queue_.size() == 1) DoWrite();
    });
  }

  // Does nothing unless Run is in progress. The socket is closed on the I/O thread, so pending
  // reads and writes fail there.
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

  // Re-arms itself after each message. On any error it records the result and closes the socket,
  // which ends pending writes and lets io_.run() return.
  void ReadLoop(const std::function<void(std::string)>& onMessage, base::Status& result) {
    ws_->async_read(buf_, [this, &onMessage, &result](error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::message_too_big) base::Logf("[WA-SIM] refused a message above {} bytes", kMaxMessage);
        result = NetError("read", ec);
        error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        return;
      }
      // The text is copied out and the buffer emptied so the next read reuses it.
      std::string text = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      onMessage(std::move(text));
      ReadLoop(onMessage, result);
    });
  }

  // Writes the front of the queue and pops it only after completion. A failed write clears the
  // queue, dropping every unsent message.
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

// Sends one request on a private io_context and blocks until it completes. A response body larger
// than maxBody makes the read fail.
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
  // Without a context deadline the limit is 30 s. A deadline already past still yields 1 ms rather
  // than a zero or negative expiry.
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
  // The cancel callback refers to io and stream, so it is unregistered before they go out of
  // scope.
  reg.reset();
  // Cancellation is reported ahead of any network error it caused.
  if (ctx.Done()) return *ctx.Err();
  if (result) return NetError(fmt::format("{} {}", method, u->target), result);
  auto res = parser.release();
  HttpResponse out;
  // Any status, including 4xx and 5xx, comes back as a result; callers must check it.
  out.status = static_cast<int>(res.result_int());
  out.contentType = std::string(res[http::field::content_type]);
  out.body = std::move(res.body());
  return out;
}

}  // namespace vyn::wa::sim
