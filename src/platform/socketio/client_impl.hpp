#pragma once
// What the Socket.IO client's source files share: client.cpp (start, the public operations, acks
// and closing), client_session.cpp (connection attempts, the Engine.IO/Socket.IO frames, writes,
// reconnection) and client_connection.cpp (the address checks and the WebSocket connection,
// plain or TLS). Only those files include it. Beast's WebSocket and OpenSSL's host checks stay
// in client_connection.cpp.
#include "platform/socketio/client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vyn::socketio::internal {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Url {
  bool tls = true;
  std::string host;  // without brackets
  std::string port;
};

base::Result<Url> ParseUrl(const std::string& text, bool allowPlaintextLoopback);

struct Out {
  std::string frame;
  bool user = false;  // counts against maxQueuedPackets
  std::optional<uint64_t> ackId;
};

// One WebSocket connection attempt; every member is used on the I/O thread only.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  virtual void Open(const tcp::resolver::results_type& eps, const Url& u, const std::string& target, Duration timeout,
                    size_t maxMessage, std::function<void(std::string err)> done) = 0;
  virtual void Read(std::function<void(error_code)> done) = 0;
  virtual void WriteFront(std::function<void(error_code)> done) = 0;
  virtual void Close(std::function<void()> done) = 0;
  virtual void Abort() = 0;

  beast::flat_buffer buf;
  std::deque<Out> queue;
  bool writing = false;
  bool opened = false;  // the Engine.IO open packet arrived
};

// A connection attempt, over TLS with ctx's trust or plain.
std::shared_ptr<Conn> NewConn(net::io_context& io, ssl::context& ctx, bool tls);

struct PendingAck {
  AckCallback cb;
  Clock::time_point deadline;
};

class Impl {
 public:
  Impl(ClientOptions o, ClientHandlers h, Url u);

  base::Status InitTls();
  void Run();
  // Called by the handle's destructor, never on the I/O thread.
  void Shutdown();

  bool OnIoThread() const { return std::this_thread::get_id() == ioThread_.load(); }
  bool Connected() const { return connected_.load(); }

  base::Status Emit(std::string_view name, base::Json args, AckCallback cb);
  void Close();
  // A reply to the server's event; posted so that it can be called from any thread.
  void Reply(uint64_t id, base::Json args);

 private:
  bool IsClosed();

  // client_session.cpp: attempts, frames, writes, reconnection.
  void StartAttempt();
  void ReadNext(const std::shared_ptr<Conn>& c);
  // Frames only move lastHeard_; the timer checks it when it fires, so that a busy connection
  // does not re-arm a timer per frame.
  void ArmWatchdog(Duration d);
  void WatchFor(Clock::duration after);
  void OnFrame(const std::shared_ptr<Conn>& c, std::string_view text);
  void OnJoined();
  void OnUserPacket(Out o);
  // A user packet above the server's maxPayload would make the server drop the connection.
  void SendUser(Out o);
  void Send(Out o);
  void WriteNext(const std::shared_ptr<Conn>& c);
  void Unqueue();
  // Ends the current connection attempt or session; reconnects unless closed.
  void Drop(const std::string& reason);
  void ScheduleReconnect();

  // client.cpp: acks and closing.
  void FailAck(uint64_t id, base::Error err);
  // Ack ids grow with time and every ack waits the same time, so the first entry expires first.
  void ArmAckTimer();
  void ExpireAcks();
  void FailAllAcks();
  void DoClose();

  // Replies handed to event handlers may outlive the client.
  struct ReplyGate {
    std::mutex mu;
    Impl* impl = nullptr;
  };

  ClientOptions o_;
  ClientHandlers h_;
  std::shared_ptr<ReplyGate> gate_ = std::make_shared<ReplyGate>();
  Url url_;
  ssl::context sslCtx_;
  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::atomic<std::thread::id> ioThread_{};

  // I/O thread only.
  tcp::resolver resolver_{io_};
  net::steady_timer attemptTimer_{io_};
  net::steady_timer reconnectTimer_{io_};
  net::steady_timer watchdog_{io_};
  net::steady_timer ackTimer_{io_};
  net::steady_timer closeTimer_{io_};
  bool ackTimerArmed_ = false;
  Clock::time_point ackTimerAt_{};
  std::shared_ptr<Conn> conn_;
  uint64_t gen_ = 0;
  bool joined_ = false;
  bool refusalReported_ = false;
  uint32_t attempt_ = 0;
  uint64_t maxPayload_ = 1000000;
  Duration watchdogFor_{0};
  Clock::time_point lastHeard_{};
  std::deque<Out> buffer_;  // user packets waiting for a join

  std::atomic<bool> connected_{false};
  mutable std::mutex mu_;
  bool closed_ = false;                    // guarded by mu_
  size_t queued_ = 0;                      // guarded by mu_: user packets not yet written
  uint64_t nextAckId_ = 0;                 // guarded by mu_
  std::map<uint64_t, PendingAck> acks_;    // guarded by mu_
};

}  // namespace vyn::socketio::internal
