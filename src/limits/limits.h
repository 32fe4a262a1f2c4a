// A tenant's limits on the labels of its metrics and log streams.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "tenants/provider.h"

namespace limits {

class TenantLimits {
 public:
  explicit TenantLimits(std::shared_ptr<tenants::TenantProvider> tp) : tp_(std::move(tp)) {}

  // The tenant's limit on metric labels: its Limits record's value, 0
  // included, or 22 when it has no Limits record. The provider's error is
  // returned as it came.
  base::Result<int64_t> MetricLabels(const base::ContextPtr& ctx, int64_t tenant) const;
  // Likewise for log labels, 15 without a Limits record.
  base::Result<int64_t> LogLabels(const base::ContextPtr& ctx, int64_t tenant) const;

 private:
  std::shared_ptr<tenants::TenantProvider> tp_;
};

inline std::shared_ptr<TenantLimits> NewTenantLimits(std::shared_ptr<tenants::TenantProvider> tp) {
  return std::make_shared<TenantLimits>(std::move(tp));
}

}  // namespace limits
