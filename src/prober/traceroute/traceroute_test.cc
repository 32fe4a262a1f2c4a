/*
 * Checks the traceroute prober piece by piece: how a check's settings become a Module, what the
 * route hash and the host text are for fixed input, and what whole runs leave behind. The run
 * tests compare the probe log with the gauges found in the registry after one Probe. The
 * LoopbackTest cases send real probes and are skipped unless run as root. The ProbeTest cases have
 * no such guard, because a hop limit of 1 or a context cancelled beforehand keeps them from
 * probing.
 */
#include "prober/traceroute/traceroute.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include "prober/traceroute/testutil.h"
#include "routed_path.h"

namespace prober::traceroute {
namespace {

using std::chrono::milliseconds;

TEST(NewProberTest, SettingsOverDefaults) {
  // The rows lie on both sides of the thresholds in NewProber: a max_hops of 1 is taken over, but
  // a max_unknown of 1 leaves 15. A timeout of -5 leaves 500 ms, while 1 is accepted as a single
  // nanosecond.
  struct Case {
    int64_t max_hops, max_unknown, hop_timeout_ns;
    bool ptr;
    int64_t want_hops, want_unknown;
    base::Duration want_timeout;
  } cases[] = {
      {0, 0, 0, false, 64, 15, milliseconds(500)},
      {30, 1, -5, true, 30, 15, milliseconds(500)},
      {-1, 2, 250000000, false, 64, 2, milliseconds(250)},
      {1, 40, 1, false, 1, 40, base::Duration(1)},
  };
  for (const auto& c : cases) {
    auto p = NewProber(TracerouteCheck(c.max_hops, c.max_unknown, c.hop_timeout_ns, c.ptr), base::Logger::Discard());
    ASSERT_TRUE(p.Ok());
    const Module& m = (*p)->Config();
    EXPECT_EQ(m.max_hops, c.want_hops);
    EXPECT_EQ(m.max_unknown_hops, c.want_unknown);
    EXPECT_EQ(m.hop_timeout, c.want_timeout);
    EXPECT_EQ(m.ptr_lookup, c.ptr);
    EXPECT_EQ(m.count, 5);
    EXPECT_EQ(m.interval, base::Duration(1));
    EXPECT_EQ(m.hop_sleep, base::Duration(1));
    EXPECT_EQ(m.src_addr, "");
    EXPECT_EQ((*p)->Name(), "traceroute");
  }

  // This check carries http settings, so has_traceroute is false and no prober is built.
  model::Check http;
  http->mutable_settings()->mutable_http();
  auto bad = NewProber(http, base::Logger::Discard());
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Text(), "unsupported check");

  auto check = TracerouteCheck();
  check->set_target("192.0.2.1");
  // NewFromArgs reads just the check and the logger, so the null pointers here are not touched.
  auto made = NewFromArgs(NewProberArgs{.ctx = base::Background(),
                                        .logger = base::Logger::Discard(),
                                        .check = check,
                                        .probe_id = 0,
                                        .features = nullptr,
                                        .runner = nullptr,
                                        .secret_store = nullptr});
  ASSERT_TRUE(made.Ok());
  EXPECT_EQ(made->target, "192.0.2.1");
}

TEST(RouteHashTest, FNV1NotFNV1a) {
  EXPECT_EQ(RouteHash(""), 2166136261u);
  EXPECT_EQ(RouteHash("a"), 84696446u);  // FNV-1a would give 3826002220
  EXPECT_EQ(RouteHash("192.0.2.2198.51.100.2203.0.113.2"), 1944409144u);
}

TEST(HostTextTest, SortedAsText) {
  tracer::hop::HopStatistic hop;
  hop.Register("192.0.2.9", true, milliseconds(1));
  hop.Register("192.0.2.10", true, milliseconds(1));
  EXPECT_EQ(HostText(hop, false), "192.0.2.10,192.0.2.9");
  EXPECT_EQ(hop.targets, (std::vector<std::string>{"192.0.2.10", "192.0.2.9"})) << "sorted in place";

  // A probe without an answer leaves the host text empty, even with name lookup switched on.
  tracer::hop::HopStatistic silent;
  silent.Register("", false, {});
  EXPECT_EQ(HostText(silent, true), "");
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need root (CAP_NET_RAW)";
  }
};

TEST_F(LoopbackTest, OneHopToLoopback) {
  RunResult run;
  RunOnce(TracerouteCheck(), "127.0.0.1", &run);
  EXPECT_TRUE(run.success);
  EXPECT_TRUE(run.log.Errors().empty());
  // The five passes are folded into a single record, as they all probe the same TTL.
  ASSERT_EQ(run.log.records.size(), 1u);
  const auto& r = run.log.records[0];
  // A record is a flat list of alternating keys and values, so the even positions hold the keys.
  // Comparing the whole list also fixes their order.
  std::vector<std::string> keys;
  for (size_t i = 0; i < r.size(); i += 2) keys.push_back(r[i]);
  EXPECT_EQ(keys, (std::vector<std::string>{"Level", "Destination", "Hosts", "TTL", "ElapsedTime", "LossPercent",
                                            "Sent", "TracerouteID"}));
  EXPECT_EQ(Field(r, "Level"), "info");
  EXPECT_EQ(Field(r, "Destination"), "127.0.0.1");
  EXPECT_EQ(Field(r, "Hosts"), "127.0.0.1");
  EXPECT_EQ(Field(r, "TTL"), "1");
  EXPECT_EQ(Field(r, "ElapsedTime"), "0s") << "loopback answers within a millisecond";
  EXPECT_EQ(Field(r, "LossPercent"), "0");
  EXPECT_EQ(Field(r, "Sent"), "5");
  // The pattern demands the version digit 4 and a variant digit of 8, 9, a or b, as in a random
  // UUID.
  EXPECT_TRUE(std::regex_match(Field(r, "TracerouteID"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << Field(r, "TracerouteID");
  EXPECT_EQ(run.Gauge("probe_traceroute_total_hops"), 1);
  EXPECT_EQ(run.Gauge("probe_traceroute_packet_loss_percent"), 0);
  EXPECT_EQ(run.Gauge("probe_traceroute_route_hash"), RouteHash("127.0.0.1"));
}

TEST_F(LoopbackTest, ReverseNamesEnterTheRoute) {
  RunResult run;
  RunOnce(TracerouteCheck(0, 0, 0, true), "127.0.0.1", &run);
  ASSERT_EQ(run.log.records.size(), 1u);
  // The hosts file names loopback; no server is asked.
  EXPECT_EQ(Field(run.log.records[0], "Hosts"), "localhost");
  EXPECT_EQ(Field(run.log.records[0], "Destination"), "127.0.0.1");
  // The hash is taken over the text shown in Hosts, so switching name lookup on changes the hash
  // of an unchanged path.
  EXPECT_EQ(run.Gauge("probe_traceroute_route_hash"), RouteHash("localhost"));
}

TEST_F(LoopbackTest, WithoutRawSocketPrivilege) {
  RunResult run;
  {
    // Kept in a scope of its own so that it covers the run and not the checks after it.
    testfixtures::WithoutRawSockets unprivileged;
    ASSERT_TRUE(unprivileged.Ok());
    RunOnce(TracerouteCheck(), "127.0.0.1", &run);
  }
  EXPECT_FALSE(run.success);
  EXPECT_EQ(run.log.Errors(), std::vector<std::string>{"max unknown hops exceeded"});
  auto hops = run.log.Hops();
  // Every TTL goes unanswered, so the default limit of 15 unknown hops ends the run during its
  // first pass. That is why Sent is 1 below and not 5.
  ASSERT_EQ(hops.size(), 15u);
  for (size_t i = 0; i < hops.size(); ++i) {
    EXPECT_EQ(Field(hops[i], "TTL"), std::to_string(i + 1));
    EXPECT_EQ(Field(hops[i], "Hosts"), "");
    EXPECT_EQ(Field(hops[i], "LossPercent"), "100");
    EXPECT_EQ(Field(hops[i], "ElapsedTime"), "0s");
    EXPECT_EQ(Field(hops[i], "Sent"), "1");
  }
  EXPECT_EQ(run.Gauge("probe_traceroute_total_hops"), 15);
  EXPECT_EQ(run.Gauge("probe_traceroute_packet_loss_percent"), 1);
  // No hop has a host, so the route is empty and the hash is its starting value, which a double
  // holds exactly.
  EXPECT_EQ(run.Gauge("probe_traceroute_route_hash"), 2166136261.0);
}

TEST(ProbeTest, NothingProbedGivesNaNLoss) {
  RunResult run;
  // TTLs run from 1 to max_hops - 1, so a limit of 1 leaves none to probe.
  RunOnce(TracerouteCheck(1), "127.0.0.1", &run);
  EXPECT_TRUE(run.success);
  EXPECT_TRUE(run.log.records.empty());
  EXPECT_EQ(run.Gauge("probe_traceroute_total_hops"), 0);
  EXPECT_EQ(run.Gauge("probe_traceroute_route_hash"), 2166136261.0);
  auto loss = run.Gauge("probe_traceroute_packet_loss_percent");
  // Asserted first because the next line dereferences the optional. NaN is unequal to itself, so
  // an equality check could not be used there.
  ASSERT_TRUE(loss.has_value());
  EXPECT_TRUE(std::isnan(*loss));
}

TEST(ProbeTest, UnresolvableTargetRegistersNothing) {
  auto p = NewProber(TracerouteCheck(), base::Logger::Discard());
  ASSERT_TRUE(p.Ok());
  // Cancelled before Probe is called, which makes the lookup of the name fail and no tracer come
  // into being.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  RunResult run;
  auto r = (*p)->Probe(ctx, "localhost", run.registry, run.log, "exec-id");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(run.log.Errors(),
            std::vector<std::string>{"invalid host or ip provided: lookup localhost: context canceled"});
  EXPECT_EQ(run.log.records.size(), 1u);
  // Probe returns before it reaches the gauges, so they are absent rather than zero.
  EXPECT_FALSE(run.Gauge("probe_traceroute_total_hops").has_value());
}

TEST(ProbeTest, RefusedRecordsGoToTheAgentLog) {
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger agent(sink, "test");
  RunResult run;
  // The probe log now refuses what it is given, so the error record about the failed lookup ends
  // up as one line in the agent's own log.
  run.log.fail = base::New("log full");
  auto p = NewProber(TracerouteCheck(), agent);
  ASSERT_TRUE(p.Ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  (*p)->Probe(ctx, "localhost", run.registry, run.log, "exec-id");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("\"logging error\""), std::string::npos) << sink->Lines()[0];
  EXPECT_NE(sink->Lines()[0].find("log full"), std::string::npos) << sink->Lines()[0];
}

}  // namespace
}  // namespace prober::traceroute
