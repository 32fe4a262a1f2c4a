/*
 * Looks up a tenant's label mode in the provider's run fields and adds context to a failed
 * lookup's error.
 */
#include "labelmode/labelmode.h"

namespace labelmode {

base::Result<watchmere::LabelMode> LabelMode::ForTenant(const base::ContextPtr& ctx, int64_t tenant) const {
  auto fields = provider_->GetRunFields(ctx, tenant);
  if (!fields) return base::Wrap("fetching tenant label mode", fields.Error());
  return fields->label_mode;
}

}  // namespace labelmode
