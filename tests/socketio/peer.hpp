#pragma once
// The relay peer of the tests (tests/peers/relay_peer.js) and the throwaway certificates it serves.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::testutil {

// A CA and two server certificates signed by it, made with the openssl command: one for
// "localhost", one for "other.example".
struct Certs {
  TempDir dir;
  std::string caCert, localhostCert, localhostKey, otherCert, otherKey;
  // Empty paths (and a test failure) when openssl fails.
  static std::unique_ptr<Certs> Make();
};

struct PeerOptions {
  std::string cert, key;
  uint16_t port = 0;  // 0: any free port
  int pingIntervalMs = 2000;
  int pingTimeoutMs = 3000;
  std::string token = "good-token";
};

class Peer {
 public:
  explicit Peer(const PeerOptions& o);
  bool Started() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  std::string Url() const { return "https://localhost:" + std::to_string(port_); }
  // Sends a control command; null with a test failure when it fails.
  base::Json Command(const base::Json& cmd);
  base::Json State() { return Command({{"cmd", "state"}}); }
  // Received events named `event`, in arrival order (their argument lists).
  base::Json Received(const std::string& event);
  void Kill();
  std::string Stderr() { return child_->Stderr(); }

 private:
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
  uint16_t control_ = 0;
};

// A suite against peers: one set of certificates for all its tests, and the options of a peer
// serving "localhost" (or "other.example" with otherHost).
class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = Certs::Make().release(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static PeerOptions LocalhostPeer(uint16_t port = 0, bool otherHost = false) {
    PeerOptions o;
    o.cert = otherHost ? certs_->otherCert : certs_->localhostCert;
    o.key = otherHost ? certs_->otherKey : certs_->localhostKey;
    o.port = port;
    return o;
  }

  static inline Certs* certs_ = nullptr;
};

// Polls cond until it holds or the deadline (which only bounds a hang) passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace vyn::testutil
