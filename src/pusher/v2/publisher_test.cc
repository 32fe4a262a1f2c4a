/*
 * Runs a whole publisher against fake stores and a fake tenant source, and checks what arrives,
 * what is counted and what is logged. Pauses of minutes pass when a test advances the fixture's
 * fake clock, but the publisher's threads run in real time, so the tests wait with Eventually or
 * WaitForCount before they look. Before advancing the clock they also wait until Sleepers shows
 * that the pause or timer has begun, because a sleep that starts after the advance would count
 * from the later time.
 */
#include "pusher/v2/publisher.h"

#include <gtest/gtest.h>

#include <snappy.h>

#include <thread>

#include "base/timefmt.h"
#include "pusher/teststore.h"
#include "pusher/testutil.h"

namespace pusher::v2 {
namespace {

using namespace std::chrono_literals;
using pusher::testing::Answer;
using pusher::testing::Eventually;
using pusher::testing::FakeStore;
using pusher::testing::FakeTenants;
using pusher::testing::MakePayload;
using pusher::testing::MetricValue;

// A v2 publisher on a fake clock with a metrics store and a log store.
struct Fixture {
  explicit Fixture(bool timers = false) {
    tenants = std::make_shared<FakeTenants>(metrics_store.Base(), logs_store.Base(), "user", "pw");
    PusherOptions o = DefaultPusherOptions();
    o.clock = &clock;
    o.logger = base::Logger(sink, "test", {.timestamp = false}).With({{"subsystem", "publisher"}, {"version", "v2"}});
    o.metrics = NewMetrics(reg);
    o.random = [] { return 0.5; };
    // The idle and lifetime tasks sleep on the same clock. With both switched off, a test can take
    // Sleepers() == 1 as the sign that a delay or discard handler has begun its pause.
    if (!timers) {
      o.max_idle_time = base::Duration::zero();
      o.max_lifetime = base::Duration::zero();
    }
    pub = NewPublisherWithOptions(base::Background(), tenants, o);
  }
  ~Fixture() {
    pub.reset();  // ends the slot tasks before the stores go
  }
  double Counter(const std::string& name, const std::string& type, std::map<std::string, std::string> extra = {},
                 const std::string& region = "1", const std::string& tenant = "1") {
    std::map<std::string, std::string> labels = {{"regionID", region}, {"tenantID", tenant}, {"type", type}};
    // insert leaves existing keys alone, so extra can add labels but not replace the three above.
    labels.insert(extra.begin(), extra.end());
    return MetricValue(reg, "wm_agent_publisher_" + name, labels);
  }
  double Handlers() { return MetricValue(reg, "wm_agent_publisher_handlers_total", {}); }
  int LogCount(const std::string& msg) {
    int n = 0;
    for (const auto& l : sink->Lines()) {
      // The quotes on both sides make the whole message match, so a longer message with the same
      // beginning is not counted.
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  std::string LogLine(const std::string& msg) {
    for (const auto& l : sink->Lines()) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) return l;
    }
    // An empty result makes the callers' find return npos, so a line that was never logged fails
    // their check.
    return "";
  }

  base::FakeClock clock;
  FakeStore metrics_store;
  FakeStore logs_store;
  metrics::Registry reg;
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  std::shared_ptr<FakeTenants> tenants;
  std::shared_ptr<PublisherImpl> pub;
};

TEST(PublisherV2Test, DeliversBothPartsAndCountsPerTenant) {
  Fixture f;
  // The identifier -1001 splits into region 1 and local tenant 1, the labels that Counter looks
  // for by default.
  f.pub->Publish(MakePayload(-1001, 3, 1, "a"));
  ASSERT_TRUE(f.metrics_store.WaitForCount(1));
  ASSERT_TRUE(f.logs_store.WaitForCount(1));
  // A store has the request before the publisher has counted the answer, so the arrival of both
  // requests says nothing yet about the counters.
  ASSERT_TRUE(
      Eventually([&] { return f.Counter("push_total", "metrics") == 1 && f.Counter("push_total", "logs") == 1; }));
  EXPECT_EQ(f.metrics_store.Requests()[0].write.timeseries_size(), 3);
  auto logs = f.logs_store.Requests()[0];
  ASSERT_EQ(logs.push.streams_size(), 1);
  EXPECT_EQ(logs.push.streams(0).entries_size(), 2);
  EXPECT_EQ(logs.Header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(f.Counter("responses_total", "logs", {{"status", "200"}}), 1);
  EXPECT_EQ(f.Handlers(), 1);
  std::string started = f.LogLine("started push handler");
  EXPECT_NE(started.find("\"tenant_id\":1,\"region_id\":1"), std::string::npos) << started;
  std::string starting = f.LogLine("starting pusher");
  EXPECT_NE(starting.find("\"subsystem\":\"publisher\",\"version\":\"v2\",\"region\":1,\"tenant\":1"),
            std::string::npos)
      << starting;

  // A tenant identifier that does not split: region 0 and the raw number.
  f.pub->Publish(MakePayload(42, 1, 0, "b"));
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_total", "metrics", {}, "0", "42") == 1; }));
  EXPECT_EQ(f.Handlers(), 2);
}

// Eight threads race for one empty slot. One started line and one tenant fetch show that a single
// pusher ran; eight different names show that the payloads of the threads that lost the race
// reached it too.
TEST(PublisherV2Test, ConcurrentFirstPayloadsShareOneSlot) {
  Fixture f;
  f.metrics_store.SetDefault({200, "", 50ms});
  std::vector<std::thread> producers;
  for (int i = 0; i < 8; ++i) {
    producers.emplace_back([&, i] { f.pub->Publish(MakePayload(-1001, 1, 0, "p" + std::to_string(i))); });
  }
  for (auto& t : producers) t.join();
  // push_total counts queued requests and not exchanges with the store, so it reaches 8 however
  // the payloads are grouped into pushes.
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_total", "metrics") == 8; }));
  EXPECT_EQ(f.LogCount("started push handler"), 1);
  EXPECT_EQ(f.tenants->Calls(), 1);
  std::set<std::string> names;
  for (const auto& r : f.metrics_store.Requests()) {
    for (const auto& ts : r.write.timeseries()) names.insert(ts.labels(0).value());
  }
  EXPECT_EQ(names.size(), 8u);
}

TEST(PublisherV2Test, TooManyRequestsPausesWhilePayloadsQueue) {
  Fixture f;
  f.metrics_store.Script({{429, "slow down\n"}});
  f.pub->Publish(MakePayload(-1001, 2, 0, "first"));
  // The answer ends the tenant pusher; a delay handler takes the slot.
  ASSERT_TRUE(Eventually([&] { return f.LogCount("delaying metrics publishing") == 1 && f.clock.Sleepers() == 1; }));
  EXPECT_NE(f.LogLine("delaying metrics publishing").find("\"delay\":\"1m0s\""), std::string::npos);
  EXPECT_EQ(f.Counter("push_errors_total", "metrics", {{"status", "429"}}), 1);
  f.pub->Publish(MakePayload(-1001, 2, 0, "during1"));
  f.pub->Publish(MakePayload(-1001, 2, 0, "during2"));
  EXPECT_EQ(f.metrics_store.Count(), 1u);
  f.clock.Advance(59s);
  // One second short of the one minute wait_period the delay must still hold; the next second ends
  // it.
  EXPECT_EQ(f.metrics_store.Count(), 1u);
  f.clock.Advance(1s);
  // The same tenant pusher resumes with its queue and fetches the tenant again.
  ASSERT_TRUE(f.metrics_store.WaitForCount(2));
  auto r = f.metrics_store.Requests()[1];
  // Two payloads of two series each make 4: both waited in the queue and leave in one push, and
  // the refused "first" is not sent again.
  ASSERT_EQ(r.write.timeseries_size(), 4);
  EXPECT_EQ(r.write.timeseries(0).labels(0).value(), "test_metric_during1");
  EXPECT_EQ(r.write.timeseries(3).labels(0).value(), "test_metric_during2");
  EXPECT_EQ(f.tenants->Calls(), 2);
  // Pusher, delay and pusher again are all run by the same slot task, so there is still one start
  // line.
  EXPECT_EQ(f.LogCount("started push handler"), 1);
}

TEST(PublisherV2Test, UnavailableTenantIsDiscardedForFifteenMinutes) {
  Fixture f;
  f.tenants->SetFail(true);
  f.pub->Publish(MakePayload(-1001, 1, 1, "a"));
  ASSERT_TRUE(Eventually([&] { return f.LogCount("discarding metrics") == 1 && f.clock.Sleepers() == 1; }));
  EXPECT_NE(f.LogLine("discarding metrics").find("\"duration\":\"15m0s\""), std::string::npos);
  EXPECT_EQ(f.Counter("push_failed_total", "metrics", {{"reason", "tenant"}}), 1);
  EXPECT_EQ(f.Counter("push_failed_total", "logs", {{"reason", "tenant"}}), 1);
  f.tenants->SetFail(false);
  // The tenant could be fetched again by now, but the discard handler does not ask before its
  // period ends. "b" has both parts and "c" has series only, which gives 2 drops for metrics and 1
  // for logs.
  f.pub->Publish(MakePayload(-1001, 1, 1, "b"));
  f.pub->Publish(MakePayload(-1001, 1, 0, "c"));
  // No waiting is needed here, because the discard handler counts its drops inside Publish, on the
  // calling thread.
  EXPECT_EQ(f.Counter("drop_total", "metrics"), 2);
  EXPECT_EQ(f.Counter("drop_total", "logs"), 1);
  f.clock.Advance(15min);
  ASSERT_TRUE(Eventually([&] { return f.pub->Slots() == 0; }));
  EXPECT_EQ(f.Handlers(), 0);
  EXPECT_EQ(f.metrics_store.Count(), 0u);
  // The next payload starts a new tenant pusher.
  f.pub->Publish(MakePayload(-1001, 1, 0, "d"));
  ASSERT_TRUE(f.metrics_store.WaitForCount(1));
  EXPECT_EQ(f.metrics_store.Requests()[0].write.timeseries(0).labels(0).value(), "test_metric_d");
  // One call failed at the start and one succeeded for "d"; the discard period added none.
  EXPECT_EQ(f.tenants->Calls(), 2);
}

TEST(PublisherV2Test, InstanceIssueRefreshesTenant) {
  Fixture f;
  // This answer has to end the pusher as a tenant error: no retry is counted, and after the
  // tenant_delay of 10 s the record is fetched a second time.
  f.logs_store.Script({{500, "looks like there is an issue with this instance\n"}});
  f.pub->Publish(MakePayload(-1001, 0, 1, "a"));
  ASSERT_TRUE(Eventually([&] { return f.LogCount("refreshing tenant") == 1 && f.clock.Sleepers() == 1; }));
  EXPECT_EQ(f.Counter("push_errors_total", "logs", {{"status", "500"}}), 1);
  EXPECT_EQ(f.Counter("retries_total", "logs"), 0);
  EXPECT_EQ(f.tenants->Calls(), 1);
  f.pub->Publish(MakePayload(-1001, 0, 1, "b"));
  f.clock.Advance(10s);
  ASSERT_TRUE(f.logs_store.WaitForCount(2));
  EXPECT_EQ(f.tenants->Calls(), 2);
  EXPECT_EQ(f.logs_store.Requests()[1].push.streams(0).labels(), "{probe=\"p\",tag=\"b\",i=\"0\"}");
}

TEST(PublisherV2Test, FatalStatusDiscardsQueuedData) {
  Fixture f;
  // The status is 429 as in the pause test above, but the text of the answer turns a wait of one
  // minute into a discard period of fifteen.
  f.metrics_store.Script({{429, "ingestion rate limit: 0 (tenant)\n"}});
  f.pub->Publish(MakePayload(-1001, 1, 0, "a"));
  ASSERT_TRUE(Eventually([&] { return f.LogCount("discarding metrics") == 1; }));
  EXPECT_EQ(f.Counter("push_errors_total", "metrics", {{"status", "429"}}), 1);
  f.pub->Publish(MakePayload(-1001, 1, 0, "b"));
  EXPECT_EQ(f.Counter("drop_total", "metrics"), 1);
}

TEST(PublisherV2Test, IdleTenantLosesSlot) {
  Fixture f(/*timers=*/true);
  f.pub->Publish(MakePayload(-1001, 1, 0, "a"));
  ASSERT_TRUE(f.metrics_store.WaitForCount(1));
  // Two sleepers: the idle ticker and the lifetime timer.
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 2; }));
  EXPECT_EQ(f.Handlers(), 1);
  f.clock.Advance(65min);
  // The first tick may still see the payload as new; the second cannot.
  if (!Eventually([&] { return f.pub->Slots() == 0; }, 200ms)) {
    ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 2; }));
    f.clock.Advance(65min);
    ASSERT_TRUE(Eventually([&] { return f.pub->Slots() == 0; }));
  }
  EXPECT_EQ(f.Handlers(), 0);
  EXPECT_NE(f.LogLine("clearing tenant slot").find("tenant is idle"), std::string::npos);
}

TEST(PublisherV2Test, LifetimeRefreshesTenant) {
  Fixture f(/*timers=*/true);
  f.pub->Publish(MakePayload(-1001, 1, 0, "a"));
  ASSERT_TRUE(f.metrics_store.WaitForCount(1));
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 2; }));
  // With r = 0.5 the lifetime is exactly two hours; keep the tenant busy meanwhile.
  f.clock.Advance(60min);
  f.pub->Publish(MakePayload(-1001, 1, 0, "b"));
  ASSERT_TRUE(f.metrics_store.WaitForCount(2));
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 2; }));
  f.clock.Advance(60min);
  ASSERT_TRUE(Eventually([&] { return f.LogCount("refreshing tenant") == 1; }));
  EXPECT_NE(f.LogLine("pusher terminated").find("tenant error: max life time exceeded"), std::string::npos);
  // Both timers ended with the run, so the one sleeper left is the delay handler.
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 1; }));
  f.clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return f.tenants->Calls() == 2; }));
}

TEST(PublisherV2Test, HangingStoreNeitherBlocksPublishNorGrowsMemory) {
  Fixture f;
  f.metrics_store.SetDefault({200, "", 60s});  // never answers within the test
  auto payload = MakePayload(-1001, 40, 0, "big");
  f.pub->Publish(payload);
  ASSERT_TRUE(f.metrics_store.WaitForArrived(1));
  // Keep publishing until the queue's byte limit has dropped something.
  for (int i = 0; i < 50000 && f.Counter("drop_total", "metrics") == 0; ++i) {
    f.pub->Publish(MakePayload(-1001, 40, 0, "x" + std::to_string(i)));
  }
  auto tp = std::dynamic_pointer_cast<TenantPusher>(f.pub->GetHandler(-1001));
  // The cast succeeds only while the slot still holds the pusher itself, so it also shows that a
  // full queue did not end the run.
  ASSERT_NE(tp, nullptr);
  EXPECT_LE(tp->MetricsQueue().Bytes(), 1048576u);
  EXPECT_GT(f.Counter("drop_total", "metrics"), 0);
  // Everything published since then waits behind the first exchange; no second one is opened
  // beside it.
  EXPECT_EQ(f.metrics_store.Arrived(), 1u);
  // Ending the publisher cuts the hanging exchange short.
  auto start = std::chrono::steady_clock::now();
  f.pub.reset();
  // The store would take 60 s to answer, so ending within 5 s shows that the cancellation reached
  // the exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A tenant with one store keeps pushing to it; the missing one is said once
// per change of the tenant's record and its data is dropped and counted.
TEST(PublisherV2Test, TenantWithOneStoreKeepsPushingToIt) {
  Fixture f;
  f.tenants->SetStores(f.metrics_store.Base(), "", 1);
  f.pub->Publish(MakePayload(-1001, 2, 1, "a"));
  ASSERT_TRUE(f.metrics_store.WaitForCount(1));
  f.pub->Publish(MakePayload(-1001, 2, 1, "b"));
  ASSERT_TRUE(f.metrics_store.WaitForCount(2));
  // Each of the two payloads has one logs part, and each part counts as one drop.
  ASSERT_TRUE(Eventually([&] { return f.Counter("drop_total", "logs") == 2; }));
  EXPECT_EQ(f.logs_store.Count(), 0u);
  EXPECT_EQ(f.LogCount("unexpected error, clearing slot"), 0);
  EXPECT_EQ(f.LogCount("tenant has no store of this type, its data is dropped"), 1);
  std::string line = f.LogLine("tenant has no store of this type, its data is dropped");
  EXPECT_NE(line.find("\"level\":\"warn\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"type\":\"logs\""), std::string::npos) << line;
  EXPECT_EQ(f.Handlers(), 1);

  // A tenant error makes the pusher fetch the record again: unchanged, it
  // is not said again; changed, it is.
  f.metrics_store.Script({{401, "no"}});
  f.pub->Publish(MakePayload(-1001, 1, 0, "c"));
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 1; }));
  f.clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return f.tenants->Calls() == 2; }));
  f.pub->Publish(MakePayload(-1001, 1, 0, "d"));
  // The four requests are "a", "b", the refused "c" and "d", which shows that the pusher went back
  // to its store after the delay.
  ASSERT_TRUE(f.metrics_store.WaitForCount(4));
  EXPECT_EQ(f.LogCount("tenant has no store of this type, its data is dropped"), 1);
  f.tenants->SetStores("", f.logs_store.Base(), 2);
  f.metrics_store.Script({{401, "no"}});
  // The running pusher still works with the record it fetched earlier, so "e" goes to the old
  // metrics store. Its refusal leads to the third fetch, which finds only a log store.
  f.pub->Publish(MakePayload(-1001, 1, 0, "e"));
  ASSERT_TRUE(f.metrics_store.WaitForCount(5));
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 1; }));
  f.clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return f.tenants->Calls() == 3; }));
  f.pub->Publish(MakePayload(-1001, 1, 1, "f"));
  ASSERT_TRUE(f.logs_store.WaitForCount(1));
  ASSERT_TRUE(Eventually([&] { return f.LogCount("tenant has no store of this type, its data is dropped") == 2; }));
  // LogLine would return the first match, the one about logs, so the newest line is picked by
  // going through all of them.
  std::string last;
  for (const auto& l : f.sink->Lines()) {
    if (l.find("tenant has no store") != std::string::npos) last = l;
  }
  EXPECT_NE(last.find("\"type\":\"metrics\""), std::string::npos) << last;
}

TEST(PublisherV2Test, EmptyPayloadCreatesSlotButQueuesNothing) {
  Fixture f;
  f.pub->Publish(MakePayload(-1001, 0, 0, "none"));
  // Publish fills the slot on the calling thread before it looks at the content, so this can be
  // checked without waiting.
  EXPECT_EQ(f.pub->Slots(), 1u);
  ASSERT_TRUE(Eventually([&] { return f.tenants->Calls() == 1; }));
  EXPECT_EQ(f.metrics_store.Count() + f.logs_store.Count(), 0u);
}

// The forms the pause and discard log lines show.
// Series held as a compressed request; Metrics() gives other series, which
// a publisher that sends the block as it is never reads.
class BlockPayload : public pusher::testing::TestPayload {
 public:
  BlockPayload(GlobalID tenant, std::shared_ptr<const std::string> block)
      : TestPayload(tenant, pusher::testing::MakeSeries(5, "not_sent"), {}), block_(std::move(block)) {}
  std::shared_ptr<const std::string> CompressedMetrics() const override { return block_; }

 private:
  std::shared_ptr<const std::string> block_;
};

TEST(PublisherV2Test, CompressedSeriesAreSentAsTheyAre) {
  Fixture f;
  std::string encoded, block;
  prom::AppendWriteRequest(pusher::testing::MakeSeries(2, "sent"), &encoded);
  snappy::Compress(encoded.data(), encoded.size(), &block);
  auto shared = std::make_shared<const std::string>(block);
  f.pub->Publish(std::make_shared<BlockPayload>(-1001, shared));
  ASSERT_TRUE(f.metrics_store.WaitForCount(1));
  const auto got = f.metrics_store.Requests()[0];
  // Equal bytes show that the block was neither encoded nor compressed again on its way to the
  // store.
  EXPECT_EQ(got.raw, block);
  // Two series come from the block; encoding Metrics() would have given the five named "not_sent".
  ASSERT_EQ(got.write.timeseries_size(), 2);
  EXPECT_EQ(got.write.timeseries(0).labels(0).value(), "test_metric_sent");
  EXPECT_EQ(*shared, block);  // the maker's block is never written
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_total", "metrics") == 1; }));

  // Queued behind a push in flight beside a request the publisher compressed
  // itself, it joins it in one push, in order. "a" is pushed alone and held
  // at the store meanwhile.
  f.metrics_store.SetDefault({200, "", 1s});
  f.pub->Publish(MakePayload(-1001, 1, 0, "a"));
  // Arrived also counts requests without an answer yet. Once "a" is at the store, the next two
  // payloads have to queue behind it.
  ASSERT_TRUE(f.metrics_store.WaitForArrived(2));
  f.pub->Publish(std::make_shared<BlockPayload>(-1001, shared));
  f.pub->Publish(MakePayload(-1001, 1, 0, "b"));
  ASSERT_TRUE(Eventually([&] { return f.Counter("push_total", "metrics") == 4; }));
  const auto reqs = f.metrics_store.Requests();
  // The four counted requests took three exchanges: the first block, "a", and then the second
  // block together with "b".
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> names;
  for (const auto& ts : reqs[2].write.timeseries()) names.push_back(ts.labels(0).value());
  EXPECT_EQ(names, (std::vector<std::string>{"test_metric_sent", "test_metric_sent", "test_metric_b"}));
}

TEST(FormatDurationTest, GoForms) {
  using base::FormatDuration;
  // From a minute up the smaller units are written even when they are zero, a fraction stays with
  // the seconds, and below one second the unit becomes ms, except that zero is "0s".
  EXPECT_EQ(FormatDuration(1min), "1m0s");
  EXPECT_EQ(FormatDuration(15min), "15m0s");
  EXPECT_EQ(FormatDuration(10s), "10s");
  EXPECT_EQ(FormatDuration(2h), "2h0m0s");
  EXPECT_EQ(FormatDuration(50ms), "50ms");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(0s), "0s");
}

}  // namespace
}  // namespace pusher::v2
