/*
 * Drives the scraper with a scripted prober, recorded output and a fake clock, so that outcomes,
 * durations and ticks are chosen by each test. A Fixture holds the inputs and Make builds a
 * scraper from them; the prober reads the shared ProberScript on each run, and what the scraper
 * emits ends up in the Recorder. The CollectData tests call one run directly on the test thread.
 * The Lifecycle tests start the schedule, whose steps run on scheduler threads, so they wait until
 * the scheduler is quiet before they move the clock or read what a run left behind. Waits for
 * results are bounded in real time.
 */
#include "scraper/scraper.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "fixture_common.h"
#include "metrics/hash.h"
#include "metrics/value.h"
#include "prom/remote.codec.h"

namespace scraper {
namespace {

using namespace std::chrono;

// A prober whose outcome each test sets; it records what each run got.
struct ProberScript {
  // Held by Probe only for its bookkeeping; the block and wall_step parts come before it. Tests
  // take no lock, so they change the plain fields only while no probe is running.
  std::mutex mu;
  std::vector<bool> outcomes;  // one per run; true after the list ends
  // In seconds. With 0 the prober reports no duration at all, which makes the scraper work one out
  // itself.
  double duration = 0.25;
  Duration advance{0};  // moves the fake clock during the probe
  base::FakeClock* clock = nullptr;
  std::function<void(metrics::Registerer&)> metrics;
  int runs = 0;
  // Time left until the run's deadline, measured inside the probe on the monotonic clock; empty
  // when the run has no deadline.
  std::optional<Duration> deadline_in;
  Duration wall_step{0};                // steps the fake wall clock during the probe
  std::optional<bool> done_after_step;  // whether the run's context had ended then
  bool block = false;                   // waits for the run's context to end (10 s at most)
  // Counts probes that have begun. It is atomic because tests poll it from their own thread while
  // a probe is still blocked.
  std::atomic<int> probing{0};
  base::Error ended_with;  // set before ended grows
  // Seeing this grow is what lets the test thread read ended_with: the plain write comes before
  // the atomic increment, so it is visible by then.
  std::atomic<int> ended{0};
};

// Plays back a ProberScript. Probe first blocks or steps the wall clock if asked, then notes the
// deadline, picks its outcome, logs one record, registers extra metrics and finally advances the
// clock. The script is shared, so its run count goes on across the scrapers of one fixture.
class StubProber : public prober::Prober {
 public:
  explicit StubProber(std::shared_ptr<ProberScript> s) : s_(std::move(s)) {}
  std::string Name() const override { return "http"; }
  prober::ProbeResult Probe(const base::ContextPtr& ctx, const std::string&, metrics::Registerer& registry,
                            probelog::Logger& logger, const std::string&) override {
    // Must come before the blocking wait, since tests take this count as the sign that a run is in
    // progress.
    ++s_->probing;
    if (s_->block) {
      ctx->WaitFor(seconds(10));
      s_->ended_with = ctx->Err();
      ++s_->ended;
    }
    if (s_->wall_step.count()) {
      s_->clock->StepWall(s_->wall_step);
      // Read right after the step: a deadline tied to the wall clock would already have ended the
      // context here.
      s_->done_after_step = ctx->Done();
    }
    std::lock_guard<std::mutex> l(s_->mu);
    if (auto d = ctx->Deadline()) s_->deadline_in = *d - (s_->clock ? s_->clock->Mono() : steady_clock::now());
    // With outcomes {false}, run 0 fails and run 1, past the end of the list, succeeds.
    bool ok = s_->runs < static_cast<int>(s_->outcomes.size()) ? s_->outcomes[s_->runs] : true;
    ++s_->runs;
    // Log returns an error, so false means the record was accepted. Its own "time" must win over
    // the clock's: 2024-01-02T03:04:05Z is 1704164645 in Unix seconds, the stamp that
    // SuccessfulRunPayload expects.
    EXPECT_FALSE(logger.Log({"level", "DEBUG", "msg", "probing", "time", "2024-01-02T03:04:05Z"}));
    if (s_->metrics) s_->metrics(registry);
    // Moving the clock before returning makes the probe appear to take this long, which matters
    // when it reports no duration.
    if (s_->clock && s_->advance.count()) s_->clock->Advance(s_->advance);
    if (s_->duration == 0) return {.success = ok};
    return {.success = ok, .duration_seconds = s_->duration};
  }

 private:
  std::shared_ptr<ProberScript> s_;
};

// Gives each scraper a new StubProber over the same script. The target "refuse" is reserved for
// making construction fail; any other target is passed through unchanged.
class StubFactory : public prober::ProberFactory {
 public:
  explicit StubFactory(std::shared_ptr<ProberScript> s) : s_(std::move(s)) {}
  base::Result<prober::NewProberResult> New(const base::ContextPtr&, base::Logger,
                                            const model::Check& check) const override {
    if (check->target() == "refuse") return base::New("refused");
    return prober::NewProberResult{std::make_unique<StubProber>(s_), check->target()};
  }

 private:
  std::shared_ptr<ProberScript> s_;
};

// The fields are read at every call, so a test can change a limit, the mode or an error between
// two runs of the same scraper.
struct StubTenants : LabelsLimiter, TenantLabelMode, TenantCals {
  int64_t metric_labels = 22, log_labels = 15;
  base::Error limit_err, mode_err;
  watchmere::LabelMode mode = watchmere::LABEL_MODE_PREFIXED;
  std::vector<std::string> cals;
  base::Result<int64_t> MetricLabels(const base::ContextPtr&, GlobalID) override {
    if (limit_err) return limit_err;
    return metric_labels;
  }
  base::Result<int64_t> LogLabels(const base::ContextPtr&, GlobalID) override { return log_labels; }
  LabelModeResult ForTenant(const base::ContextPtr&, GlobalID) override {
    // The error comes together with a usable mode, because a failed mode lookup is meant to
    // degrade the run and not to fail it.
    if (mode_err) return {watchmere::LABEL_MODE_UNPREFIXED, mode_err};
    return {mode, {}};
  }
  base::Result<std::vector<std::string>> CostAttributionLabels(const base::ContextPtr&, GlobalID) override {
    return cals;
  }
};

// Collects everything the scraper emits. All writes happen under mu and notify cv, so one wait can
// cover any mix of payloads, executions and counters. Tests read the fields without the lock only
// once no step is running.
struct Recorder : pusher::Publisher, Telemeter, Metrics {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const pusher::Payload>> published;
  std::vector<Execution> executions;
  int scrapes = 0, check_errors = 0, collector_errors = 0;
  void Publish(std::shared_ptr<const pusher::Payload> p) override {
    std::lock_guard<std::mutex> l(mu);
    published.push_back(std::move(p));
    cv.notify_all();
  }
  void AddExecution(const Execution& e) override {
    std::lock_guard<std::mutex> l(mu);
    executions.push_back(e);
    cv.notify_all();
  }
  void AddScrape() override {
    std::lock_guard<std::mutex> l(mu);
    ++scrapes;
    cv.notify_all();
  }
  void AddCheckError() override {
    std::lock_guard<std::mutex> l(mu);
    ++check_errors;
    cv.notify_all();
  }
  void AddCollectorError() override {
    std::lock_guard<std::mutex> l(mu);
    ++collector_errors;
    cv.notify_all();
  }
  // pred runs with mu held. It may read the fields directly but must not call Count or At, which
  // would lock the same non-recursive mutex again.
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, seconds(10), pred);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return published.size();
  }
  // Waits for at least n payloads, not exactly n; tests that care about extra ones check Count
  // after the schedule has settled.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, seconds(10), [&] { return published.size() >= n; });
  }
  std::shared_ptr<const pusher::Payload> At(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return published.at(i);
  }
};

// Member order matters: sched points at clock, so clock is declared first and destroyed last. A
// test's scraper is declared after its fixture and therefore goes before both.
struct Fixture {
  base::FakeClock clock;
  std::shared_ptr<ProberScript> script = std::make_shared<ProberScript>();
  std::shared_ptr<StubTenants> tenants = std::make_shared<StubTenants>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<base::CaptureSink> sink = std::make_shared<base::CaptureSink>();
  model::Check check;
  watchmere::Probe probe;
  Scheduler sched{{.clock = &clock}};

  Fixture() {
    script->clock = &clock;
    check->set_id(5);
    check->set_tenantid(7);
    check.SetRegionId(3);
    check->set_frequency(60000);
    check->set_offset(1000);
    check->set_timeout(10000);
    check->set_target("http://127.0.0.1/");
    check->set_job("job1");
    // Half a second past the whole, to show that the fraction survives: in nanoseconds it becomes
    // config_version 1700000000500000000.
    check->set_modified(1700000000.5);
    check->mutable_settings()->mutable_http();
    probe.set_id(42);
    probe.set_name("probe1");
  }

  // Builds a scraper from the fixture's current check. Several may be made from one fixture; they
  // share the script, tenants, recorder and clock, but each has its own accumulated state. Tests
  // that change the check call this again.
  std::shared_ptr<Scraper> Make() {
    ScraperOpts o;
    o.probe = probe;
    o.publisher = rec;
    o.logger = base::Logger(sink, "test", {.timestamp = false});
    o.metrics = rec;
    o.probe_factory = std::make_shared<StubFactory>(script);
    o.labels_limiter = tenants;
    o.labelling_mode = tenants;
    o.telemeter = rec;
    o.cost_attribution_labels = tenants;
    o.scheduler = &sched;
    auto s = NewWithOpts(base::Background(), check, std::move(o));
    EXPECT_TRUE(s.Ok()) << s.Error().Text();
    return s.Ok() ? std::move(*s) : nullptr;
  }

  std::string Logs() const { return sink->Text(); }
};

// A repeated label name keeps its last value, so a duplicate label does not show up in the map.
std::map<std::string, std::string> LabelMap(const prom::TimeSeries& ts) {
  std::map<std::string, std::string> out;
  for (const auto& l : ts.labels()) out[l.name()] = l.value();
  return out;
}

// Returns the first series of that name, or null. The pointer leads into the payload, so the
// caller must keep the payload alive while using it.
const prom::TimeSeries* Find(const pusher::Payload& p, const std::string& name) {
  for (const auto& ts : p.Metrics()) {
    if (LabelMap(ts)["__name__"] == name) return &ts;
  }
  return nullptr;
}

// ---- one run ----

TEST(CollectData, SuccessfulRunPayload) {
  Fixture f;
  auto s = f.Make();
  // The odd 123 ms show that samples carry the tick passed in, to the millisecond, and not the
  // clock's own time.
  SysTime t{milliseconds(1700000000123)};
  auto r = s->CollectData(base::Background(), t);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.payload);
  EXPECT_EQ(r.payload->Tenant(), f.check.GlobalTenantID());
  EXPECT_EQ(r.duration, milliseconds(250));
  auto* success = Find(*r.payload, "probe_success");
  ASSERT_TRUE(success);
  EXPECT_EQ(success->samples(0).value(), 1);
  EXPECT_EQ(success->samples(0).timestamp(), 1700000000123);
  auto lm = LabelMap(*success);
  EXPECT_EQ(lm["probe"], "probe1");
  EXPECT_EQ(lm["instance"], "http://127.0.0.1/");
  EXPECT_EQ(lm["job"], "job1");
  EXPECT_EQ(lm["config_version"], "1700000000500000000");
  EXPECT_EQ(Find(*r.payload, "probe_duration_seconds")->samples(0).value(), 0.25);
  ASSERT_TRUE(Find(*r.payload, "wm_check_info"));
  EXPECT_EQ(LabelMap(*Find(*r.payload, "wm_check_info"))["check_name"], "http");
  ASSERT_TRUE(Find(*r.payload, "probe_all_success_count"));
  ASSERT_TRUE(Find(*r.payload, "probe_all_duration_seconds_bucket"));

  // One stream: the run's records around the prober's, labels within the limit.
  ASSERT_EQ(r.payload->Streams().size(), 1u);
  const auto& st = r.payload->Streams()[0];
  EXPECT_EQ(st.labels(),
            "{probe=\"probe1\",region=\"\",instance=\"http://127.0.0.1/\",job=\"job1\",check_name=\"http\","
            "source=\"watchmere-agent\",probe_success=\"1\"}");
  // The opening record, the one the prober logged, and the closing record, in that order.
  ASSERT_EQ(st.entries_size(), 3);
  EXPECT_TRUE(st.entries(0).line().starts_with(
      "level=info target=http://127.0.0.1/ probe=probe1 region= instance=http://127.0.0.1/ job=job1 check_name=http "
      "source=watchmere-agent msg=\"Beginning check\" type=http timeout_seconds=10\n"))
      << st.entries(0).line();
  EXPECT_EQ(st.entries(0).timestamp().seconds(), 1700000000);  // the fake clock's "ts"
  EXPECT_TRUE(st.entries(1).line().starts_with("level=DEBUG")) << st.entries(1).line();
  EXPECT_EQ(st.entries(1).timestamp().seconds(), 1704164645);  // the prober's own "time"
  // The two durations have different sources: 0.25 is what the prober reported, while the wall
  // time is 0 because the fake clock did not move during the probe.
  EXPECT_NE(st.entries(2).line().find("msg=\"Check succeeded\" duration_seconds=0.25 walltime_seconds=0"),
            std::string::npos)
      << st.entries(2).line();
  ASSERT_EQ(st.entries(0).structuredmetadata_size(), 1);
  EXPECT_EQ(st.entries(0).structuredmetadata(0).name(), "execution_id");
  EXPECT_EQ(st.entries(0).structuredmetadata(0).value().size(), 36u);
}

TEST(CollectData, LabelsFollowTheTenantsLabelModeFromRunToRun) {
  // Checks that run often keep their labels between runs; others build them
  // each run. Either way a change of the tenant's mode shows in the next run.
  for (int64_t frequency : {1000, 60000}) {
    Fixture f;
    f.check->set_frequency(frequency);
    auto* l = f.check->add_labels();
    l->set_name("team");
    l->set_value("a");
    auto s = f.Make();
    // prefixed and bare tell which forms of the user label "team" to expect: label_team, team, or
    // both in dual write. The second row repeats the first mode so that kept labels get reused,
    // and the last row returns to it after two changes.
    struct Want {
      watchmere::LabelMode mode;
      bool prefixed, bare;
      const char* region;  // the region label's name
    } runs[] = {
        {watchmere::LABEL_MODE_PREFIXED, true, false, "region"},
        {watchmere::LABEL_MODE_PREFIXED, true, false, "region"},
        {watchmere::LABEL_MODE_DUAL_WRITE, true, true, "wm_region"},
        {watchmere::LABEL_MODE_UNPREFIXED, false, true, "wm_region"},
        {watchmere::LABEL_MODE_PREFIXED, true, false, "region"},
    };
    for (const auto& w : runs) {
      f.tenants->mode = w.mode;
      auto r = s->CollectData(base::Background(), SysTime{milliseconds(1700000000123)});
      ASSERT_TRUE(r.payload) << frequency << " " << w.mode;
      auto info = LabelMap(*Find(*r.payload, "wm_check_info"));
      auto success = LabelMap(*Find(*r.payload, "probe_success"));
      EXPECT_EQ(info.count("label_team"), w.prefixed ? 1u : 0u) << frequency << " " << w.mode;
      EXPECT_EQ(info.count("team"), w.bare ? 1u : 0u) << frequency << " " << w.mode;
      EXPECT_EQ(info.count(w.region), 1u) << frequency << " " << w.mode;
      // Outside wm_check_info only the bare form may appear on a series, whereas the log stream
      // carries both forms.
      EXPECT_EQ(success.count("team"), w.bare ? 1u : 0u) << frequency << " " << w.mode;
      EXPECT_EQ(success.count("label_team"), 0u) << frequency << " " << w.mode;
      const std::string& stream = r.payload->Streams()[0].labels();
      EXPECT_NE(stream.find(std::string(w.region) + "="), std::string::npos) << stream;
      EXPECT_EQ(stream.find("label_team=") != std::string::npos, w.prefixed) << frequency << " " << stream;
      // The leading comma is needed because "team=" alone would also match inside "label_team=".
      EXPECT_EQ(stream.find(",team=") != std::string::npos, w.bare) << frequency << " " << stream;
      const std::string& line = r.payload->Streams()[0].entries(0).line();
      EXPECT_NE(line.find(std::string(" ") + w.region + "="), std::string::npos) << line;
    }
  }
}

TEST(CollectData, EveryRunSetsItsOwnGauges) {
  // The run's gauges are kept between runs of a check that runs often:
  // each run still reports its own outcome and duration.
  for (int64_t frequency : {1000, 60000}) {
    Fixture f;
    f.check->set_frequency(frequency);
    f.script->outcomes = {true, false, false, true};
    auto s = f.Make();
    for (int i = 0; i < 4; ++i) {
      // Durations of 0.5, 1.5, 2.5 and 3.5 s and a new tick each time, so that a value left over
      // from the run before cannot pass for the current one.
      f.script->duration = 0.5 + i;
      auto r = s->CollectData(base::Background(), SysTime{milliseconds(1700000000123 + i)});
      ASSERT_TRUE(r.payload) << frequency << " " << i;
      EXPECT_EQ(Find(*r.payload, "probe_success")->samples(0).value(), f.script->outcomes[i] ? 1 : 0)
          << frequency << " " << i;
      EXPECT_EQ(Find(*r.payload, "probe_duration_seconds")->samples(0).value(), 0.5 + i) << frequency << " " << i;
      EXPECT_EQ(Find(*r.payload, "wm_check_info")->samples(0).value(), 1) << frequency << " " << i;
      EXPECT_EQ(Find(*r.payload, "probe_success")->samples(0).timestamp(), 1700000000123 + i);
    }
  }
}

TEST(CollectData, FailedProbeStillGivesPayload) {
  Fixture f;
  f.script->outcomes = {false};
  auto s = f.Make();
  auto r = s->CollectData(base::Background(), SysTime{});
  // A failed probe is a result, not a failed collection: the error and the payload are both set,
  // and the payload is still fit to publish.
  EXPECT_TRUE(base::Is(r.err, ErrCheckFailed()));
  ASSERT_TRUE(r.payload);
  EXPECT_EQ(Find(*r.payload, "probe_success")->samples(0).value(), 0);
  EXPECT_NE(r.payload->Streams()[0].labels().find("probe_success=\"0\""), std::string::npos);
  EXPECT_NE(r.payload->Streams()[0].entries(2).line().find("level=error"), std::string::npos);
}

TEST(CollectData, TooManyLabelsDoesNotRunTheProber) {
  Fixture f;
  // 8 base labels + 15 user labels = 23 check-information labels.
  for (int i = 0; i < 15; ++i) {
    auto* l = f.check->add_labels();
    l->set_name("l" + std::to_string(i));
    l->set_value("v");
  }
  auto s = f.Make();
  auto r = s->CollectData(base::Background(), SysTime{});
  EXPECT_FALSE(r.payload);
  EXPECT_TRUE(base::Is(r.err, ErrTooManyLabels()));
  EXPECT_EQ(r.err.Text(), "invalid configuration, too many labels: 23");
  // The limit of 22 is checked before the probe, so a check with 23 labels never reaches its
  // target.
  EXPECT_EQ(f.script->runs, 0);

  // Dual write doubles the limit up to 40: 23 + 15 bare = 38 labels pass.
  f.tenants->mode = watchmere::LABEL_MODE_DUAL_WRITE;
  // The same scraper passes now, since limit and mode are looked up anew for each run: 22 doubled
  // is 44, capped to 40, and 38 labels fit.
  r = s->CollectData(base::Background(), SysTime{});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(f.script->runs, 1);
  // ... and a limit of 25 gives 40, not 50: 8 + 2 x 17 = 42 labels fail.
  for (int i = 15; i < 17; ++i) {
    auto* l = f.check->add_labels();
    l->set_name("l" + std::to_string(i));
    l->set_value("v");
  }
  f.tenants->metric_labels = 25;
  // The two labels were added after the first scraper was built, so a new one is needed to see
  // them.
  auto s2 = f.Make();
  r = s2->CollectData(base::Background(), SysTime{});
  EXPECT_EQ(r.err.Text(), "invalid configuration, too many labels: 42");
}

TEST(CollectData, LimitAndModeLookupFailures) {
  Fixture f;
  auto s = f.Make();
  // Without a limit the run cannot be judged, so this failure ends it before the probe. The mode
  // failure further down has a fallback and lets the run go on.
  f.tenants->limit_err = base::New("no tenant");
  auto r = s->CollectData(base::Background(), SysTime{});
  EXPECT_EQ(r.err.Text(), "retrieving tenant metric labels limit: no tenant");
  EXPECT_FALSE(r.payload);
  EXPECT_EQ(f.script->runs, 0);

  // An empty Error means no error, so the limit lookup works again and only the mode lookup fails.
  f.tenants->limit_err = {};
  f.tenants->mode_err = base::New("fetching tenant label mode: down");
  auto* l = f.check->add_labels();
  l->set_name("team");
  l->set_value("a");
  auto s2 = f.Make();
  r = s2->CollectData(base::Background(), SysTime{});
  ASSERT_FALSE(r.err) << r.err.Text();
  // Unprefixed: bare user labels on every series, wm_region on the info series.
  EXPECT_EQ(LabelMap(*Find(*r.payload, "probe_success"))["team"], "a");
  EXPECT_EQ(LabelMap(*Find(*r.payload, "wm_check_info"))["wm_region"], "unset");
  EXPECT_NE(f.Logs().find("could not retrieve tenant label mode, falling back to UNPREFIXED"), std::string::npos);
}

TEST(CollectData, HugeMetricLabelLimitInDualWriteIsCappedNotWrapped) {
  // Doubled, the API's largest limit wrapped to -2 and failed every run.
  Fixture f;
  f.tenants->mode = watchmere::LABEL_MODE_DUAL_WRITE;
  f.tenants->metric_labels = std::numeric_limits<int64_t>::max();
  auto s = f.Make();
  auto r = s->CollectData(base::Background(), SysTime{});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(f.script->runs, 1);

  // At the other extreme the limit must stay below any label count. The run is refused before the
  // probe, which leaves the count of runs at 1.
  f.tenants->metric_labels = std::numeric_limits<int64_t>::min();
  r = s->CollectData(base::Background(), SysTime{});
  EXPECT_TRUE(base::Is(r.err, ErrTooManyLabels())) << r.err.Text();
  EXPECT_EQ(f.script->runs, 1);
}

TEST(CollectData, PrefixedModeKeepsUserLabelsOnInfoOnly) {
  Fixture f;
  auto* l = f.check->add_labels();
  l->set_name("team");
  l->set_value("a");
  auto s = f.Make();
  auto r = s->CollectData(base::Background(), SysTime{});
  ASSERT_TRUE(r.payload);
  for (const auto& ts : r.payload->Metrics()) {
    auto m = LabelMap(ts);
    if (m["__name__"] == "wm_check_info") {
      EXPECT_EQ(m["label_team"], "a");
    } else {
      // Adding the two counts checks both forms at once: neither the prefixed nor the bare label
      // may be on the other series.
      EXPECT_EQ(m.count("label_team") + m.count("team"), 0u) << m["__name__"];
    }
  }
}

TEST(CollectData, DurationFromWallTimeWhenProberGivesNone) {
  Fixture f;
  // The prober reports nothing and moves the clock by 1.5 s, so the elapsed time on the
  // scheduler's clock, 1500 ms, becomes both the run's duration and the gauge's value.
  f.script->duration = 0;
  f.script->advance = milliseconds(1500);
  auto s = f.Make();
  auto r = s->CollectData(base::Background(), f.clock.Now());
  ASSERT_TRUE(r.payload);
  EXPECT_EQ(Find(*r.payload, "probe_duration_seconds")->samples(0).value(), 1.5);
  EXPECT_EQ(r.duration, milliseconds(1500));
}

TEST(CollectData, ScriptDurationPatchesProbeDuration) {
  Fixture f;
  f.check->mutable_settings()->clear_http();
  f.check->mutable_settings()->mutable_scripted()->set_script("x");
  // The prober reports 0.25 s as its duration while this gauge says 3.5 s; the test tells by these
  // two values which one ends up where.
  f.script->metrics = [](metrics::Registerer& r) {
    auto g = metrics::NewGauge({.name = "probe_script_duration_seconds", .help = "h"});
    g->Set(3.5);
    r.MustRegister(g);
  };
  auto s = f.Make();
  auto r = s->CollectData(base::Background(), SysTime{});
  ASSERT_TRUE(r.payload) << r.err.Text();
  EXPECT_EQ(r.duration, milliseconds(3500));
  EXPECT_EQ(Find(*r.payload, "probe_duration_seconds")->samples(0).value(), 3.5);
  // The histogram keeps 0.25, the value from before the script's duration is copied over the
  // gauge. Only the published gauge and the run's duration become 3.5.
  EXPECT_EQ(Find(*r.payload, "probe_all_duration_seconds_sum")->samples(0).value(), 0.25);
  // Runner checks run under their frequency, not their timeout.
  ASSERT_TRUE(f.script->deadline_in);
  EXPECT_GT(*f.script->deadline_in, seconds(50));
}

TEST(CollectData, HttpRunsUnderTimeout) {
  Fixture f;
  auto s = f.Make();
  s->CollectData(base::Background(), SysTime{});
  ASSERT_TRUE(f.script->deadline_in);
  EXPECT_LE(*f.script->deadline_in, seconds(10));
  // The lower bound shows that the 10 s timeout is in force and not some shorter limit; the upper
  // one rules out the 60 s frequency.
  EXPECT_GT(*f.script->deadline_in, seconds(5));
}

TEST(CollectData, DerivedMetricsAccumulate) {
  Fixture f;
  f.script->outcomes = {true, false, true};
  f.script->metrics = [](metrics::Registerer& r) {
    auto dns = metrics::NewGauge({.name = "probe_dns_lookup_time_seconds", .help = "lookup"});
    dns->Set(0.01);
    // Its name fits the pattern of a duration metric, but it is a counter. The test expects no
    // histogram from it, while the gauge above gets one.
    auto counter = metrics::NewCounter({.name = "probe_x_duration_seconds", .help = "c"});
    r.MustRegister(dns, counter);
  };
  auto s = f.Make();
  CollectResult r;
  // Only the last payload is kept. It must cover all three runs, because the histograms live in
  // the scraper: the count is 3 and the sum of the successes 1 + 0 + 1 is 2.
  for (int i = 0; i < 3; ++i) r = s->CollectData(base::Background(), SysTime{});
  ASSERT_TRUE(r.payload);
  EXPECT_EQ(Find(*r.payload, "probe_all_success_count")->samples(0).value(), 3);
  EXPECT_EQ(Find(*r.payload, "probe_all_success_sum")->samples(0).value(), 2);
  EXPECT_EQ(Find(*r.payload, "probe_dns_lookup_all_time_seconds_count")->samples(0).value(), 3);
  EXPECT_FALSE(Find(*r.payload, "probe_x_all_duration_seconds_count"));

  // With basic metrics only, duration and success still get their histograms, but the prober's DNS
  // gauge does not.
  f.check->set_basicmetricsonly(true);
  auto basic = f.Make();
  r = basic->CollectData(base::Background(), SysTime{});
  ASSERT_TRUE(r.payload);
  EXPECT_FALSE(Find(*r.payload, "probe_dns_lookup_all_time_seconds_count"));
  EXPECT_TRUE(Find(*r.payload, "probe_all_duration_seconds_count"));
  EXPECT_TRUE(Find(*r.payload, "probe_all_success_count"));
}

TEST(CollectData, ProberClashingWithRunGaugesFailsTheRun) {
  Fixture f;
  f.script->metrics = [](metrics::Registerer& r) {
    // The run has a probe_success gauge of its own. Two metrics of one name cannot share the
    // registry, so the run ends with an error and without a payload.
    r.MustRegister(metrics::NewGauge({.name = "probe_success", .help = "mine"}));
  };
  auto s = f.Make();
  auto r = s->CollectData(base::Background(), SysTime{});
  EXPECT_FALSE(r.payload);
  EXPECT_TRUE(r.err.Text().starts_with("registering run metrics: ")) << r.err.Text();
}

// Requests of changing sizes compressed one after another on one thread
// (which reuses its scratch): each block is snappy of its own request only.
TEST(Compress, EachRequestAlone) {
  std::string big(200000, 'a'), small = "tiny request";
  // Breaks up the run of equal bytes so that the large block has varied content; a leftover from
  // another request would then change the result.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('b' + i % 13);
  EXPECT_EQ(CompressRequest(""), nullptr);
  // The order covers growing, shrinking and repeating the size, which are the cases where a reused
  // buffer could leak old bytes into the next block.
  for (const std::string* in : {&small, &big, &small, &big, &big, &small}) {
    auto block = CompressRequest(*in);
    ASSERT_NE(block, nullptr);
    std::string want;
    snappy::Compress(in->data(), in->size(), &want);
    EXPECT_EQ(*block, want) << in->size();
  }
}

TEST(Hash, MetricNameAndLabels) {
  // The fingerprint of {__name__="a"}: FNV-1a of "__name__" 0xFF "a" 0xFF.
  metrics::Hasher h;
  h.AddWithSeparator("__name__");
  h.AddWithSeparator("a");
  EXPECT_EQ(HashMetricNameAndLabels("a", {}), h.Sum());
  // The first x="1" is dropped in favour of the later x="2", so both sides hash the same label
  // set.
  EXPECT_EQ(HashMetricNameAndLabels("a", {{"x", "1"}, {"x", "2"}}), HashMetricNameAndLabels("a", {{"x", "2"}}));
  EXPECT_NE(HashMetricNameAndLabels("a", {{"x", "1"}}), HashMetricNameAndLabels("b", {{"x", "1"}}));
  // Labels in any order; a "__name__" label (and its repeats) sorts among them and replaces the name.
  EXPECT_EQ(HashMetricNameAndLabels("a", {{"z", "1"}, {"B", "2"}, {"_", "3"}}),
            HashMetricNameAndLabels("a", {{"B", "2"}, {"_", "3"}, {"z", "1"}}));
  // The name goes from a to c to b as the pairs are applied, and the last one counts. The
  // remaining labels are x and z, in sorted order whatever the input order.
  EXPECT_EQ(HashMetricNameAndLabels("a", {{"z", "1"}, {"__name__", "c"}, {"x", "1"}, {"__name__", "b"}}),
            HashMetricNameAndLabels("b", {{"x", "1"}, {"z", "1"}}));
}

TEST(NewWithOpts, FactoryRefusalAndBadFrequency) {
  Fixture f;
  f.check->set_target("refuse");
  ScraperOpts o;
  o.probe_factory = std::make_shared<StubFactory>(f.script);
  // The options are passed by copy because the second call below uses them again.
  auto s = NewWithOpts(base::Background(), f.check, o);
  ASSERT_FALSE(s.Ok());
  EXPECT_EQ(s.Error().Text(), "refused");
  f.check->set_frequency(0);
  EXPECT_FALSE(NewWithOpts(base::Background(), f.check, o).Ok());
}

// ---- the schedule on a fake clock ----

using testfixtures::Eventually;

// Advances the fake clock once the scraper waits for its next step.
void AdvanceWhenAsleep(Fixture& f, Duration d) {
  // The step in progress must have armed its successor before time moves; otherwise the advance
  // would fall within that step and not into the wait for the next one. A failed ASSERT here
  // leaves only this helper, not the calling test.
  ASSERT_TRUE(f.sched.WaitQuiet());
  f.clock.Advance(d);
}

TEST(Lifecycle, StopPublishesStaleMarkersAfterTheLastRun) {
  Fixture f;
  auto s = f.Make();
  s->Start(base::Background());
  const SysTime start = f.clock.Now();
  AdvanceWhenAsleep(f, seconds(1));  // the offset
  ASSERT_TRUE(f.rec->WaitFor(1));
  AdvanceWhenAsleep(f, seconds(60));
  ASSERT_TRUE(f.rec->WaitFor(2));
  // The payload is published from within the step, so its arrival is not enough: KeptBytes may be
  // read only when no run is in progress.
  ASSERT_TRUE(f.sched.WaitQuiet());
  {
    // Kept between runs for every check: no more than the compressed request
    // itself, not the compressor's worst-case buffer.
    std::string encoded, compressed;
    prom::AppendWriteRequest(f.rec->At(1)->Metrics(), &encoded);
    snappy::Compress(encoded.data(), encoded.size(), &compressed);
    EXPECT_GT(s->KeptBytes(), 0u);
    EXPECT_LE(s->KeptBytes(), compressed.size());
  }
  s->Stop();
  s->Wait();
  // Two runs and one set of stale markers. The markers do not count as an execution, so the
  // executions below stay at 2.
  ASSERT_EQ(f.rec->Count(), 3u);
  auto last_run = f.rec->At(1);
  auto stale = f.rec->At(2);
  EXPECT_TRUE(stale->Streams().empty());
  ASSERT_EQ(stale->Metrics().size(), last_run->Metrics().size());
  // The last tick is the 1 s offset plus one 60 s period. The marker comes 1 ms after it, so that
  // it follows the final sample of each series without replacing it.
  const int64_t want_ts = UnixMilli(start + seconds(61)) + 1;
  for (const auto& ts : stale->Metrics()) {
    ASSERT_EQ(ts.samples_size(), 1);
    // Compared by bits, because a NaN is unequal even to itself and other NaNs would not mark a
    // series as stale.
    EXPECT_EQ(std::bit_cast<uint64_t>(ts.samples(0).value()), 0x7ff0000000000002ULL);
    EXPECT_EQ(ts.samples(0).timestamp(), want_ts);
  }
  // The published last run is left as it was.
  EXPECT_EQ(Find(*last_run, "probe_success")->samples(0).value(), 1);
  EXPECT_EQ(f.rec->executions.size(), 2u);
  EXPECT_EQ(f.rec->executions[0].local_tenant_id, 7);
  EXPECT_EQ(f.rec->executions[0].region_id, 3);
  EXPECT_EQ(f.rec->executions[0].duration, milliseconds(250));
  EXPECT_NE(f.Logs().find("\"msg\":\"scraper stopped\""), std::string::npos);
}

TEST(Lifecycle, RunPublishesItsCompressedSeriesAndKeepsTheSameBlock) {
  Fixture f;
  auto s = f.Make();
  s->Start(base::Background());
  AdvanceWhenAsleep(f, seconds(1));
  ASSERT_TRUE(f.rec->WaitFor(1));
  ASSERT_TRUE(f.sched.WaitQuiet());
  auto first = f.rec->At(0);
  auto block = first->CompressedMetrics();
  ASSERT_NE(block, nullptr);
  // Kept as the very block that was published: no second copy.
  EXPECT_EQ(s->KeptSeries(), block);
  EXPECT_EQ(s->KeptBytes(), block->size());
  // The block is the request of the payload's series, as a publisher that
  // encodes and compresses the series itself would send it.
  std::string encoded, compressed;
  prom::AppendWriteRequest(first->Metrics(), &encoded);
  snappy::Compress(encoded.data(), encoded.size(), &compressed);
  EXPECT_EQ(*block, compressed);
  EXPECT_NE(Find(*first, "probe_success"), nullptr);

  // A later run publishes a block of its own; the first, which a queue may
  // still hold, is left as it was.
  const std::string before = *block;
  AdvanceWhenAsleep(f, seconds(60));
  ASSERT_TRUE(f.rec->WaitFor(2));
  ASSERT_TRUE(f.sched.WaitQuiet());
  auto second = f.rec->At(1)->CompressedMetrics();
  ASSERT_NE(second, nullptr);
  // The first block is still held by this test, so its address cannot have been reused; different
  // pointers do mean different blocks.
  EXPECT_NE(second, block);
  EXPECT_EQ(s->KeptSeries(), second);
  EXPECT_EQ(*block, before);
  s->Stop();
  s->Wait();
}

TEST(Lifecycle, StopDuringOffsetOrAfterFailedCollectionPublishesNothing) {
  Fixture f;
  auto s = f.Make();
  s->Start(base::Background());
  ASSERT_TRUE(f.sched.WaitQuiet());
  // The 1 s offset has not passed, so there has been no run, and without kept series there is
  // nothing to mark as stale.
  s->Stop();
  s->Wait();
  EXPECT_EQ(f.rec->Count(), 0u);
  EXPECT_EQ(f.script->runs, 0);

  Fixture g;
  g.tenants->limit_err = base::New("down");
  auto s2 = g.Make();
  s2->Start(base::Background());
  AdvanceWhenAsleep(g, seconds(1));
  // A failed collection publishes nothing, so the error counter is the only sign that the run has
  // taken place.
  ASSERT_TRUE(g.rec->WaitUntil([&] { return g.rec->collector_errors == 1; }));
  ASSERT_TRUE(g.sched.WaitQuiet());
  s2->Stop();
  s2->Wait();
  EXPECT_EQ(g.rec->Count(), 0u);
  EXPECT_EQ(g.rec->collector_errors, 1);
  EXPECT_TRUE(g.rec->executions.empty());
  EXPECT_NE(g.Logs().find("error collecting data"), std::string::npos);
}

TEST(Lifecycle, ContextEndPublishesNoStaleMarkers) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = f.Make();
  s->Start(ctx);
  AdvanceWhenAsleep(f, seconds(1));
  ASSERT_TRUE(f.rec->WaitFor(1));
  ASSERT_TRUE(f.sched.WaitQuiet());
  // Ending the context stops the schedule as Stop does, but leaves the series open: the count
  // stays at the one payload of the run.
  cancel();
  s->Wait();
  EXPECT_EQ(f.rec->Count(), 1u);
}

TEST(Lifecycle, OffsetsBeyondTheClockWaitInsteadOfWrappingAround) {
  // In nanoseconds these overflow; wrapped, they came out negative and the
  // check ran at once.
  for (int64_t offset : {std::numeric_limits<int64_t>::max(), int64_t{10'000'000'000'000}}) {
    Fixture f;
    f.check->set_offset(offset);
    auto s = f.Make();
    s->Start(base::Background());
    // A year is far short of either offset. The smaller one, 10^13 ms, is over 300 years, and its
    // 10^19 ns exceed the int64 maximum of about 9.22 x 10^18.
    AdvanceWhenAsleep(f, hours(24 * 365));
    ASSERT_TRUE(f.sched.WaitQuiet());
    s->Stop();
    s->Wait();
    EXPECT_EQ(f.script->runs, 0) << offset;
  }
  // A far negative offset is already due, not "choose one" (0).
  Fixture f;
  // No clock advance follows Start: the run has to come at once, stamped with the current time and
  // not with one in the far past.
  f.check->set_offset(std::numeric_limits<int64_t>::min());
  auto s = f.Make();
  s->Start(base::Background());
  ASSERT_TRUE(f.rec->WaitFor(1));
  EXPECT_EQ(f.rec->At(0)->Metrics()[0].samples(0).timestamp(), UnixMilli(f.clock.Now()));
  ASSERT_TRUE(f.sched.WaitQuiet());
  s->Stop();
  s->Wait();
}

TEST(Lifecycle, RandomStartWithinFirstPeriodAtMostTwoMinutes) {
  // The bound is the smaller of the period and 120 s: a 60 s period gives 60 s, and a 600 s period
  // is cut to 120 s.
  for (auto [frequency, bound] : {std::pair{60000, seconds(60)}, std::pair{600000, seconds(120)}}) {
    Fixture f;
    f.check->set_frequency(frequency);
    f.check->set_offset(0);
    auto s = f.Make();
    s->Start(base::Background());
    const SysTime start = f.clock.Now();
    // The start is random, so the clock moves by the whole bound, which reaches the first tick
    // wherever it fell.
    AdvanceWhenAsleep(f, bound);
    ASSERT_TRUE(f.rec->WaitFor(1));
    const int64_t first_ts = f.rec->At(0)->Metrics()[0].samples(0).timestamp();
    EXPECT_GE(first_ts, UnixMilli(start));
    // The stamp is the tick at which the run was due, so it lies strictly before the end of the
    // bound.
    EXPECT_LT(first_ts, UnixMilli(start + bound));
    ASSERT_TRUE(f.sched.WaitQuiet());
    s->Stop();
    s->Wait();
  }
}

TEST(Lifecycle, RepublishesSlowChecksBetweenRuns) {
  Fixture f;
  f.check->set_frequency(180000);
  auto s = f.Make();
  s->Start(base::Background());
  const SysTime start = f.clock.Now() + seconds(1);  // the first run's tick
  AdvanceWhenAsleep(f, seconds(1));
  ASSERT_TRUE(f.rec->WaitFor(1));
  auto first = f.rec->At(0);
  // 2 min: republication; 3 min: run; 4 min: republication; 6 min: run only.
  AdvanceWhenAsleep(f, minutes(2));
  ASSERT_TRUE(f.rec->WaitFor(2));
  auto again = f.rec->At(1);
  EXPECT_TRUE(again->Streams().empty());
  ASSERT_EQ(again->Metrics().size(), first->Metrics().size());
  for (size_t i = 0; i < again->Metrics().size(); ++i) {
    // Republished samples keep their values but get the time of the republication, which is what
    // keeps the series from going stale between slow runs.
    EXPECT_EQ(again->Metrics()[i].samples(0).timestamp(), UnixMilli(start + minutes(2)));
    EXPECT_EQ(again->Metrics()[i].samples(0).value(), first->Metrics()[i].samples(0).value());
  }
  AdvanceWhenAsleep(f, minutes(1));
  ASSERT_TRUE(f.rec->WaitFor(3));
  // Only a real run has a log stream, so this tells the run at 3 min from the republications
  // around it.
  EXPECT_FALSE(f.rec->At(2)->Streams().empty());
  AdvanceWhenAsleep(f, minutes(1));
  ASSERT_TRUE(f.rec->WaitFor(4));
  EXPECT_TRUE(f.rec->At(3)->Streams().empty());
  AdvanceWhenAsleep(f, minutes(2));
  ASSERT_TRUE(f.rec->WaitFor(5));
  ASSERT_TRUE(f.sched.WaitQuiet());
  // Runs at 0, 3 and 6 min and republications at 2 and 4 min make five payloads.
  EXPECT_EQ(f.rec->Count(), 5u);  // the idle tick at 6 min was skipped
  EXPECT_EQ(f.script->runs, 3);
  s->Stop();
  s->Wait();
}

TEST(Lifecycle, PassFailTransitionsAreLoggedOnce) {
  Fixture f;
  // The first run enters PASS, the second FAIL, the third changes nothing and the fourth enters
  // PASS again: two PASS lines and one FAIL line. Errors are counted per run, so they come to 2.
  f.script->outcomes = {true, false, false, true};
  auto s = f.Make();
  s->Start(base::Background());
  AdvanceWhenAsleep(f, seconds(1));
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(f.rec->WaitFor(n));
    // Time stops after the fourth run, so no fifth one can add to the counts.
    if (n < 4) AdvanceWhenAsleep(f, seconds(60));
  }
  ASSERT_TRUE(f.sched.WaitQuiet());
  s->Stop();
  s->Wait();
  auto logs = f.Logs();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t p = logs.find(needle); p != std::string::npos; p = logs.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("check entered PASS state"), 2u);
  EXPECT_EQ(count("check entered FAIL state"), 1u);
  EXPECT_EQ(f.rec->check_errors, 2);
  EXPECT_EQ(f.rec->scrapes, 4);
  EXPECT_LT(logs.find("PASS"), logs.find("FAIL"));
}

// A step of the wall clock (NTP, a resumed VM) moves the samples' stamps
// and nothing else: no run is skipped or doubled, no deadline ends early.
TEST(Lifecycle, WallClockStepsMoveStampsNotTheSchedule) {
  Fixture f;
  auto s = f.Make();
  s->Start(base::Background());
  AdvanceWhenAsleep(f, seconds(1));
  ASSERT_TRUE(f.rec->WaitFor(1));

  // Back an hour between runs: the next run still comes 60 s later, once.
  ASSERT_TRUE(f.sched.WaitQuiet());
  f.clock.StepWall(-hours(1));
  // One second short of the period, no run may have come yet. A schedule on the wall clock would
  // have been an hour off.
  AdvanceWhenAsleep(f, seconds(59));
  ASSERT_TRUE(f.sched.WaitQuiet());
  EXPECT_EQ(f.script->runs, 1);
  AdvanceWhenAsleep(f, seconds(1));
  ASSERT_TRUE(f.rec->WaitFor(2));
  ASSERT_TRUE(f.sched.WaitQuiet());
  EXPECT_EQ(f.script->runs, 2);
  // The schedule ignored the step, but the stamp follows the wall clock and so lies an hour behind
  // where it would have been.
  EXPECT_EQ(f.rec->At(1)->Metrics()[0].samples(0).timestamp(), UnixMilli(f.clock.Now()));

  // Forward an hour during a run: its deadline (10 s) has not passed, and
  // the run keeps the stamp of its tick.
  f.script->wall_step = hours(1);
  ASSERT_TRUE(f.sched.WaitQuiet());
  // Worked out before the advance, because the probe itself will move the wall clock by an hour
  // and Now would then no longer give the tick.
  const SysTime third_tick = f.clock.Now() + seconds(60);
  f.clock.Advance(seconds(60));
  ASSERT_TRUE(f.rec->WaitFor(3));
  ASSERT_TRUE(f.sched.WaitQuiet());
  EXPECT_EQ(f.script->runs, 3);
  ASSERT_TRUE(f.script->done_after_step.has_value());
  EXPECT_FALSE(*f.script->done_after_step);
  EXPECT_EQ(f.rec->At(2)->Metrics()[0].samples(0).timestamp(), UnixMilli(third_tick));
  s->Stop();
  s->Wait();
}

TEST(Lifecycle, RunDeadlineFollowsTheMonotonicClock) {
  Fixture f;
  f.script->block = true;
  auto s = f.Make();
  s->Start(base::Background());
  AdvanceWhenAsleep(f, seconds(1));
  ASSERT_TRUE(Eventually([&] { return f.script->probing.load() == 1; }));
  f.clock.StepWall(hours(2));
  f.clock.Advance(seconds(9));
  // A pause in real time that gives a context ended too early the chance to show itself before the
  // check below. Nine of the ten seconds have passed by then, and the two-hour wall step must not
  // count.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(f.script->ended.load(), 0);
  f.clock.Advance(seconds(1));  // the 10 s timeout
  ASSERT_TRUE(Eventually([&] { return f.script->ended.load() == 1; }));
  ASSERT_TRUE(f.rec->WaitFor(1));
  // The reason matters as well as the end: an expired deadline and a cancellation by Stop give
  // different errors.
  EXPECT_TRUE(base::Is(f.script->ended_with, base::DeadlineExceeded()));
  ASSERT_TRUE(f.sched.WaitQuiet());
  s->Stop();
  s->Wait();
}

// Stop ends the run in progress at once; the cancelled run publishes nothing
// and the stale markers close the series of the run before it.
TEST(Lifecycle, StopCancelsTheRunInProgress) {
  Fixture f;
  auto s = f.Make();
  s->Start(base::Background());
  AdvanceWhenAsleep(f, seconds(1));
  ASSERT_TRUE(f.rec->WaitFor(1));
  // The first run's probe has returned by now, since its payload has arrived, so only the second
  // run blocks.
  f.script->block = true;
  AdvanceWhenAsleep(f, seconds(60));
  ASSERT_TRUE(Eventually([&] { return f.script->probing.load() == 2; }));
  const auto before = steady_clock::now();
  s->Stop();
  s->Wait();
  // The blocked probe would give up by itself after 10 s. Finishing in less than 5 s shows that
  // Stop's cancellation ended it.
  EXPECT_LT(steady_clock::now() - before, seconds(5));
  EXPECT_TRUE(base::Is(f.script->ended_with, base::Canceled()));
  // The first run and the stale markers. The cancelled run adds neither a payload nor an
  // execution.
  ASSERT_EQ(f.rec->Count(), 2u);
  EXPECT_EQ(f.rec->executions.size(), 1u);
  for (const auto& ts : f.rec->At(1)->Metrics()) EXPECT_TRUE(IsStaleMarker(ts.samples(0).value()));
}

}  // namespace
}  // namespace scraper
