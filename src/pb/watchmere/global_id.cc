#include "pb/watchmere/global_id.h"

namespace watchmere {

GlobalIDResult LocalIDToGlobalID(int64_t local, int64_t region) {
  if (!IsLocalIDValid(local)) return {BadID, base::Make<BadLocalIDError>(local)};
  if (!IsRegionIDValid(region)) return {BadID, base::Make<BadRegionIDError>(region)};
  return {-(local * MaxRegions + region), base::Error()};
}

LocalIDResult GlobalIDToLocalID(int64_t global) {
  if (!IsGlobalIDValid(global)) return {BadID, 0, base::Make<BadGlobalIDError>(global)};
  int64_t magnitude = -global;
  int64_t local = magnitude / MaxRegions;
  int64_t region = magnitude - local * MaxRegions;
  if (!IsRegionIDValid(region)) return {BadID, 0, base::Make<BadGlobalIDError>(global)};
  return {local, region, base::Error()};
}

}  // namespace watchmere
