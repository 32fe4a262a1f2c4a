// The v1 publisher: every payload is sent at once on a task of its own,
// with no queue. Each part (log streams, then series) goes through the
// client's retry loop under a 10 s limit, and a payload gets two attempts.
// Clients are cached per tenant and dropped when a store answers 401.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "pusher/client.h"
#include "pusher/metrics.h"
#include "pusher/pusher.h"

namespace pusher::v1 {

struct RemoteTarget {
  std::shared_ptr<Client> events;   // log store
  std::shared_ptr<Client> metrics;  // metrics store
};

class PublisherImpl : public Publisher {
 public:
  // clock times the retry loop's waits.
  PublisherImpl(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> tenants, base::Logger logger,
                Metrics metrics, base::Clock& clock = base::RealClock());
  // Ends the payload tasks (their pushes fail with the context's error) and
  // waits for them.
  ~PublisherImpl() override;

  // Starts a task for the payload and returns at once.
  void Publish(std::shared_ptr<const Payload> payload) override;

  // One payload's attempts, on the caller's thread.
  void Deliver(const base::ContextPtr& ctx, const Payload& payload);

 private:
  base::Result<RemoteTarget> GetClient(const base::ContextPtr& ctx, GlobalID tenant, bool refresh);
  base::Result<RemoteTarget> UpdateClient(const watchmere::Tenant& tenant);
  base::Result<size_t> PushEvents(const base::ContextPtr& ctx, Client& client,
                                  const std::vector<varn::Stream>& streams);
  base::Result<size_t> PushMetrics(const base::ContextPtr& ctx, Client& client,
                                   const std::vector<prom::TimeSeries>& series);
  void Count(const std::shared_ptr<metrics::CounterVec>& vec, const TenantIDs& ids, const char* type,
             std::vector<std::string> extra = {}, double n = 1);

  base::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<TenantProvider> tenants_;
  base::Logger logger_;
  Metrics metrics_;
  base::Clock& clock_;
  std::mutex clients_mutex_;
  std::map<GlobalID, RemoteTarget> clients_;
  base::TaskSet tasks_;  // last: its threads use the members above
};

// The v1 factory.
std::shared_ptr<Publisher> NewPublisher(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> tenants,
                                        base::Logger logger, metrics::Registerer& registerer);

}  // namespace pusher::v1
