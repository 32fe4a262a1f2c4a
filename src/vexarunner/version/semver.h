// Semantic versions (major.minor.patch[-prerelease][+build]) and the
// constraints checks use to pick a runner version: comparison operators
// (=, !=, >, >=, <, <=), tilde and caret ranges, hyphen ranges, wildcards
// (x, X, *), comma- or blank-separated conjunctions and "||" alternatives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexarunner::version {

class Semver {
 public:
  Semver() = default;
  Semver(uint64_t major, uint64_t minor, uint64_t patch, std::string prerelease = "")
      : major_(major), minor_(minor), patch_(patch), prerelease_(std::move(prerelease)) {}

  // Accepts an optional leading "v" and one to three numeric parts (missing
  // ones are 0).
  static base::Result<Semver> Parse(std::string_view text);

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  const std::string& Prerelease() const { return prerelease_; }
  // "1.2.3", "1.2.3-rc.1", "1.2.3+build".
  std::string String() const;

  // Precedence as semantic versioning orders it: build metadata ignored, a
  // prerelease below its release.
  int Compare(const Semver& o) const;
  bool operator==(const Semver& o) const { return Compare(o) == 0; }
  bool operator<(const Semver& o) const { return Compare(o) < 0; }

 private:
  uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::string prerelease_;
  std::string build_;
};

class Constraint {
 public:
  // "improper constraint: %s" for anything that is not a constraint.
  static base::Result<Constraint> Parse(std::string_view text);
  // A prerelease version satisfies a term only when the term's own version
  // carries a prerelease.
  bool Check(const Semver& v) const;

  // One bound of a range; absent bounds are open.
  struct Bound {
    bool set = false;
    Semver v;
    bool inclusive = false;
  };
  struct Term {
    Bound lo, hi;
    bool negate = false;  // "!=": outside the range
    bool allow_prerelease = false;
  };

 private:
  std::vector<std::vector<Term>> alternatives_;  // or of ands
};

}  // namespace vexarunner::version
