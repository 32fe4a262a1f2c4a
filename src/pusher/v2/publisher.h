// The v2 publisher: one slot per tenant holding the tenant's current
// payload handler, run by one slot task that replaces the handler by its
// successor. The tenant pusher queues compressed requests and pushes them;
// the delay and discard handlers react to what ended it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/task_group.h"
#include "pusher/pusher.h"
#include "pusher/v2/options.h"
#include "pusher/v2/queue.h"

namespace pusher::v2 {

class PayloadHandler {
 public:
  virtual ~PayloadHandler() = default;
  virtual void Publish(const std::shared_ptr<const Payload>& payload) = 0;
  // Runs until done; the successor, or null to clear the slot.
  virtual std::shared_ptr<PayloadHandler> Run(const base::ContextPtr& ctx) = 0;
};

// "tenant is idle"
const base::Error& ErrTenantIdle();
// A tenant push error around "max life time exceeded".
const base::Error& ErrMaxLifeTimeExceeded();

class TenantPusher : public PayloadHandler, public std::enable_shared_from_this<TenantPusher> {
 public:
  TenantPusher(GlobalID tenant, std::shared_ptr<TenantProvider> provider, PusherOptions tenant_options);
  void Publish(const std::shared_ptr<const Payload>& payload) override;
  std::shared_ptr<PayloadHandler> Run(const base::ContextPtr& ctx) override;

  Queue& MetricsQueue() { return metrics_; }
  Queue& LogsQueue() { return logs_; }

 private:
  base::Error RunPushers(const base::ContextPtr& ctx);
  // A store is missing when the record has none or its address is empty.
  static bool HasStore(const watchmere::Tenant& t, bool (watchmere::Tenant::*has)() const,
                       const watchmere::RemoteInfo& (watchmere::Tenant::*remote)() const);
  // Warns about each missing store once per change of the tenant's record.
  void ReportMissingStores(const watchmere::Tenant& t, bool has_metrics, bool has_logs);

  GlobalID tenant_id_;
  std::atomic<uint64_t> push_counter_{0};
  std::shared_ptr<TenantProvider> provider_;
  PusherOptions options_;
  PusherOptions metrics_options_;
  PusherOptions logs_options_;
  Queue metrics_;
  Queue logs_;
  std::string reported_tenant_;  // the record ReportMissingStores last saw
};

class DelayPusher : public PayloadHandler {
 public:
  DelayPusher(std::shared_ptr<PayloadHandler> next, base::Duration delay, base::Clock* clock)
      : next_(std::move(next)), delay_(delay), clock_(clock) {}
  void Publish(const std::shared_ptr<const Payload>& payload) override { next_->Publish(payload); }
  std::shared_ptr<PayloadHandler> Run(const base::ContextPtr& ctx) override;

 private:
  std::shared_ptr<PayloadHandler> next_;
  base::Duration delay_;
  base::Clock* clock_;
};

class DiscardPusher : public PayloadHandler {
 public:
  DiscardPusher(base::Duration duration, PusherOptions options) : duration_(duration), options_(std::move(options)) {}
  void Publish(const std::shared_ptr<const Payload>& payload) override;
  std::shared_ptr<PayloadHandler> Run(const base::ContextPtr& ctx) override;

 private:
  base::Duration duration_;
  PusherOptions options_;
};

class PublisherImpl : public Publisher {
 public:
  PublisherImpl(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> provider, PusherOptions options);
  // Ends every slot task (their queued data is dropped) and waits for them.
  ~PublisherImpl() override;

  void Publish(std::shared_ptr<const Payload> payload) override;

  // For tests: the slot's handler.
  std::shared_ptr<PayloadHandler> GetHandler(GlobalID tenant);
  size_t Slots();

 private:
  // Swaps the slot's handler from old to next when old is still there.
  std::pair<std::shared_ptr<PayloadHandler>, bool> ReplaceHandler(GlobalID tenant,
                                                                  const std::shared_ptr<PayloadHandler>& old,
                                                                  std::shared_ptr<PayloadHandler> next);
  void RunHandler(GlobalID tenant, std::shared_ptr<PayloadHandler> h);
  void StartSlotTask(GlobalID tenant, std::shared_ptr<PayloadHandler> h);

  base::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<TenantProvider> provider_;
  PusherOptions options_;
  std::mutex handler_mutex_;
  std::map<GlobalID, std::shared_ptr<PayloadHandler>> handlers_;
  base::TaskSet tasks_;  // slot tasks; last: their threads use the members above
};

// The v2 factory.
std::shared_ptr<Publisher> NewPublisher(const base::ContextPtr& ctx, std::shared_ptr<TenantProvider> provider,
                                        base::Logger logger, metrics::Registerer& registerer);
// The same with options chosen by the caller (tests, benchmarks).
std::shared_ptr<PublisherImpl> NewPublisherWithOptions(const base::ContextPtr& ctx,
                                                       std::shared_ptr<TenantProvider> provider, PusherOptions options);

}  // namespace pusher::v2
