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
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(p->asked, -4001);
  p->tenant.add_costattributionlabels("team");
  p->tenant.add_costattributionlabels("env");
  p->tenant.add_costattributionlabels("team");
  auto some = c->Get(base::Background(), -4001);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, (std::vector<std::string>{"team", "env", "team"}));
}

TEST(CostAttributionLabelsTest, ErrorMatchesSentinelWithCauseOnlyInText) {
  auto p = std::make_shared<StubProvider>();
  p->err = base::New("tenant not found");
  auto r = CostAttributionLabels(p).Get(base::Background(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "fetching tenant data: tenant not found");
  EXPECT_TRUE(base::Is(r.error(), ErrTenantProvider));
  EXPECT_FALSE(base::Is(r.error(), p->err));
}

}  // namespace
}  // namespace cals
