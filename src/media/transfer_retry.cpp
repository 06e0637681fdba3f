// The back-off of transient transfer failures.
#include "media/transfer_store.hpp"

#include <algorithm>

#include "base/crypto.hpp"

namespace vyn::media {

using base::SysTime;

// Exponential back-off. The delay starts at BaseDelay (5 s when it is not positive) and doubles
// once per attempt after the first, capped at MaxDelay (raised to base if smaller). For example,
// base 5 s, max 15 min and attempt 4 give 5 → 10 → 20 → 40 s. Attempts of 0 or below count as 1.
SysTime RetryPolicy::NextAttempt(SysTime now, int attempt) const {
  using std::chrono::nanoseconds;
  nanoseconds base = BaseDelay > nanoseconds::zero() ? BaseDelay : std::chrono::seconds(5);
  nanoseconds max = MaxDelay < base ? base : MaxDelay;
  nanoseconds delay = base;
  for (int n = std::max(attempt, 1); n > 1 && delay < max; --n) {
    // Capping before doubling whenever the delay is above max/2 means delay * 2 is never computed
    // past the cap.
    if (delay > max / 2) {
      delay = max;
      break;
    }
    delay *= 2;
  }
  delay = std::min(delay, max);
  if (Jitter) delay += Jitter(delay);
  // Jitter is added after the cap, so the result is clamped again to keep it between zero and max.
  delay = std::clamp(delay, nanoseconds::zero(), max);
  return now + delay;
}

std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)> ProportionalJitter(RandIntn intn) {
  return [intn = std::move(intn)](std::chrono::nanoseconds delay) {
    // The offset is intn(2j + 1) - j with j a fifth of the delay. For a 10 s delay, j is 2 s, so
    // results 0 to 4 s from intn map to -2 s to +2 s. Delays under 5 ns give j = 0 and get no
    // jitter.
    int64_t j = delay.count() / 5;
    if (j <= 0) return std::chrono::nanoseconds::zero();
    return std::chrono::nanoseconds(intn(2 * j + 1) - j);
  };
}

RetryPolicy DefaultRetryPolicy(RandIntn intn) {
  // A null intn falls back to base::RandIntn.
  if (!intn) intn = [](int64_t n) { return base::RandIntn(n); };
  return RetryPolicy{std::chrono::seconds(5), std::chrono::minutes(15), ProportionalJitter(std::move(intn))};
}

}  // namespace vyn::media
