/*
 * Runs the label limits against a stub provider, covering a missing limits record, explicit zeros,
 * ordinary values and a failing provider.
 */
#include "limits/limits.h"

#include <gtest/gtest.h>

#include "tenants/stub_provider.h"

namespace limits {
namespace {

using tenants::StubProvider;

TEST(TenantLimitsTest, LimitsRecordOrDefaults) {
  struct Case {
    std::string name;
    bool has_limits;
    int64_t metric, log;
    int64_t want_metric, want_log;
  };
  for (const auto& tc : std::vector<Case>{{"no limits record", false, 0, 0, 22, 15},
                                          {"zeros are kept", true, 0, 0, 0, 0},
                                          {"values", true, 30, 5, 30, 5}}) {
    auto p = std::make_shared<StubProvider>();
    // Calling mutable_limits creates the record even when both values are 0, which separates
    // "zeros are kept" from "no limits record".
    if (tc.has_limits) {
      p->tenant.mutable_limits()->set_maxmetriclabels(tc.metric);
      p->tenant.mutable_limits()->set_maxloglabels(tc.log);
    }
    TenantLimits l(p);
    auto m = l.MetricLabels(base::Background(), -1001);
    ASSERT_TRUE(m.Ok());
    EXPECT_EQ(*m, tc.want_metric) << tc.name;
    EXPECT_EQ(p->asked, -1001);
    // A second tenant id is used so that the check of p->asked cannot pass on the value left by
    // the MetricLabels call.
    auto g = l.LogLabels(base::Background(), -2001);
    ASSERT_TRUE(g.Ok());
    EXPECT_EQ(*g, tc.want_log) << tc.name;
    EXPECT_EQ(p->asked, -2001);
  }
}

TEST(TenantLimitsTest, ProviderErrorComesBackUnchanged) {
  auto p = std::make_shared<StubProvider>();
  p->err = base::New("no tenant");
  auto l = NewTenantLimits(p);
  EXPECT_TRUE(base::Is(l->MetricLabels(base::Background(), 1).Error(), p->err));
  EXPECT_TRUE(base::Is(l->LogLabels(base::Background(), 1).Error(), p->err));
  // The exact text shows that no prefix was added, which base::Is alone would not reveal.
  EXPECT_EQ(l->LogLabels(base::Background(), 1).Error().Text(), "no tenant");
}

}  // namespace
}  // namespace limits
