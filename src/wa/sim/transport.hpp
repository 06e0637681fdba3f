#pragma once
// The client's loopback HTTP + WebSocket transport to the simulated network, behind small
// interfaces so that Boost.Beast stays inside transport.cpp. The network's own server side is
// simnet/http_ws_server.hpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vyn::wa::sim {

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
