/*
 * Blocking HTTP and WebSocket calls to a server on loopback, built on Boost.Beast. SendHttp opens
 * a fresh connection for each request, writes it and reads one response. WsPage owns, through
 * Impl, its own io_context, stream and read buffer: Connect does the handshake, and Read runs that
 * io_context for at most the timeout. Call sends one JSON call, then reads frames until the answer
 * carrying its id arrives, keeping event frames in events along the way.
 */
#include "bridge_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/strings.hpp"

namespace vyn::testclient {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

tcp::endpoint Loopback(uint16_t port) { return {net::ip::make_address_v4("127.0.0.1"), port}; }

HttpReply ToReply(const http::response<http::string_body>& res) {
  HttpReply r;
  r.status = static_cast<int>(res.result_int());
  // Names are lower-cased so lookups ignore the server's casing; if a header repeats, the last
  // value wins.
  for (const auto& f : res) r.headers[base::ToLowerASCII(std::string(f.name_string()))] = std::string(f.value());
  r.body = res.body();
  return r;
}

}  // namespace

base::Result<HttpReply> SendHttp(uint16_t port, const std::string& method, const std::string& target,
                                    const Headers& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.connect(Loopback(port), ec);
  if (ec) return base::Errorf("connect: {}", ec.message());
  // A failure here goes unreported, because the write below reuses ec.
  stream.socket().set_option(tcp::no_delay(true), ec);
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  for (const auto& [k, v] : headers) req.insert(k, v);
  // Asks the server to close the connection once it has replied, since each request uses a
  // connection of its own.
  req.keep_alive(false);
  http::write(stream, req, ec);
  if (ec) return base::Errorf("write: {}", ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A HEAD reply announces a body length but sends no body; without skip the read would wait for
  // those bytes.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buf, parser, ec);
  if (ec) return base::Errorf("read: {}", ec.message());
  return ToReply(parser.get());
}

struct WsPage::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
};

WsPage::WsPage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsPage::~WsPage() {
  beast::error_code ec;
  // Errors are ignored and no close frame is sent; the socket just shuts.
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

base::Result<std::unique_ptr<WsPage>> WsPage::Connect(uint16_t port, const Headers& headers,
                                                      const std::string& target) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  beast::get_lowest_layer(impl->ws).connect(Loopback(port), ec);
  if (ec) return base::Errorf("connect: {}", ec.message());
  // Large calls go out in 4 KB pieces; without this each waits for the server's delayed ACK.
  beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true), ec);
  // The caller's Host header, if given, replaces the default; if it appears more than once, the
  // last one is used.
  std::string host = "127.0.0.1:" + std::to_string(port);
  for (const auto& [k, v] : headers) {
    if (base::ToLowerASCII(k) == "host") host = v;
  }
  // The decorator takes its own copy of headers, and it leaves Host out because handshake sets
  // Host from its argument.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) {
      if (base::ToLowerASCII(k) != "host") req.set(k, v);
    }
  }));
  websocket::response_type res;
  impl->ws.handshake(res, host, target, ec);
  if (ec) return base::Errorf("handshake: {}", ec.message());
  return std::unique_ptr<WsPage>(new WsPage(std::move(impl)));
}

base::Status WsPage::SendText(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text), ec);
  if (ec) return base::Errorf("write: {}", ec.message());
  return base::Ok();
}

base::Status WsPage::SendBinary(const std::string& bytes) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(bytes), ec);
  // The stream goes back to text mode whether or not the write failed.
  impl_->ws.text(true);
  if (ec) return base::Errorf("write: {}", ec.message());
  return base::Ok();
}

base::Result<std::string> WsPage::Read(std::chrono::milliseconds timeout) {
  std::optional<beast::error_code> done;
  impl_->ws.async_read(impl_->buf, [&](beast::error_code ec, size_t) { done = ec; });
  // A previous run leaves the io_context stopped; without restart, run_for would return at once.
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    // Timed out: tear the connection down so the pending read completes before returning.
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->ioc.restart();
    // Runs until the aborted read's handler has finished, so the handler never writes done after
    // this method returns.
    impl_->ioc.run();
    return base::Error("read: timed out");
  }
  if (*done) return base::Errorf("read: {}", done->message());
  std::string s = beast::buffers_to_string(impl_->buf.data());
  // Emptying the buffer makes the next Read return only its own frame.
  impl_->buf.consume(impl_->buf.size());
  return s;
}

std::optional<uint16_t> WsPage::CloseCode() const {
  const auto& reason = impl_->ws.reason();
  // The code stays none until a close frame has been received.
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return static_cast<uint16_t>(reason.code);
}

base::Result<base::Json> WsPage::ReadJson(std::chrono::milliseconds timeout) {
  auto s = Read(timeout);
  if (!s) return s.error();
  return base::ParseJson(*s);
}

base::Result<base::Json> WsPage::Call(const base::Json& id, const std::string& method, const base::Json& args) {
  base::Json c;
  c["id"] = id;
  c["method"] = method;
  c["args"] = args;
  VYN_TRY(SendText(c.dump()));
  // Frames with another id are dropped. If the answer never comes, ReadJson's default timeout ends
  // the loop with an error.
  for (;;) {
    auto j = ReadJson();
    if (!j) return j.error();
    if (j->contains("event")) {
      events.push_back(*j);
      continue;
    }
    if ((*j)["id"] == id) return *j;
  }
}

}  // namespace vyn::testclient
