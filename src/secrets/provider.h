// Access to each tenant's secrets manager for the probers: the tenant's
// secret store (address and token, handed to the runner) and plaintexts of
// named secrets, fetched over the secrets manager's REST API and cached for
// a fixed time. Plaintexts and tokens never reach a log line or an error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "pb/watchmere/checks.pb.h"
#include "prober/interpolation/interpolation.h"
#include "secrets/pxv/client.h"
#include "tenants/provider.h"

namespace secrets {

using GlobalID = int64_t;

class SecretProvider : public prober::interpolation::SecretProvider {
 public:
  // The tenant's secret store; nullopt when it has none.
  virtual base::Result<std::optional<watchmere::SecretStore>> GetSecretCredentials(const base::ContextPtr& ctx,
                                                                                   GlobalID tenant_id) = 0;
};

// Makes a client for one store whose requests carry the token and ask for
// JSON. Holds no state.
class PxvClientFactory {
 public:
  explicit PxvClientFactory(std::shared_ptr<pxv::HttpRequestDoer> doer = nullptr) : doer_(std::move(doer)) {}
  // "PXV URL cannot be empty", "PXV token cannot be empty".
  base::Result<pxv::ClientWithResponses> CreateClient(const std::string& url, const std::string& token) const;

 private:
  std::shared_ptr<pxv::HttpRequestDoer> doer_;  // null: the default HTTP client
};

class Provider : public SecretProvider {
 public:
  // Entries live ttl; a sweep every max(ttl/10, 60 s) drops expired ones.
  // logger gets "component" = "secret-cache".
  Provider(std::shared_ptr<tenants::TenantProvider> tenants, base::Duration ttl, base::Logger logger,
           base::Clock& clock = base::RealClock(), PxvClientFactory factory = PxvClientFactory());
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  base::Result<std::optional<watchmere::SecretStore>> GetSecretCredentials(const base::ContextPtr& ctx,
                                                                           GlobalID tenant_id) override;
  base::Result<std::string> GetSecretValue(const base::ContextPtr& ctx, GlobalID tenant_id,
                                           const std::string& name) override;

  // Empties the cache.
  void Close();
  // Entries held, expired ones the sweep has not removed yet included.
  size_t CachedEntries() const;

 private:
  struct Entry {
    std::string value;
    base::MonoTime expires;
  };
  std::optional<std::string> CacheGet(const std::string& key) const;
  void CacheSet(const std::string& key, std::string value);
  void CacheDelete(const std::string& key);
  void Sweep();

  std::shared_ptr<tenants::TenantProvider> tenants_;
  base::Duration ttl_;
  base::Logger logger_;
  base::Clock& clock_;
  PxvClientFactory factory_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> cache_;
  base::ContextPtr sweep_ctx_;
  std::function<void()> stop_sweep_;
  std::thread sweeper_;
};

// The agent's provider over the tenant manager.
std::shared_ptr<SecretProvider> NewSecretProvider(std::shared_ptr<tenants::TenantProvider> tenants, base::Duration ttl,
                                                  base::Logger logger);

}  // namespace secrets
