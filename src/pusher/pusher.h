// The seam between the agent core and the publishers: a payload of one
// tenant's series and log streams, the publisher that accepts it without
// waiting for delivery, and the factory that builds a publisher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "model/check.h"
#include "prom/types.h"
#include "tenants/provider.h"
#include "varn/push.h"

namespace metrics {
class Registerer;
}

namespace pusher {

// A tenant's global identifier.
using GlobalID = model::GlobalID;

using TenantProvider = tenants::TenantProvider;

// One unit of data for one tenant. Either list may be empty.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual GlobalID Tenant() const = 0;
  virtual const std::vector<prom::TimeSeries>& Metrics() const = 0;
  virtual const std::vector<varn::Stream>& Streams() const = 0;
  // The series as one snappy-compressed remote-write request, when the
  // payload was made in that form (null otherwise, and when there are no
  // series). A publisher that pushes that form sends it as it is.
  virtual std::shared_ptr<const std::string> CompressedMetrics() const { return nullptr; }
};

// Accepts payloads and delivers them in the background. Publish never
// waits for a store and is safe to call from many threads; delivery
// problems show only in log lines and metrics.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Publish(std::shared_ptr<const Payload> payload) = 0;
};

// Builds a publisher. The context bounds its life: when it ends the
// publisher stops and drops what it still holds. The publisher registers its
// metrics with the registerer.
using Factory =
    std::function<std::shared_ptr<Publisher>(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> tenants,
                                             base::Logger logger, metrics::Registerer& registerer)>;

// The local and region identifiers of a tenant for labels and log fields;
// an identifier that does not split gives itself and region 0.
struct TenantIDs {
  int64_t local = 0;
  int region = 0;
};
TenantIDs SplitTenantID(GlobalID id);

}  // namespace pusher
