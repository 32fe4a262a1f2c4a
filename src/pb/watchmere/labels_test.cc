/*
 * Checks the reserved-name list itself and that lookup by name is exact.
 */
#include "pb/watchmere/labels.h"

#include <gtest/gtest.h>

#include <set>

namespace watchmere {
namespace {

TEST(SystemLabels, ThirtyDistinctNamesInOrder) {
  EXPECT_EQ(kSystemLabels.size(), 30u);
  // A set drops duplicates, so 30 here means that no name is repeated.
  EXPECT_EQ(std::set<std::string_view>(kSystemLabels.begin(), kSystemLabels.end()).size(), 30u);
  EXPECT_EQ(kSystemLabels.front(), "check");
  // Sits between "serialnumber" and "source", out of alphabetical order, so sorting the list would
  // fail here.
  EXPECT_EQ(kSystemLabels[22], "wm_region");
  EXPECT_EQ(kSystemLabels.back(), "version");
  for (auto name : kSystemLabels) EXPECT_TRUE(IsSystemLabel(name)) << name;
}

TEST(SystemLabels, ExactMatchOnly) {
  for (const char* name : {"job", "wm_region", "config_version", "probe_success", "le"}) {
    EXPECT_TRUE(IsSystemLabel(name)) << name;
  }
  // Near misses: other letter case, a trailing space, and a reserved name behind a prefix.
  for (const char* name : {"Job", "region", "alert_sensitivity", "", "job ", "label_job", "JOB"}) {
    EXPECT_FALSE(IsSystemLabel(name)) << name;
  }
}

}  // namespace
}  // namespace watchmere
