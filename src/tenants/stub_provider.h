// A TenantProvider for tests: answers every request with one fixed record
// or one fixed error, and remembers the tenant last asked for.
#pragma once

#include <cstdint>

#include "tenants/provider.h"

namespace tenants {

class StubProvider : public TenantProvider {
 public:
  base::Result<watchmere::Tenant> GetTenant(const base::ContextPtr&, const watchmere::TenantInfo& info) override {
    asked = info.id();
    if (err) return err;
    return tenant;
  }
  watchmere::Tenant tenant;
  base::Error err;
  int64_t asked = 0;
};

}  // namespace tenants
