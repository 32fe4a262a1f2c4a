// The tenant manager: the one place that knows tenants' records. It keeps
// them in the tenant cache with a validity time, takes the tenants that the
// change stream and ad-hoc requests push through the tenant channel, and
// fetches a missing or expired tenant from the API, one fetch at a time per
// tenant, falling back to the expired copy when the fetch fails.
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "cache/cache.h"
#include "pb/watchmere/api_client.h"
#include "pb/watchmere/checks.pb.h"
#include "tenants/provider.h"

namespace tenants {

using TenantChan = base::Chan<watchmere::Tenant>;

// How long one GetTenant call to the API may take (the keep-alive's bound).
inline constexpr base::Duration kFetchTimeout = std::chrono::seconds(30);

class Manager : public TenantProvider {
 public:
  // Starts the task that applies pushed tenants; it runs until ctx ends or
  // the manager is destroyed. timeout is the base validity period (start-up
  // passes 15 min). The logger should carry "subsystem" = "tenant_manager".
  // fetch_timeout bounds one GetTenant call: a stuck API must not hold the
  // tenant's fetch lock, and with it the tenant channel, for long.
  Manager(const base::ContextPtr& ctx, std::shared_ptr<watchmere::TenantsClient> client,
          std::shared_ptr<TenantChan> tenant_ch, base::Duration timeout, std::shared_ptr<cache::Cache> cache,
          base::Logger logger, base::Clock& clock = base::RealClock(), base::Duration fetch_timeout = kFetchTimeout);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The tenant whose global identifier is info.id(): from the cache while
  // valid, else from the API; an expired copy when the fetch fails. The
  // fetch error is returned unchanged when there is no copy at all.
  base::Result<watchmere::Tenant> GetTenant(const base::ContextPtr& ctx, const watchmere::TenantInfo& info) override;
  // From a cached record still valid, only the run fields are read;
  // otherwise as GetTenant.
  base::Result<RunFields> GetRunFields(const base::ContextPtr& ctx, int64_t tenant) override;

  // Until when a tenant fetched or pushed now may be served without asking
  // the API again.
  base::TimePoint CalculateValidUntil(const watchmere::Tenant& tenant);

 private:
  void Run(const base::ContextPtr& ctx);
  void UpdateTenant(const watchmere::Tenant& tenant);
  std::shared_ptr<std::mutex> FetchMutex(int64_t id);

  std::shared_ptr<watchmere::TenantsClient> client_;
  std::shared_ptr<TenantChan> tenant_ch_;
  base::Duration timeout_;
  base::Duration fetch_timeout_;
  std::shared_ptr<cache::Cache> cache_;
  base::Logger logger_;
  base::Clock& clock_;

  std::mutex fetch_mutexes_mu_;
  std::unordered_map<int64_t, std::shared_ptr<std::mutex>> fetch_mutexes_;

  std::mutex rand_mu_;
  std::mt19937_64 rand_;

  std::function<void()> cancel_;
  base::Thread task_;
};

// The manager, started, as start-up hands it to the tenant's users.
inline std::shared_ptr<Manager> NewManager(const base::ContextPtr& ctx,
                                           std::shared_ptr<watchmere::TenantsClient> client,
                                           std::shared_ptr<TenantChan> tenant_ch, base::Duration timeout,
                                           std::shared_ptr<cache::Cache> cache, base::Logger logger,
                                           base::Clock& clock = base::RealClock()) {
  return std::make_shared<Manager>(ctx, std::move(client), std::move(tenant_ch), timeout, std::move(cache),
                                   std::move(logger), clock);
}

// The cache key of a tenant: "tenant:<id>".
std::string TenantKey(int64_t id);

}  // namespace tenants
