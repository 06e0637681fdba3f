#pragma once
// A Socket.IO 5 client of one namespace over a WebSocket (Engine.IO 4, websocket transport only),
// with TLS verification of the peer's chain and host name, automatic reconnection, acks with a
// time-out and a watchdog on the server's heartbeat.
//
// Threads: the client owns one I/O thread (its strand): every handler below runs there, one at a
// time, and must not block for long. The public operations may be called from any thread,
// including from inside a handler. The destructor closes the client and joins the thread; it must
// not run on the I/O thread (OnIoThread() tells).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/socketio/backoff.hpp"

namespace vyn::socketio {

using Duration = std::chrono::milliseconds;

struct ClientOptions {
  // "https://host[:port]" or "wss://host[:port]" (the origin; a path given here is ignored).
  // "http://" / "ws://" only with allowPlaintextLoopback and a loopback host.
  std::string url;
  std::string path = "/socket.io/";
  std::string nsp = "/";
  base::Json auth;  // the namespace join payload: an object, or null for none
  // Trust: the system store unless useSystemTrustStore is false, plus caFile when not empty,
  // plus the file VYN_EXTRA_CA_CERTS names (platform/tls_trust.hpp).
  bool useSystemTrustStore = true;
  std::string caFile;
  bool allowPlaintextLoopback = false;  // tests only
  bool reconnect = true;
  BackoffPolicy backoff;
  std::function<double()> random;  // [0, 1) for the backoff jitter; the system's when empty
  // From the start of an attempt (DNS, TCP, TLS, WebSocket, Engine.IO open) to the namespace join.
  Duration connectTimeout{15000};
  // An ack that has not come after this fails its callback.
  Duration ackTimeout{15000};
  // Silence from the server for this long means the connection is dead; zero means the server's
  // pingInterval + pingTimeout from its handshake.
  Duration heartbeatTimeout{0};
  // Bounds while the server is slow or gone: packets waiting to be written (including those
  // emitted while disconnected), acks awaited, and the size of one incoming message.
  size_t maxQueuedPackets = 4096;
  size_t maxPendingAcks = 4096;
  size_t maxIncomingMessage = 16u << 20;
};

// Why a join failed: refused is true for the server's "44" answer (data = its payload), false for
// a failure of the connection itself (data = {"message": text}).
struct ConnectError {
  bool refused = false;
  base::Json data;
};

// Sends the answer to an event that asked for an ack; only the first call sends anything.
using AckReply = std::function<void(base::Json args)>;
// The ack's arguments (a JSON array), or an error: time-out ("socket.io ack timeout", kind
// kAckTimeout), the client closed (kind kClosed), or the packet too large for the server.
using AckCallback = std::function<void(base::Result<base::Json>)>;

inline constexpr std::string_view kAckTimeout = "socketio_ack_timeout";
inline constexpr std::string_view kClosed = "socketio_closed";

struct ClientHandlers {
  std::function<void()> onConnect;                                  // the namespace was joined
  std::function<void(const ConnectError&)> onConnectError;          // an attempt failed
  std::function<void(const std::string& reason)> onDisconnect;      // a joined session ended
  // An event from the server: its name, its arguments (a JSON array, maybe empty) and, when the
  // server asked for one, the reply (empty otherwise).
  std::function<void(const std::string& name, base::Json args, AckReply reply)> onEvent;
};

class Client {
 public:
  // Checks the options (address, scheme, trust files) and starts connecting in the background.
  static base::Result<std::unique_ptr<Client>> Start(ClientOptions options, ClientHandlers handlers);
  virtual ~Client() = default;

  // Emits an event whose arguments are `args` (an array; any other value is one argument).
  // Without a callback the packet is queued. With one, it runs exactly once on the I/O thread
  // (or, after Close, on the thread that destroys the client) with the ack or an error.
  // Emitting while disconnected queues the packet until the next join. Errors (the callback is
  // then never called): the client is closed, the queue or the ack table is full.
  virtual base::Status Emit(std::string_view name, base::Json args, AckCallback callback = {}) = 0;
  // Closes the WebSocket and stops reconnecting; awaited acks fail with kClosed. Does not block;
  // later calls do nothing.
  virtual void Close() = 0;
  virtual bool Connected() const = 0;
  virtual bool OnIoThread() const = 0;
};

}  // namespace vyn::socketio
