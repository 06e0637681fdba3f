// The Socket.IO client's addresses and connections: the URL checks, and one WebSocket connection
// attempt over TCP, plain or TLS (the peer's chain and host name verified).
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <charconv>

#include "platform/socketio/client_impl.hpp"

namespace vyn::socketio::internal {

namespace websocket = beast::websocket;

namespace {

// Decides, during the TLS setup, whether the certificate is checked against an IP address or
// against a host name.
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

}  // namespace

// Only the scheme and the host and port are kept: whatever follows the first '/', '?' or '#' is
// dropped, so a path given in the address never reaches the connection.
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
  // A bracketed IPv6 host such as "[::1]:8080" yields host "::1" and port "8080"; a character
  // after ']' other than ':' is refused.
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return base::Errorf("invalid host in {}", text);
    u.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return base::Errorf("invalid host in {}", text);
      portText = hostport.substr(close + 2);
    }
  } else {
    // The last colon splits host from port, so "media.local:8443" gives port "8443"; without a
    // colon, npos keeps the whole text as the host and the port text stays empty.
    auto colon = hostport.rfind(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) portText = hostport.substr(colon + 1);
  }
  if (u.host.empty()) return base::Errorf("socket.io address without host: {}", text);
  // No port text means the scheme's default port: 443 for TLS and 80 for plain.
  if (portText.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    // The whole text must be digits with a value from 1 to 65535; it is written back in canonical
    // form, so "08" becomes "8".
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || p == 0 || p > 65535)
      return base::Errorf("invalid port in {}", text);
    u.port = std::to_string(p);
  }
  // Plain connections pass only when the caller allows them and the host is loopback; every other
  // host needs TLS.
  if (!u.tls && !(allowPlaintextLoopback && IsLoopback(u.host)))
    return base::Errorf("refusing an unencrypted socket.io connection to {}", u.host);
  return u;
}

namespace {

// One connection type for both transports: Next is the layer under the WebSocket, a TLS stream
// over TCP or bare TCP, chosen at compile time.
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
    // The shared pointer rides in every callback of the chain, keeping the connection alive until
    // the last step reports through done.
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    auto& low = beast::get_lowest_layer(ws_);
    // This deadline on the TCP stream covers the connect and the TLS handshake; Handshake turns it
    // off once the WebSocket takes over.
    low.expires_after(timeout);
    low.async_connect(eps, [self, u, target, timeout, maxMessage, done](error_code ec, const tcp::endpoint&) {
      if (ec) return done("connect: " + ec.message());
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
      if constexpr (Tls) {
        SSL* h = self->ws_.next_layer().native_handle();
        // An IP literal is verified against the certificate's IP entries and sends no SNI; a name
        // is sent as SNI and also set as the host name the certificate must match.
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
    // A stream that never opened or is already closed reports completion at once, with no close
    // frame.
    if (!ws_.is_open()) return done();
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this(), done](error_code) { done(); });
  }

  // Closing the TCP socket directly ends any pending read or write on it with an error.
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
    // An IPv6 host is bracketed in the Host header, so "::1" with port 443 becomes "[::1]:443".
    std::string hostHeader = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;
    ws_.async_handshake(hostHeader, target, [self = shared_from_this(), done](error_code ec) {
      if (ec) return done("websocket handshake: " + ec.message());
      // An empty string tells the caller the attempt succeeded; any other text is the failure.
      done({});
    });
  }

  websocket::stream<Next> ws_;
};

}  // namespace

// The TLS variant takes ctx for its trust settings; the plain variant ignores it.
std::shared_ptr<Conn> NewConn(net::io_context& io, ssl::context& ctx, bool tls) {
  if (tls) return std::make_shared<ConnImpl<true>>(io, ctx);
  return std::make_shared<ConnImpl<false>>(io);
}

}  // namespace vyn::socketio::internal
