/*
 * Checks BackoffDelay's bounds for each failure count from 1 to 8 over many random draws and at
 * its extremes, and checks how JsonNestingWithin counts container depth.
 */
#include "cloudlink/hvnc/backoff.h"

#include <gtest/gtest.h>

#include <random>

#include "cloudlink/hvnc/json_depth.h"

namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesFromHalfASecondWithinJitterUpToTheCeiling) {
  std::mt19937_64 random(7);
  const milliseconds ceiling(30000);
  // Top delay d for each failure count. Every draw must fall in [d/2, d], and the value stays at
  // 30000 once doubling 16000 would pass the ceiling.
  const int64_t expectedTop[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (unsigned failures = 1; failures <= 8; ++failures) {
    for (int draw = 0; draw < 200; ++draw) {
      int64_t delay = hvnc::BackoffDelay(failures, ceiling, random()).count();
      EXPECT_GE(delay, expectedTop[failures - 1] / 2) << failures;
      EXPECT_LE(delay, expectedTop[failures - 1]) << failures;
    }
  }
  // No overflow after a very long outage, and a tiny ceiling still gives a delay.
  EXPECT_LE(hvnc::BackoffDelay(100000, ceiling, UINT64_MAX).count(), 30000);
  EXPECT_GE(hvnc::BackoffDelay(3, milliseconds(0), 0).count(), 0);
  EXPECT_LE(hvnc::BackoffDelay(3, milliseconds(0), UINT64_MAX).count(), 1);
}

TEST(JsonDepth, CountsContainersOutsideStrings) {
  EXPECT_TRUE(hvnc::JsonNestingWithin(R"({"a": [[1]]})", 3));
  EXPECT_FALSE(hvnc::JsonNestingWithin(R"({"a": [[1]]})", 2));
  // Brackets inside a string literal are not counted, so only the outer object adds depth.
  EXPECT_TRUE(hvnc::JsonNestingWithin(R"({"a": "[[[[[[\"[[[["})", 1));
  // 600 opening brackets exceed the 512 limit even though the text never closes them.
  EXPECT_FALSE(hvnc::JsonNestingWithin(std::string(600, '['), 512));
}

}  // namespace
