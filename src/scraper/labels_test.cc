/*
 * Checks how labels are merged, prefixed, truncated and formatted, and how metric families become
 * remote-write series. Small builders turn literal pairs into API labels and reduce results to
 * names or maps, so that expectations stay short. The label cases call one function each, while
 * the series cases build whole families and look at the output by position, which makes the order
 * of families and labels part of what is checked. The direct encoder is held to the message-based
 * path byte for byte, so a change to one needs the same change in the other.
 */
#include "scraper/labels.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/value.h"

namespace scraper {
namespace {

// Keeps the order of the pairs and any repeated name, since the functions under test depend on
// both.
ApiLabels MakeApiLabels(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  ApiLabels out;
  for (auto [n, v] : pairs) {
    auto* l = out.Add();
    l->set_name(n);
    l->set_value(v);
  }
  return out;
}

// Drops the values but keeps the order, so a comparison also shows whether prefixed names come
// before bare ones.
std::vector<std::string> Names(const LabelList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.name);
  return out;
}

// Loses the label order, and a repeated name would keep its last value without notice. Checks on
// position therefore read ts.labels() directly.
std::map<std::string, std::string> LabelMap(const prom::TimeSeries& ts) {
  std::map<std::string, std::string> out;
  for (const auto& l : ts.labels()) out[l.name()] = l.value();
  return out;
}

TEST(Labels, MergeUserLabelsKeepsProbeOrderWithCheckValues) {
  // "env" is on both sides: it stays in the probe's first place but takes the check's value
  // "test". "team" exists only on the check and goes to the end.
  auto merged = MergeUserLabels(MakeApiLabels({{"env", "prod"}, {"region", "eu"}}),
                                MakeApiLabels({{"env", "test"}, {"team", "a"}}));
  EXPECT_EQ(merged, (LabelList{{"env", "test"}, {"region", "eu"}, {"team", "a"}}));
}

TEST(Labels, BuildUserLabelsByMode) {
  auto probe = MakeApiLabels({{"env", "prod"}, {"region", "eu"}});
  auto check = MakeApiLabels({{"env", "test"}, {"team", "a"}});
  struct Case {
    watchmere::LabelMode mode;
    std::vector<std::string> want;
  } cases[] = {
      {watchmere::LABEL_MODE_PREFIXED, {"label_env", "label_region", "label_team"}},
      {watchmere::LABEL_MODE_DUAL_WRITE, {"label_env", "label_region", "label_team", "env", "region", "team"}},
      {watchmere::LABEL_MODE_UNPREFIXED, {"env", "region", "team"}},
      {static_cast<watchmere::LabelMode>(7), {"label_env", "label_region", "label_team"}},
  };
  // The value 7, cast to the enum, must give the same names as the prefixed mode. Dual write gives
  // six names for three merged labels, the prefixed three first.
  for (const auto& c : cases) EXPECT_EQ(Names(BuildUserLabels(probe, check, c.mode)), c.want) << c.mode;

  // A reserved name survives only in its prefixed form.
  auto job = MakeApiLabels({{"job", "x"}});
  EXPECT_EQ(Names(BuildUserLabels({}, job, watchmere::LABEL_MODE_PREFIXED)), std::vector<std::string>{"label_job"});
  EXPECT_TRUE(BuildUserLabels({}, job, watchmere::LABEL_MODE_UNPREFIXED).empty());
  // Dual write loses just the bare copy of a reserved name, so one label is left instead of two.
  EXPECT_EQ(Names(BuildUserLabels({}, job, watchmere::LABEL_MODE_DUAL_WRITE)), std::vector<std::string>{"label_job"});
}

TEST(Labels, AppendUniqueFirstWins) {
  EXPECT_TRUE(AppendUniqueLabels({}, {}).empty());
  // The second "a" is dropped and "1" stays, the opposite of MergeUserLabels, where the later
  // value replaces the earlier one.
  EXPECT_EQ(AppendUniqueLabels({{"a", "1"}, {"b", "2"}}, {{"a", "x"}, {"c", "3"}}),
            (LabelList{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

// The members are public so that a test can change the check or the probe between two builds.
struct CheckInfoFixture {
  model::Check check;
  watchmere::Probe probe;
  LabelList sys = {{"probe", "p1"}, {"config_version", "1"}, {"instance", "http://x"}, {"job", "j"}};
  CheckInfoFixture() {
    check->set_frequency(60000);
    auto* l = check->add_labels();
    l->set_name("x");
    l->set_value("y");
    probe.set_name("p1");
  }
  // The user labels are computed again on each call, with the same mode as the info labels, so
  // earlier changes to the check or probe take effect.
  std::map<std::string, std::string> Build(watchmere::LabelMode mode) {
    return BuildCheckInfoLabels(BuildUserLabels(probe.labels(), check->labels(), mode), sys, mode, check, "http",
                                probe);
  }
};

TEST(Labels, CheckInfoLabels) {
  CheckInfoFixture f;
  // Nine labels: one from the user, four from sys, and check_name, region, frequency and geohash.
  // The probe has no region or position set, hence the empty region and the geohash of 0, 0. An
  // unset sensitivity adds no label.
  auto got = f.Build(watchmere::LABEL_MODE_PREFIXED);
  std::map<std::string, std::string> want = {{"label_x", "y"},        {"check_name", "http"},      {"region", ""},
                                             {"frequency", "60000"},  {"geohash", "s00000000000"}, {"probe", "p1"},
                                             {"config_version", "1"}, {"instance", "http://x"},    {"job", "j"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 9u);

  // "none" counts like an unset sensitivity: the size stays at nine, while "high" below adds
  // alert_sensitivity.
  f.check->set_alertsensitivity("none");
  EXPECT_EQ(f.Build(watchmere::LABEL_MODE_PREFIXED).size(), 9u);
  f.check->set_alertsensitivity("high");
  EXPECT_EQ(f.Build(watchmere::LABEL_MODE_PREFIXED).at("alert_sensitivity"), "high");

  // Outside the prefixed mode the region moves to "wm_region", and an empty one reads "unset". The
  // name "region" must stay absent here, because a user's own bare label can have it.
  auto bare = f.Build(watchmere::LABEL_MODE_UNPREFIXED);
  EXPECT_EQ(bare.at("wm_region"), "unset");
  EXPECT_EQ(bare.count("region"), 0u);
  f.probe.set_region("EMEA");
  EXPECT_EQ(f.Build(watchmere::LABEL_MODE_DUAL_WRITE).at("wm_region"), "EMEA");
}

TEST(Labels, CustomMetricLabels) {
  auto probe = MakeApiLabels({{"env", "prod"}});
  auto check = MakeApiLabels({{"team", "a"}, {"job", "x"}});
  EXPECT_TRUE(CustomMetricLabels(probe, check, watchmere::LABEL_MODE_PREFIXED).empty());
  // Only bare names come back, without their "label_" twins, and the reserved "job" is left out
  // even though dual write keeps "label_job" elsewhere.
  EXPECT_EQ(Names(CustomMetricLabels(probe, check, watchmere::LABEL_MODE_DUAL_WRITE)),
            (std::vector<std::string>{"env", "team"}));
}

TEST(Labels, Geohash) {
  // A value on the midpoint belongs to the upper half. For 0, 0 the first five bits are 1, 1, 0,
  // 0, 0, which is 24 or "s", and every later bit is 0.
  EXPECT_EQ(Geohash(0, 0), "s00000000000");
  EXPECT_EQ(Geohash(57.64911, 10.40744).substr(0, 11), "u4pruydqqvj");
  EXPECT_EQ(Geohash(-90, -180), "000000000000");
  // The upper limits are inclusive: 90, 180 stays in the last cell, with all bits set, instead of
  // running past it.
  EXPECT_EQ(Geohash(90, 180), "zzzzzzzzzzzz");
}

TEST(Labels, TruncateLabelValue) {
  std::string exact(2048, 'a');
  EXPECT_EQ(TruncateLabelValue(exact), exact);
  // 3000 bytes become 2045 bytes of text plus three dots, exactly the limit of 2048. The value
  // above, already at the limit, must come back unchanged.
  auto cut = TruncateLabelValue(std::string(3000, 'b'));
  EXPECT_EQ(cut.size(), 2048u);
  EXPECT_EQ(cut.substr(2045), "...");
  EXPECT_EQ(cut.substr(0, 2045), std::string(2045, 'b'));
}

TEST(Labels, FormatBound) {
  struct {
    double v;
    const char* want;
  } cases[] = {{0.005, "0.005"}, {2.5, "2.5"},       {10, "10"},         {1e-5, "1E-05"},
               {1e6, "1E+06"},   {0.0001, "0.0001"}, {100000, "100000"}, {0.1, "0.1"}};
  // The cases sit on both sides of each switch in notation: 0.0001 and 100000 are still
  // positional, 1e-5 and 1e6 are not.
  for (const auto& c : cases) EXPECT_EQ(FormatBound(c.v), c.want) << c.v;
}

TEST(Labels, ExtractTimeseries) {
  metrics::Registry reg;
  auto g = metrics::NewGauge(
      {.name = "probe_http_status_code", .help = "h", .const_labels = {{"url", std::string(3000, 'u')}}});
  g->Set(200);
  auto info = metrics::NewGauge({.name = "wm_check_info", .help = "h", .const_labels = {{"label_x", "y"}}});
  info->Set(1);
  auto h = metrics::NewHistogram({.name = "probe_all_duration_seconds", .help = "h"});
  h->Observe(0.3);
  // 20 lies above the highest bucket bound, 10, so it is counted only in +Inf: le=10 holds 1 and
  // +Inf holds 2.
  h->Observe(20);
  ASSERT_FALSE(reg.Register(g));
  ASSERT_FALSE(reg.Register(info));
  ASSERT_FALSE(reg.Register(h));
  std::vector<metrics::model::MetricFamily> fams;
  // The indices below rely on families gathered in name order, histogram, status gauge, then info,
  // which is not the order of registration.
  ASSERT_FALSE(reg.Gather(&fams));
  // A summary with two quantiles, as a parsed or const summary carries them.
  metrics::model::MetricFamily sum;
  sum.name = "probe_s";
  sum.help = "h";
  sum.type = metrics::model::MetricType::kSummary;
  metrics::model::Summary quantiles;
  quantiles.sample_count = 4;
  quantiles.sample_sum = 2;
  quantiles.quantiles = {{0.5, 0.4}, {0.9, 0.8}};
  sum.metrics.emplace_back().summary = quantiles;
  fams.push_back(sum);

  // The extra 999 microseconds must be cut off: the expected timestamp ends in 123, where rounding
  // would give 124.
  TimePoint t{std::chrono::milliseconds(1700000000123) + std::chrono::microseconds(999)};
  LabelList exec = {{"team", "a"}, {"probe", "p"}, {"url", "override"}};
  auto series = ExtractTimeseries(t, fams, exec);
  // The histogram gives 14 series (_sum, _count, 11 buckets, +Inf), each gauge one, and the
  // summary four (_sum, _count, two quantiles).
  ASSERT_EQ(series.size(), 14u + 1 + 1 + 4);

  // Histogram: _sum, _count, 11 buckets, then +Inf with the sample count.
  EXPECT_EQ(LabelMap(series[0])["__name__"], "probe_all_duration_seconds_sum");
  EXPECT_EQ(LabelMap(series[1])["__name__"], "probe_all_duration_seconds_count");
  EXPECT_EQ(series[1].samples(0).value(), 2);
  EXPECT_EQ(LabelMap(series[2])["le"], "0.005");
  EXPECT_EQ(series[2].labels(series[2].labels_size() - 1).name(), "le");
  EXPECT_EQ(LabelMap(series[13])["le"], "+Inf");
  EXPECT_EQ(series[13].samples(0).value(), 2);
  EXPECT_EQ(series[12].samples(0).value(), 1);  // le=10
  EXPECT_EQ(series[0].samples(0).timestamp(), 1700000000123);
  EXPECT_EQ(LabelMap(series[0])["team"], "a");

  // The execution label beats the metric's own label of the same name.
  auto status = LabelMap(series[14]);
  EXPECT_EQ(status["__name__"], "probe_http_status_code");
  EXPECT_EQ(status["url"], "override");
  EXPECT_EQ(series[14].labels(0).name(), "__name__");

  // wm_check_info carries only its own labels.
  auto info_labels = LabelMap(series[15]);
  EXPECT_EQ(info_labels, (std::map<std::string, std::string>{{"__name__", "wm_check_info"}, {"label_x", "y"}}));

  EXPECT_EQ(LabelMap(series[16])["__name__"], "probe_s_sum");
  EXPECT_EQ(LabelMap(series[17])["__name__"], "probe_s_count");
  EXPECT_EQ(LabelMap(series[18])["quantile"], "0.5");
  // Quantile series carry the bare family name; only _sum and _count get a suffix.
  EXPECT_EQ(LabelMap(series[18])["__name__"], "probe_s");
  EXPECT_EQ(LabelMap(series[19])["quantile"], "0.9");
  EXPECT_EQ(series[19].samples(0).value(), 0.8);
}

TEST(Labels, EncodedSeriesAreTheMessagesEncoded) {
  // Every shape a run can give: counters, gauges, untyped, summaries and
  // histograms (one carrying +Inf and a label named le), label names that
  // clash with the execution labels or __name__, values to truncate, zero
  // and stale values, wm_check_info.
  using Kind = metrics::model::MetricType;
  auto family = [](std::string name, Kind type) {
    metrics::model::MetricFamily f;
    f.name = std::move(name);
    f.help = "h";
    f.type = type;
    return f;
  };
  std::vector<metrics::model::MetricFamily> fams;
  fams.reserve(6);  // references below stay valid
  auto& c = fams.emplace_back(family("probe_c_total", Kind::kCounter));
  c.metrics.emplace_back().counter = 0.0;
  c.metrics.back().labels = {{"url", std::string(3000, 'u')}, {"__name__", "other"}};
  auto& g = fams.emplace_back(family("probe_g", Kind::kGauge));
  // A NaN given by its bits. NaN never equals itself, so only the comparison of encoded bytes
  // below can check that its payload survives.
  g.metrics.emplace_back().gauge = std::bit_cast<double>(0x7ff0000000000002ULL);
  // Negative zero equals 0.0 under ==, but its sign bit is set, so an encoder that took it for a
  // plain zero would give other bytes.
  g.metrics.emplace_back().gauge = -0.0;
  g.metrics.back().labels = {{"team", "own"}, {"phase", "connect"}};
  g.metrics.emplace_back();  // no value: no series
  fams.emplace_back(family("probe_u", Kind::kUntyped)).metrics.emplace_back().untyped = 3;
  auto& s = fams.emplace_back(family("probe_s", Kind::kSummary));
  auto& q = s.metrics.emplace_back().summary.emplace();
  q.sample_count = 4;
  q.sample_sum = 2;
  q.quantiles = {{0.5, 0.4}, {0.99, 0.8}, {1e-5, 0}};
  auto& h = fams.emplace_back(family("probe_h_seconds", Kind::kHistogram));
  // hist refers to the first metric and is copied after the second one is added. Without the
  // reserved room that addition could move the elements and leave hist dangling.
  h.metrics.reserve(2);
  auto& hist = h.metrics.emplace_back().histogram.emplace();
  hist.sample_count = 3;
  hist.sample_sum = 1.5;
  // These buckets already end in +Inf, so no further one is added: four buckets with _sum and
  // _count make six series.
  hist.buckets = {{0.005, 0}, {2.5, 2}, {1e6, 3}, {std::numeric_limits<double>::infinity(), 3}};
  auto& clash = h.metrics.emplace_back();
  clash.labels = {{"le", "own"}};
  clash.histogram = hist;
  auto& info = fams.emplace_back(family("wm_check_info", Kind::kGauge));
  info.metrics.emplace_back().gauge = 1;
  info.metrics.back().labels = {{"label_x", "y"}};

  // "team" clashes with a gauge's own label, "instance" is over the length limit, and "empty" has
  // an empty value.
  const LabelList exec = {{"team", "a"}, {"probe", "p"}, {"instance", std::string(2100, 'i')}, {"empty", ""}};
  // The histogram's own "le" label stays on each of its bucket series.
  std::vector<std::string> les;
  for (const auto& ts : ExtractTimeseries(TimePoint{}, fams, exec)) {
    auto labels = LabelMap(ts);
    if (labels["__name__"] == "probe_h_seconds_bucket") les.push_back(labels["le"]);
  }
  EXPECT_EQ(les, (std::vector<std::string>{"0.005", "2.5", "1E+06", "+Inf", "own", "own", "own", "own"}));
  for (TimePoint t : {TimePoint{std::chrono::milliseconds(1700000000123)}, TimePoint{}}) {
    // The text already in got must survive, which shows that the encoder appends and does not
    // overwrite.
    std::string want, got = "kept";
    prom::AppendWriteRequest(ExtractTimeseries(t, fams, exec), &want);
    // One counter, two gauges (the third has no value), one untyped, five for the summary with its
    // three quantiles, six for each of two histograms, and one info series: 22.
    EXPECT_EQ(EncodeTimeseries(t, fams, exec, &got), 1u + 2 + 1 + 5 + 2 * 6 + 1);
    EXPECT_EQ(got, "kept" + want);
  }
  // Twice on one thread: the kept bound texts give the same bytes.
  std::string first, again;
  EncodeTimeseries(TimePoint{}, fams, exec, &first);
  EncodeTimeseries(TimePoint{}, fams, exec, &again);
  EXPECT_EQ(first, again);
}

TEST(Labels, MetricLabelValuesAreTruncated) {
  metrics::model::Metric m;
  m.labels = {{"url", std::string(3000, 'u')}};
  m.gauge = 1.0;
  std::vector<prom::TimeSeries> out;
  // The shared list is empty, so the long value is the metric's own. Such values are cut inside
  // this call, whereas shared ones must arrive already cut.
  AppendDtoToTimeseries(&out, 0, "g", {}, metrics::model::MetricType::kGauge, m);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(LabelMap(out[0])["url"].size(), 2048u);
  EXPECT_TRUE(LabelMap(out[0])["url"].ends_with("..."));

  // Missing values and histograms without buckets give nothing.
  out.clear();
  // The type argument picks the value that is read: m holds only a gauge, so as a counter it gives
  // no series.
  AppendDtoToTimeseries(&out, 0, "g", {}, metrics::model::MetricType::kCounter, m);
  metrics::model::Metric bucketless;
  bucketless.histogram.emplace().sample_count = 1;
  // Without buckets even _sum and _count are left out, although the sample count is 1.
  AppendDtoToTimeseries(&out, 0, "h", {}, metrics::model::MetricType::kHistogram, bucketless);
  EXPECT_TRUE(out.empty());
}

TEST(Labels, CostAttributionLabels) {
  // The result follows the order of the requested names, and a name the check lacks still gets an
  // entry, so the sizes match.
  auto got = CostAttributionLabelsFor({"team", "env"}, MakeApiLabels({{"env", "x"}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name(), "team");
  EXPECT_EQ(got[0].value(), "__MISSING__");
  EXPECT_EQ(got[1].name(), "env");
  EXPECT_EQ(got[1].value(), "x");
}

}  // namespace
}  // namespace scraper
