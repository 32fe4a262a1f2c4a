// A tenant's label mode: how the user labels of its checks are written.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "pb/watchmere/checks.pb.h"
#include "tenants/provider.h"

namespace labelmode {

class LabelMode {
 public:
  explicit LabelMode(std::shared_ptr<tenants::TenantProvider> provider) : provider_(std::move(provider)) {}

  // The tenant's label mode. On error "fetching tenant label mode: ..."; a
  // caller then writes labels as LABEL_MODE_UNPREFIXED (ModeOnError).
  base::Result<watchmere::LabelMode> ForTenant(const base::ContextPtr& ctx, int64_t tenant) const;

 private:
  std::shared_ptr<tenants::TenantProvider> provider_;
};

// The mode to use when a tenant's mode cannot be had.
inline constexpr watchmere::LabelMode kModeOnError = watchmere::LABEL_MODE_UNPREFIXED;

inline std::shared_ptr<LabelMode> New(std::shared_ptr<tenants::TenantProvider> provider) {
  return std::make_shared<LabelMode>(std::move(provider));
}

}  // namespace labelmode
