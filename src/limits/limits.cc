/*
 * Picks a tenant's label limits from the provider's run fields, or fixed defaults.
 */
#include "limits/limits.h"

#include "pb/watchmere/validate.h"

namespace limits {

base::Result<int64_t> TenantLimits::MetricLabels(const base::ContextPtr& ctx, int64_t tenant) const {
  auto l = tp_->GetRunFields(ctx, tenant);
  if (!l) return l.Error();
  // Presence decides, not the value: a record holding 0 yields 0, not the default.
  if (!l->has_limits) return int64_t{watchmere::kMaxMetricLabels};
  return l->max_metric_labels;
}

base::Result<int64_t> TenantLimits::LogLabels(const base::ContextPtr& ctx, int64_t tenant) const {
  auto l = tp_->GetRunFields(ctx, tenant);
  if (!l) return l.Error();
  if (!l->has_limits) return int64_t{watchmere::kMaxLogLabels};
  return l->max_log_labels;
}

}  // namespace limits
