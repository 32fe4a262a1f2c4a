/*
 * Checks both conversions at the limits of their ranges, the errors they give, and that packing
 * followed by splitting returns the same pair.
 */
#include "pb/watchmere/global_id.h"

#include <gtest/gtest.h>

namespace watchmere {
namespace {

// Both ends of each range appear next to the first number beyond them. With local and region both
// 0, the local error is expected, which fixes the order of the checks.
TEST(GlobalIDTest, LocalToGlobal) {
  struct Case {
    int64_t local, region, want;
    const char* err;  // nullptr when valid
  } cases[] = {
      {1, 1, -1001, nullptr},        {9223372036854774, 999, -9223372036854774999, nullptr},
      {0, 1, 0, "bad local ID: 0"},  {9223372036854775, 1, 0, "bad local ID: 9223372036854775"},
      {1, 0, 0, "bad region ID: 0"}, {1, 1000, 0, "bad region ID: 1000"},
      {0, 0, 0, "bad local ID: 0"},  {INT64_MIN, 1, 0, "bad local ID: -9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto r = LocalIDToGlobalID(c.local, c.region);
    EXPECT_EQ(r.id, c.want) << c.local << "," << c.region;
    if (c.err) {
      EXPECT_EQ(r.err.Text(), c.err);
    } else {
      EXPECT_TRUE(r.err.Ok());
    }
  }
  // The concrete error type must survive inside base::Error, so that callers can recover the
  // refused number as well as the text.
  EXPECT_NE(base::As<BadLocalIDError>(LocalIDToGlobalID(0, 0).err), nullptr);
  EXPECT_EQ(base::As<BadRegionIDError>(LocalIDToGlobalID(1, 1000).err)->ID(), 1000);
}

TEST(GlobalIDTest, GlobalToLocal) {
  auto ok = GlobalIDToLocalID(-1001);
  EXPECT_EQ(ok.local, 1);
  EXPECT_EQ(ok.region, 1);
  EXPECT_TRUE(ok.err.Ok());
  auto max = GlobalIDToLocalID(-9223372036854774999);
  EXPECT_EQ(max.local, 9223372036854774);
  EXPECT_EQ(max.region, 999);

  // -1000 and -9223372036854775000 lie one past either end of the range. -2000 lies inside it and
  // fails on region 0. INT64_MIN has to be refused before the negation, which would overflow.
  for (int64_t bad :
       {int64_t{-1000}, int64_t{0}, int64_t{5}, int64_t{-9223372036854775000}, int64_t{-2000}, INT64_MIN}) {
    auto r = GlobalIDToLocalID(bad);
    EXPECT_EQ(r.local, 0) << bad;
    EXPECT_EQ(r.region, 0) << bad;
    auto* e = base::As<BadGlobalIDError>(r.err);
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(e->ID(), bad);
    EXPECT_EQ(r.err.Text(), "bad global ID: " + std::to_string(bad));
  }
}

// The largest local identifier with region 999 exercises the largest magnitude the packing can
// reach.
TEST(GlobalIDTest, RoundTrip) {
  for (int64_t local : {int64_t{1}, int64_t{42}, kMaxLocalId}) {
    for (int64_t region : {int64_t{1}, int64_t{500}, int64_t{999}}) {
      auto g = LocalIDToGlobalID(local, region);
      auto l = GlobalIDToLocalID(g.id);
      EXPECT_EQ(l.local, local);
      EXPECT_EQ(l.region, region);
    }
  }
}

}  // namespace
}  // namespace watchmere
