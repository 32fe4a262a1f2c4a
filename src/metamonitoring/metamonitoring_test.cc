/*
 * Tests the conversion of metric families to time series directly, and the push loop through a
 * handler wired to a real registry, a capturing publisher and a fake clock. The fake clock makes
 * ticks deterministic, but the handler still runs on a real thread, so the push test synchronises
 * with it before advancing time and before reading results.
 */
#include "metamonitoring/metamonitoring.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/value.h"
#include "metrics/vec.h"

namespace metamonitoring {
namespace {

using namespace std::chrono_literals;
namespace mm = metrics::model;

// Keeps the label order, so the comparisons below check order as well as content.
std::vector<std::pair<std::string, std::string>> Labels(const prom::TimeSeries& ts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : ts.labels()) out.emplace_back(l.name(), l.value());
  return out;
}

TEST(MfsToTimeseries, CountersGaugesAndUntypedOnly) {
  mm::Metric counter;
  counter.labels = {{"code", "200"}, {"probe", "own"}};
  counter.counter = 3;
  mm::Metric gauge;
  gauge.gauge = 1.5;
  mm::Metric untyped;
  untyped.untyped = 7;
  mm::Metric valueless;  // a gauge family member without its value
  mm::Metric summary;
  summary.summary = mm::Summary{2, 1.0, {}};
  mm::Metric histogram;
  histogram.histogram = mm::Histogram{1, 0.5, {}};
  std::vector<mm::MetricFamily> fams = {
      {"a_total", "h", mm::MetricType::kCounter, {counter}}, {"b", "h", mm::MetricType::kGauge, {gauge, valueless}},
      {"c", "h", mm::MetricType::kSummary, {summary}},       {"d", "h", mm::MetricType::kHistogram, {histogram}},
      {"e", "h", mm::MetricType::kUntyped, {untyped}},
  };
  base::TimePoint t(std::chrono::milliseconds(1700000000123));

  auto alone = MfsToTimeseries(t, fams, "probe-1", "");
  // Six metrics go in; the summary, the histogram and the valueless gauge drop out.
  ASSERT_EQ(alone.size(), 3u);
  using L = std::vector<std::pair<std::string, std::string>>;
  // The metric's own labels follow the added ones unmerged, so its "probe" label appears beside
  // the handler's.
  EXPECT_EQ(Labels(alone[0]), (L{{"__name__", "a_total"}, {"probe", "probe-1"}, {"code", "200"}, {"probe", "own"}}));
  EXPECT_EQ(Labels(alone[1]), (L{{"__name__", "b"}, {"probe", "probe-1"}}));
  EXPECT_EQ(Labels(alone[2]), (L{{"__name__", "e"}, {"probe", "probe-1"}}));
  EXPECT_EQ(alone[0].samples(0).value(), 3);
  EXPECT_EQ(alone[1].samples(0).value(), 1.5);
  EXPECT_EQ(alone[2].samples(0).value(), 7);
  for (const auto& ts : alone) {
    ASSERT_EQ(ts.samples_size(), 1);
    EXPECT_EQ(ts.samples(0).timestamp(), 1700000000123);
  }

  auto clustered = MfsToTimeseries(t, fams, "probe-1", "node-a");
  EXPECT_EQ(Labels(clustered[1]), (L{{"__name__", "b"}, {"probe", "probe-1"}, {"instance", "node-a"}}));
}

// Publish runs on the handler's thread while the test polls Count, hence the mutex. The test reads
// payloads directly only once the count is 1 and the clock stands still.
class CapturePublisher : public pusher::Publisher {
 public:
  void Publish(std::shared_ptr<const pusher::Payload> p) override {
    std::lock_guard<std::mutex> l(mu);
    payloads.push_back(std::move(p));
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return payloads.size();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<const pusher::Payload>> payloads;
};

// The member initialisers run before the constructor body, so the registry, channel and clock
// exist when it uses them. The clock is declared before the handler, which refers to it and is
// therefore destroyed first.
struct Fixture {
  Fixture(base::Duration interval) {
    auto g = metrics::NewGauge({.name = "agent_gauge", .help = "h"});
    g->Set(4);
    registry->MustRegister(g);
    HandlerOpts o;
    o.registry = registry;
    o.publisher = publisher;
    o.interval = interval;
    o.probe_ch = probe_ch;
    o.clock = &clock;
    handler = NewHandler(std::move(o));
  }
  std::shared_ptr<metrics::Registry> registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<CapturePublisher> publisher = std::make_shared<CapturePublisher>();
  std::shared_ptr<base::Chan<watchmere::Probe>> probe_ch = std::make_shared<base::Chan<watchmere::Probe>>(1);
  base::FakeClock clock;
  std::unique_ptr<Handler> handler;
};

TEST(Handler, PushesToTheProbesTenantEveryIntervalStampedAtGathering) {
  Fixture f(0s);  // the default: one minute
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result;
  // The init capture gives the thread its own copy of ctx, a structured binding that C++17 lambdas
  // cannot capture directly.
  std::thread t([&, ctx = ctx] { result = f.handler->Run(ctx); });

  watchmere::Probe probe;
  probe.set_tenantid(-3001);
  probe.set_name("probe-9");
  // The channel has room for one probe, so the send succeeds even if Run is not receiving yet, and
  // the probe is still delivered after Close.
  ASSERT_TRUE(f.probe_ch->TrySend(probe));
  f.probe_ch->Close();

  // Waits until Run sleeps in its ticker; advancing earlier could move the clock before the ticker
  // took its start time.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(59s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.publisher->Count(), 0u);
  f.clock.Advance(1s + 250ms);  // the tick is due at 60 s; gathering happens later
  // Publishing happens on the other thread in real time, so this polls for about 2 s at most.
  for (int i = 0; i < 1000 && f.publisher->Count() == 0; i++) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(f.publisher->Count(), 1u);
  const auto& p = *f.publisher->payloads[0];
  EXPECT_EQ(p.Tenant(), -3001);
  EXPECT_TRUE(p.Streams().empty());
  ASSERT_EQ(p.Metrics().size(), 1u);
  // Label 0 is __name__, so label 1 is the probe name taken from the channel.
  EXPECT_EQ(p.Metrics()[0].labels(1).value(), "probe-9");
  // The clock stands at 60.25 s after the start, so a stamp taken from the tick's due time of 60 s
  // would fail.
  EXPECT_EQ(p.Metrics()[0].samples(0).timestamp(),
            std::chrono::duration_cast<std::chrono::milliseconds>(f.clock.Now().time_since_epoch()).count());

  cancel();
  // result is written by the thread and may be read only after the join.
  t.join();
  EXPECT_FALSE(result) << result.Text();
}

TEST(Handler, NegativeIntervalIsAnErrorNotABusyLoop) {
  // A ticker of a negative period is always due: it published without pause.
  Fixture f(-1s);
  watchmere::Probe probe;
  probe.set_tenantid(-3001);
  // With a probe ready, the tenant wait cannot be what holds back publishing; only the interval
  // check can. The 500 ms limit ends Run if that check is lost.
  ASSERT_TRUE(f.probe_ch->TrySend(probe));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 500ms);
  base::Error err = f.handler->Run(ctx);
  cancel();
  EXPECT_EQ(err.Text(), "invalid metrics push interval -1s: must not be negative");
  EXPECT_EQ(f.publisher->Count(), 0u);
}

TEST(Handler, StopBeforeTheProbeArrivesIsTheTimeoutError) {
  Fixture f(10s);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before Run with the channel open and empty, so the wait for a probe ends at once.
  cancel();
  base::Error err = f.handler->Run(ctx);
  EXPECT_EQ(err.Text(), "timed out waiting for probes tenant id context canceled");
  EXPECT_TRUE(base::Is(err, ErrTenantTimeout()));
  EXPECT_EQ(f.publisher->Count(), 0u);
}

}  // namespace
}  // namespace metamonitoring
