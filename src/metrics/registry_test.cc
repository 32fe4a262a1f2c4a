/*
 * Exercises the registry together with the metric kinds, label vectors and constant metrics that
 * feed it. Most tests register collectors, update them, gather and compare whole families or error
 * texts, with GatherOK for gathers that must succeed. Two small collectors defined here reach
 * paths the ordinary metrics do not: one shares a single descriptor with an earlier registration,
 * the other describes nothing and so escapes the checks at registration. The last test runs
 * updates, gathers and registrations at once and then compares exact totals.
 */
#include "metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/histogram.h"
#include "metrics/value.h"
#include "metrics/vec.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT, so a failed gather is reported with its text and the families that did come are
// still returned. Each call starts from an empty vector and reuses no storage.
std::vector<model::MetricFamily> GatherOK(Registry& reg) {
  std::vector<model::MetricFamily> fams;
  auto err = reg.Gather(&fams);
  EXPECT_FALSE(err) << err.Text();
  return fams;
}

// Keeps the order of the labels, so a comparison with ElementsAre checks the sorting as well as
// the contents.
std::vector<std::string> LabelValues(const model::Metric& m) {
  std::vector<std::string> out;
  for (const auto& lp : m.labels) out.push_back(lp.name + "=" + lp.value);
  return out;
}

TEST(Registry, GatherSortsFamiliesMetricsAndLabels) {
  Registry reg;
  auto z = NewGauge({.name = "zeta", .help = "z"});
  // The variable labels are declared as type, code, so values are passed in that order, while the
  // gathered metric lists code before type. This makes a missing sort visible.
  auto vec = NewCounterVec({.namespace_ = "wm",
                            .subsystem = "adhoc",
                            .name = "runs_total",
                            .help = "runs",
                            .const_labels = {{"agent", "a1"}}},
                           {"type", "code"});
  auto empty_vec = NewGaugeVec({.name = "aaa_empty", .help = "never used"}, {"x"});
  reg.MustRegister(z, vec, empty_vec);
  // With agent equal throughout, code decides next and type last: 200/dns, 200/http, 500/http,
  // though the children are made in another order.
  vec->WithLabelValues({"http", "500"})->Inc();
  vec->WithLabelValues({"dns", "200"})->Add(2);
  vec->WithLabelValues({"http", "200"})->Inc();
  z->Set(-3.5);

  auto fams = GatherOK(reg);
  ASSERT_EQ(fams.size(), 2u);  // the empty vector yields no family
  EXPECT_EQ(fams[0].name, "wm_adhoc_runs_total");
  EXPECT_EQ(fams[0].type, model::MetricType::kCounter);
  EXPECT_EQ(fams[0].help, "runs");
  ASSERT_EQ(fams[0].metrics.size(), 3u);
  // Labels sorted by name (const label merged in); metrics by label values.
  EXPECT_THAT(LabelValues(fams[0].metrics[0]), ::testing::ElementsAre("agent=a1", "code=200", "type=dns"));
  EXPECT_THAT(LabelValues(fams[0].metrics[1]), ::testing::ElementsAre("agent=a1", "code=200", "type=http"));
  EXPECT_THAT(LabelValues(fams[0].metrics[2]), ::testing::ElementsAre("agent=a1", "code=500", "type=http"));
  EXPECT_EQ(*fams[0].metrics[0].counter, 2);
  EXPECT_EQ(fams[1].name, "zeta");
  EXPECT_EQ(*fams[1].metrics[0].gauge, -3.5);
}

TEST(Registry, SummaryAndHistogramValues) {
  Registry reg;
  auto s = NewSummary({.name = "probe_all_success", .help = "s (summary)", .const_labels = {{"job", "j"}}});
  auto h = NewHistogram({.name = "d_seconds", .help = "h", .buckets = {0.1, 1, 10}});
  reg.MustRegister(s, h);
  for (double v : {1.0, 0.0, 1.0}) s->Observe(v);
  // 0.05 and 0.1 fall into the first bucket, 0.5 joins them in the second, and 20 lies above all
  // bounds. The cumulative counts are therefore 2, 3, 3, and only sample_count reaches 4.
  for (double v : {0.05, 0.1, 0.5, 20.0}) h->Observe(v);
  auto fams = GatherOK(reg);
  ASSERT_EQ(fams.size(), 2u);
  // d_seconds sorts before probe_all_success, so the histogram is family 0 although it was
  // registered second.
  const auto& hist = *fams[0].metrics[0].histogram;
  EXPECT_EQ(hist.sample_count, 4u);
  EXPECT_DOUBLE_EQ(hist.sample_sum, 20.65);
  ASSERT_EQ(hist.buckets.size(), 3u);
  EXPECT_EQ(hist.buckets[0], (model::Bucket{0.1, 2}));  // bounds are inclusive
  EXPECT_EQ(hist.buckets[1], (model::Bucket{1, 3}));
  EXPECT_EQ(hist.buckets[2], (model::Bucket{10, 3}));
  const auto& sum = *fams[1].metrics[0].summary;
  EXPECT_EQ(sum.sample_count, 3u);
  EXPECT_EQ(sum.sample_sum, 2);
  EXPECT_TRUE(sum.quantiles.empty());
  EXPECT_THAT(LabelValues(fams[1].metrics[0]), ::testing::ElementsAre("job=j"));
}

TEST(Registry, BucketHelpers) {
  EXPECT_EQ(DefBuckets().size(), 11u);
  EXPECT_EQ(LinearBuckets(1, 2, 3), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(ExponentialBuckets(1, 2, 4), (std::vector<double>{1, 2, 4, 8}));
  // Ten bounds from 0.01 to 2 have nine steps between them, so the factor is the ninth root of 2 /
  // 0.01 = 200, about 1.8016. The last bound comes out of repeated rounding, hence the tolerance.
  auto r = ExponentialBucketsRange(0.01, 2, 10);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_DOUBLE_EQ(r.front(), 0.01);
  EXPECT_NEAR(r.back(), 2, 1e-12);
  EXPECT_NEAR(r[1] / r[0], 1.8016, 1e-4);
}

TEST(Vec, Currying) {
  Registry reg;
  auto errors = NewCounterVec({.name = "errors_total", .help = "h"}, {"type", "source", "tenantId"});
  reg.MustRegister(errors);
  // Fixes the first and third labels and leaves the middle one open, so the values given later
  // must be slotted between the curried ones and not just appended.
  auto curried = errors->MustCurryWith({{"type", "http"}, {"tenantId", "7"}});
  curried->WithLabelValues({"check"})->Inc();
  curried->With({{"source", "collector"}})->Add(3);
  // The curried vector shares children with the original.
  EXPECT_EQ(errors->WithLabelValues({"http", "check", "7"})->Value(), 1);

  // Currying twice, and the errors of currying and of lookups.
  auto twice = errors->MustCurryWith({{"type", "dns"}})->MustCurryWith({{"source", "check"}});
  twice->WithLabelValues({"9"})->Inc();
  EXPECT_EQ(errors->WithLabelValues({"dns", "check", "9"})->Value(), 1);

  struct Case {
    base::Error err;
    std::string want;
  };
  // The errors are taken when the list is built. The lookups here fail, so they must leave no
  // child behind, which the count of metrics at the end confirms.
  std::vector<Case> cases = {
      {curried->CurryWith({{"type", "x"}}).Error(), "label name \"type\" is already curried"},
      {errors->CurryWith({{"nope", "x"}, {"type", "a"}}).Error(), "1 unknown label(s) found during currying"},
      {curried->GetMetricWithLabelValues({"a", "b"}).Error(),
       "inconsistent label cardinality: expected 1 label values but got 2 in []string{\"a\", \"b\"}"},
      {curried->GetMetricWith({{"type", "x"}}).Error(), "label name \"type\" is already curried"},
      {errors->GetMetricWith({{"type", "x"}, {"source", "y"}, {"other", "z"}}).Error(),
       "label name \"tenantId\" missing in label map"},
      {errors->GetMetricWithLabelValues({"a", "b", "\xff"}).Error(), "label value \"\\xff\" is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);

  auto fams = GatherOK(reg);
  ASSERT_EQ(fams.size(), 1u);
  // http/check/7, http/collector/7 and dns/check/9: three children, all made through curried
  // vectors and gathered from the original.
  EXPECT_EQ(fams[0].metrics.size(), 3u);
}

TEST(Vec, DeleteAndReset) {
  Registry reg;
  auto info = NewGaugeVec({.name = "wm_agent_info", .help = "Agent information."}, {"id", "name"});
  reg.MustRegister(info);
  info->WithLabelValues({"1", "a"})->Set(1);
  info->WithLabelValues({"2", "b"})->Set(1);
  auto by_id = info->MustCurryWith({{"id", "2"}});
  // The view stands for id 2, and name a exists only under id 1, so there is nothing to delete. A
  // view must not reach children outside its curried values.
  EXPECT_FALSE(by_id->DeleteLabelValues({"a"}));
  EXPECT_FALSE(info->DeleteLabelValues({"1"}));  // wrong cardinality
  // The first delete removes id 2, name b; the second finds nothing, so the result tells whether a
  // child was there.
  EXPECT_TRUE(by_id->Delete({{"name", "b"}}));
  EXPECT_FALSE(by_id->Delete({{"name", "b"}}));
  ASSERT_EQ(GatherOK(reg)[0].metrics.size(), 1u);
  // Added through the view and cleared through the full vector: Reset has to empty the shared
  // children, not a copy. The vector stays registered and takes new children afterwards.
  by_id->WithLabelValues({"c"})->Set(1);
  info->Reset();
  EXPECT_TRUE(GatherOK(reg).empty());
  info->WithLabelValues({"3", "d"})->Set(1);
  EXPECT_EQ(GatherOK(reg)[0].metrics.size(), 1u);
}

TEST(Vec, SameLabelValuesGiveSameChild) {
  auto vec = NewHistogramVec({.name = "h", .help = "h"}, {"a"});
  // Compares the handles, not the values: both ways of lookup must lead to the same child, or
  // updates would be split between two.
  EXPECT_EQ(vec->WithLabelValues({"x"}), vec->With({{"a", "x"}}));
  EXPECT_NE(vec->WithLabelValues({"x"}), vec->WithLabelValues({"y"}));
}

TEST(Registry, RegistrationErrors) {
  Registry reg;
  auto c = NewCounterVec({.name = "x_total", .help = "help"}, {"a"});
  ASSERT_FALSE(reg.Register(c));

  // The same collector again, and an equal one: AlreadyRegisteredError
  // naming the registered collector.
  auto err = reg.Register(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "duplicate metrics collector registration attempted");
  // A separate object with equal descriptors gets the same collector id, so it counts as the same
  // collector. The error hands back c, the one already registered, which a caller can go on using.
  auto same = NewCounterVec({.name = "x_total", .help = "help"}, {"a"});
  err = reg.Register(same);
  auto* already = base::As<AlreadyRegisteredError>(err);
  ASSERT_NE(already, nullptr);
  EXPECT_EQ(already->existing, c);

  struct Case {
    CollectorPtr collector;
    std::string want;
  };
  // The first two cases clash with x_total, still registered above; the mismatch in help or labels
  // returns from the loop at once, ahead of any held-back duplicate error. The others carry
  // invalid descriptors: building such a metric does not fail, and the error waits in the
  // descriptor until Register reads it.
  std::vector<Case> cases = {
      {NewCounter({.name = "x_total", .help = "other help"}),
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: \"x_total\", help: "
       "\"other help\", constLabels: {}, variableLabels: {}} has different label names or a different help string"},
      {NewCounterVec({.name = "x_total", .help = "help"}, {"b"}), "has different label names"},
      {NewCounter({.name = "bad-name", .help = "h"}), "\"bad-name\" is not a valid metric name"},
      {NewCounterVec({.name = "ok", .help = "h"}, {"__x"}), "\"__x\" is not a valid label name for metric \"ok\""},
      {NewGaugeVec({.name = "dup", .help = "h", .const_labels = {{"a", "1"}}}, {"a"}),
       "duplicate label names in constant and variable labels for metric \"dup\""},
      {NewGauge({.name = "", .help = "h"}), "\"\" is not a valid metric name"},
      {NewHistogramVec({.name = "h", .help = "h"}, {"le"}), "\"le\" is not allowed as label name in histograms"},
      {NewHistogram({.name = "h", .help = "h", .const_labels = {{"le", "1"}}}),
       "descriptor Desc{fqName: \"h\", help: \"h\", constLabels: {le=\"1\"}, variableLabels: {}} is invalid: \"le\" is "
       "not allowed as label name in histograms"},
      {NewSummary({.name = "s", .help = "h", .const_labels = {{"quantile", "1"}}}),
       "\"quantile\" is not allowed as label name in summaries"},
      {NewSummaryVec({.name = "s", .help = "h"}, {"quantile"}),
       "\"quantile\" is not allowed as label name in summaries"},
  };
  // One registry serves all cases, as a refused collector leaves nothing behind that could change
  // the outcome of the next.
  for (const auto& c : cases) {
    auto e = reg.Register(c.collector);
    ASSERT_TRUE(e) << c.want;
    EXPECT_THAT(e.Text(), HasSubstr(c.want));
  }

  // Same name with other const label values is a different series set.
  Registry reg2;
  reg2.MustRegister(NewGauge({.name = "g", .help = "h", .const_labels = {{"k", "1"}}}));
  // The label name k is the same and only its value differs, so this is a new descriptor id with
  // equal label names and is accepted.
  EXPECT_FALSE(reg2.Register(NewGauge({.name = "g", .help = "h", .const_labels = {{"k", "2"}}})));
  // Adding j changes the set of label names under g, which is refused although j is a constant
  // label.
  auto e = reg2.Register(NewGauge({.name = "g", .help = "h", .const_labels = {{"k", "1"}, {"j", "x"}}}));
  EXPECT_THAT(e.Text(), HasSubstr("different label names"));
}

// A collector that reports two metrics, one of them sharing a descriptor
// with something registered earlier.
class PairCollector : public Collector {
 public:
  PairCollector(DescPtr a, DescPtr b) : a_(std::move(a)), b_(std::move(b)) {}
  void Describe(std::vector<DescPtr>* out) const override {
    out->push_back(a_);
    out->push_back(b_);
  }
  void Collect(MetricSink& sink) const override {
    // A temporary metric will do here, because the sink reads it in full before Add returns.
    sink.Add(*MustNewConstMetric(a_, ValueType::kGauge, 1, {}));
    sink.Add(*MustNewConstMetric(b_, ValueType::kGauge, 2, {}));
  }

 private:
  DescPtr a_, b_;
};

TEST(Registry, DescriptorAlreadyExists) {
  Registry reg;
  auto a = NewDesc("a", "h", {}, {});
  auto b = NewDesc("b", "h", {}, {});
  reg.MustRegister(NewGauge({.name = "a", .help = "h"}));
  // The ids of a and b together differ from that of a alone, so no registered collector matches as
  // a whole. The error therefore names the one shared descriptor and is not
  // AlreadyRegisteredError.
  auto err = reg.Register(std::make_shared<PairCollector>(a, b));
  EXPECT_EQ(err.Text(),
            "descriptor Desc{fqName: \"a\", help: \"h\", constLabels: {}, variableLabels: {}} already exists with the "
            "same fully-qualified name and const label values");
}

// Describes nothing, so it is registered unchecked.
class ConstCollector : public Collector {
 public:
  // The collector owns the metrics, so each gather sends the same ones again.
  void Add(MetricPtr m) { metrics_.push_back(std::move(m)); }
  void Describe(std::vector<DescPtr>*) const override {}
  void Collect(MetricSink& sink) const override {
    for (const auto& m : metrics_) sink.Add(*m);
  }

 private:
  std::vector<MetricPtr> metrics_;
};

TEST(Registry, UncheckedCollectorsAndGatherErrors) {
  Registry reg;
  auto g = NewGauge({.name = "probe_script_duration_seconds", .help = "h"});
  reg.MustRegister(g);
  auto custom = std::make_shared<ConstCollector>();
  auto desc = NewDesc("checks_total", "from runner", {"result"}, {{"scenario", "s"}});
  custom->Add(*NewConstMetric(desc, ValueType::kGauge, 3, {"ok"}));
  custom->Add(*NewConstMetric(desc, ValueType::kGauge, 1, {"fail"}));
  // No descriptor means no collector id to compare, so both calls append to the unchecked list.
  ASSERT_FALSE(reg.Register(custom));
  ASSERT_FALSE(reg.Register(custom));  // unchecked: no duplicate detection

  // Gathering it twice over now collects every metric twice.
  std::vector<model::MetricFamily> fams;
  // Four metrics arrive, ok and fail from each of the two entries. The first pair is kept and the
  // second refused, which gives two errors and two metrics.
  auto err = reg.Gather(&fams);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("2 error(s) occurred:\n* collected metric \"checks_total\" { "));
  EXPECT_THAT(err.Text(), HasSubstr("was collected before with the same name and label values"));
  // The families that could be gathered come back with the error.
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].metrics.size(), 2u);
  // Labels are sorted, so result comes before scenario, and fail sorts before ok although it was
  // added second.
  EXPECT_EQ(fams[0].metrics[0].labels[0].value, "fail");

  // A metric under a name that was gathered with another help or type.
  Registry reg2;
  auto clash = std::make_shared<ConstCollector>();
  // The first metric makes m a gauge with help one. The second fails on its help; the third has
  // the right help but is a counter. The differing constant labels make each a series of its own,
  // so none is refused as a repeat.
  clash->Add(*NewConstMetric(NewDesc("m", "one", {}, {}), ValueType::kGauge, 1, {}));
  clash->Add(*NewConstMetric(NewDesc("m", "two", {}, {{"x", "y"}}), ValueType::kGauge, 1, {}));
  clash->Add(*NewConstMetric(NewDesc("m", "one", {}, {{"x", "z"}}), ValueType::kCounter, 1, {}));
  reg2.MustRegister(clash);
  // fams still holds the two families of the earlier gather; just m may remain afterwards.
  err = reg2.Gather(&fams);
  EXPECT_THAT(err.Text(), HasSubstr("has help \"two\" but should have \"one\""));
  EXPECT_THAT(err.Text(), HasSubstr("should be a Gauge"));
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].metrics.size(), 1u);
}

// Metrics of many families arriving interleaved land in their own family
// (also once there are more families than a scan covers), and a repeat is
// caught wherever it comes.
TEST(Registry, GatherGroupsInterleavedMetricsOfManyFamilies) {
  auto custom = std::make_shared<ConstCollector>();
  constexpr int kFamilies = 70;
  std::vector<DescPtr> descs;
  for (int i = 0; i < kFamilies; ++i) {
    // Starting at 1000 gives all names the same length, so their text order is also their numeric
    // order: m1000 to m1069.
    descs.push_back(NewDesc("m" + std::to_string(1000 + i), "h", {"v"}, {}));
  }
  // Each pass visits every family once, from m1069 down, so no metric follows one of its own
  // family and the shortcut through last_ does not help. The index is built when m1037 arrives as
  // the 33rd family. The values come as c, a, b so that the metrics need sorting too.
  for (const char* v : {"c", "a", "b"}) {
    for (int i = kFamilies; i-- > 0;) custom->Add(*NewConstMetric(descs[i], ValueType::kGauge, i, {v}));
  }
  // Both repeats carry the value 0, unlike the originals with 3 and 60. They are refused all the
  // same, as the value is no part of a series, and the 0 in the error text shows that the later
  // metric is the one turned away.
  custom->Add(*NewConstMetric(descs[3], ValueType::kGauge, 0, {"a"}));   // within the scanned families
  custom->Add(*NewConstMetric(descs[60], ValueType::kGauge, 0, {"b"}));  // among the indexed ones
  Registry reg;
  ASSERT_FALSE(reg.Register(custom));
  std::vector<model::MetricFamily> fams;
  const base::Error err = reg.Gather(&fams);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("2 error(s) occurred"));
  EXPECT_THAT(err.Text(),
              HasSubstr("collected metric \"m1003\" { label:{name:\"v\" value:\"a\"} gauge:{value:0}} was "));
  EXPECT_THAT(err.Text(),
              HasSubstr("collected metric \"m1060\" { label:{name:\"v\" value:\"b\"} gauge:{value:0}} was "));
  ASSERT_EQ(fams.size(), static_cast<size_t>(kFamilies));
  for (int i = 0; i < kFamilies; ++i) {
    EXPECT_EQ(fams[i].name, "m" + std::to_string(1000 + i));
    ASSERT_EQ(fams[i].metrics.size(), 3u) << fams[i].name;
    // Three metrics per family, sorted a, b, c, each with the family's own number: a metric filed
    // under the wrong family or a repeat that slipped in would show here.
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(fams[i].metrics[j].labels.at(0).value, std::string(1, static_cast<char>('a' + j)));
      EXPECT_EQ(*fams[i].metrics[j].gauge, i);
    }
  }
}

// Gathering into families a gather filled before (more families, more
// metrics, other names, help, labels and kinds) reuses their storage only:
// the result is what a gather into nothing gives.
TEST(Registry, GatherIntoUsedFamiliesShowsNothingOfThem) {
  Registry big;
  // Long name and help, several metrics and a histogram leave plenty in the storage that could
  // shine through if a field were not overwritten.
  auto vec = NewGaugeVec({.name = "zz_previous_run_family_with_a_long_name", .help = std::string(100, 'h')}, {"x"});
  for (const char* x : {"a", "b", "c"}) vec->WithLabelValues({x})->Set(7);
  auto hist = NewHistogram({.name = "a_previous_histogram", .help = "hh"});
  hist->Observe(1);
  big.MustRegister(vec, hist, NewCounter({.name = "b_previous", .help = "c"}),
                   NewGauge({.name = "c_previous", .help = "g"}));
  Registry small;
  auto g = NewGaugeVec({.name = "b_now", .help = "now"}, {"y"});
  g->WithLabelValues({"v"})->Set(1);
  small.MustRegister(g, NewGauge({.name = "a_now", .help = "now too"}));

  const auto want = GatherOK(small);
  std::vector<model::MetricFamily> used = GatherOK(big);
  ASSERT_EQ(used.size(), 4u);
  for (int round = 0; round < 2; ++round) {
    // Going from four families to two leaves spare families over, which must not appear in the
    // result.
    ASSERT_FALSE(small.Gather(&used));
    EXPECT_EQ(used, want);
    // And back: the big gather over the small one's storage.
    ASSERT_FALSE(big.Gather(&used));
    // Going from two to four uses up the spares and makes the rest new, so both ways of adding a
    // family are covered. Whole families are compared, metrics included.
    EXPECT_EQ(used, GatherOK(big));
    // Leaves the small result in used, so the second round begins with a gather over storage of
    // the same shape.
    ASSERT_FALSE(small.Gather(&used));
  }
}

TEST(Registry, ConstMetricErrors) {
  // A constant metric checks its descriptor and values when it is made, so the error comes from
  // NewConstMetric itself, without any registry.
  EXPECT_EQ(NewConstMetric(NewDesc("1bad", "h", {}, {}), ValueType::kGauge, 1, {}).Error().Text(),
            "\"1bad\" is not a valid metric name");
  EXPECT_EQ(NewConstMetric(NewDesc("ok", "h", {"a"}, {}), ValueType::kGauge, 1, {}).Error().Text(),
            "inconsistent label cardinality: expected 1 label values but got 0 in []string{}");
  // \xc3 opens a two-byte sequence and nothing follows, so the value is not UTF-8. Constant label
  // values are checked as well as variable ones.
  EXPECT_EQ(NewConstMetric(NewDesc("ok", "h", {}, {{"a", "\xc3"}}), ValueType::kGauge, 1, {}).Error().Text(),
            "label value \"\\xc3\" is not valid UTF-8");
  // The quantiles are given as 0.9, 0.5 and written in ascending order, each keeping its value.
  auto s = NewConstSummary(NewDesc("s", "h", {}, {}), 4, 2.5, {{0.9, 7}, {0.5, 3}}, {});
  ASSERT_TRUE(s.Ok());
  model::Metric m;
  ASSERT_FALSE((*s)->Write(&m));
  ASSERT_TRUE(m.summary);
  EXPECT_EQ(m.summary->quantiles, (std::vector<model::Quantile>{{0.5, 3}, {0.9, 7}}));
}

TEST(Registry, Unregister) {
  Registry reg;
  auto c = NewCounter({.name = "c_total", .help = "h"});
  reg.MustRegister(c);
  c->Inc();
  EXPECT_TRUE(reg.Unregister(c));
  // The id is gone after the first call, so a repeated Unregister does nothing and says so.
  EXPECT_FALSE(reg.Unregister(c));
  EXPECT_TRUE(GatherOK(reg).empty());
  // Registering again works; a changed help for the name still does not.
  EXPECT_FALSE(reg.Register(c));
  // The name keeps the help it was first registered with, even across Unregister.
  EXPECT_TRUE(reg.Register(NewCounter({.name = "c_total", .help = "other"})));
}

TEST(Registry, FuncMetrics) {
  Registry reg;
  std::atomic<int> calls{0};
  // The function runs once per gather: the first call gives 1 * 1.5 = 1.5, the second 2 * 1.5 = 3.
  // An extra call while registering would shift both numbers.
  reg.MustRegister(NewGaugeFunc({.name = "g", .help = "h"}, [&] { return ++calls * 1.5; }),
                   NewCounterFunc({.name = "c_total", .help = "h"}, [] { return 42.0; }));
  auto fams = GatherOK(reg);
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(*fams[0].metrics[0].counter, 42);
  EXPECT_EQ(*fams[1].metrics[0].gauge, 1.5);
  EXPECT_EQ(*GatherOK(reg)[1].metrics[0].gauge, 3);
}

TEST(RegistryDeathTest, ProgrammingErrorsAbort) {
  // EXPECT_DEATH runs its statement in a child process, so the abort is seen there and the test
  // goes on.
  EXPECT_DEATH(NewCounter({.name = "c", .help = "h"})->Add(-1), "counter cannot decrease in value");
  EXPECT_DEATH(NewHistogram({.name = "h", .help = "h", .buckets = {1, 1}}),
               "histogram buckets must be in increasing order");
  // Too few values abort in WithLabelValues, where GetMetricWithLabelValues returns an error
  // instead.
  EXPECT_DEATH(NewGaugeVec({.name = "g", .help = "h"}, {"a"})->WithLabelValues({}), "inconsistent label cardinality");
  Registry reg;
  reg.MustRegister(NewGauge({.name = "g", .help = "h"}));
  EXPECT_DEATH(reg.MustRegister(NewGauge({.name = "g", .help = "h"})),
               "duplicate metrics collector registration attempted");
}

TEST(Registry, ConcurrentUpdatesGathersAndRegistrations) {
  Registry reg;
  auto counter = NewCounter({.name = "c_total", .help = "h"});
  auto gauge = NewGauge({.name = "g", .help = "h"});
  auto vec = NewCounterVec({.name = "v_total", .help = "h"}, {"worker", "n"});
  auto hist = NewHistogram({.name = "h_seconds", .help = "h"});
  reg.MustRegister(counter, gauge, vec, hist);
  constexpr int kThreads = 8, kIters = 5000;
  std::atomic<bool> stop{false};
  std::thread gatherer([&] {
    while (!stop) {
      std::vector<model::MetricFamily> fams;
      // No error may come up even while workers register and unregister: collectors and descriptor
      // ids are copied under one lock, so a temporary gauge is never gathered without its id.
      EXPECT_FALSE(reg.Gather(&fams));
      // Each histogram snapshot is consistent.
      for (const auto& f : fams) {
        if (f.type == model::MetricType::kHistogram) {
          // The last bucket is cumulative over all finite bounds, so it can equal the sample count
          // but not exceed it, unless the two were read at different moments of an update.
          EXPECT_LE(f.metrics[0].histogram->buckets.back().cumulative_count, f.metrics[0].histogram->sample_count);
        }
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop changes it while the workers run.
    workers.emplace_back([&, t] {
      auto mine = vec->MustCurryWith({{"worker", std::to_string(t)}});
      for (int i = 0; i < kIters; ++i) {
        counter->Inc();
        gauge->Add(1);
        gauge->Sub(0.5);
        mine->WithLabelValues({std::to_string(i % 10)})->Inc();
        hist->Observe(i % 3);
        if (i % 1000 == 0) {
          // Each worker has a name of its own, so registrations do not collide. The same name and
          // help come back five times per worker, which the remembered help must allow.
          auto g = NewGauge({.name = "tmp_" + std::to_string(t), .help = "h"});
          EXPECT_FALSE(reg.Register(g));
          EXPECT_TRUE(reg.Unregister(g));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so the gatherer keeps running alongside their updates.
  stop = true;
  gatherer.join();
  EXPECT_EQ(counter->Value(), kThreads * kIters);
  // Each step adds 1 and takes away 0.5, so 8 * 5000 steps leave 20000. Halves are exact in
  // binary, which allows an exact comparison.
  EXPECT_EQ(gauge->Value(), kThreads * kIters * 0.5);
  EXPECT_EQ(hist->Count(), static_cast<uint64_t>(kThreads * kIters));
  auto fams = GatherOK(reg);
  // The temporary gauges are all unregistered by now, which leaves the four lasting families.
  ASSERT_EQ(fams.size(), 4u);
  EXPECT_EQ(fams[3].name, "v_total");
  // Eight workers times ten values of n make 80 series; their sum must account for all 40000
  // increments.
  EXPECT_EQ(fams[3].metrics.size(), static_cast<size_t>(kThreads * 10));
  double total = 0;
  for (const auto& m : fams[3].metrics) total += *m.counter;
  EXPECT_EQ(total, kThreads * kIters);
}

}  // namespace
}  // namespace metrics
