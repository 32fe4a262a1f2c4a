/*
 * Covers the named registry, the splitting of tenant identifiers and the labels that curried
 * counters end up with. The metrics test works from outside: it increments through the shorthands,
 * gathers the registry and inspects the resulting families.
 */
#include "pusher/registry.h"

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "pusher/metrics.h"
#include "pusher/pusher.h"

namespace pusher {
namespace {

TEST(RegistryTest, LookupAndRegister) {
  Registry<int> r;
  // An Error that tests false means success. v2 goes in before v1 so that the sorted list below
  // cannot come from insertion order.
  ASSERT_FALSE(r.Register("v2", 2));
  ASSERT_FALSE(r.Register("v1", 1));
  auto v1 = r.Lookup("v1");
  ASSERT_TRUE(v1.Ok());
  EXPECT_EQ(*v1, 1);

  auto missing = r.Lookup("v3");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error().Text(), "`v3` not found. Must be one of [v1 v2]");
  auto* nf = base::As<NotFoundError>(missing.Error());
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Requested(), "v3");
  EXPECT_EQ(nf->Accepted(), (std::vector<std::string>{"v1", "v2"}));

  base::Error dup = r.Register("v1", 10);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text(), "entry `v1` already registered");
  EXPECT_NE(base::As<AlreadyRegisteredError>(dup), nullptr);
  EXPECT_EQ(*r.Lookup("v1"), 1);  // the first entry stays
}

TEST(RegistryTest, EmptyRegistryNamesNothing) {
  Registry<int> r;
  EXPECT_EQ(r.Lookup("v2").Error().Text(), "`v2` not found. Must be one of []");
}

TEST(SplitTenantIDTest, ValidAndInvalid) {
  // The magnitude splits by thousands: 1001 is local 1, region 1, and 12003 is local 12, region 3.
  // A positive identifier stays whole.
  EXPECT_EQ(SplitTenantID(-1001).local, 1);
  EXPECT_EQ(SplitTenantID(-1001).region, 1);
  EXPECT_EQ(SplitTenantID(-12003).local, 12);
  EXPECT_EQ(SplitTenantID(-12003).region, 3);
  EXPECT_EQ(SplitTenantID(42).local, 42);
  EXPECT_EQ(SplitTenantID(42).region, 0);
  EXPECT_EQ(SplitTenantID(-1000).local, -1000);  // region part 0
  EXPECT_EQ(SplitTenantID(-1000).region, 0);
}

// Lists the gathered samples one per line, for the failure message below.
std::string Exposition(metrics::Registry& reg) {
  std::vector<metrics::model::MetricFamily> fams;
  EXPECT_FALSE(reg.Gather(&fams));
  std::string out;
  for (const auto& f : fams) {
    for (const auto& m : f.metrics) {
      out += f.name + metrics::model::MetricString(m) + "\n";
    }
  }
  return out;
}

TEST(MetricsTest, CurriedCountersCarryTenantAndType) {
  metrics::Registry reg;
  Metrics m = NewMetrics(reg);
  // Local 12 and region 3 are passed already split.
  Metrics logs = m.WithTenant(12, 3).WithType("logs");
  logs.Error("429", 2);
  logs.Failed("retry_exhausted", 1);
  logs.Push(1);
  logs.Bytes(100);
  m.SetHandlers(4);
  std::vector<metrics::model::MetricFamily> fams;
  ASSERT_FALSE(reg.Gather(&fams));
  std::map<std::string, const metrics::model::MetricFamily*> by_name;
  // The map points into fams, which must stay unchanged while by_name is in use.
  for (const auto& f : fams) by_name[f.name] = &f;
  // Error, Failed, Push and Bytes each create one family and the gauge is the fifth. The retry,
  // drop and response counters were never touched, so they yield none.
  ASSERT_EQ(fams.size(), 5u) << Exposition(reg);  // families with samples and the gauge
  const auto* errs = by_name.at("wm_agent_publisher_push_errors_total");
  EXPECT_EQ(errs->help, "Total number of push errors by type and status.");
  ASSERT_EQ(errs->metrics.size(), 1u);
  // Labels come back sorted by name, not in declared order, so status sits between regionID and
  // tenantID.
  EXPECT_EQ(errs->metrics[0].labels, (std::vector<metrics::model::LabelPair>{
                                         {"regionID", "3"}, {"status", "429"}, {"tenantID", "12"}, {"type", "logs"}}));
  EXPECT_EQ(*errs->metrics[0].counter, 2);
  // "reason" sorts before "regionID", which puts it at index 0.
  EXPECT_EQ(by_name.at("wm_agent_publisher_push_failed_total")->metrics[0].labels[0].name, "reason");
  EXPECT_EQ(*by_name.at("wm_agent_publisher_push_bytes")->metrics[0].counter, 100);
  EXPECT_EQ(*by_name.at("wm_agent_publisher_handlers_total")->metrics[0].gauge, 4);
}

}  // namespace
}  // namespace pusher
