// The "/media/" route's cost: a 64 MiB cached file streamed through the bridge server over
// loopback against a plain read() of the same file (both from the page cache), and a 1 MiB Range
// at the end of that file against one at its start (the end must not cost a walk through the file).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "media/route.hpp"
#include "platform/bridge_server.hpp"
#include "ratio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vyn;

constexpr size_t kFileSize = 64 << 20;
constexpr size_t kRangeSize = 1 << 20;
constexpr size_t kReadBuf = 1 << 20;

// A cache holding one large file and a bridge server whose media route finds it.
struct World {
  std::string dir;
  media::Cache cache;
  std::string id;
  std::string path;
  std::unique_ptr<platform::BridgeServer> server;
  std::string cookie;

  World() {
    char tmpl[] = "/tmp/vyn-media-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    auto c = media::NewCache(dir);
    if (!c) throw std::runtime_error(c.error().Message());
    cache = *c;
    id = media::OpaqueID(1, "bench@s.whatsapp.net", "VIDEO");
    std::string content(kFileSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    auto p = cache.Put(id, content, ".mp4");
    if (!p) throw std::runtime_error(p.error().Message());
    path = *p;
    media::ServedTransfer t{"cached", "video/mp4", path, base::Now(), static_cast<int64_t>(kFileSize), ""};
    auto resolver = std::make_shared<media::MultiInstanceResolver>([this, t] {
      return std::vector<media::MediaSource>{
          {"bench", cache, [t](const base::Context&, const std::string&) {
             return base::Result<std::optional<media::ServedTransfer>>(std::optional<media::ServedTransfer>(t));
           }}};
    });
    platform::BridgeOptions opts;
    auto handler = media::NewHandler(resolver);
    opts.media = [handler](const platform::HttpRequest& req) { return handler.ServeHTTP(req); };
    auto s = platform::BridgeServer::Start(std::move(opts));
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    std::string url = server->FirstURL();
    cookie = server->CookieName() + "=" + url.substr(url.find("session=") + 8);
  }
  ~World() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

// One keep-alive connection; each Get sends a request and reads the whole answer, discarding it.
class Client {
 public:
  explicit Client(uint16_t port) : buf_(new char[kReadBuf]) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    host_ = "127.0.0.1:" + std::to_string(port);
  }
  ~Client() { ::close(fd_); }

  // The body's length; throws on a broken answer.
  size_t Get(const std::string& target, const std::string& cookie, const std::string& range) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie + "\r\n";
    if (!range.empty()) req += "Range: " + range + "\r\n";
    req += "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      throw std::runtime_error("send");
    }
    std::string head;
    size_t have = 0;  // body bytes already in buf_ after the head
    while (true) {
      ssize_t n = ::recv(fd_, buf_.get(), kReadBuf, 0);
      if (n <= 0) throw std::runtime_error("recv head");
      head.append(buf_.get(), static_cast<size_t>(n));
      if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
        have = head.size() - end - 4;
        head.resize(end + 2);
        break;
      }
    }
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) throw std::runtime_error("no length: " + head);
    size_t length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
    size_t got = have;
    while (got < length) {
      ssize_t n = ::recv(fd_, buf_.get(), std::min(kReadBuf, length - got), 0);
      if (n <= 0) throw std::runtime_error("recv body");
      got += static_cast<size_t>(n);
    }
    return length;
  }

 private:
  int fd_ = -1;
  std::string host_;
  std::unique_ptr<char[]> buf_;
};

void BM_Stream(benchmark::State& st) {
  World& w = TheWorld();
  Client c(w.server->Port());
  for (auto _ : st) {
    if (c.Get("/media/" + w.id, w.cookie, "") != kFileSize) st.SkipWithError("short body");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileSize));
}

void BM_RawRead(benchmark::State& st) {
  World& w = TheWorld();
  std::unique_ptr<char[]> buf(new char[kReadBuf]);
  for (auto _ : st) {
    int fd = ::open(w.path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.get(), kReadBuf)) > 0) total += static_cast<size_t>(n);
    ::close(fd);
    if (total != kFileSize) st.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.get());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileSize));
}

void BM_Range(benchmark::State& st, bool atEnd) {
  World& w = TheWorld();
  Client c(w.server->Port());
  std::string range = atEnd ? "bytes=-" + std::to_string(kRangeSize) : "bytes=0-" + std::to_string(kRangeSize - 1);
  for (auto _ : st) {
    if (c.Get("/media/" + w.id, w.cookie, range) != kRangeSize) st.SkipWithError("short range");
  }
}

// The floor of any loopback stream: the same file pushed by sendfile(2) from a bare listener
// thread to the same client loop, with no HTTP and no server.
void BM_LoopbackFloor(benchmark::State& st) {
  World& w = TheWorld();
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    int fd = ::open(w.path.c_str(), O_RDONLY | O_CLOEXEC);
    char one;
    // One file per request byte received; the client closes at the end.
    while (::recv(c, &one, 1, 0) == 1) {
      off_t off = 0;
      while (off < static_cast<off_t>(kFileSize)) {
        if (::sendfile(c, fd, &off, kFileSize - static_cast<size_t>(off)) <= 0) break;
      }
    }
    ::close(fd);
    ::close(c);
  });
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::unique_ptr<char[]> buf(new char[kReadBuf]);
  for (auto _ : st) {
    ::send(c, "g", 1, 0);
    size_t got = 0;
    while (got < kFileSize) {
      ssize_t n = ::recv(c, buf.get(), std::min(kReadBuf, kFileSize - got), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != kFileSize) st.SkipWithError("short");
  }
  ::shutdown(c, SHUT_RDWR);
  ::close(c);
  server.join();
  ::close(lfd);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFileSize));
}

}  // namespace

int main(int argc, char** argv) {
  base::SetLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TheWorld();
  benchmark::RegisterBenchmark("file_64m/raw_read", BM_RawRead)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("file_64m/media_stream", BM_Stream)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("file_64m/loopback_floor", BM_LoopbackFloor)->UseRealTime()->MinTime(1.0);
  benchmark::RegisterBenchmark("range_1m/start", [](benchmark::State& st) { BM_Range(st, false); })
      ->UseRealTime()
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("range_1m/end", [](benchmark::State& st) { BM_Range(st, true); })
      ->UseRealTime()
      ->MinTime(1.0);
  vyn::bench::TimesReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const char* n) {
    auto it = rep.real.find(n);
    return it == rep.real.end() ? 0.0 : it->second;
  };
  double raw = get("file_64m/raw_read"), stream = get("file_64m/media_stream");
  double floor = get("file_64m/loopback_floor");
  if (floor > 0 && stream > 0) {
    // What the route can be held to: the raw read never crosses a socket, the floor does.
    std::printf("info loopback floor (bare sendfile, no HTTP) %.0f MiB/s\n", 64 / floor);
    std::printf("ratio media_stream_vs_loopback_floor %.3f goal >= 0.8\n", floor / stream);
  }
  double start = get("range_1m/start"), end = get("range_1m/end");
  if (raw > 0 && stream > 0) {
    std::printf("info raw read %.0f MiB/s, media stream %.0f MiB/s\n", 64 / raw, 64 / stream);
    // Speed of the stream as a share of the plain read's speed.
    std::printf("ratio media_stream_vs_raw_read %.3f goal >= 0.8\n", raw / stream);
  }
  if (start > 0 && end > 0) std::printf("ratio media_range_end_vs_start %.3f goal <= 2\n", end / start);
  return 0;
}
