// A tenant's cost-attribution labels: the names of the check labels whose
// values attribute executions to cost centres.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tenants/provider.h"

namespace cals {

// "fetching tenant data": the errors of CostAttributionLabels match it.
inline const base::Error kErrTenantProvider = base::New("fetching tenant data");

class CostAttributionLabels {
 public:
  explicit CostAttributionLabels(std::shared_ptr<tenants::TenantProvider> provider) : provider_(std::move(provider)) {}

  // The tenant's label names as the API gives them (possibly none). On error
  // "fetching tenant data: <cause>", matching ErrTenantProvider; the cause
  // is only in the text.
  base::Result<std::vector<std::string>> Get(const base::ContextPtr& ctx, int64_t tenant) const;

 private:
  std::shared_ptr<tenants::TenantProvider> provider_;
};

inline std::shared_ptr<CostAttributionLabels> NewCostAttributionLabels(
    std::shared_ptr<tenants::TenantProvider> provider) {
  return std::make_shared<CostAttributionLabels>(std::move(provider));
}

}  // namespace cals
