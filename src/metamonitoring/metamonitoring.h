// The self-metrics push: once the check updater hands over the registered
// probe, the agent's own counters, gauges and untyped metrics are published
// at a fixed interval as remote-write series to the probe's own tenant.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "metrics/model.h"
#include "metrics/registry.h"
#include "pb/watchmere/checks.pb.h"
#include "prom/types.h"
#include "pusher/pusher.h"

namespace metamonitoring {

// "timed out waiting for probes tenant id"
const base::Error& ErrTenantTimeout();

inline constexpr base::Duration kDefaultInterval = std::chrono::minutes(1);

struct HandlerOpts {
  base::Logger logger;
  std::shared_ptr<metrics::Gatherer> registry;
  std::shared_ptr<pusher::Publisher> publisher;
  // 0: taken from the probe that arrives on ProbeCh.
  pusher::GlobalID tenant_id = 0;
  // 0: defaultInterval.
  base::Duration interval{0};
  std::shared_ptr<base::Chan<watchmere::Probe>> probe_ch;
  // The cluster node's name; empty without clustering.
  std::string instance;
  base::Clock* clock = nullptr;  // the real clock when null; not owned
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Error Run(const base::ContextPtr& ctx) = 0;
};

std::unique_ptr<Handler> NewHandler(HandlerOpts opts);

// One series per counter, gauge and untyped metric, labelled __name__,
// probe, instance (when not empty) and the metric's own labels, with one
// sample at t.
std::vector<prom::TimeSeries> MfsToTimeseries(base::TimePoint t,
                                              const std::vector<metrics::model::MetricFamily>& families,
                                              const std::string& probe, const std::string& instance);

}  // namespace metamonitoring
