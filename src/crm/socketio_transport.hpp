#pragma once
// The relay's transport over our Socket.IO client.
#include <memory>
#include <mutex>
#include <vector>

#include "crm/relay_types.hpp"
#include "platform/socketio/client.hpp"

namespace vyn::crm {

// Client settings beyond the config. The defaults are the relay's: reconnection from 1 s to 30 s,
// 15 s to connect, 15 s for an ack, the system's trust store. Tests add their CA and shorten times.
struct SocketIOTransportOptions {
  socketio::BackoffPolicy backoff;
  socketio::Duration connectTimeout{15000};
  socketio::Duration ackTimeout{15000};
  socketio::Duration heartbeatTimeout{0};  // zero: the server's pingInterval + pingTimeout
  bool useSystemTrustStore = true;
  std::string caFile;
  bool allowPlaintextLoopback = false;
};

class SocketIOTransport final : public RelayTransport {
 public:
  explicit SocketIOTransport(SocketIOTransportOptions options = {});
  // Closes the connection and joins its thread. Must not run on that thread.
  ~SocketIOTransport() override;

  // Replaces any earlier connection. Fails with "connect CRM relay: <cause>" when the address or
  // the trust settings are unusable.
  base::Status Connect(const base::Context& ctx, const RelayConfig& config, RelayHandlers handlers) override;
  // Fails with the context's error, or "CRM relay is not connected" without a connection.
  base::Status Emit(const base::Context& ctx, const std::string& event, const base::Json& payload, AckFn ack) override;
  // May be called from a handler (on the connection's own thread): that connection is then
  // released later, by the next Connect or Close from another thread, or the destructor.
  base::Status Close() override;

 private:
  struct Conn;
  std::unique_ptr<Conn> Take();
  void Release(std::unique_ptr<Conn> c);
  void ReapRetired();

  SocketIOTransportOptions options_;
  std::mutex emitMu_;  // serialises emits
  std::mutex mu_;      // guards socket_, cfg_ and retired_
  std::unique_ptr<Conn> socket_;
  RelayConfig cfg_;
  std::vector<std::unique_ptr<Conn>> retired_;  // closed on their own thread, not yet joined
};

}  // namespace vyn::crm
