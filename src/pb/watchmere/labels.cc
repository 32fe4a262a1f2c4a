/*
 * Answers reserved-name lookups from a hash set built on the first call.
 */
#include "pb/watchmere/labels.h"

#include <unordered_set>

namespace watchmere {

bool IsSystemLabel(std::string_view name) {
  // Not deleted, so lookups still work during static destruction.
  static const auto* set = new std::unordered_set<std::string_view>(kSystemLabels.begin(), kSystemLabels.end());
  return set->count(name) != 0;
}

}  // namespace watchmere
