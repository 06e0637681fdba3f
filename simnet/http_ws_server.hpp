#pragma once
// The simulated network's loopback HTTP + WebSocket server, behind small interfaces so that
// Boost.Beast stays inside http_ws_server.cpp. It speaks the client's transport types.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "wa/sim/transport.hpp"

namespace vyn::simnet {

// One open WebSocket connection as the server sees it. Send and Close may be called from any
// thread; both are no-ops once the connection is closed.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
  virtual uint64_t Id() const = 0;
};

// Called on the server's single I/O thread, one at a time.
struct ServerHandlers {
  std::function<wa::sim::HttpResponse(const wa::sim::HttpRequest&)> http;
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

}  // namespace vyn::simnet
