/*
 * Checks the schedule by replaying it on a simulated clock and comparing the resulting steps,
 * written as text, with tables of expected ones. The replay calls Begin once and then alternates
 * Next and Take, moving its own time forward, so no test sleeps. The random offset is tested
 * apart, by its bounds only.
 */
#include "scraper/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scraper {
namespace {

using namespace std::chrono;

const SysTime kT0{seconds(1700000000)};

// The steps from the first run on, as offsets from its tick, until `until`;
// every run takes `work`.
std::vector<std::string> Simulate(Duration period, Duration until, Duration work = Duration(0)) {
  Schedule s(period, kMaxPublishInterval, kMinPublishGap);
  SysTime now = kT0 + duration_cast<SysTime::duration>(work);
  s.Begin(kT0, now);
  std::vector<std::string> out;
  for (;;) {
    Step step = s.Next();
    // A tick that fell due during a run is taken late, when that run ends; time never moves back.
    now = std::max(now, step.at);
    // The limit applies to when a step is taken, not to its tick: with 10 s periods and 25 s runs,
    // the tick at 95 s would be taken at 110 s.
    if (now - kT0 > until) break;
    s.Take(step, now);
    auto at = duration_cast<seconds>(step.at - kT0).count();
    std::string when = std::to_string(at / 60) + "m" + (at % 60 ? std::to_string(at % 60) + "s" : "");
    switch (step.kind) {
      case StepKind::kWork:
        out.push_back("run@" + when);
        // Time passes only after Take, so ticks due during the run are not dropped yet. With 10 s
        // periods and 25 s runs, the run at 35 s ends at 60 s; the tick at 45 s is taken then, and
        // Advance moves on to 65 s.
        now += duration_cast<SysTime::duration>(work);
        break;
      case StepKind::kRepublish:
        out.push_back("republish@" + when);
        break;
      case StepKind::kSkip:
        out.push_back("skip@" + when);
        break;
    }
  }
  return out;
}

using V = std::vector<std::string>;

TEST(Schedule, Tables) {
  struct Case {
    const char* name;
    Duration period;
    Duration until;
    Duration work;
    V want;
  } cases[] = {
      {"2 min: no idle ticks", minutes(2), minutes(8), {}, V{"run@2m", "run@4m", "run@6m", "run@8m"}},
      {"1 min", minutes(1), minutes(3), {}, V{"run@1m", "run@2m", "run@3m"}},
      {"3 min: republish at 2 and 4, none at 6",
       minutes(3),
       minutes(12),
       {},
       V{"republish@2m", "run@3m", "republish@4m", "run@6m", "skip@6m", "republish@8m", "run@9m", "republish@10m",
         "run@12m", "skip@12m"}},
      {"6 min", minutes(6), minutes(6), {}, V{"republish@2m", "republish@4m", "run@6m", "skip@6m"}},
      {"4 min 5 s: the tick 5 s before a run is skipped",
       minutes(4) + seconds(5),
       minutes(4) + seconds(5),
       {},
       V{"republish@2m", "skip@4m", "run@4m5s"}},
      {"slow runs: next run one period after the first finished", minutes(1), minutes(3), seconds(20),
       V{"run@1m20s", "run@2m20s"}},
      {"a run longer than the period: one pending tick, phase kept", seconds(10), seconds(90), seconds(25),
       V{"run@0m35s", "run@0m45s", "run@1m5s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Simulate(c.period, c.until, c.work), c.want) << c.name;
}

TEST(Schedule, RandomOffsetBounds) {
  EXPECT_EQ(RandomOffset(Duration(0)), Duration(0));
  // Draws are random, so each bound is tried many times.
  for (int i = 0; i < 200; ++i) {
    auto a = RandomOffset(seconds(60));
    EXPECT_GE(a, Duration(0));
    EXPECT_LT(a, seconds(60));
    // A frequency above the two-minute cap must still draw below the cap.
    auto b = RandomOffset(minutes(10));
    EXPECT_LT(b, minutes(2));
  }
}

}  // namespace
}  // namespace scraper
