#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <random>
#include <thread>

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

// The plain way: gmtime_r for every call.
std::string Reference(std::chrono::system_clock::time_point t, char sep, const std::string& zone) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + zone;
}

// Formatting reuses the date and time of the previous second; every text
// must still be what a fresh formatting gives, whichever order times come in.
TEST(TimefmtTest, MatchesPlainFormattingAcrossSecondDayAndYearBoundaries) {
  using TP = std::chrono::system_clock::time_point;
  std::vector<TP> times;
  auto around = [&](std::chrono::nanoseconds at) {
    for (std::chrono::nanoseconds d :
         {-1001000000ns, -1000000000ns, -999999999ns, -1ns, 0ns, 1ns, 999999999ns, 1000000000ns, 1001000000ns})
      times.push_back(TP{at + d});
  };
  around(0s);            // the epoch
  around(1700000000s);   // an ordinary second
  around(951782400s);    // 2000-02-29, a leap day of a 400-year
  around(951868800s);    // 2000-03-01
  around(4107542400s);   // 2100-03-01 after the 2100-02-28 of a plain century
  around(1704067200s);   // new year 2024
  around(1735689600s);   // 2024-12-31 to 2025-01-01 (leap year's day 366)
  around(-86400s);       // 1969-12-31
  around(-2208988800s);  // 1900-01-01
  around(-5364662400s);  // 1800-01-01
  times.push_back(TP{std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())});
  times.push_back(TP{std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())});
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) times.push_back(TP{std::chrono::nanoseconds(static_cast<int64_t>(rng()))});
  for (int i = 0; i < 200; ++i) times.push_back(times[rng() % times.size()]);  // back to seconds seen before

  for (const auto& t : times) {
    ASSERT_EQ(FormatRFC3339Nano(t), Reference(t, 'T', "Z")) << t.time_since_epoch().count();
    ASSERT_EQ(FormatTimeLong(t), Reference(t, ' ', " +0000 UTC")) << t.time_since_epoch().count();
    std::string out = "x=";
    AppendRFC3339Nano(&out, t);
    ASSERT_EQ(out, "x=" + Reference(t, 'T', "Z"));
  }
  // Another thread starts without this one's remembered second.
  std::thread other([&] {
    for (const auto& t : times) ASSERT_EQ(FormatTimeLong(t), Reference(t, ' ', " +0000 UTC"));
  });
  other.join();
}

}  // namespace
}  // namespace base
