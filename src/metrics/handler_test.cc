/*
 * Tests the exposition handler against real registries. The first test puts two handlers on one
 * registry to show that they share their metrics and that a scrape's output does not yet count the
 * scrape itself. The second makes gathering fail with a collector that emits colliding metrics,
 * then serves a healthy registry while still counting in the broken one. Sample looks up single
 * values for both tests.
 */
#include "metrics/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/text.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;

// An empty label_value takes the family's first metric; otherwise only the first label is
// compared, which is enough for the one-label families used here. A missing series gives -1, so it
// can be told from one at zero. Families looked up must be counters, gauges or untyped, as the
// last case dereferences untyped unchecked.
double Sample(const std::vector<model::MetricFamily>& fams, const std::string& name, const std::string& label_value) {
  for (const auto& f : fams) {
    if (f.name != name) continue;
    for (const auto& m : f.metrics) {
      if (label_value.empty() || (!m.labels.empty() && m.labels[0].value == label_value)) {
        return m.counter ? *m.counter : m.gauge ? *m.gauge : *m.untyped;
      }
    }
  }
  return -1;
}

TEST(ExpositionHandler, ServesTextAndCountsItself) {
  Registry reg;
  auto g = NewGauge({.name = "wm_agent_up", .help = "up"});
  reg.MustRegister(g);
  g->Set(1);
  ExpositionHandler handler(reg, reg);
  ExpositionHandler again(reg, reg);  // reuses the registered families

  auto first = handler.Serve();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.content_type, "text/plain; version=0.0.4; charset=utf-8");
  auto fams = ParseText(first.body);
  // An assertion that stops the test, because the lines below dereference the parse result.
  ASSERT_TRUE(fams.Ok()) << fams.Error().Text();
  EXPECT_EQ(Sample(*fams, "wm_agent_up", ""), 1);
  // The scrape being served is in flight and not yet counted.
  EXPECT_EQ(Sample(*fams, "promhttp_metric_handler_requests_in_flight", ""), 1);
  EXPECT_EQ(Sample(*fams, "promhttp_metric_handler_requests_total", "200"), 0);
  // Zero rather than -1 shows that the series exists although no scrape has ended with this code.
  EXPECT_EQ(Sample(*fams, "promhttp_metric_handler_requests_total", "503"), 0);
  EXPECT_EQ(Sample(*fams, "promhttp_metric_handler_errors_total", "gathering"), 0);

  fams = ParseText(again.Serve().body);
  ASSERT_TRUE(fams.Ok());
  // The 1 is the first handler's scrape, seen through the second handler, so both use one counter.
  // The second scrape is not in its own output.
  EXPECT_EQ(Sample(*fams, "promhttp_metric_handler_requests_total", "200"), 1);
}

// Describes no metrics, yet collects two with the same name and no labels. Registration therefore
// succeeds and the collision appears only when gathering.
class BrokenCollector : public Collector {
 public:
  void Describe(std::vector<DescPtr>*) const override {}
  void Collect(MetricSink& sink) const override {
    auto d = NewDesc("dup", "h", {}, {});
    sink.Add(*MustNewConstMetric(d, ValueType::kGauge, 1, {}));
    sink.Add(*MustNewConstMetric(d, ValueType::kGauge, 2, {}));
  }
};

TEST(ExpositionHandler, GatherErrorAnswers500) {
  Registry reg;
  reg.MustRegister(std::make_shared<BrokenCollector>());
  ExpositionHandler handler(reg, reg);
  auto resp = handler.Serve();
  EXPECT_EQ(resp.status, 500);
  EXPECT_THAT(resp.body,
              ::testing::StartsWith("An error has occurred while serving metrics:\n\ncollected metric \"dup\""));

  Registry other;
  ExpositionHandler reader(other, reg);  // instruments reg, serves other
  (void)reader.Serve();
  std::vector<model::MetricFamily> fams;
  base::IgnoreError(reg.Gather(&fams), "reg holds the broken collector; the rest is still gathered");
  EXPECT_EQ(Sample(fams, "promhttp_metric_handler_errors_total", "gathering"), 1);
  EXPECT_EQ(Sample(fams, "promhttp_metric_handler_requests_total", "500"), 1);
  // The failed scrape by handler and the good one by reader land in the same counter, because
  // reader reuses what handler registered in reg.
  EXPECT_EQ(Sample(fams, "promhttp_metric_handler_requests_total", "200"), 1);
}

}  // namespace
}  // namespace metrics
