/*
 * Runs the engine without a network: FakeNet stands in for the probe hook, and scripted draws fix
 * the sequence number and identifier. The Discover helper builds a Tracer, takes its notifications
 * on a second thread while the run goes on, and hands back the error, the notification count and
 * the Tracer, so that tests can check its statistics and the probes FakeNet recorded. The deadline
 * test sets up its own hooks and drain, and the last test goes through the system resolver for
 * localhost.
 */
#include "tracer/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace tracer {
namespace {

using std::chrono::milliseconds;

// A scripted network: who answers a probe to a TTL in a given pass.
struct FakeNet {
  explicit FakeNet(std::function<std::string(int, int)> f) : answerer(std::move(f)) {}
  // answerer(pass, ttl) -> address; empty: no answer.
  std::function<std::string(int pass, int ttl)> answerer;
  std::vector<ProbeArgs> probes;
  int pass = 0;
  // Above the TTLs used here, so the first probe starts pass 1.
  int last_ttl = 1 << 30;

  icmp::ProbeResult Probe(const ProbeArgs& a) {
    // The engine does not pass on the pass number, so it is inferred: TTLs rise within a pass, and
    // one that does not exceed the last starts a new pass. TTLs 1, 2, 3, 1 make two passes.
    if (a.ttl <= last_ttl) ++pass;
    last_ttl = a.ttl;
    probes.push_back(a);
    icmp::ProbeResult r;
    std::string who = answerer(pass, a.ttl);
    if (who.empty()) {
      r.err = base::New("i/o timeout");
      return r;
    }
    r.ret = {true, who, milliseconds(a.ttl)};
    return r;
  }
};

struct Run {
  base::Error err;
  int notifications = 0;
  std::unique_ptr<Tracer> tracer;
};

// Runs a discovery with a drain task, as the prober does.
Run Discover(FakeNet& net, const std::string& dst, int64_t count, int64_t max_hops, int64_t max_unknown,
             std::vector<int> draws = {100, 200}, base::ContextPtr ctx = base::Background()) {
  Hooks hooks;
  hooks.probe = [&net](const ProbeArgs& a) { return net.Probe(a); };
  size_t next = 0;
  // The engine draws the sequence start first and the identifier second, so {100, 200} gives first
  // sequence number 101 and identifier 200.
  hooks.draw = [draws, next]() mutable { return draws[next++ % draws.size()]; };
  auto made =
      NewTracer(ctx, dst, "", milliseconds(500), base::Duration(1), base::Duration(1), max_hops, max_unknown, hooks);
  EXPECT_TRUE(made.Ok()) << made.Error().Text();
  Run run;
  std::atomic<int> n{0};
  auto chan = made->channel;
  // Must receive while the run goes on, since each probe waits for its notification to be taken.
  // It uses Background, not ctx, so that it lasts until the channel closes even if ctx is
  // cancelled.
  std::thread drain([chan, &n] {
    while (chan->Recv(base::Background())) ++n;
  });
  run.err = made->tracer->RunWithContext(ctx, count);
  // Returns once RunWithContext has closed the channel; n is final only after this.
  drain.join();
  run.notifications = n;
  run.tracer = std::move(made->tracer);
  return run;
}

// Index 0 is a filler so that the TTL is the index. Larger TTLs also get the destination's answer,
// as packets with hops to spare would.
std::string ThreeHops(int, int ttl) {
  static const char* hops[] = {"", "192.0.2.2", "198.51.100.2", "203.0.113.2"};
  return ttl <= 3 ? hops[ttl] : "203.0.113.2";
}

TEST(TracerTest, ThreeHopsFivePasses) {
  FakeNet net(ThreeHops);
  auto run = Discover(net, "203.0.113.2", 5, 64, 15);
  ASSERT_FALSE(run.err) << run.err.Text();
  auto& stats = run.tracer->Statistic();
  ASSERT_EQ(stats.size(), 3u);
  for (int ttl = 1; ttl <= 3; ++ttl) {
    EXPECT_EQ(stats[ttl].ttl, ttl);
    EXPECT_EQ(stats[ttl].sent, 5);
    EXPECT_EQ(stats[ttl].lost, 0);
    EXPECT_EQ(stats[ttl].targets, std::vector<std::string>{ThreeHops(0, ttl)});
  }
  EXPECT_EQ(run.notifications, 15);
  EXPECT_EQ(run.tracer->SrcAddress(), "0.0.0.0");
  // Sequence numbers follow the drawn start across passes; the identifier
  // stays.
  ASSERT_EQ(net.probes.size(), 15u);
  for (size_t i = 0; i < net.probes.size(); ++i) {
    EXPECT_EQ(net.probes[i].seq, 101 + static_cast<int>(i));
    EXPECT_EQ(net.probes[i].id, 200);
    EXPECT_FALSE(net.probes[i].v6);
    EXPECT_EQ(net.probes[i].dst, "203.0.113.2");
  }
}

TEST(TracerTest, SequenceWrapsAt65536) {
  FakeNet net(ThreeHops);
  // 65534 is the highest value the default draw gives: the first probe carries 65535, the second
  // 0. Two passes of three hops make six numbers.
  auto run = Discover(net, "203.0.113.2", 2, 64, 15, {65534, 7});
  ASSERT_FALSE(run.err);
  std::vector<int> seqs;
  for (const auto& p : net.probes) seqs.push_back(p.seq);
  EXPECT_EQ(seqs, (std::vector<int>{65535, 0, 1, 2, 3, 4}));
}

TEST(TracerTest, SilentRouterCountsAsLostAndCounterResets) {
  // TTL 2 never answers; a limit of 2 unknown hops is not reached because
  // TTL 3 answers again.
  FakeNet net([](int, int ttl) { return ttl == 2 ? std::string() : ThreeHops(0, ttl); });
  auto run = Discover(net, "203.0.113.2", 3, 64, 2);
  ASSERT_FALSE(run.err) << run.err.Text();
  auto& hop2 = run.tracer->Statistic()[2];
  // Lost probes are listed under an empty address, once however many there are.
  EXPECT_EQ(hop2.targets, std::vector<std::string>{""});
  EXPECT_EQ(hop2.lost, hop2.sent);
  EXPECT_EQ(hop2.sent, 3);
  EXPECT_EQ(run.tracer->Statistic()[3].sent, 3);
}

TEST(TracerTest, MaxUnknownHopsEndsTheWholeDiscovery) {
  // TTLs 1 to 4 answer and 5 to 19 do not: the fifteenth silence in a row, at TTL 19, reaches the
  // limit.
  FakeNet net([](int, int ttl) { return ttl <= 4 ? "192.0.2." + std::to_string(ttl) : std::string(); });
  auto run = Discover(net, "203.0.113.2", 5, 64, 15);
  EXPECT_TRUE(base::Is(run.err, ErrMaxUnknownHops()));
  EXPECT_EQ(run.err.Text(), "max unknown hops exceeded");
  auto& stats = run.tracer->Statistic();
  ASSERT_EQ(stats.size(), 19u);
  EXPECT_EQ(stats.rbegin()->first, 19);
  EXPECT_EQ(net.pass, 1) << "only the first pass ran";
  EXPECT_EQ(run.notifications, 19);
}

TEST(TracerTest, MaxHopsLimitsTheTTLs) {
  FakeNet net([](int, int) { return std::string("192.0.2.7"); });
  auto run = Discover(net, "203.0.113.2", 2, 30, 15);
  ASSERT_FALSE(run.err);
  EXPECT_EQ(run.tracer->Statistic().size(), 29u) << "TTLs 1 to 29";

  FakeNet none([](int, int) { return std::string("192.0.2.7"); });
  // With max_hops 1 the loop from TTL 1 has nothing to do, which counts as success.
  auto empty = Discover(none, "203.0.113.2", 5, 1, 15);
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.tracer->Statistic().empty());
  EXPECT_TRUE(none.probes.empty());
  EXPECT_EQ(empty.notifications, 0);
}

TEST(TracerTest, LoadBalancedRoutersListedInOrderSeen) {
  // Passes count from 1, so .9 is seen first. Sorted as text, .10 would come first, so the check
  // below tells order of appearance from sorting.
  FakeNet net([](int pass, int ttl) {
    if (ttl == 2) return std::string(pass % 2 ? "198.51.100.9" : "198.51.100.10");
    return ThreeHops(0, ttl);
  });
  auto run = Discover(net, "203.0.113.2", 4, 64, 15);
  ASSERT_FALSE(run.err);
  EXPECT_EQ(run.tracer->Statistic()[2].targets, (std::vector<std::string>{"198.51.100.9", "198.51.100.10"}));
}

// Replies carry the kernel's text form of the sender; a destination written
// differently must still be recognised, or every pass runs to max hops.
TEST(TracerTest, DestinationComparedInOneForm) {
  struct Case {
    const char* dst;
    const char* answerer;
    bool v6;
  } cases[] = {
      {"2001:DB8:3::2", "2001:db8:3::2", true},
      {"2001:db8:3:0:0:0:0:2", "2001:db8:3::2", true},
      {"::ffff:203.0.113.2", "203.0.113.2", false},
  };
  for (const auto& c : cases) {
    std::string last = c.answerer;
    FakeNet net([last](int, int ttl) { return ttl >= 3 ? last : "2001:db8:1::" + std::to_string(ttl); });
    auto run = Discover(net, c.dst, 5, 64, 15);
    ASSERT_FALSE(run.err) << c.dst;
    EXPECT_EQ(run.tracer->Address(), c.answerer);
    EXPECT_EQ(run.tracer->Statistic().size(), 3u) << c.dst;
    // Three probes in each of five passes. Were the destination not recognised, each pass would go
    // on to TTL 63.
    EXPECT_EQ(net.probes.size(), 15u) << c.dst;
    EXPECT_EQ(net.probes[0].v6, c.v6);
    EXPECT_EQ(run.tracer->SrcAddress(), c.v6 ? "::" : "0.0.0.0");
  }
}

TEST(TracerTest, ProbesBoundedByTheRunDeadline) {
  FakeNet net(ThreeHops);
  std::vector<base::Duration> timeouts;
  net.answerer = [](int, int) { return std::string(); };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(300));
  base::ScopedCancel done(cancel);
  Hooks hooks;
  // Takes its whole timeout, as a silent hop would. The per-probe limit of 10 s is far above the
  // run's 300 ms, so the run's deadline must set the value recorded.
  hooks.probe = [&](const ProbeArgs& a) {
    timeouts.push_back(a.timeout);
    std::this_thread::sleep_for(a.timeout);
    icmp::ProbeResult r;
    r.err = base::New("i/o timeout");
    return r;
  };
  auto made =
      NewTracer(ctx, "203.0.113.2", "", std::chrono::seconds(10), base::Duration(1), base::Duration(1), 64, 15, hooks);
  ASSERT_TRUE(made.Ok());
  auto chan = made->channel;
  std::thread drain([chan] {
    while (chan->Recv(base::Background())) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto err = made->tracer->RunWithContext(ctx, 5);
  drain.join();
  EXPECT_TRUE(base::Is(err, ErrTimeout())) << err.Text();
  EXPECT_EQ(err.Text(), "timed out before trace could complete");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  ASSERT_FALSE(timeouts.empty());
  EXPECT_LE(timeouts[0], milliseconds(300));
}

TEST(TracerTest, CancelledRunTimesOut) {
  FakeNet net(ThreeHops);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A literal address needs no lookup, so NewTracer succeeds even here and the first pause of the
  // run reports the cancellation.
  auto run = Discover(net, "203.0.113.2", 5, 64, 15, {1, 2}, ctx);
  EXPECT_TRUE(base::Is(run.err, ErrTimeout()));
  EXPECT_TRUE(net.probes.empty());
  EXPECT_TRUE(run.tracer->Statistic().empty());
}

TEST(NewTracerTest, NamesAreLookedUp) {
  auto made = NewTracer(base::Background(), "localhost", "", milliseconds(1), {}, {}, 64, 15);
  ASSERT_TRUE(made.Ok()) << made.Error().Text();
  auto addr = made->tracer->Address();
  EXPECT_TRUE(addr == "127.0.0.1" || addr == "::1") << addr;

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto bounded = NewTracer(ctx, "localhost", "", milliseconds(1), {}, {}, 64, 15);
  ASSERT_FALSE(bounded.Ok());
  // Each layer adds its prefix: NewTracer's, then LookupHost's, then the context's own text.
  // LookupHost refuses an ended context before it starts a thread.
  EXPECT_EQ(bounded.Error().Text(), "invalid host or ip provided: lookup localhost: context canceled");
}

}  // namespace
}  // namespace tracer
