/*
 * Computes a jittered reconnect delay from a failure count, a ceiling and a random number the
 * caller supplies, with no state of its own.
 */
#include "cloudlink/hvnc/backoff.h"

#include <algorithm>

namespace hvnc {

std::chrono::milliseconds BackoffDelay(unsigned failures, std::chrono::milliseconds ceiling, uint64_t random) {
  using std::chrono::milliseconds;
  const int64_t ceilingMs = std::max<int64_t>(ceiling.count(), 1);
  int64_t delay = 500;
  // Doubling stops at the ceiling, so huge failure counts cannot overflow. For failures 3: 500,
  // then 1000, then 2000, drawn from [1000, 2000].
  for (unsigned i = 1; i < failures && delay < ceilingMs; ++i) delay *= 2;
  delay = std::min(delay, ceilingMs);
  const int64_t half = delay / 2;
  // A zero ceiling becomes 1 ms, so the draw is 0 or 1.
  return milliseconds(half + static_cast<int64_t>(random % static_cast<uint64_t>(delay - half + 1)));
}

}  // namespace hvnc
