/*
 * Runs three of the adapters over real tenant components that share one fake provider, first with
 * a tenant that loads and then with a provider that fails. The telemeter adapter is not exercised.
 */
#include "scraper/adapters.h"

#include <gtest/gtest.h>

namespace scraper {
namespace {

class OneTenant : public tenants::TenantProvider {
 public:
  // Read on every GetTenant call, so a test can flip it after the components are built.
  bool fail = false;
  base::Result<watchmere::Tenant> GetTenant(const base::ContextPtr&, const watchmere::TenantInfo& info) override {
    if (fail) return base::New("api down");
    watchmere::Tenant t;
    t.set_id(info.id());
    t.set_label_mode(watchmere::LABEL_MODE_DUAL_WRITE);
    t.mutable_limits()->set_maxmetriclabels(30);
    t.add_costattributionlabels("team");
    return t;
  }
};

TEST(Adapters, ForwardToTheTenantComponents) {
  auto provider = std::make_shared<OneTenant>();
  auto limiter = LabelsLimiterFrom(limits::NewTenantLimits(provider));
  auto mode = TenantLabelModeFrom(labelmode::New(provider));
  auto cals = TenantCalsFrom(cals::NewCostAttributionLabels(provider));
  auto ctx = base::Background();

  EXPECT_EQ(*limiter->MetricLabels(ctx, -7003), 30);
  EXPECT_EQ(*limiter->LogLabels(ctx, -7003), 0);  // a Limits record without the field
  EXPECT_EQ(mode->ForTenant(ctx, -7003).mode, watchmere::LABEL_MODE_DUAL_WRITE);
  EXPECT_EQ(*cals->CostAttributionLabels(ctx, -7003), std::vector<std::string>{"team"});

  // The same tenant loaded a moment ago, so the checks below hold only if the components ask the
  // provider again instead of reusing that answer.
  provider->fail = true;
  auto m = mode->ForTenant(ctx, -7003);
  EXPECT_EQ(m.mode, watchmere::LABEL_MODE_UNPREFIXED);
  EXPECT_TRUE(m.err);
  EXPECT_FALSE(limiter->MetricLabels(ctx, -7003).Ok());
  EXPECT_TRUE(base::Is(cals->CostAttributionLabels(ctx, -7003).Error(), cals::kErrTenantProvider));
}

}  // namespace
}  // namespace scraper
