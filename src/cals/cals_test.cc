/*
 * Runs CostAttributionLabels against a stub provider whose tenant or error each test sets, and
 * checks the list and the error that come back.
 */
#include "cals/cals.h"

#include <gtest/gtest.h>

#include "tenants/stub_provider.h"

namespace cals {
namespace {

using tenants::StubProvider;

TEST(CostAttributionLabelsTest, ListAsGivenOrEmpty) {
  auto p = std::make_shared<StubProvider>();
  auto c = NewCostAttributionLabels(p);
  auto none = c->Get(base::Background(), -4001);
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(p->asked, -4001);
  p->tenant.add_costattributionlabels("team");
  p->tenant.add_costattributionlabels("env");
  // The repeated "team" shows that duplicates and order are kept.
  p->tenant.add_costattributionlabels("team");
  auto some = c->Get(base::Background(), -4001);
  ASSERT_TRUE(some.Ok());
  EXPECT_EQ(*some, (std::vector<std::string>{"team", "env", "team"}));
}

TEST(CostAttributionLabelsTest, ErrorMatchesSentinelWithCauseOnlyInText) {
  auto p = std::make_shared<StubProvider>();
  p->err = base::New("tenant not found");
  auto r = CostAttributionLabels(p).Get(base::Background(), 1);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text(), "fetching tenant data: tenant not found");
  EXPECT_TRUE(base::Is(r.Error(), kErrTenantProvider));
  // The cause gives its text but is not in the chain, so callers can match the sentinel alone.
  EXPECT_FALSE(base::Is(r.Error(), p->err));
}

}  // namespace
}  // namespace cals
