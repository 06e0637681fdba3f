#pragma once
// The reconnection delay: exponential from a first delay to a ceiling, with jitter. Pure; the
// random source is injected so that the policy is checked against a table.
#include <chrono>
#include <cstdint>
#include <functional>

namespace vyn::socketio {

struct BackoffPolicy {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{30000};
  // Fraction of the nominal delay the jitter may add or take away (0 = none, at most 1).
  double jitter = 0.5;
};

// The delay before reconnection attempt `attempt` (0 for the first after a loss). The nominal
// delay is first * 2^attempt capped at max; `random` (in [0, 1)) moves it by up to ±jitter of
// itself, 0.5 leaving it unchanged. The result is always within [first, max].
std::chrono::milliseconds ReconnectDelay(const BackoffPolicy& policy, uint32_t attempt, double random);

// A random source in [0, 1) seeded from the system.
std::function<double()> SystemRandom();

}  // namespace vyn::socketio
