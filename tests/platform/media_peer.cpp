/*
 * Starts the Node media peer as a child process with freshly made certificates and a temporary
 * file directory, then waits up to 60 seconds for its "listening <https> <http>" line and keeps
 * both ports. Put writes into that directory, which the peer serves.
 */
#include "media_peer.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace vyn::testutil {

std::unique_ptr<MediaPeer> MediaPeer::Start() {
  auto p = std::unique_ptr<MediaPeer>(new MediaPeer());
  p->certs_ = Certs::Make();
  if (p->certs_->caCert.empty()) return nullptr;
  p->child_ = std::make_unique<Child>(
      "/usr/bin/env",
      std::vector<std::string>{"node", std::string(VYN_PEERS_DIR) + "/media_peer.js", "--cert", p->certs_->localhostCert, "--key",
                               p->certs_->localhostKey, "--cert2", p->certs_->otherCert, "--key2", p->certs_->otherKey, "--dir",
                               p->files_.Path()},
      EnvironmentWithout({}));
  std::string line = p->child_->ReadLine(std::chrono::seconds(60));
  unsigned a = 0, b = 0;
  // Any line without two parsed ports fails the test, printing the child's stderr, and returns
  // null.
  if (sscanf(line.c_str(), "listening %u %u", &a, &b) != 2) {
    ADD_FAILURE() << "media peer did not start: '" << line << "'\n" << p->child_->Stderr();
    return nullptr;
  }
  p->httpsPort_ = uint16_t(a);
  p->httpPort_ = uint16_t(b);
  return p;
}

void MediaPeer::Put(const std::string& name, const std::string& data) {
  std::ofstream(files_.Join(name), std::ios::binary) << data;
}

}  // namespace vyn::testutil
