// The bridge's cost per call: a page's call answered through the bridge server (frame parsing, the
// call, the answer frame) against the floor of the same WebSocket round trip on a bare Beast echo
// server in the same process. The call needs no worker and runs on the connection's thread; the
// same call on a worker (two thread hand-offs more) is reported beside it. Also the cost of one event sent to a connected page, and of
// a call whose answer is a mid-sized frame (a page of chats or messages, 7–37 KB): Beast writes
// such a frame in 4 KB pieces, where Nagle's algorithm and the peer's delayed ACK cost ≈ 45 ms per
// answer until the bridge's sockets set TCP_NODELAY.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.hpp"
#include "platform/bridge_server.hpp"
#include "placement.hpp"
#include "ratio.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const std::string kCall = R"({"id":1,"method":"bench.Echo","args":["chat@s.whatsapp.net",50,0]})";
// The same call, answered on a worker.
const std::string kWorkerCall = R"({"id":1,"method":"bench.WorkerEcho","args":["chat@s.whatsapp.net",50,0]})";
// Asks for an answer of kMidAnswer bytes of text.
constexpr size_t kMidAnswer = 20 * 1024;
const std::string kMidCall = R"({"id":1,"method":"bench.Text","args":[)" + std::to_string(kMidAnswer) + "]}";

void NoDelay(tcp::socket& s) { s.set_option(tcp::no_delay(true)); }

// A blocking page on 127.0.0.1.
class Page {
 public:
  Page(uint16_t port, const std::string& target, const std::string& cookie, const std::string& origin) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect({net::ip::make_address_v4("127.0.0.1"), port});
    NoDelay(beast::get_lowest_layer(ws_).socket());
    ws_.set_option(websocket::stream_base::decorator([cookie, origin](websocket::request_type& req) {
      if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.text(true);
  }
  void Send(const std::string& s) { ws_.write(net::buffer(s)); }
  size_t Read() {
    buf_.consume(buf_.size());
    return ws_.read(buf_);
  }

 private:
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
};

// The floor: a single-threaded Beast server that echoes every frame as it comes, or answers each
// with `reply` when one is given.
class EchoServer {
 public:
  explicit EchoServer(std::string reply = {}) : acceptor_(ioc_, {net::ip::make_address_v4("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      tcp::socket s = acceptor_.accept();
      NoDelay(s);
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept();
      beast::flat_buffer b;
      beast::error_code ec;
      for (;;) {
        ws.read(b, ec);
        if (ec) return;
        ws.text(true);
        if (reply.empty()) {
          ws.write(b.data(), ec);
        } else {
          ws.write(net::buffer(reply), ec);
        }
        if (ec) return;
        b.consume(b.size());
      }
    });
  }
  ~EchoServer() { thread_.join(); }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Bridge {
  Bridge() {
    vyn::platform::BridgeOptions o;
    o.call = [](const std::string& method, const vyn::base::Json& args) -> vyn::base::Result<vyn::base::Json> {
      if (method == "bench.Text") return std::string(args.at(0).get<size_t>(), 'x');
      return args;
    };
    o.needs_no_worker = [](std::string_view method) { return method == "bench.Echo"; };
    server = std::move(*vyn::platform::BridgeServer::Start(std::move(o)));
    std::string url = server->FirstURL();
    cookie = server->CookieName() + "=" + url.substr(url.find("session=") + 8);
  }
  std::unique_ptr<vyn::platform::BridgeServer> server;
  std::string cookie;
};

void BM_BridgeCall(benchmark::State& st) {
  Bridge b;
  Page page(b.server->Port(), "/bridge", b.cookie, b.server->Origin());
  for (auto _ : st) {
    page.Send(kCall);
    benchmark::DoNotOptimize(page.Read());
  }
}

void BM_BridgeWorkerCall(benchmark::State& st) {
  Bridge b;
  Page page(b.server->Port(), "/bridge", b.cookie, b.server->Origin());
  for (auto _ : st) {
    page.Send(kWorkerCall);
    benchmark::DoNotOptimize(page.Read());
  }
}

void BM_RawEcho(benchmark::State& st) {
  EchoServer echo;
  Page page(echo.Port(), "/", "", "");
  for (auto _ : st) {
    page.Send(kCall);
    benchmark::DoNotOptimize(page.Read());
  }
}

void BM_BridgeMidAnswer(benchmark::State& st) {
  Bridge b;
  Page page(b.server->Port(), "/bridge", b.cookie, b.server->Origin());
  for (auto _ : st) {
    page.Send(kMidCall);
    benchmark::DoNotOptimize(page.Read());
  }
}

void BM_RawMidAnswer(benchmark::State& st) {
  // The same answer frame as the bridge's.
  EchoServer echo(R"({"id":1,"result":")" + std::string(kMidAnswer, 'x') + "\"}");
  Page page(echo.Port(), "/", "", "");
  for (auto _ : st) {
    page.Send(kMidCall);
    benchmark::DoNotOptimize(page.Read());
  }
}

void BM_BridgeEvent(benchmark::State& st) {
  Bridge b;
  Page page(b.server->Port(), "/bridge", b.cookie, b.server->Origin());
  page.Send(kCall);  // answered: the page has joined
  page.Read();
  vyn::base::Json payload{{"instance", "default"}, {"payload", {{"id", "3EB0C767D26A1D5F"}, {"content", "olá"}}}};
  for (auto _ : st) {
    b.server->Broadcast("wa:message", payload);
    benchmark::DoNotOptimize(page.Read());
  }
}

// The process's CPU time (page, server and their threads).
double ProcessCpuSeconds() { return vyn::bench::CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// The median over rounds of (bridge call / raw echo), each round timing a run of each back to back
// so that both see the same load of a busy machine; in real time, and in CPU time, which that
// load moves far less.
struct CallRatios {
  double real = 0, cpu = 0;
};

CallRatios InterleavedCallRatios() {
  // Left to the scheduler, one run in four measured 2.1-2.9 where the others measured 1.1-1.2
  // (same build, back to back). Both servers on one CPU and the page on the other, as a page in
  // the browser's process and the bridge in ours would be on a machine with two.
  auto cpus = vyn::bench::TwoCPUs();
  if (cpus) vyn::bench::PinTo(cpus->second);
  Bridge b;
  EchoServer echo;
  if (cpus) vyn::bench::PinTo(cpus->first);
  Page bridge(b.server->Port(), "/bridge", b.cookie, b.server->Origin());
  Page raw(echo.Port(), "/", "", "");
  constexpr int kRounds = 41, kPerRound = 300;
  std::vector<double> real, cpu;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ProcessCpuSeconds();
    for (int i = 0; i < kPerRound; ++i) {
      raw.Send(kCall);
      raw.Read();
    }
    auto t1 = std::chrono::steady_clock::now();
    double c1 = ProcessCpuSeconds();
    for (int i = 0; i < kPerRound; ++i) {
      bridge.Send(kCall);
      bridge.Read();
    }
    auto t2 = std::chrono::steady_clock::now();
    double c2 = ProcessCpuSeconds();
    real.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
    cpu.push_back((c2 - c1) / (c1 - c0));
  }
  return {vyn::bench::Median(real), vyn::bench::Median(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
  vyn::base::SetLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("call/bridge", BM_BridgeCall)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("call_worker/bridge", BM_BridgeWorkerCall)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("call/raw_echo", BM_RawEcho)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("call_20k/bridge", BM_BridgeMidAnswer)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("call_20k/raw", BM_RawMidAnswer)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("event/bridge", BM_BridgeEvent)->UseRealTime()->MinTime(1.0);
  vyn::bench::TimesReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* name : {"call/bridge", "call_worker/bridge", "call_20k/bridge", "call_20k/raw"}) {
    if (auto it = rep.real.find(name); it != rep.real.end()) {
      std::printf("info %s: %.3f ms per call\n", name, it->second * 1e3);
    }
  }
  auto ratio = [&](const char* name, const char* a, const char* b, const char* op, double target) {
    auto x = rep.real.find(a), y = rep.real.find(b);
    if (x == rep.real.end() || y == rep.real.end() || y->second <= 0) return;
    std::printf("ratio %s %.3f goal %s %g\n", name, x->second / y->second, op, target);
  };
  // One JSON pass each way on top of the bare round trip; from alternating rounds, as the lines
  // above each ran alone and a busy machine moves them apart.
  CallRatios calls = InterleavedCallRatios();
  std::printf("info bridge_call_vs_raw_echo_cpu: %.3f\n", calls.cpu);
  std::printf("ratio bridge_call_vs_raw_echo %.3f goal <= 1.5\n", calls.real);
  if (auto x = rep.real.find("call_worker/bridge"), y = rep.real.find("call/raw_echo");
      x != rep.real.end() && y != rep.real.end() && y->second > 0) {
    // Two thread hand-offs more: to a worker and back to the connection's strand.
    std::printf("info bridge_call_on_worker_vs_raw_echo: %.3f\n", x->second / y->second);
  }
  // The same hand-offs plus a JSON pass over the 20 KB answer; with Nagle's delay it was ≈ 1000.
  ratio("bridge_call_20k_vs_raw_20k", "call_20k/bridge", "call_20k/raw", "<=", 8);
  ratio("bridge_event_vs_raw_echo", "event/bridge", "call/raw_echo", "<=", 2);
  return 0;
}
