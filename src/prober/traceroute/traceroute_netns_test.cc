// The prober over a routed path of the test's own namespaces: a – r1 – r2 – b,
// probed from a.
#include <gtest/gtest.h>

#include "prober/traceroute/testutil.h"
#include "prober/traceroute/traceroute.h"
#include "routed_path_suite.h"

namespace prober::traceroute {
namespace {

using testfixtures::RoutedPath;

using Family = testfixtures::PathFamily;

// b written another way.
std::string OtherSpelling(const Family& f) {
  // An IPv6 b gets upper-case hex digits and an IPv4 b its IPv4-mapped IPv6 form, so in both
  // families the target text differs from the address the replies carry.
  return f.b == std::string(RoutedPath::kBV6) ? "2001:DB8:3::2" : "::FFFF:203.0.113.2";
}

class TracerouteNetnsTest : public testfixtures::RoutedPathSuite {
 protected:
  // One run from namespace a.
  void Run(const model::Check& check, const std::string& target, RunResult* out) {
    // A socket belongs to the network namespace of the thread that opens it, so the whole run has
    // to happen inside a.
    EXPECT_TRUE(path_->A().RunInside([&] { RunOnce(check, target, out); }));
  }
};

TEST_P(TracerouteNetnsTest, ThreeHopsInOrderWithAStableHash) {
  const Family& f = GetParam();
  // Empty during the first round, which has nothing to compare with; the second round checks its
  // hash against the first's.
  std::optional<double> first_hash;
  for (int i = 0; i < 2; ++i) {
    RunResult run;
    Run(TracerouteCheck(), f.b, &run);
    EXPECT_TRUE(run.success);
    auto hops = run.log.Hops();
    // Asserted rather than expected, because the loop below indexes three records.
    ASSERT_EQ(hops.size(), 3u);
    const char* want[] = {f.r1, f.r2, f.b};
    for (size_t ttl = 1; ttl <= 3; ++ttl) {
      const auto& h = hops[ttl - 1];
      EXPECT_EQ(Field(h, "TTL"), std::to_string(ttl));
      EXPECT_EQ(Field(h, "Hosts"), want[ttl - 1]);
      EXPECT_EQ(Field(h, "Destination"), f.b);
      // One probe for each of the five default passes.
      EXPECT_EQ(Field(h, "Sent"), "5");
      EXPECT_EQ(Field(h, "LossPercent"), "0");
    }
    EXPECT_EQ(run.Gauge("probe_traceroute_total_hops"), 3);
    EXPECT_EQ(run.Gauge("probe_traceroute_packet_loss_percent"), 0);
    auto hash = run.Gauge("probe_traceroute_route_hash");
    // Probe joins the hosts in TTL order with nothing between them, so the expected text is built
    // the same way.
    EXPECT_EQ(hash, RouteHash(std::string(f.r1) + f.r2 + f.b));
    if (first_hash) {
      EXPECT_EQ(hash, first_hash);
    }
    first_hash = hash;
  }
}

// Replies come from the canonical text form; a destination written in upper
// case (or IPv4-mapped) still ends each pass at TTL 3.
TEST_P(TracerouteNetnsTest, OtherSpellingFinishesInAsManyPasses) {
  const Family& f = GetParam();
  RunResult plain, other;
  Run(TracerouteCheck(), f.b, &plain);
  Run(TracerouteCheck(), OtherSpelling(f), &other);
  EXPECT_TRUE(other.success);
  auto a = plain.log.Hops(), b = other.log.Hops();
  ASSERT_EQ(b.size(), 3u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(Field(b[i], "Sent"), Field(a[i], "Sent"));
    EXPECT_EQ(Field(b[i], "Hosts"), Field(a[i], "Hosts"));
    // The record shows the address in its canonical text, not the spelling that was passed in.
    EXPECT_EQ(Field(b[i], "Destination"), f.b);
  }
  EXPECT_EQ(other.Gauge("probe_traceroute_total_hops"), 3);
  EXPECT_EQ(other.Gauge("probe_traceroute_route_hash"), plain.Gauge("probe_traceroute_route_hash"));
}

TEST_P(TracerouteNetnsTest, BlackholeEndsWithMaxUnknownHopsInTime) {
  const Family& f = GetParam();
  RunResult run;
  // The 0 keeps the default hop limit of 64, so it is the limit of 3 unknown hops that ends the
  // run.
  Run(TracerouteCheck(0, 3), f.blackhole, &run);
  EXPECT_FALSE(run.success);
  EXPECT_EQ(run.log.Errors(), std::vector<std::string>{"max unknown hops exceeded"});
  auto hops = run.log.Hops();
  // TTL 1 is answered by r1; TTLs 2, 3 and 4 stay silent and use up the limit.
  ASSERT_EQ(hops.size(), 4u);
  EXPECT_EQ(Field(hops[0], "Hosts"), f.r1);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(Field(hops[i], "Hosts"), "");
    EXPECT_EQ(Field(hops[i], "LossPercent"), "100");
  }
  EXPECT_EQ(run.Gauge("probe_traceroute_total_hops"), 4);
  // Three of the four probes are lost.
  EXPECT_EQ(run.Gauge("probe_traceroute_packet_loss_percent"), 0.75);
  // Silent hops add no text, which leaves r1 alone in the route.
  EXPECT_EQ(run.Gauge("probe_traceroute_route_hash"), RouteHash(f.r1));
  // Three unanswered probes of 500 ms: well inside the check's 30 s.
  EXPECT_LT(run.took, std::chrono::seconds(5));
}

WM_ROUTED_PATH_FAMILIES(TracerouteNetnsTest);

}  // namespace
}  // namespace prober::traceroute
