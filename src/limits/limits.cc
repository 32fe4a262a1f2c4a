#include "limits/limits.h"

#include "pb/watchmere/validate.h"

namespace limits {

namespace {
base::Result<watchmere::Tenant> Fetch(tenants::TenantProvider& tp, const base::ContextPtr& ctx, int64_t tenant) {
  watchmere::TenantInfo info;
  info.set_id(tenant);
  return tp.GetTenant(ctx, info);
}
}  // namespace

base::Result<int64_t> TenantLimits::MetricLabels(const base::ContextPtr& ctx, int64_t tenant) const {
  auto t = Fetch(*tp_, ctx, tenant);
  if (!t) return t.Error();
  if (!t->has_limits()) return int64_t{watchmere::kMaxMetricLabels};
  return t->limits().maxmetriclabels();
}

base::Result<int64_t> TenantLimits::LogLabels(const base::ContextPtr& ctx, int64_t tenant) const {
  auto t = Fetch(*tp_, ctx, tenant);
  if (!t) return t.Error();
  if (!t->has_limits()) return int64_t{watchmere::kMaxLogLabels};
  return t->limits().maxloglabels();
}

}  // namespace limits
