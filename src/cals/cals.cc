/*
 * Takes the label names from a tenant's run fields and turns a provider failure into an error
 * matching kErrTenantProvider.
 */
#include "cals/cals.h"

namespace cals {

base::Result<std::vector<std::string>> CostAttributionLabels::Get(const base::ContextPtr& ctx, int64_t tenant) const {
  auto fields = provider_->GetRunFields(ctx, tenant);
  if (!fields) return base::WrapText(kErrTenantProvider.Text() + ": " + fields.Error().Text(), kErrTenantProvider);
  return std::move(fields->cost_attribution_labels);
}

}  // namespace cals
