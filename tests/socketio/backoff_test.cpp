// The reconnection policy as a table: nominal doubling from 1 s to 30 s, jitter of ±50 %, clamped.
#include "platform/socketio/backoff.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vyn::socketio {
namespace {

TEST(Backoff, FollowsTheTable) {
  const BackoffPolicy p;  // 1 s .. 30 s, jitter 0.5
  struct Case {
    uint32_t attempt;
    double random;
    int64_t ms;
  };
  const Case cases[] = {
      // random 0.5: the nominal delay.
      {0, 0.5, 1000}, {1, 0.5, 2000}, {2, 0.5, 4000}, {3, 0.5, 8000}, {4, 0.5, 16000}, {5, 0.5, 30000},
      {6, 0.5, 30000}, {40, 0.5, 30000}, {1000, 0.5, 30000}, {UINT32_MAX, 0.5, 30000},
      // Jitter moves it by up to half of itself, never below the first delay or above the ceiling.
      {0, 0.0, 1000}, {0, 0.999, 1499},
      {1, 0.0, 1000}, {1, 0.25, 1500}, {1, 0.75, 2500}, {1, 0.999, 2998},
      {3, 0.0, 4000}, {3, 1.0, 12000},
      {4, 0.0, 8000}, {4, 0.999, 23984},
      {5, 0.0, 15000}, {5, 0.25, 22500}, {5, 0.999, 30000},
      // A random source out of range or not a number is clamped or treated as the middle.
      {2, -3.0, 2000}, {2, 7.0, 6000}, {2, std::nan(""), 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << " random " << c.random);
    EXPECT_EQ(ReconnectDelay(p, c.attempt, c.random).count(), c.ms);
  }
}

TEST(Backoff, OtherPoliciesStayWithinTheirBounds) {
  struct Case {
    BackoffPolicy p;
    uint32_t attempt;
    double random;
    int64_t ms;
  };
  const Case cases[] = {
      {{std::chrono::milliseconds(50), std::chrono::milliseconds(200), 0.0}, 0, 0.9, 50},
      {{std::chrono::milliseconds(50), std::chrono::milliseconds(200), 0.0}, 3, 0.1, 200},
      {{std::chrono::milliseconds(0), std::chrono::milliseconds(0), 0.5}, 3, 0.5, 1},       // never zero
      {{std::chrono::milliseconds(500), std::chrono::milliseconds(100), 0.5}, 0, 0.9, 500},  // ceiling below first
      {{std::chrono::milliseconds(1000), std::chrono::milliseconds(30000), 5.0}, 1, 0.0, 1000},  // jitter clamped to 1
  };
  for (const auto& c : cases) EXPECT_EQ(ReconnectDelay(c.p, c.attempt, c.random).count(), c.ms);
}

TEST(Backoff, SystemRandomStaysInRange) {
  auto r = SystemRandom();
  for (int i = 0; i < 1000; ++i) {
    double v = r();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
}

}  // namespace
}  // namespace vyn::socketio
