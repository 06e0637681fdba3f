/*
 * Turns a backoff policy, an attempt number and a random draw into a reconnection delay, and
 * builds the random source: each SystemRandom call makes one seeded generator, shared by copies of
 * the returned function and locked so they can run on several threads.
 */
#include "platform/socketio/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace vyn::socketio {

std::chrono::milliseconds ReconnectDelay(const BackoffPolicy& policy, uint32_t attempt, double random) {
  const double first = double(std::max<int64_t>(policy.first.count(), 1));
  const double max = std::max(first, double(policy.max.count()));
  // 2^attempt past 2^40 only ever hits the ceiling; capping the exponent keeps it finite.
  double nominal = std::min(max, first * std::ldexp(1.0, int(std::min<uint32_t>(attempt, 40))));
  double jitter = std::clamp(std::isfinite(policy.jitter) ? policy.jitter : 0.0, 0.0, 1.0);
  double r = std::isfinite(random) ? std::clamp(random, 0.0, 1.0) : 0.5;
  // With first 1000, max 30000, attempt 2 and jitter 0.5, nominal is 4000; r 0.25 gives 4000 ×
  // 0.75 = 3000, while r 0.5 keeps 4000.
  double delay = nominal * (1.0 + jitter * (2.0 * r - 1.0));
  delay = std::clamp(delay, first, max);
  return std::chrono::milliseconds(int64_t(std::llround(delay)));
}

std::function<double()> SystemRandom() {
  struct State {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  auto st = std::make_shared<State>();
  return [st] {
    std::lock_guard lk(st->mu);
    return st->dist(st->gen);
  };
}

}  // namespace vyn::socketio
