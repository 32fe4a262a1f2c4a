// Where components learn a tenant's record (stores, secret store): the
// tenant manager implements it; publishers and the secret provider use it.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "pb/watchmere/checks.pb.h"

namespace tenants {

class TenantProvider {
 public:
  virtual ~TenantProvider() = default;
  // The record of the tenant whose global identifier is info.id().
  virtual base::Result<watchmere::Tenant> GetTenant(const base::ContextPtr& ctx, const watchmere::TenantInfo& info) = 0;
};

}  // namespace tenants
