#pragma once
// The media host of the download tests (tests/peers/media_peer.js): HTTPS for "localhost" and, by
// SNI, "other.example" (certificates of a throwaway CA), and plain HTTP, both on 127.0.0.1.
#include <cstdint>
#include <memory>
#include <string>

#include "peer.hpp"
#include "testutil/child.hpp"
#include "testutil/tempdir.hpp"

namespace vyn::testutil {

class MediaPeer {
 public:
  // Null (with a test failure) when the certificates or the peer cannot be made.
  static std::unique_ptr<MediaPeer> Start();

  // Serves data at /file/<name>.
  void Put(const std::string& name, const std::string& data);
  std::string Https(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(httpsPort_) + path;
  }
  std::string Http(const std::string& path, const std::string& host = "localhost") const {
    return "http://" + host + ":" + std::to_string(httpPort_) + path;
  }
  const std::string& CAFile() const { return certs_->caCert; }
  uint16_t HttpsPort() const { return httpsPort_; }

 private:
  std::unique_ptr<Certs> certs_;
  TempDir files_;
  std::unique_ptr<Child> child_;
  uint16_t httpsPort_ = 0, httpPort_ = 0;
};

}  // namespace vyn::testutil
