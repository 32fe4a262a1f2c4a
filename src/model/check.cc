/*
 * Copies an API check by encoding and decoding it, then cuts its two identifiers down to their
 * local parts and keeps the check's region beside them, so that the global forms can be joined
 * again on demand.
 */
#include "model/check.h"

#include "pb/watchmere/codec.h"
#include "pb/watchmere/global_id.h"

namespace model {

LocalAndRegion GetLocalAndRegionIDs(model::GlobalID id) {
  auto r = watchmere::GlobalIDToLocalID(id);
  if (r.err) return {id, 0};
  return {r.local, r.region};
}

base::Error Check::FromSM(const watchmere::Check& api) {
  std::string data = watchmere::Marshal(api);
  if (base::Error err = watchmere::Unmarshal(data, &check_)) {
    return base::WrapText("failed to unmarshal data for check " + std::to_string(api.id()) + " tenant " +
                              std::to_string(api.tenantid()) + ": " + err.Text(),
                          err);
  }
  auto id = GetLocalAndRegionIDs(api.id());
  check_.set_id(id.local);
  region_id_ = id.region;
  // The tenant's own region is dropped, so GlobalTenantID joins with the check's region: check
  // -5003 with tenant -7002 gives -7003.
  if (api.tenantid() != 0) check_.set_tenantid(GetLocalAndRegionIDs(api.tenantid()).local);
  return base::Error();
}

int64_t Check::GlobalID() const {
  auto r = watchmere::LocalIDToGlobalID(check_.id(), region_id_);
  return r.err ? check_.id() : r.id;
}

int64_t Check::GlobalTenantID() const {
  auto r = watchmere::LocalIDToGlobalID(check_.tenantid(), region_id_);
  return r.err ? check_.tenantid() : r.id;
}

}  // namespace model
