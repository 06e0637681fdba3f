#pragma once
// A small client for the bridge server's tests: plain HTTP requests and a WebSocket page, both on
// 127.0.0.1 only.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vyn::testclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on a fresh connection; Host is whatever the caller puts in headers.
base::Result<HttpReply> SendHttp(uint16_t port, const std::string& method, const std::string& target,
                                    const Headers& headers);

class WsPage {
 public:
  // Opens ws://127.0.0.1:port/bridge with exactly these request headers (Host, Cookie, Origin…).
  static base::Result<std::unique_ptr<WsPage>> Connect(uint16_t port, const Headers& headers,
                                                       const std::string& target = "/bridge");
  ~WsPage();

  base::Status SendText(const std::string& text);
  base::Status SendBinary(const std::string& bytes);
  // The next frame, or an error after the timeout or when the connection ends. The default
  // timeout only bounds a hang.
  base::Result<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  base::Result<base::Json> ReadJson(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The code of the close frame the server sent; none while it has sent none.
  std::optional<uint16_t> CloseCode() const;
  // Sends a call and reads frames until its answer, keeping the events read on the way.
  base::Result<base::Json> Call(const base::Json& id, const std::string& method, const base::Json& args);
  std::vector<base::Json> events;

  struct Impl;

 private:
  explicit WsPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::testclient
