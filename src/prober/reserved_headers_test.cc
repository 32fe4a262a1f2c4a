/*
 * Pins the header for ad-hoc, regional and region-less probes.
 */
#include "prober/reserved_headers.h"

#include <gtest/gtest.h>

namespace prober {
namespace {

TEST(ReservedHeaders, Table) {
  model::Check check;
  check->set_id(5);
  check.SetRegionId(3);
  EXPECT_TRUE(GetReservedHeaders(0, check).empty());
  auto h = GetReservedHeaders(42, check);
  ASSERT_EQ(h.size(), 1u);
  // Id 5 in region 3 has global id -5003, so the first dash is a sign, not the separator.
  EXPECT_EQ(h["X-Wm-Id"], (std::vector<std::string>{"-5003-42"}));
  check.SetRegionId(0);
  EXPECT_EQ(GetReservedHeaders(42, check)["X-Wm-Id"], (std::vector<std::string>{"5-42"}));
}

}  // namespace
}  // namespace prober
