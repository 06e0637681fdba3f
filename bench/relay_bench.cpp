// The relay's event round trip: our Socket.IO client emits an event and the peer acks it, against
// the floor of a bare WebSocket echo of the same text, both over TLS to the same socket.io server
// process (tests/peers/relay_peer.js, its /echo path for the baseline). The ratio line comes from
// the asynchronous path: each side runs a chain of round trips on its I/O thread (the next emit
// from the ack callback, the next echo write from the read's completion) and the caller waits once
// per chain; rounds alternate the two so that a busy machine moves both alike, after a warm-up
// that lets the peer's JIT settle. The Google Benchmark lines show each alone with the caller
// waiting on every round trip (two thread wake-ups more per event), and an info line gives that
// blocking figure's ratio. Another gives the server's own share: the same event and ack frames
// written by hand over a bare WebSocket, with no client behind them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.hpp"
#include "platform/socketio/client.hpp"
#include "placement.hpp"
#include "ratio.hpp"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

const vyn::base::Json kPayload{{"clientMessageId", "c-000001"}, {"desktopConfirmationId", "d-000001"}};
// What the client puts on the wire for one emit of kPayload with an ack id.
const std::string kFrame = R"(42/desktop-relay,12["echo",{"clientMessageId":"c-000001","desktopConfirmationId":"d-000001"}])";

std::string g_dir, g_ca;
uint16_t g_port = 0;
pid_t g_peer = -1;

bool MakeCerts() {
  char tmpl[] = "/tmp/vyn-relay-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_dir = tmpl;
  std::string cmd = "set -e; cd '" + g_dir +
                    "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2"
                    " -subj '/CN=Bench CA' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign' 2>/dev/null;"
                    " openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout s.key -out s.csr -subj '/CN=localhost' 2>/dev/null;"
                    " printf 'subjectAltName=DNS:localhost\\n' > s.ext;"
                    " openssl x509 -req -in s.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out s.crt -days 2 -extfile s.ext 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return false;
  g_ca = g_dir + "/ca.crt";
  return true;
}

bool StartPeer() {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string script = std::string(VYN_PEERS_DIR) + "/relay_peer.js";
  std::string cert = g_dir + "/s.crt", key = g_dir + "/s.key";
  const char* argv[] = {"node", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), nullptr};
  int rc = posix_spawnp(&g_peer, "node", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) return false;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  unsigned p = 0, ctl = 0;
  if (sscanf(line.c_str(), "listening %u %u", &p, &ctl) != 2) return false;
  g_port = uint16_t(p);
  return true;
}

void StopPeer() {
  if (g_peer > 0) {
    kill(g_peer, SIGTERM);
    waitpid(g_peer, nullptr, 0);
  }
  if (!g_dir.empty()) std::system(("rm -rf '" + g_dir + "'").c_str());
}

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Opens ws to the peer's target over TLS (the throwaway CA, host name checked), text frames.
void Connect(ssl::context& ctx, WsStream& ws, const std::string& target) {
  ctx.load_verify_file(g_ca);
  ctx.set_verify_mode(ssl::verify_peer);
  tcp::resolver r(ws.get_executor());
  beast::get_lowest_layer(ws).connect(r.resolve("localhost", std::to_string(g_port)));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  SSL_set1_host(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("localhost:" + std::to_string(g_port), target);
  ws.text(true);
}

// A bare WebSocket over TLS to the peer's /echo.
class WsEcho {
 public:
  WsEcho() : ctx_(ssl::context::tls_client), ws_(io_, ctx_) { Connect(ctx_, ws_, "/echo"); }
  ~WsEcho() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void RoundTrip() {
    ws_.write(net::buffer(kFrame));
    ws_.read(buf_);
    benchmark::DoNotOptimize(buf_.size());
    buf_.consume(buf_.size());
  }

 private:
  net::io_context io_;
  ssl::context ctx_;
  WsStream ws_;
  beast::flat_buffer buf_;
};

// The same bare echo driven from its own I/O thread: each completed read writes the next frame.
// With socketio set, the same loop speaks to the relay namespace with frames written by hand: it
// joins once, then each round trip writes the event frame and reads the ack (answering a ping
// on the way), which is the server's share of an event's round trip with no client behind it.
class AsyncWsEcho {
 public:
  explicit AsyncWsEcho(bool socketio = false) : ctx_(ssl::context::tls_client), ws_(io_, ctx_), socketio_(socketio) {
    Connect(ctx_, ws_, socketio ? "/socket.io/?EIO=4&transport=websocket" : "/echo");
    if (socketio) {
      ws_.read(buf_);  // the engine.io open packet
      buf_.consume(buf_.size());
      ws_.write(net::buffer(std::string(R"(40/desktop-relay,{"token":"good-token"})")));
      ws_.read(buf_);  // the join
      buf_.consume(buf_.size());
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AsyncWsEcho() {
    net::post(io_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      work_.reset();
    });
    thread_.join();
  }
  // n round trips one after another on the I/O thread; false on an error.
  bool Run(int n) {
    std::unique_lock lk(mu_);
    left_ = n;
    done_ = false;
    ok_ = true;
    net::post(io_, [this] { Next(); });
    cv_.wait(lk, [&] { return done_; });
    return ok_;
  }

 private:
  void Next() {
    ws_.async_write(net::buffer(kFrame), [this](beast::error_code ec, size_t) {
      if (ec) return Finish(false);
      Read();
    });
  }
  void Read() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) return Finish(false);
      benchmark::DoNotOptimize(buf_.size());
      bool ping = socketio_ && buf_.size() == 1 && static_cast<const char*>(buf_.data().data())[0] == '2';
      buf_.consume(buf_.size());
      if (ping) {
        ws_.write(net::buffer(std::string("3")));
        return Read();
      }
      if (--left_ > 0) return Next();
      Finish(true);
    });
  }
  void Finish(bool ok) {
    std::lock_guard lk(mu_);
    ok_ = ok;
    done_ = true;
    cv_.notify_all();
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  ssl::context ctx_;
  WsStream ws_;
  beast::flat_buffer buf_;
  bool socketio_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int left_ = 0;  // I/O thread only while a run is under way
  bool done_ = false, ok_ = true;
};

// Our client joined to the relay namespace; a round trip is an emit answered by the peer's ack.
class Relay {
 public:
  Relay() {
    vyn::socketio::ClientOptions o;
    o.url = "https://localhost:" + std::to_string(g_port);
    o.nsp = "/desktop-relay";
    o.auth = vyn::base::Json{{"token", "good-token"}};
    o.useSystemTrustStore = false;
    o.caFile = g_ca;
    vyn::socketio::ClientHandlers h;
    h.onConnect = [this] {
      std::lock_guard lk(mu_);
      joined_ = true;
      cv_.notify_all();
    };
    auto c = vyn::socketio::Client::Start(o, h);
    if (!c) {
      error_ = c.error().Message();
      return;
    }
    client_ = std::move(*c);
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return joined_; })) error_ = "no join";
  }
  const std::string& Error() const { return error_; }
  bool RoundTrip() {
    bool done = false, ok = false;
    auto r = client_->Emit("echo", kPayload, [&](vyn::base::Result<vyn::base::Json> a) {
      std::lock_guard lk(mu_);
      ok = a.has_value();
      done = true;
      cv_.notify_all();
    });
    if (!r) return false;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done; });
    return ok;
  }
  // n round trips one after another on the client's I/O thread: each ack's callback emits the
  // next event. False on an error.
  bool Run(int n) {
    std::unique_lock lk(mu_);
    left_ = n;
    run_done_ = false;
    run_ok_ = true;
    lk.unlock();
    if (!client_->Emit("echo", kPayload, chain_)) return false;
    lk.lock();
    cv_.wait(lk, [&] { return run_done_; });
    return run_ok_;
  }

 private:
  void Finish(bool ok) {
    std::lock_guard lk(mu_);
    run_ok_ = ok;
    run_done_ = true;
    cv_.notify_all();
  }
  // The ack of one emit of a run; on the I/O thread.
  const vyn::socketio::AckCallback chain_ = [this](vyn::base::Result<vyn::base::Json> a) {
    if (!a) return Finish(false);
    if (--left_ == 0) return Finish(true);
    if (!client_->Emit("echo", kPayload, chain_)) Finish(false);
  };
  int left_ = 0;  // touched by one ack callback at a time while a run is under way
  bool run_done_ = false, run_ok_ = true;
  std::mutex mu_;
  std::condition_variable cv_;
  bool joined_ = false;
  std::string error_;
  std::unique_ptr<vyn::socketio::Client> client_;
};

void BM_WsEcho(benchmark::State& st) {
  WsEcho ws;
  for (auto _ : st) ws.RoundTrip();
}

void BM_RelayEventAck(benchmark::State& st) {
  Relay relay;
  if (!relay.Error().empty()) return st.SkipWithError(relay.Error().c_str());
  for (auto _ : st) {
    if (!relay.RoundTrip()) return st.SkipWithError("emit failed");
  }
}

// CPU seconds used so far by this process (our client, the baseline's client) and by the peer.
double OwnCpuSeconds() { return vyn::bench::CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double PeerCpuSeconds() {
  std::ifstream f("/proc/" + std::to_string(g_peer) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces): state is the 3rd, utime the 14th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The peer's JIT and heap take some ten thousand events to settle (its CPU per event falls by
// about half over them); its share of a round trip is measured once they have, as a CRM serving
// all day would be. Both sides and the hand-written frames run through it, alternating.
bool WarmPeer() {
  constexpr int kChains = 20, kPerChain = 500;
  Relay relay;
  if (!relay.Error().empty()) return false;
  AsyncWsEcho echo, hand(true);
  for (int i = 0; i < kChains; ++i)
    if (!relay.Run(kPerChain) || !echo.Run(kPerChain) || !hand.Run(kPerChain)) return false;
  return true;
}

struct Ratios {
  double real = -1;
  double event_us = 0, echo_us = 0;  // median round trips
  // CPU microseconds per round trip over all rounds: [0] the echo's, [1] the relay's.
  double client_us[2] = {0, 0}, peer_us[2] = {0, 0};
};

// Rounds that alternate the echo and the relay, so that both see the same load of the machine;
// the ratio is the median over rounds of the relay's time over the echo's. Blocking: the caller
// waits on every round trip; Async: each round is one chain on the I/O thread; HandWritten: the
// relay side is AsyncWsEcho's hand-written frames instead of our client.
enum class Side { Blocking, Async, HandWritten };
Ratios InterleavedRatio(Side side) {
  bool blocking = side == Side::Blocking;
  constexpr int kRounds = 31, kPerRound = 200;
  std::vector<double> a, b;
  double own[2] = {0, 0}, peer[2] = {0, 0};  // [echo, relay]
  std::function<bool()> echo_round, relay_round;
  std::unique_ptr<Relay> relay;
  if (side != Side::HandWritten) {
    relay = std::make_unique<Relay>();
    if (!relay->Error().empty()) return {};
  }
  std::unique_ptr<WsEcho> ws;
  std::unique_ptr<AsyncWsEcho> async_ws, hand;
  if (blocking) {
    ws = std::make_unique<WsEcho>();
    echo_round = [&] {
      for (int i = 0; i < kPerRound; ++i) ws->RoundTrip();
      return true;
    };
    relay_round = [&] {
      for (int i = 0; i < kPerRound; ++i)
        if (!relay->RoundTrip()) return false;
      return true;
    };
  } else {
    async_ws = std::make_unique<AsyncWsEcho>();
    echo_round = [&] { return async_ws->Run(kPerRound); };
    if (side == Side::HandWritten) {
      hand = std::make_unique<AsyncWsEcho>(true);
      relay_round = [&] { return hand->Run(kPerRound); };
    } else {
      relay_round = [&] { return relay->Run(kPerRound); };
    }
  }
  for (int r = 0; r < kRounds; ++r) {
    double o0 = OwnCpuSeconds(), p0 = PeerCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    if (!echo_round()) return {};
    auto t1 = std::chrono::steady_clock::now();
    double o1 = OwnCpuSeconds(), p1 = PeerCpuSeconds();
    if (!relay_round()) return {};
    auto t2 = std::chrono::steady_clock::now();
    double o2 = OwnCpuSeconds(), p2 = PeerCpuSeconds();
    b.push_back(std::chrono::duration<double>(t1 - t0).count());
    a.push_back(std::chrono::duration<double>(t2 - t1).count());
    own[0] += o1 - o0, own[1] += o2 - o1, peer[0] += p1 - p0, peer[1] += p2 - p1;
  }
  Ratios out;
  // Paired: each round's relay chain against the echo chain right before it, which met the same
  // state of the machine.
  std::vector<double> paired;
  for (size_t i = 0; i < a.size(); ++i) paired.push_back(a[i] / b[i]);
  out.real = vyn::bench::Median(paired);
  out.event_us = vyn::bench::Median(a) * 1e6 / kPerRound;
  out.echo_us = vyn::bench::Median(b) * 1e6 / kPerRound;
  for (int i = 0; i < 2; ++i) {
    out.client_us[i] = own[i] * 1e6 / (kRounds * kPerRound);
    out.peer_us[i] = peer[i] * 1e6 / (kRounds * kPerRound);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  vyn::base::SetLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The peer (the CRM's server, remote in use) on one CPU, our clients on the other; left to the
  // scheduler the ratio swung between runs of the same build.
  auto cpus = vyn::bench::TwoCPUs();
  if (cpus) vyn::bench::PinTo(cpus->second);
  bool started = MakeCerts() && StartPeer();
  if (cpus) vyn::bench::PinTo(cpus->first);
  if (!started) {
    std::fprintf(stderr, "relay_bench: could not start the peer (openssl, node and tests/peers installed?)\n");
    StopPeer();
    return 1;
  }
  benchmark::RegisterBenchmark("relay/ws_echo", BM_WsEcho)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("relay/event_ack", BM_RelayEventAck)->UseRealTime()->MinTime(1.0);
  vyn::bench::TimesReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (!WarmPeer()) std::fprintf(stderr, "relay_bench: the warm-up failed\n");
  Ratios blocking = InterleavedRatio(Side::Blocking);
  Ratios hand = InterleavedRatio(Side::HandWritten);
  Ratios async = InterleavedRatio(Side::Async);
  double ratio = async.real;
  StopPeer();
  if (blocking.real >= 0) std::printf("info relay_event_blocking_vs_ws_echo_blocking: %.3f\n", blocking.real);
  if (async.real >= 0) {
    // Where the time goes: CPU per round trip of our client against the baseline's client, and
    // of the peer's Socket.IO handling against its own bare echo.
    std::printf("info relay_round_trip_us: event %.1f, echo %.1f\n", async.event_us, async.echo_us);
    std::printf("info relay_cpu_us_per_round_trip: client %.1f (echo client %.1f), peer %.1f (echo peer %.1f)\n",
                async.client_us[1], async.client_us[0], async.peer_us[1], async.peer_us[0]);
  }
  if (hand.real >= 0)
    std::printf("info relay_hand_written_frames_vs_ws_echo: %.3f (peer %.1f us per round trip)\n", hand.real, hand.peer_us[1]);
  if (ratio < 0) {
    std::printf("ratio relay_event_vs_ws_echo nan goal <= 1.5\n");
    return 1;
  }
  std::printf("ratio relay_event_vs_ws_echo %.3f goal <= 1.5\n", ratio);
  return 0;
}
