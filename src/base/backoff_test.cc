/*
 * Pins the backoff's range by replacing the random source with fixed draws: just below 1 for the
 * top edge, 0 for the bottom and 0.5 for the middle. One test uses the real source and checks only
 * the bounds.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <cmath>

namespace base {
namespace {

using std::chrono::seconds;

TEST(ExponentialBackoffTest, UpperEdgeGrowsToMaxInEightSteps) {
  // Random values just below 1 give the top of each step's range.
  auto b = NewConnectionBackoff([] { return std::nextafter(1.0, 0.0); });
  double factor = std::pow(15.0, 1.0 / 8.0);
  for (int n = 0; n < 8; ++n) {
    double want = 2e9 * std::pow(factor, n);
    // The tolerance is 1000 ns, enough for floating-point rounding.
    EXPECT_NEAR(static_cast<double>(b->Duration().count()), want, 1e3) << n;
  }
  EXPECT_NEAR(static_cast<double>(b->Duration().count()), 30e9, 1e3);   // step 8: 2 s * 15 = 30 s
  for (int n = 0; n < 100; ++n) EXPECT_EQ(b->Duration(), seconds(30));  // never beyond
  b->Reset();
  EXPECT_NEAR(static_cast<double>(b->Duration().count()), 2e9, 1e3);
}

TEST(ExponentialBackoffTest, LowerEdgeStaysAtMin) {
  auto b = NewConnectionBackoff([] { return 0.0; });
  for (int n = 0; n < 20; ++n) EXPECT_EQ(b->Duration(), seconds(2));
}

TEST(ExponentialBackoffTest, JitterIsBetweenMinAndStepValue) {
  auto b = NewConnectionBackoff([] { return 0.5; });
  EXPECT_EQ(b->Duration(), seconds(2));  // first step: [2 s, 2 s]
  double factor = std::pow(15.0, 1.0 / 8.0);
  // The second step reaches up to about 2.806 s, so its midpoint is about 2.403 s.
  EXPECT_NEAR(static_cast<double>(b->Duration().count()), 0.5 * (2e9 * factor - 2e9) + 2e9, 1e3);
  EXPECT_EQ(b->Attempt(), 2);
}

TEST(ExponentialBackoffTest, RealRandomStaysInBounds) {
  auto b = NewConnectionBackoff();
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 40; ++n) {
      auto d = b->Duration();
      EXPECT_GE(d, seconds(2));
      EXPECT_LE(d, seconds(30));
    }
    b->Reset();
  }
}

TEST(ExponentialBackoffTest, HugeAttemptCountsDoNotOverflow) {
  // The step value passes the 64-bit nanosecond range at n = 10, at about 10^19, and near n = 300
  // the double itself becomes infinite. Both must still give max.
  ExponentialBackoff b(seconds(1), seconds(5), 10.0, [] { return 0.999; });
  for (int n = 0; n < 400; ++n) ASSERT_EQ(b.Duration() <= seconds(5), true);
  EXPECT_EQ(b.Duration(), seconds(5));
}

TEST(ConstantBackoffTest, AlwaysTheSame) {
  ConstantBackoff b(seconds(60));
  EXPECT_EQ(b.Duration(), seconds(60));
  b.Reset();
  EXPECT_EQ(b.Duration(), seconds(60));
}

}  // namespace
}  // namespace base
