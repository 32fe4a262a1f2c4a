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
  // The label mode of that record. Read for every run: a provider that can
  // answer without copying the whole record (secrets included) does so.
  virtual base::Result<watchmere::LabelMode> GetLabelMode(const base::ContextPtr& ctx, int64_t tenant) {
    watchmere::TenantInfo info;
    info.set_id(tenant);
    auto t = GetTenant(ctx, info);
    if (!t) return t.Error();
    return t->label_mode();
  }
};

}  // namespace tenants
