/*
 * Tests the telemetry totals and the pushes that carry them, first on a single RegionPusher, then
 * through a whole Telemeter. Executions go in through AddExecution and come out as snapshots, read
 * straight from Next(), from a stub client's channel or from the calls a fake API server has
 * recorded. Push times follow a fake clock, which a test advances only once a push loop is waiting
 * on it. Tests of the last push destroy the pusher or telemeter before they look, because its
 * destructor returns only after that push.
 */
#include "telemetry/telemetry.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "fake-checks-api/loopback.h"
#include "metrics/value.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using watchmere::CostAttributionLabel;

CostAttributionLabel L(std::string name, std::string value) {
  CostAttributionLabel l;
  l.set_name(std::move(name));
  l.set_value(std::move(value));
  return l;
}

Execution Exec(int64_t tenant, int32_t region, watchmere::CheckClass cls, base::Duration d,
               std::vector<CostAttributionLabel> labels = {}) {
  Execution e;
  e.local_tenant_id = tenant;
  e.region_id = region;
  e.check_class = cls;
  e.duration = d;
  e.cost_attribution_labels = std::move(labels);
  return e;
}

// Hands every pushed snapshot to the test.
class StubTelemetry : public watchmere::TelemetryClient {
 public:
  base::Result<watchmere::PushTelemetryResponse> PushTelemetry(const base::ContextPtr&,
                                                               const watchmere::RegionTelemetry& in,
                                                               const watchmere::CallOptions&) override {
    // Sent on a background context, so delivery to the test does not hinge on the context of the
    // call.
    pushed.Send(base::Background(), in);
    return watchmere::PushTelemetryResponse();
  }
  // Roomy enough that a push need not wait for the test to receive it.
  base::Chan<watchmere::RegionTelemetry> pushed{1000};
};

// The totals of one snapshot by tenant, class and first label.
const watchmere::CheckClassTelemetry* Find(const watchmere::RegionTelemetry& rt, int64_t tenant,
                                           watchmere::CheckClass cls, const std::string& key) {
  for (const auto& tt : rt.telemetry()) {
    if (tt.tenantid() != tenant) continue;
    for (const auto& rec : tt.telemetry()) {
      std::vector<CostAttributionLabel> labels(rec.costattributionlabels().begin(), rec.costattributionlabels().end());
      // The key is rebuilt from the record's whole label list, so all labels must match; a record
      // without labels is found under "__MISSING__".
      if (rec.checkclass() == cls && SerializeCALs(labels) == key) return &rec;
    }
  }
  return nullptr;
}

// Returns the first value of the family whose region_id label equals region: a counter or gauge as
// it stands, a histogram as its number of observations. No match gives -1, which cannot be
// mistaken for a count of 0.
double MetricValue(metrics::Registry& reg, const std::string& family, const std::string& region) {
  std::vector<metrics::model::MetricFamily> fams;
  EXPECT_FALSE(reg.Gather(&fams));
  for (const auto& f : fams) {
    if (f.name != family) continue;
    for (const auto& m : f.metrics) {
      bool match = false;
      for (const auto& lp : m.labels) match = match || (lp.name == "region_id" && lp.value == region);
      if (!match) continue;
      if (m.counter) return *m.counter;
      if (m.gauge) return *m.gauge;
      if (m.histogram) return static_cast<double>(m.histogram->sample_count);
    }
  }
  return -1;
}

// Makes pushers for region 3 with a fixed jitter on a fake clock, so the period is known to the
// nanosecond. The default RegionMetrics holds null pointers, so these tests also run the pusher
// without metrics.
class PusherTest : public ::testing::Test {
 protected:
  std::unique_ptr<RegionPusher> Make(base::Duration span, base::Duration jitter) {
    RegionPusherOptions o;
    o.clock = &clock_;
    o.jitter = jitter;
    return std::make_unique<RegionPusher>(ctx_, span, stub_, base::Logger(), "inst-1", 3, RegionMetrics(), o);
  }
  // Make() hands this to the pusher, so a test that wants to cancel must replace it before calling
  // Make().
  base::ContextPtr ctx_ = base::Background();
  // A pusher keeps a reference to this clock and must be gone before the fixture is; the tests
  // hold their pushers in locals.
  base::FakeClock clock_;
  std::shared_ptr<StubTelemetry> stub_ = std::make_shared<StubTelemetry>();
};

TEST(SampledExecutionsTest, OnePerStartedMinute) {
  struct Case {
    base::Duration d;
    int32_t want;
  };
  // Both sides of the minute are covered: 60 s is one sample and 60 s + 1 ns is two, so rounding
  // cannot first cut the duration to whole seconds.
  for (auto tc : {Case{0s, 0}, Case{59s, 1}, Case{60s, 1}, Case{61s, 2}, Case{1ns, 1}, Case{60s + 1ns, 2},
                  Case{2min, 2}, Case{-5s, 0}}) {
    EXPECT_EQ(SampledExecutions(tc.d), tc.want) << tc.d.count();
  }
}

TEST_F(PusherTest, DurationsOf0_59_60_61SecondsCount0_1_1_2Sampled) {
  auto p = Make(5min, 0s);
  for (auto d : {0s, 59s, 60s, 61s}) p->AddExecution(Exec(5, 3, watchmere::PROTOCOL, d));
  auto rt = p->Next();
  auto* rec = Find(rt, 5, watchmere::PROTOCOL, "__MISSING__");
  ASSERT_NE(rec, nullptr);
  // The run of 0 s counts as an execution but adds no sample: 0 + 1 + 1 + 2 = 4 samples, and 0 +
  // 59 + 60 + 61 = 180 s.
  EXPECT_EQ(rec->executions(), 4);
  EXPECT_EQ(rec->sampledexecutions(), 4);
  EXPECT_FLOAT_EQ(rec->duration(), 180.0f);
  EXPECT_EQ(rt.instance(), "inst-1");
  EXPECT_EQ(rt.regionid(), 3);
}

TEST_F(PusherTest, TotalsPastTheInt32RangeWrapAround) {
  // The totals are never reset and travel as 32-bit counters: over months a
  // busy label set outgrows them. Long runs get there in a few executions.
  auto p = Make(5min, 0s);
  // Kept in 64 bits so that the product in the expectation below does not itself overflow. The
  // longest duration is about 9.22e18 ns, which is 153722867.3 minutes, rounded up.
  const int64_t per_run = SampledExecutions(base::Duration::max());
  ASSERT_EQ(per_run, 153722868);
  // 13 runs give 1998397284, which still fits an int32; the 14th brings the sum to 2152120152,
  // past the maximum of 2147483647.
  for (int i = 0; i < 14; ++i) p->AddExecution(Exec(5, 3, watchmere::PROTOCOL, base::Duration::max()));
  auto rt = p->Next();
  auto* rec = Find(rt, 5, watchmere::PROTOCOL, "__MISSING__");
  ASSERT_NE(rec, nullptr);
  // Taken modulo 2^32, the sum reads as 2152120152 - 4294967296 = -2142847144.
  EXPECT_EQ(rec->sampledexecutions(), static_cast<int32_t>(static_cast<uint32_t>(14 * per_run)));
  EXPECT_EQ(rec->executions(), 14);
}

TEST_F(PusherTest, LabelSetsAreKeyedBySortedLabels) {
  auto p = Make(5min, 0s);
  // The same set in two orders must land in one record, which therefore counts 2 executions.
  p->AddExecution(Exec(5, 3, watchmere::SCRIPTED, 1s, {L("b", "2"), L("a", "1")}));
  p->AddExecution(Exec(5, 3, watchmere::SCRIPTED, 1s, {L("a", "1"), L("b", "2")}));
  p->AddExecution(Exec(5, 3, watchmere::SCRIPTED, 1s));
  // Values with separators keep their value and never merge with another set.
  p->AddExecution(Exec(5, 3, watchmere::SCRIPTED, 1s, {L("a", "1,b=2")}));
  p->AddExecution(Exec(5, 3, watchmere::BROWSER, 1s, {L("a", "1")}));
  p->AddExecution(Exec(6, 3, watchmere::SCRIPTED, 1s, {L("a", "1")}));
  auto rt = p->Next();
  // One entry per tenant, 5 and 6; classes and label sets are records inside it.
  ASSERT_EQ(rt.telemetry_size(), 2);

  auto* ab = Find(rt, 5, watchmere::SCRIPTED, "a=1,b=2");
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->executions(), 2);
  ASSERT_EQ(ab->costattributionlabels_size(), 2);
  // The record holds its labels in name order, although the first execution gave b before a.
  EXPECT_EQ(ab->costattributionlabels(0).name(), "a");
  EXPECT_EQ(ab->costattributionlabels(1).name(), "b");

  auto* none = Find(rt, 5, watchmere::SCRIPTED, "__MISSING__");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->executions(), 1);
  EXPECT_EQ(none->costattributionlabels_size(), 0);

  auto* odd = Find(rt, 5, watchmere::SCRIPTED, SerializeCALs({L("a", "1,b=2")}));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->executions(), 1);
  ASSERT_EQ(odd->costattributionlabels_size(), 1);
  EXPECT_EQ(odd->costattributionlabels(0).value(), "1,b=2");

  EXPECT_NE(Find(rt, 5, watchmere::BROWSER, "a=1"), nullptr);
  EXPECT_NE(Find(rt, 6, watchmere::SCRIPTED, "a=1"), nullptr);
}

TEST(SerializeCALsTest, Keys) {
  EXPECT_EQ(SerializeCALs({}), "__MISSING__");
  EXPECT_EQ(SerializeCALs({L("b", "2"), L("a", "1")}), "a=1,b=2");
  // Without escaping both keys would read a=1,b=2; with it the first becomes a=1\,b\=2.
  EXPECT_NE(SerializeCALs({L("a", "1,b=2")}), SerializeCALs({L("a", "1"), L("b", "2")}));
  // Without escaping both keys would read a=1=; with it they are a\=1= and a=1\=.
  EXPECT_NE(SerializeCALs({L("a=1", "")}), SerializeCALs({L("a", "1=")}));
}

TEST_F(PusherTest, SnapshotsAreTotalsNeverReset) {
  auto p = Make(5min, 0s);
  p->AddExecution(Exec(5, 3, watchmere::PROTOCOL, 2s));
  auto first = p->Next();
  auto second = p->Next();
  // Compares the serialized bytes, so taking a snapshot may change neither the totals nor the
  // order of the records.
  EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());
  p->AddExecution(Exec(5, 3, watchmere::PROTOCOL, 3s));
  auto third = p->Next();
  auto* rec = Find(third, 5, watchmere::PROTOCOL, "__MISSING__");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->executions(), 2);
  EXPECT_FLOAT_EQ(rec->duration(), 5.0f);
}

TEST_F(PusherTest, PushesEverySpanPlusJitterAndOnceMoreAtStop) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  auto p = Make(5min, 17s);
  EXPECT_EQ(p->Period(), 5min + 17s);
  p->AddExecution(Exec(5, 3, watchmere::PROTOCOL, 1s));
  // The loop must already be waiting on the clock, or the time advanced below could pass before
  // its wait begins.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Stops one nanosecond short of the period; the next 100 ms of real time must bring no push.
  clock_.Advance(5min + 17s - 1ns);
  EXPECT_FALSE(stub_->pushed.RecvUntil(base::Background(), std::chrono::steady_clock::now() + 100ms));
  clock_.Advance(1ns);
  auto first = stub_->pushed.RecvUntil(base::Background(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first);
  // The loop has to start its next wait before the clock moves again, since that wait is counted
  // from the clock's time then.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  p->AddExecution(Exec(5, 3, watchmere::PROTOCOL, 1s));
  clock_.Advance(5min + 17s);
  auto second = stub_->pushed.RecvUntil(base::Background(), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(Find(*second, 5, watchmere::PROTOCOL, "__MISSING__")->executions(), 2);

  p->AddExecution(Exec(5, 3, watchmere::PROTOCOL, 1s));
  // Cancelling ends the loop, and the reset below joins it, so the last snapshot can be taken
  // without waiting.
  cancel();
  p.reset();  // waits for the last push
  auto last = stub_->pushed.TryRecv();
  ASSERT_TRUE(last);
  EXPECT_EQ(Find(*last, 5, watchmere::PROTOCOL, "__MISSING__")->executions(), 3);
}

TEST_F(PusherTest, SpanBelowAMinuteStaysPositive) {
  EXPECT_EQ(Make(0s, 0s)->Period(), 1min);
  // The one-minute floor applies to the span before the jitter is added: -3 min becomes 1 min,
  // then 5 s go on top.
  EXPECT_EQ(Make(-3min, 5s)->Period(), 1min + 5s);
}

TEST(JitterTest, WholeSecondsBelowAMinuteDrawnPerPusher) {
  std::set<int64_t> seen;
  for (int i = 0; i < 500; ++i) {
    auto j = WithJitter();
    ASSERT_GE(j, 0s);
    ASSERT_LT(j, 60s);
    ASSERT_EQ(j % 1s, 0s);
    seen.insert(std::chrono::duration_cast<std::chrono::seconds>(j).count());
  }
  // 500 draws from 60 possible values give far more than 30 different ones in practice; a constant
  // jitter would leave just one.
  EXPECT_GT(seen.size(), 30u);
}

TEST(TelemeterTest, ThousandConcurrentFirstExecutionsMakeOnePusher) {
  auto sink = std::make_shared<base::CaptureSink>();
  metrics::Registry reg;
  base::FakeClock clock;
  auto stub = std::make_shared<StubTelemetry>();
  {
    // The context does not end and the clock is not advanced, so the only pushes are those made as
    // this scope closes.
    Telemeter t(base::Background(), "inst", 5min, stub, base::Logger(sink, "t"), reg, {.clock = &clock});
    std::vector<std::thread> threads;
    // 20 threads with 50 executions each race to make the pusher of region 5, 1000 executions in
    // all.
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 50; ++j) t.AddExecution(Exec(1, 5, watchmere::PROTOCOL, 1s));
      });
    }
    for (auto& th : threads) th.join();
    t.AddExecution(Exec(1, 6, watchmere::PROTOCOL, 1s));
    EXPECT_EQ(MetricValue(reg, "wm_agent_telemetry_add_execution_duration_seconds", "5"), 1000);
    EXPECT_EQ(MetricValue(reg, "wm_agent_telemetry_add_execution_duration_seconds", "6"), 1);
  }
  int starts = 0;
  for (const auto& line : sink->Lines()) {
    if (line.find(R"("msg":"region pusher starting")") != std::string::npos) {
      ++starts;
      EXPECT_NE(line.find(R"("component":"region-pusher","agentInstance":"inst","regionId":)"), std::string::npos)
          << line;
    }
  }
  // One start for region 5 and one for region 6. A second pusher for region 5 would split its
  // totals and show up here as a third start.
  EXPECT_EQ(starts, 2);
  // Both regions pushed their totals when the telemeter went away.
  auto a = stub->pushed.TryRecv();
  auto b = stub->pushed.TryRecv();
  ASSERT_TRUE(a && b);
  // The two last pushes may arrive in either order, so region 5 is picked by its id.
  auto& r5 = a->regionid() == 5 ? *a : *b;
  EXPECT_EQ(Find(r5, 1, watchmere::PROTOCOL, "__MISSING__")->executions(), 1000);
}

// Against the fake checks API over loopback.
class TelemeterApiTest : public ::testing::Test {
 protected:
  // Serves the JSON scenario and connects a real client to it. A test calls this before it makes a
  // telemeter, as client_ is null until then.
  void Start(const std::string& scenario) {
    auto api = fake_checks_api::ServeOnLoopback(scenario);
    ASSERT_TRUE(api.Ok()) << api.Error().Text();
    server_ = std::move(api->server);
    client_ = watchmere::NewTelemetryClient(api->conn);
  }
  std::vector<fake_checks_api::RecordedCall> Pushes() const {
    return server_->Calls(watchmere::methods::kTelemetryPushTelemetry);
  }

  base::FakeClock clock_;
  // Held by the fixture, so counters can still be read after the telemeter is gone.
  metrics::Registry reg_;
  std::shared_ptr<base::CaptureSink> sink_ = std::make_shared<base::CaptureSink>();
  std::unique_ptr<fake_checks_api::Server> server_;
  std::shared_ptr<watchmere::TelemetryClient> client_;
};

TEST_F(TelemeterApiTest, PushCarriesLocalTenantAndRegionAndFinalPushHappensAtStop) {
  Start("{}");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto telemeter = std::make_unique<Telemeter>(ctx, "6a1e0d2c-0000-4000-8000-000000000001", 5min, client_,
                                               base::Logger(sink_, "t"), reg_, TelemeterOptions{.clock = &clock_});
  auto& t = *telemeter;
  t.AddExecution(Exec(5, 3, watchmere::SCRIPTED, 61s, {L("team", "a")}));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(6min);  // the span plus any jitter
  ASSERT_TRUE(server_->WaitForCalls(watchmere::methods::kTelemetryPushTelemetry, 1, 5s));
  // Exactly one push is due: the jitter is below 60 s, so the first falls before 6 min, and the
  // second cannot fall before 10 min.
  auto calls = Pushes();
  ASSERT_EQ(calls.size(), 1u);
  // The 61 s run makes 2 samples. The 64-bit tenant id is a string here, as in the protobuf JSON
  // mapping, while 32-bit counters are plain numbers.
  EXPECT_EQ(calls[0].request_json,
            R"({"instance":"6a1e0d2c-0000-4000-8000-000000000001","regionId":3,"telemetry":[{"tenantId":"5",)"
            R"("telemetry":[{"checkClass":"SCRIPTED","executions":1,"duration":61,"sampledExecutions":2,)"
            R"("costAttributionLabels":[{"name":"team","value":"a"}]}]}]})");

  t.AddExecution(Exec(5, 3, watchmere::SCRIPTED, 1s, {L("team", "a")}));
  cancel();
  telemeter.reset();  // returns once the last push is done
  calls = Pushes();
  ASSERT_EQ(calls.size(), 2u);
  // The last push carries totals, not just the new run: 61 + 1 = 62 s and 2 + 1 = 3 samples.
  EXPECT_NE(calls[1].request_json.find(R"("executions":2,"duration":62,"sampledExecutions":3)"), std::string::npos)
      << calls[1].request_json;
  EXPECT_EQ(MetricValue(reg_, "wm_agent_telemetry_push_requests_total", "3"), 2);
  EXPECT_EQ(MetricValue(reg_, "wm_agent_telemetry_push_requests_errors_total", "3"), 0);
  // Back at 0 because each push that raised the gauge has also ended.
  EXPECT_EQ(MetricValue(reg_, "wm_agent_telemetry_push_requests_active", "3"), 0);
}

TEST_F(TelemeterApiTest, FailedPushesAreCountedAndLogged) {
  // Sets up two kinds of failure: the first call fails as an RPC, and the next succeeds as an RPC
  // but answers with a non-OK status.
  Start(R"({"telemetryStatus": {"code": "INTERNAL_ERROR", "message": "try later"},
            "errors": {"/watchmere.Telemetry/PushTelemetry": [{"code": "UNAVAILABLE", "message": "down"}]}})");
  {
    Telemeter t(base::Background(), "inst", 5min, client_, base::Logger(sink_, "t"), reg_, {.clock = &clock_});
    t.AddExecution(Exec(5, 4, watchmere::PROTOCOL, 1s));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(6min);
    ASSERT_TRUE(server_->WaitForCalls(watchmere::methods::kTelemetryPushTelemetry, 1, 5s));
  }  // the last push gets the non-OK status
  EXPECT_EQ(Pushes().size(), 2u);
  // Both kinds count as errors, one each.
  EXPECT_EQ(MetricValue(reg_, "wm_agent_telemetry_push_requests_errors_total", "4"), 2);
  auto text = sink_->Text();
  EXPECT_NE(text.find(R"("error":"rpc error: code = Unavailable desc = down")"), std::string::npos) << text;
  // The status inside the answer is logged with its own code and message, apart from the RPC error
  // above.
  EXPECT_NE(text.find(R"("error":"unexpected status code","statusCode":4,"statusMessage":"try later")"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace telemetry
