// The agent's own record of a check: a private deep copy of the API check
// whose identifiers are split into their local part and the region.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "pb/watchmere/check.h"
#include "pb/watchmere/checks.pb.h"

namespace model {

using GlobalID = int64_t;

struct LocalAndRegion {
  int64_t local;
  int64_t region;
};

// Splits a global identifier; anything that is not a valid one comes back
// unchanged with region 0.
LocalAndRegion GetLocalAndRegionIDs(GlobalID id);

class Check {
 public:
  Check() = default;

  // Fills this (empty) record from an API check through the codec, so the
  // record shares no nested data with the message it came from.
  base::Error FromSM(const watchmere::Check& api);

  // The embedded API check, with local Id and TenantId.
  const watchmere::Check& Api() const { return check_; }
  watchmere::Check& MutableApi() { return check_; }
  const watchmere::Check* operator->() const { return &check_; }
  watchmere::Check* operator->() { return &check_; }

  int64_t RegionId() const { return region_id_; }
  void SetRegionId(int64_t r) { region_id_ = r; }

  // Local identifiers joined with the region again; unchanged local values
  // when either part is out of range.
  int64_t GlobalID() const;
  int64_t GlobalTenantID() const;

  watchmere::CheckType Type() const { return watchmere::Type(check_); }
  watchmere::CheckClass Class() const { return watchmere::Class(check_); }
  std::string ConfigVersion() const { return watchmere::ConfigVersion(check_); }

 private:
  watchmere::Check check_;
  int64_t region_id_ = 0;
};

}  // namespace model
