// Reconnect delays of the push channel: 0.5 s doubling up to a ceiling, with jitter so that many
// devices cut off by the same outage do not come back in lock-step.
#pragma once

#include <chrono>
#include <cstdint>

namespace hvnc {

// The delay before retry number `failures` (1 = after the first failure), drawn from [d/2, d]
// where d = min(0.5 s * 2^(failures-1), ceiling). `random` is any 64-bit random number.
std::chrono::milliseconds BackoffDelay(unsigned failures, std::chrono::milliseconds ceiling, uint64_t random);

}  // namespace hvnc
