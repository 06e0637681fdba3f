#pragma once
// Loopback HTTP + WebSocket transport of the simulated network, behind small interfaces so that
// Boost.Beast stays inside transport.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vyn::wa::sim {

// One open WebSocket connection as the server sees it. Send and Close may be called from any
// thread; both are no-ops once the connection is closed.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
  virtual uint64_t Id() const = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string body;
  std::string contentType;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Called on the server's single I/O thread, one at a time.
struct ServerHandlers {
  std::function<HttpResponse(const HttpRequest&)> http;
  std::function<void(const std::shared_ptr<WsConn>&)> open;
  std::function<void(const std::shared_ptr<WsConn>&, std::string)> message;
  // A message above the frame limit was discarded.
  std::function<void(const std::shared_ptr<WsConn>&, size_t)> oversized;
  std::function<void(const std::shared_ptr<WsConn>&)> close;
};

struct ServerLimits {
  size_t maxMessageBytes = 1 << 20;        // WebSocket messages above this are discarded
  size_t maxHttpBodyBytes = 128u << 20;    // media uploads
};

// Listens on 127.0.0.1. Upgrades requests for paths starting with "/ws" to WebSocket.
class HttpWsServer {
 public:
  static base::Result<std::unique_ptr<HttpWsServer>> Listen(uint16_t port, ServerHandlers handlers,
                                                            ServerLimits limits = {});
  virtual ~HttpWsServer() = default;
  virtual uint16_t Port() const = 0;
  // Closes the listener and every connection, then joins the I/O thread. Idempotent.
  virtual void Stop() = 0;
};

// The client side of one WebSocket connection. Run drives it on the calling thread; Send and
// Close may be called from other threads while it runs.
class WsClient {
 public:
  static std::unique_ptr<WsClient> New();
  virtual ~WsClient() = default;
  // Connects to ws://127.0.0.1:PORT/path and reads until the connection ends or ctx ends.
  // onOpen runs once the handshake is done, onMessage for every text message, both on this
  // thread. Returns the reason the connection ended (an error when it never opened).
  virtual base::Status Run(const base::Context& ctx, const std::string& url, const std::function<void()>& onOpen,
                           const std::function<void(std::string)>& onMessage) = 0;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
};

// One HTTP request to a loopback address with a deadline from ctx (else 30 s); the body read is
// capped at maxBody bytes.
base::Result<HttpResponse> HttpDo(const base::Context& ctx, const std::string& method, const std::string& url,
                                  const std::string& body, const std::string& contentType, size_t maxBody);

// Splits "ws://127.0.0.1:7300/ws" or "http://[::1]:80/x": host, port, target. Only loopback
// hosts are accepted.
struct Url {
  std::string scheme, host, target;
  uint16_t port = 0;
};
base::Result<Url> ParseLoopbackUrl(const std::string& url);

}  // namespace vyn::wa::sim
