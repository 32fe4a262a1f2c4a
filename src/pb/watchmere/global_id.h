// Global identifiers: one negative number that carries a local identifier
// and the region it belongs to, -(local*1000 + region).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace watchmere {

// Multiplier that leaves the last three decimal digits for the region, so regions have to stay
// below it.
inline constexpr int64_t kMaxRegions = 1000;
inline constexpr int kMinRegionId = 1;
inline constexpr int kMaxRegionId = 999;
inline constexpr int64_t kBadId = 0;
inline constexpr int64_t kMinLocalId = 1;
// Largest local identifier for which local*1000 + 999 still fits in int64_t; one more would
// overflow with region 999.
inline constexpr int64_t kMaxLocalId = 9223372036854774;
// The value nearest zero: local 1 in region 1 gives -(1*1000 + 1).
inline constexpr int64_t kMaxGlobalId = -1001;
// The largest local identifier in region 999.
inline constexpr int64_t kMinGlobalId = -9223372036854774999;

// Keeps the refused number so that callers can read it back through base::As.
class BadRegionIDError : public base::ErrorNode {
 public:
  explicit BadRegionIDError(int64_t id) : id_(id) {}
  int64_t ID() const { return id_; }
  std::string Text() const override { return "bad region ID: " + std::to_string(id_); }

 private:
  int64_t id_;
};

class BadLocalIDError : public base::ErrorNode {
 public:
  explicit BadLocalIDError(int64_t id) : id_(id) {}
  int64_t ID() const { return id_; }
  std::string Text() const override { return "bad local ID: " + std::to_string(id_); }

 private:
  int64_t id_;
};

class BadGlobalIDError : public base::ErrorNode {
 public:
  explicit BadGlobalIDError(int64_t id) : id_(id) {}
  int64_t ID() const { return id_; }
  std::string Text() const override { return "bad global ID: " + std::to_string(id_); }

 private:
  int64_t id_;
};

inline bool IsRegionIDValid(int64_t region) { return region >= kMinRegionId && region <= kMaxRegionId; }
inline bool IsLocalIDValid(int64_t local) { return local >= kMinLocalId && local <= kMaxLocalId; }
// A range check alone: -2000 passes, though its region part is 0. GlobalIDToLocalID makes that
// second check.
inline bool IsGlobalIDValid(int64_t global) { return global >= kMinGlobalId && global <= kMaxGlobalId; }

struct GlobalIDResult {
  int64_t id = kBadId;
  base::Error err;
};

// On failure both numbers are 0, which is outside the valid range of either.
struct LocalIDResult {
  int64_t local = kBadId;
  int64_t region = 0;
  base::Error err;
};

// Range checks come before the arithmetic, so neither conversion can overflow.
GlobalIDResult LocalIDToGlobalID(int64_t local, int64_t region);
LocalIDResult GlobalIDToLocalID(int64_t global);

}  // namespace watchmere
