#pragma once
// The client backend of the simulated network: implements wa::Client over the network's
// WebSocket wire and its HTTP media paths.
#include <chrono>
#include <memory>
#include <string>

#include "wa/client.hpp"

namespace vyn::wa::sim {

// Reconnection delays: base · 2^attempt, capped at max, then spread by ±jitter.
struct BackoffPolicy {
  std::chrono::milliseconds base{500};
  std::chrono::milliseconds max{30000};
  double jitter = 0.2;  // 0 ≤ jitter < 1
};

// The delay before reconnection attempt number attempt (0 for the first retry); unit is a draw
// from [0, 1) that places the delay inside the jitter band (0.5 gives the centre).
std::chrono::milliseconds BackoffDelay(const BackoffPolicy& p, int attempt, double unit);

struct ClientOptions {
  std::string networkURL;  // ws://127.0.0.1:PORT/ws
  // Pairing codes: the first stays valid this long, each later one nextCodeTTL; after the
  // last the queue reports "timeout".
  std::chrono::milliseconds firstCodeTTL{60000};
  std::chrono::milliseconds nextCodeTTL{20000};
  int codeCount = 6;
  BackoffPolicy backoff;
  std::chrono::milliseconds requestTimeout{15000};
};

// log receives the client's warnings and errors; none: the program's log under "[WA-SIM]".
std::unique_ptr<Client> NewClient(std::shared_ptr<DeviceStore> store, ClientOptions opts,
                                  std::shared_ptr<Logger> log = nullptr);
ClientFactory NewClientFactory(ClientOptions opts);

}  // namespace vyn::wa::sim
