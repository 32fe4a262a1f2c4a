// Where components learn a tenant's record (stores, secret store): the
// tenant manager implements it; publishers and the secret provider use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pb/watchmere/checks.pb.h"

namespace tenants {

// The fields of a tenant's record that every run of its checks reads.
struct RunFields {
  watchmere::LabelMode label_mode = watchmere::LabelMode{};
  bool has_limits = false;  // whether the record carries a limits message
  int64_t max_metric_labels = 0;
  int64_t max_log_labels = 0;
  std::vector<std::string> cost_attribution_labels;
};

class TenantProvider {
 public:
  virtual ~TenantProvider() = default;
  // The record of the tenant whose global identifier is info.id().
  virtual base::Result<watchmere::Tenant> GetTenant(const base::ContextPtr& ctx, const watchmere::TenantInfo& info) = 0;
  // The run fields of that record. Read for every run: a provider that can
  // answer without copying the whole record (secrets included) does so.
  virtual base::Result<RunFields> GetRunFields(const base::ContextPtr& ctx, int64_t tenant) {
    watchmere::TenantInfo info;
    info.set_id(tenant);
    auto t = GetTenant(ctx, info);
    if (!t) return t.Error();
    return RunFields{t->label_mode(), t->has_limits(), t->limits().maxmetriclabels(), t->limits().maxloglabels(),
                     std::vector<std::string>(t->costattributionlabels().begin(), t->costattributionlabels().end())};
  }
};

}  // namespace tenants
