/*
 * Test helpers that drive a node relay peer. Certificates come from a shell script running
 * openssl. The peer runs as a child process that announces its two ports on its first output line.
 * Commands reach its control port as one HTTP POST each, and the JSON replies are parsed. State
 * and Received build on Command, and Eventually polls any condition every 20 ms.
 */
#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vyn::testutil {

namespace {

// Runs the script under /bin/sh -c with this process's environment. A non-zero exit adds a test
// failure that includes the script's stderr, and so does -1 when the script outlives 120 seconds
// and is killed.
bool Sh(const std::string& script) {
  Child sh("/bin/sh", {"-c", script}, EnvironmentWithout({}));
  int status = sh.Wait(std::chrono::seconds(120));
  if (status != 0) ADD_FAILURE() << "command failed (" << status << "): " << script << "\n" << sh.Stderr();
  return status == 0;
}

// One HTTP/1.1 POST to the control endpoint, read to the end of the connection.
std::string Post(uint16_t port, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 60-second receive timeout bounds the read loop below if the peer never closes the
  // connection.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  // Connection: close lets the response be read until the peer closes, so Content-Length never has
  // to be parsed.
  std::string req = "POST /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // MSG_NOSIGNAL makes a write to a closed connection an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string resp;
  char buf[65536];
  // Reads until end of stream, an error or the receive timeout; whatever arrived by then is
  // returned.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, size_t(n));
  ::close(fd);
  return resp;
}

// Undoes chunked transfer coding, which node uses for bodies it streams.
std::string Dechunk(const std::string& body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t eol = body.find("\r\n", i);
    if (eol == std::string::npos) break;
    // Each chunk is a hex size line, the data, then CRLF; e.g. "5\r\nhello\r\n0\r\n\r\n" yields
    // "hello", and the zero-size chunk ends the loop.
    size_t n = std::stoul(body.substr(i, eol - i), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    // Skips the data and its trailing CRLF to reach the next size line.
    i = eol + 2 + n + 2;
  }
  return out;
}

}  // namespace

std::unique_ptr<Certs> Certs::Make() {
  auto c = std::make_unique<Certs>();
  const std::string d = c->dir.Path();
  std::ostringstream s;
  s << "set -e; cd '" << d << "'\n"
    << "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2"
       " -subj '/CN=Vyn Test CA' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null\n";
  // Each host gets its own key, signing request and certificate signed by the CA, with a
  // subjectAltName naming that host and serverAuth usage.
  for (const char* host : {"localhost", "other.example"}) {
    s << "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " << host << ".key -out " << host
      << ".csr -subj '/CN=" << host << "' 2>/dev/null\n"
      << "printf 'subjectAltName=DNS:" << host << "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " << host << ".ext\n"
      << "openssl x509 -req -in " << host << ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " << host
      << ".crt -days 2 -extfile " << host << ".ext 2>/dev/null\n";
  }
  // On failure the paths stay empty and the object is still returned rather than null; Sh has
  // already recorded the failure.
  if (!Sh(s.str())) return c;
  c->caCert = c->dir.Join("ca.crt");
  c->localhostCert = c->dir.Join("localhost.crt");
  c->localhostKey = c->dir.Join("localhost.key");
  c->otherCert = c->dir.Join("other.example.crt");
  c->otherKey = c->dir.Join("other.example.key");
  return c;
}

Peer::Peer(const PeerOptions& o) {
  child_ = std::make_unique<Child>("/usr/bin/env",
                                   std::vector<std::string>{"node", std::string(VYN_PEERS_DIR) + "/relay_peer.js", "--cert", o.cert, "--key", o.key,
                                                            "--port", std::to_string(o.port), "--ping-interval", std::to_string(o.pingIntervalMs),
                                                            "--ping-timeout", std::to_string(o.pingTimeoutMs), "--token", o.token},
                                   EnvironmentWithout({}));
  // The first stdout line must be "listening <port> <control>"; without it port_ stays 0, which
  // Started() reports as false.
  std::string line = child_->ReadLine(std::chrono::seconds(60));
  unsigned p = 0, c = 0;
  if (sscanf(line.c_str(), "listening %u %u", &p, &c) != 2) {
    ADD_FAILURE() << "relay peer did not start: '" << line << "'\n" << child_->Stderr();
    return;
  }
  port_ = uint16_t(p);
  control_ = uint16_t(c);
}

base::Json Peer::Command(const base::Json& cmd) {
  std::string resp = Post(control_, cmd.dump());
  auto sep = resp.find("\r\n\r\n");
  // Only an HTTP/1.1 200 with a header/body separator counts; the body starts four bytes past the
  // separator.
  if (resp.rfind("HTTP/1.1 200", 0) != 0 || sep == std::string::npos) {
    ADD_FAILURE() << "peer command " << cmd.dump() << " failed: " << resp;
    return nullptr;
  }
  std::string body = resp.substr(sep + 4);
  // Searches the whole header block for "chunked", the coding node uses for bodies it streams.
  if (resp.substr(0, sep).find("chunked") != std::string::npos) body = Dechunk(body);
  // The non-throwing parse returns a discarded JSON value for a malformed body instead of
  // throwing.
  return base::Json::parse(body, nullptr, false);
}

base::Json Peer::Received(const std::string& event) {
  base::Json out = base::Json::array();
  auto st = State();
  // A failed State() is null, so an empty list comes back, and Command has already recorded the
  // failure.
  if (!st.is_object()) return out;
  for (const auto& r : st["received"])
    if (r["event"] == event) out.push_back(r["args"]);
  return out;
}

void Peer::Kill() {
  // SIGKILL cannot be caught, so the 30-second wait only covers reaping the process.
  child_->Stop(SIGKILL, std::chrono::seconds(30));
}

bool Eventually(const std::function<bool()>& cond, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // cond is checked before the deadline, so a condition that already holds returns true at once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vyn::testutil
