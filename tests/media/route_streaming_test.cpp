// A large file streamed from disk as it is sent, not loaded at the request, over a plain socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "route_fixture.hpp"

namespace vyn::media {
namespace {

using namespace testing;

// Reads exactly n bytes or fails; the socket's receive timeout bounds a hang.
bool ReadFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int64_t SysctlMax(const char* path) {
  std::ifstream in(path);
  int64_t a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return c;
}

// A request on a plain socket (the bridge client caps bodies well below a large file), left
// open after the answer's header so that the test decides when the body is read.
struct RawAnswer {
  int fd = -1;
  std::string head;
  ~RawAnswer() {
    if (fd >= 0) ::close(fd);
  }
};

void OpenRaw(const RouteFixture& f, const std::string& target, const testclient::Headers& extra, int rcvbuf,
             RawAnswer& out) {
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(out.fd, 0);
  if (rcvbuf > 0) ::setsockopt(out.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{60, 0};
  ::setsockopt(out.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(f.server->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : f.Headers(extra)) req += k + ": " + v + "\r\n";
  req += "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(out.fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char c;
  while (!out.head.ends_with("\r\n\r\n")) {
    ASSERT_TRUE(ReadFull(out.fd, &c, 1)) << out.head;
    out.head += c;
  }
}

TEST(MediaRoute, LargeFileStreamedFromDisk) {
  RouteFixture f;
  constexpr size_t kSize = 32 << 20;
  const std::string content = Pattern(kSize);
  const std::string id = OpaqueID(2, "big@s.whatsapp.net", "VIDEO");
  auto t = f.active.Add(id, content, "video/mp4");

  {
    RawAnswer whole;
    ASSERT_NO_FATAL_FAILURE(OpenRaw(f, "/media/" + id, {}, 0, whole));
    EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200")) << whole.head;
    EXPECT_NE(whole.head.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << whole.head;
    std::string body(kSize, '\0');
    ASSERT_TRUE(ReadFull(whole.fd, body.data(), kSize));
    EXPECT_TRUE(body == content) << "the streamed body differs from the file";
    EXPECT_EQ(::recv(whole.fd, body.data(), 1, 0), 0) << "nothing follows the promised length";
  }
  auto tail = f.Send("GET", "/media/" + id, {{"Range", "bytes=-1048576"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == content.substr(kSize - (1 << 20)));

  // The file is read while it is sent, not loaded at the request: with the reader stalled after
  // the first MiB, bytes changed near the end of the file still arrive changed. Only sound while
  // what the kernel may buffer between the two ends (the server's send buffer, which grows up to
  // tcp_wmem's maximum, and the receive buffer fixed here) stays well below the file.
  RawAnswer stalled;
  ASSERT_NO_FATAL_FAILURE(OpenRaw(f, "/media/" + id, {}, 64 * 1024, stalled));
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  ASSERT_EQ(::getsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  int64_t buffered = SysctlMax("/proc/sys/net/ipv4/tcp_wmem") + rcvbuf;
  if (buffered > static_cast<int64_t>(kSize / 4)) GTEST_SKIP() << "socket buffers up to " << buffered << " bytes";
  ASSERT_TRUE(stalled.head.starts_with("HTTP/1.1 200")) << stalled.head;
  std::string body(kSize, '\0');
  ASSERT_TRUE(ReadFull(stalled.fd, body.data(), 1 << 20));

  const std::string changed = Pattern(1 << 20, 13);
  int wfd = ::open(t.cache_path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wfd, 0);
  ASSERT_EQ(::pwrite(wfd, changed.data(), changed.size(), static_cast<off_t>(kSize - changed.size())),
            static_cast<ssize_t>(changed.size()));
  ::close(wfd);

  ASSERT_TRUE(ReadFull(stalled.fd, body.data() + (1 << 20), kSize - (1 << 20)));
  EXPECT_TRUE(body.compare(kSize - changed.size(), changed.size(), changed) == 0)
      << "the end of the file was read before the reader caught up";
  EXPECT_TRUE(body.compare(0, 1 << 20, content, 0, 1 << 20) == 0);

  // The file cut short while it is sent: the connection ends after what was left, so the page
  // sees a cut answer (fewer bytes than Content-Length), never a complete-looking one.
  RawAnswer cut;
  ASSERT_NO_FATAL_FAILURE(OpenRaw(f, "/media/" + id, {}, 64 * 1024, cut));
  ASSERT_TRUE(cut.head.starts_with("HTTP/1.1 200")) << cut.head;
  ASSERT_TRUE(ReadFull(cut.fd, body.data(), 1 << 20));
  constexpr size_t kLeft = 16 << 20;
  ASSERT_EQ(::truncate(t.cache_path.c_str(), kLeft), 0);
  size_t got = 1 << 20;
  while (got < kSize) {
    ssize_t n = ::recv(cut.fd, body.data() + got, kSize - got, 0);
    ASSERT_GE(n, 0) << "the connection neither ended nor finished";
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, kLeft);
  EXPECT_TRUE(body.compare(0, 1 << 20, content, 0, 1 << 20) == 0);
}

}  // namespace
}  // namespace vyn::media
