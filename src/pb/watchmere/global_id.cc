/*
 * Packs a local identifier and a region into one negative number and splits it again by division
 * and remainder, returning refused input as an error inside the result.
 */
#include "pb/watchmere/global_id.h"

namespace watchmere {

GlobalIDResult LocalIDToGlobalID(int64_t local, int64_t region) {
  if (!IsLocalIDValid(local)) return {kBadId, base::Make<BadLocalIDError>(local)};
  if (!IsRegionIDValid(region)) return {kBadId, base::Make<BadRegionIDError>(region)};
  return {-(local * kMaxRegions + region), base::Error()};
}

LocalIDResult GlobalIDToLocalID(int64_t global) {
  if (!IsGlobalIDValid(global)) return {kBadId, 0, base::Make<BadGlobalIDError>(global)};
  int64_t magnitude = -global;
  int64_t local = magnitude / kMaxRegions;
  int64_t region = magnitude - local * kMaxRegions;
  // -2000 is in range but splits into 2 and region 0, which packing cannot produce.
  if (!IsRegionIDValid(region)) return {kBadId, 0, base::Make<BadGlobalIDError>(global)};
  return {local, region, base::Error()};
}

}  // namespace watchmere
