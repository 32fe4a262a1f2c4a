// Feature collection: the set of feature names given with -features.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace feature {

// Names in use.
inline constexpr char kVexa[] = "vexa";
inline constexpr char kProtocolSecrets[] = "protocol-secrets";
inline constexpr char kExperimentalDnsProber[] = "experimental-dns-prober";
inline constexpr char kTraceroute[] = "traceroute";  // retired; only recognised

// "invalid feature collection": Set on a collection that does not exist.
const base::Error& ErrInvalidCollection();

class Collection {
 public:
  // Adds the comma-separated names of text (blanks around names trimmed,
  // empty names skipped). Never fails on an existing collection.
  base::Error Set(std::string_view text);
  // The names in ascending byte order joined by ","; "" when empty.
  std::string String() const;
  bool IsSet(std::string_view name) const { return names_.find(name) != names_.end(); }

 private:
  std::set<std::string, std::less<>> names_;
};

Collection NewCollection();

// Forms that accept an absent collection, which holds no feature.
base::Error Set(Collection* c, std::string_view text);
bool IsSet(const Collection* c, std::string_view name);

}  // namespace feature
