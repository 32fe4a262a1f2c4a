#include "cals/cals.h"

namespace cals {

base::Result<std::vector<std::string>> CostAttributionLabels::Get(const base::ContextPtr& ctx, int64_t tenant) const {
  watchmere::TenantInfo info;
  info.set_id(tenant);
  auto t = provider_->GetTenant(ctx, info);
  if (!t) return base::WrapText(kErrTenantProvider.Text() + ": " + t.Error().Text(), kErrTenantProvider);
  return std::vector<std::string>(t->costattributionlabels().begin(), t->costattributionlabels().end());
}

}  // namespace cals
