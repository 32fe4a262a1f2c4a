// What the tests of the module probers (TCP, gRPC) share: a check with a
// timeout and a captured logger, the IP protocol each IP version setting
// becomes, and the metric families a run registered.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/logger.h"
#include "metrics/registry.h"
#include "model/check.h"
#include "pb/watchmere/checks.pb.h"

namespace prober::testutil {

class ModuleProberTest : public ::testing::Test {
 protected:
  void SetUp() override { check_->set_timeout(3000); }

  model::Check check_;
  std::shared_ptr<base::CaptureSink> sink_ = std::make_shared<base::CaptureSink>();
  base::Logger log_{sink_, "test"};
};

struct IpVersionCase {
  watchmere::IpVersion version;
  std::string protocol;
  bool fallback;
};

// Every setting, an unknown value among them.
inline std::vector<IpVersionCase> IpVersionCases() {
  return {{watchmere::Any, "ip6", true},
          {watchmere::V4, "ip4", false},
          {watchmere::V6, "ip6", false},
          {static_cast<watchmere::IpVersion>(17), "", false}};
}

inline std::set<std::string> FamilyNames(metrics::Registry& registry) {
  std::vector<metrics::model::MetricFamily> fams;
  if (auto err = registry.Gather(&fams)) ADD_FAILURE() << err.Text();
  std::set<std::string> names;
  for (const auto& f : fams) names.insert(f.name);
  return names;
}

}  // namespace prober::testutil
