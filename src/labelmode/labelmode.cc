#include "labelmode/labelmode.h"

namespace labelmode {

base::Result<watchmere::LabelMode> LabelMode::ForTenant(const base::ContextPtr& ctx, int64_t tenant) const {
  auto mode = provider_->GetLabelMode(ctx, tenant);
  if (!mode) return base::Wrap("fetching tenant label mode", mode.Error());
  return *mode;
}

}  // namespace labelmode
