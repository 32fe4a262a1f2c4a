#include "labelmode/labelmode.h"

namespace labelmode {

base::Result<watchmere::LabelMode> LabelMode::ForTenant(const base::ContextPtr& ctx, int64_t tenant) const {
  watchmere::TenantInfo info;
  info.set_id(tenant);
  auto t = provider_->GetTenant(ctx, info);
  if (!t) return base::Wrap("fetching tenant label mode", t.Error());
  return t->label_mode();
}

}  // namespace labelmode
