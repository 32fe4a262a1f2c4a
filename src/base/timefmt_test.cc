#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TimefmtTest, DurationInGoForm) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {0ns, "0s"},
           {1ns, "1ns"},
           {999ns, "999ns"},
           {1100ns, "1.1\xC2\xB5s"},
           {2200us, "2.2ms"},
           {250ms, "250ms"},
           {1500ms, "1.5s"},
           {10s, "10s"},
           {90s, "1m30s"},
           {1min, "1m0s"},
           {2h, "2h0m0s"},
           {1h + 2min + 3500ms, "1h2m3.5s"},
           {-1500ms, "-1.5s"},
           {-5ns, "-5ns"},
           {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
           {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
       }) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

TEST(TimefmtTest, RFC3339NanoAndLongForm) {
  using TP = std::chrono::system_clock::time_point;
  TP t{1700000000s + 120ms};
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatTimeLong(t), "2023-11-14 22:13:20.12 +0000 UTC");
  EXPECT_EQ(FormatRFC3339Nano(TP{0s}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(TP{1700000000s + 1ns}), "2023-11-14T22:13:20.000000001Z");
  // Before the epoch the fraction still counts forward within its second.
  EXPECT_EQ(FormatRFC3339Nano(TP{-1ns}), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace base
