/*
 * Feeds HopStatistic by hand with misses and answers and checks the address list, the derived
 * figures and the name lookup, without sending a probe.
 */
#include "tracer/hop/hop.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tracer::hop {
namespace {

using std::chrono::milliseconds;

TEST(HopStatisticTest, TargetsHoldEachAnswererOnceAndEmptyOnlyAlone) {
  HopStatistic h;
  h.Register("", false, {});
  h.Register("", false, {});
  EXPECT_EQ(h.targets, std::vector<std::string>{""});
  h.Register("192.0.2.9", true, milliseconds(2));
  EXPECT_EQ(h.targets, std::vector<std::string>{"192.0.2.9"}) << "an answer replaces the empty entry";
  // Once an address is known, a miss raises the counters but adds no empty entry.
  h.Register("", false, {});
  h.Register("192.0.2.10", true, milliseconds(4));
  h.Register("192.0.2.9", true, milliseconds(6));
  EXPECT_EQ(h.targets, (std::vector<std::string>{"192.0.2.9", "192.0.2.10"})) << "order first seen";
  EXPECT_EQ(h.sent, 6);
  EXPECT_EQ(h.lost, 3);
  EXPECT_EQ(h.sum_elapsed, milliseconds(12));
  // Three of the six probes were answered, taking 2, 4 and 6 ms: 12 / 3 = 4.
  EXPECT_DOUBLE_EQ(h.Avg(), 4.0);
  EXPECT_DOUBLE_EQ(h.Loss(), 50.0);
}

TEST(HopStatisticTest, NeverAnswered) {
  HopStatistic h;
  // The 500 ms passed with each failure must not reach the sum, or Avg would not be 0.
  for (int i = 0; i < 5; ++i) h.Register("", false, milliseconds(500));
  EXPECT_EQ(h.Avg(), 0);
  EXPECT_EQ(h.Loss(), 100);
  EXPECT_EQ(h.LookupAddr(true, 0), "");
  EXPECT_EQ(h.LookupAddr(false, 0), "");
}

TEST(HopStatisticTest, LookupAddr) {
  HopStatistic h;
  h.Register("127.0.0.1", true, milliseconds(1));
  EXPECT_EQ(h.LookupAddr(false, 0), "127.0.0.1");
  // The hosts file names loopback without asking any server.
  EXPECT_EQ(h.LookupAddr(true, 0), "localhost");
  // The second call is answered from the cache.
  EXPECT_EQ(h.LookupAddr(true, 0), "localhost");
}

}  // namespace
}  // namespace tracer::hop
