#include "scraper/derived.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/text.h"

namespace scraper {
namespace {

namespace mm = metrics::model;

mm::MetricFamily Gauges(const std::string& name, std::vector<std::pair<mm::LabelPair, double>> values) {
  mm::MetricFamily f{.name = name, .help = "help of " + name, .type = mm::MetricType::kGauge, .metrics = {}};
  for (auto& [label, v] : values) {
    mm::Metric m;
    if (!label.name.empty()) m.labels.push_back(label);
    m.gauge = v;
    f.metrics.push_back(std::move(m));
  }
  return f;
}

// One run's gauges of an HTTP check, with values that land on a bound, between
// bounds, above every bound and NaN.
std::vector<mm::MetricFamily> HttpRun(double base) {
  return {
      Gauges("probe_success", {{{}, base > 0.5 ? 1.0 : 0.0}}),
      Gauges("probe_duration_seconds", {{{}, base}}),
      Gauges("probe_http_duration_seconds", {{{"phase", "connect"}, base / 10},
                                             {{"phase", "resolve"}, std::numeric_limits<double>::quiet_NaN()},
                                             {{"phase", "transfer"}, 100 * base}}),
      Gauges("probe_dns_lookup_time_seconds", {{{}, 0.025}}),
      Gauges("probe_http_status_code", {{{}, 200}}),
  };
}

std::vector<mm::MetricFamily> Gather(metrics::Registry& registry) {
  std::vector<mm::MetricFamily> out;
  EXPECT_FALSE(registry.Gather(&out));
  return out;
}

// The exposition text: NaN sums compare equal there.
std::string Text(metrics::Registry& registry) {
  std::string out;
  EXPECT_FALSE(metrics::WriteText(Gather(registry), &out));
  return out;
}

// Every summary and histogram series is written as the library's own
// metrics of that name, help and labels would write it, run after run.
TEST(DerivedMetrics, WritesWhatTheLibraryMetricsWouldWrite) {
  std::map<std::string, std::shared_ptr<metrics::Summary>> summaries;
  std::map<std::string, std::shared_ptr<metrics::Histogram>> histograms;
  auto expect_run = [&](const std::vector<mm::MetricFamily>& families) {
    metrics::Registry want;
    for (const auto& f : families) {
      for (const auto& m : f.metrics) {
        metrics::Labels labels;
        for (const auto& l : m.labels) labels[l.name] = l.value;
        const std::string key = f.name + (m.labels.empty() ? "" : m.labels[0].value);
        if (f.name == "probe_success") {
          auto& s = summaries[key];
          if (!s) s = metrics::NewSummary({.name = "probe_all_success", .help = f.help + " (summary)"});
          s->Observe(*m.gauge);
          EXPECT_FALSE(want.Register(s));
          continue;
        }
        std::string derived;
        if (f.name == "probe_duration_seconds") derived = "probe_all_duration_seconds";
        if (f.name == "probe_http_duration_seconds") derived = "probe_http_all_duration_seconds";
        if (f.name == "probe_dns_lookup_time_seconds") derived = "probe_dns_lookup_all_time_seconds";
        if (derived.empty()) continue;
        auto& h = histograms[key];
        if (!h) {
          h = metrics::NewHistogram({.name = derived, .help = f.help + " (histogram)", .const_labels = labels});
        }
        h->Observe(*m.gauge);
        EXPECT_FALSE(want.Register(h));
      }
    }
    return Text(want);
  };

  DerivedMetrics derived;
  for (double base : {0.25, 1.0, 0.005, 7.5}) {
    metrics::Registry got;
    ASSERT_FALSE(derived.Update(HttpRun(base), got, false));
    const std::string text = Text(got);
    EXPECT_EQ(text, expect_run(HttpRun(base))) << "run with base " << base;
    EXPECT_NE(text.find("probe_http_all_duration_seconds_bucket{phase=\"connect\",le=\"0.025\"}"), std::string::npos);
  }
  EXPECT_EQ(derived.Size(), 6u);
}

// Checks that derive the same series share what those have in common, never
// their counts.
TEST(DerivedMetrics, ChecksKeepTheirOwnCounts) {
  DerivedMetrics a;
  DerivedMetrics b;
  for (int i = 0; i < 3; ++i) {
    metrics::Registry r;
    ASSERT_FALSE(a.Update(HttpRun(2), r, false));
  }
  metrics::Registry ra;
  metrics::Registry rb;
  ASSERT_FALSE(a.Update(HttpRun(2), ra, true));
  ASSERT_FALSE(b.Update(HttpRun(0.1), rb, true));
  auto count_of = [](const std::vector<mm::MetricFamily>& fams,
                     const std::string& name) -> std::pair<uint64_t, double> {
    for (const auto& f : fams) {
      if (f.name != name) continue;
      const auto& m = f.metrics.at(0);
      if (m.histogram) return {m.histogram->sample_count, m.histogram->sample_sum};
      return {m.summary->sample_count, m.summary->sample_sum};
    }
    ADD_FAILURE() << name << " not gathered";
    return {};
  };
  const auto fa = Gather(ra);
  const auto fb = Gather(rb);
  EXPECT_EQ(count_of(fa, "probe_all_duration_seconds"), (std::pair<uint64_t, double>{4, 8}));
  EXPECT_EQ(count_of(fa, "probe_all_success"), (std::pair<uint64_t, double>{4, 4}));
  EXPECT_EQ(count_of(fb, "probe_all_duration_seconds"), (std::pair<uint64_t, double>{1, 0.1}));
  EXPECT_EQ(count_of(fb, "probe_all_success"), (std::pair<uint64_t, double>{1, 0}));
  // Basic metrics only: no phase or lookup histograms in that run.
  EXPECT_EQ(fb.size(), 2u);
}

// A run that derives the series of the last gathered run skips the registry;
// any other run must not: series that appear, go, change their labels or
// their order, and a run whose registry failed, all show what a check that
// always registers shows, with the same counts.
TEST(DerivedMetrics, RunsOfTheLastGatheredSeriesGatherAsTheRegistryDoes) {
  auto with_phases = [](double base, std::vector<std::string> phases) {
    auto run = HttpRun(base);
    auto& f = run[2];
    f.metrics.clear();
    for (const auto& p : phases) f.metrics.push_back(Gauges(f.name, {{{"phase", p}, base}}).metrics[0]);
    return run;
  };
  auto failing = HttpRun(1);
  failing[3].metrics[0].labels.push_back({"le", "1"});  // refused: its registry fails
  struct Run {
    std::vector<mm::MetricFamily> families;
    bool basic = false;
    bool skips = true;  // the registry is skipped
  };
  const std::vector<Run> runs = {
      {HttpRun(0.25), false, false},
      {HttpRun(1.0)},
      {HttpRun(0.005)},
      {with_phases(2, {"connect", "resolve", "tls", "transfer"}), false, false},  // one more
      {with_phases(3, {"connect", "resolve", "tls", "transfer"})},
      {with_phases(4, {"connect", "tls", "transfer"}), false, false},         // one fewer, same count as before
      {with_phases(5, {"connect", "processing", "transfer"}), false, false},  // another label value
      {HttpRun(7.5), true, false},                                            // basic metrics only
      {HttpRun(7.5), true},
      {failing, false, false},
      {HttpRun(0.5), false, false},  // after a failed registry
      {HttpRun(0.5)},
  };
  DerivedMetrics fast;
  DerivedMetrics always;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const Run& run = runs[i];
    metrics::Registry want_registry;
    const base::Error want_err = always.Update(run.families, want_registry, run.basic);
    std::vector<mm::MetricFamily> want;
    if (!want_err) {
      ASSERT_FALSE(want_registry.Gather(&want));
    }

    std::vector<mm::MetricFamily> got = {Gauges("left_over", {{{}, 1}})};
    const bool skipped = fast.UpdateGathered(run.families, run.basic, &got);
    EXPECT_EQ(skipped, run.skips);
    if (!skipped) {
      metrics::Registry r;
      const base::Error err = fast.Update(run.families, r, run.basic);
      EXPECT_EQ(err.Text(), want_err.Text());
      if (err) continue;
      ASSERT_FALSE(r.Gather(&got));
      fast.Gathered();
    }
    std::string got_text, want_text;
    ASSERT_FALSE(metrics::WriteText(got, &got_text));
    ASSERT_FALSE(metrics::WriteText(want, &want_text));
    EXPECT_EQ(got_text, want_text);
  }
}

TEST(DerivedMetrics, RefusesWhatTheLibraryRefuses) {
  struct Case {
    const char* what;
    std::vector<mm::MetricFamily> families;
  };
  const Case cases[] = {
      {"le label on a histogram", {Gauges("probe_x_duration_seconds", {{{"le", "1"}, 1}})}},
      {"quantile label on the summary", {Gauges("probe_success", {{{"quantile", "0.5"}, 1}})}},
      {"bad label name", {Gauges("probe_x_duration_seconds", {{{"a-b", "1"}, 1}})}},
      {"one series twice in a run",
       {Gauges("probe_x_duration_seconds", {{{}, 1}}), Gauges("probe_x_duration_seconds", {{{}, 2}})}},
  };
  for (const auto& c : cases) {
    // A second check meets the same refusal through the shared parts.
    for (int check = 0; check < 2; ++check) {
      DerivedMetrics d;
      metrics::Registry r;
      EXPECT_TRUE(d.Update(c.families, r, false)) << c.what << ", check " << check;
    }
  }
}

}  // namespace
}  // namespace scraper
