/*
 * Builds the default options and derives copies of them for one tenant and one data type, so that
 * the logger and metrics a queue uses already carry its labels.
 */
#include "pusher/v2/options.h"

#include "pusher/pusher.h"
#include "version/version.h"

#include <random>

namespace pusher::v2 {

PusherOptions DefaultPusherOptions() {
  PusherOptions o;
  o.user_agent = version::UserAgent();
  o.random = [] {
    // Each thread seeds its own generator once, so concurrent callers need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  };
  return o;
}

PusherOptions PusherOptions::WithTenant(int64_t global_id) const {
  PusherOptions o = *this;
  TenantIDs ids = SplitTenantID(global_id);
  o.logger = logger.With({{"region", ids.region}, {"tenant", ids.local}});
  o.metrics = metrics.WithTenant(ids.local, ids.region);
  return o;
}

PusherOptions PusherOptions::WithType(const std::string& type) const {
  PusherOptions o = *this;
  o.logger = logger.With({{"type", type}});
  o.metrics = metrics.WithType(type);
  return o;
}

}  // namespace pusher::v2
