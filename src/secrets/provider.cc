/*
 * Fetches tenants' secrets by name and keeps the plaintext in memory for a limited time. A lookup
 * tries the cache first; on a miss it reads the store's URL and token from the tenant, builds a
 * client for that store and asks it to decrypt the secret. The cache is shared between callers and
 * a sweeper thread, which runs from construction to destruction, so each access to it takes the
 * mutex.
 */
#include "secrets/provider.h"

#include <fmt/format.h>

#include <algorithm>

#include "model/check.h"

namespace secrets {
namespace {

// Tenant 12 and name "db" give "12:db". The number holds no colon, so the first colon ends the
// tenant part and names with colons cannot make two tenants collide.
std::string CacheKey(GlobalID tenant_id, const std::string& name) { return fmt::format("{}:{}", tenant_id, name); }

}  // namespace

base::Result<pxv::ClientWithResponses> PxvClientFactory::CreateClient(const std::string& url,
                                                                      const std::string& token) const {
  if (url.empty()) return base::New("PXV URL cannot be empty");
  if (token.empty()) return base::New("PXV token cannot be empty");
  // The token is captured by value because the editor is kept in the client and runs after this
  // call has returned.
  std::vector<pxv::ClientOption> options = {
      pxv::WithRequestEditorFn([token](const base::ContextPtr&, pxv::Request& r) {
        r.SetHeader("Authorization", "Bearer " + token);
        return base::Error();
      }),
      pxv::WithRequestEditorFn([](const base::ContextPtr&, pxv::Request& r) {
        r.SetHeader("Accept", "application/json");
        return base::Error();
      }),
  };
  // Without a doer the option is left out and the client library picks its own HTTP client.
  if (doer_) options.push_back(pxv::WithHttpClient(doer_));
  return pxv::ClientWithResponses::New(url, options);
}

Provider::Provider(std::shared_ptr<tenants::TenantProvider> tenants, base::Duration ttl, base::Logger logger,
                   base::Clock& clock, PxvClientFactory factory)
    : tenants_(std::move(tenants)),
      ttl_(ttl),
      logger_(logger.With({{"component", "secret-cache"}})),
      clock_(clock),
      factory_(std::move(factory)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  sweep_ctx_ = ctx;
  stop_sweep_ = cancel;
  // A tenth of the ttl, but at least 60 seconds: a ttl of one hour sweeps every 6 minutes, while
  // one of 5 minutes would give 30 seconds and is raised to 60.
  const base::Duration interval = std::max<base::Duration>(ttl_ / 10, std::chrono::seconds(60));
  // Started last, because the thread uses the clock and the context set above. The loop ends once
  // Sleep returns false.
  sweeper_ = std::thread([this, interval] {
    while (clock_.Sleep(sweep_ctx_, interval)) Sweep();
  });
}

Provider::~Provider() {
  // Cancel must precede join, or join would wait on a loop that nothing has told to stop. The join
  // keeps the thread from touching members after they are destroyed.
  stop_sweep_();
  sweeper_.join();
}

std::optional<std::string> Provider::CacheGet(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = cache_.find(key);
  // An entry counts as expired at the very instant of its expiry, as in Sweep. It is only hidden
  // here; erasing is left to Sweep.
  if (it == cache_.end() || clock_.Mono() >= it->second.expires) return std::nullopt;
  return it->second.value;
}

void Provider::CacheSet(const std::string& key, std::string value) {
  std::lock_guard<std::mutex> l(mu_);
  // Storing an existing key replaces the value and restarts its full ttl. With a ttl of zero the
  // entry is already expired at the next read.
  cache_[key] = Entry{std::move(value), clock_.Mono() + std::chrono::duration_cast<base::MonoTime::duration>(ttl_)};
}

void Provider::CacheDelete(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  cache_.erase(key);
}

void Provider::Sweep() {
  std::lock_guard<std::mutex> l(mu_);
  const base::MonoTime now = clock_.Mono();
  std::erase_if(cache_, [&](const auto& kv) { return now >= kv.second.expires; });
}

// Empties the cache but does not stop the sweeper, which runs until destruction. A later
// GetSecretValue fills the cache again.
void Provider::Close() {
  std::lock_guard<std::mutex> l(mu_);
  cache_.clear();
}

// Includes expired entries that have not been swept yet.
size_t Provider::CachedEntries() const {
  std::lock_guard<std::mutex> l(mu_);
  return cache_.size();
}

base::Result<std::optional<watchmere::SecretStore>> Provider::GetSecretCredentials(const base::ContextPtr& ctx,
                                                                                   GlobalID tenant_id) {
  if (logger_.Enabled(base::Level::kDebug)) {
    auto ids = model::GetLocalAndRegionIDs(tenant_id);
    logger_.Debug("getting secret credentials", {{"regionID", ids.region}, {"tenantId", ids.local}});
  }
  watchmere::TenantInfo info;
  info.set_id(tenant_id);
  auto tenant = tenants_->GetTenant(ctx, info);
  if (!tenant.Ok()) {
    logger_.Warn("failed to get tenant", {{"error", tenant.Error()}, {"tenantId", tenant_id}});
    return tenant.Error();
  }
  // A tenant without a store is a success with an empty optional, which lets callers tell it apart
  // from a failed tenant lookup.
  if (!tenant->has_secretstore()) return std::optional<watchmere::SecretStore>();
  return std::optional<watchmere::SecretStore>(tenant->secretstore());
}

// The mutex is held only inside the cache helpers, not during the tenant lookup or the request.
// Concurrent misses for one key may therefore each fetch the secret, and the last to store wins.
base::Result<std::string> Provider::GetSecretValue(const base::ContextPtr& ctx, GlobalID tenant_id,
                                                   const std::string& name) {
  const std::string key = CacheKey(tenant_id, name);
  if (auto hit = CacheGet(key)) {
    logger_.Debug("secret cache hit", {{"tenantId", tenant_id}, {"secretKey", name}});
    return std::move(*hit);
  }
  logger_.Debug("secret cache miss, fetching from PXV", {{"tenantId", tenant_id}, {"secretKey", name}});
  if (logger_.Enabled(base::Level::kDebug)) {
    auto ids = model::GetLocalAndRegionIDs(tenant_id);
    logger_.Debug("getting secret value", {{"regionID", ids.region}, {"tenantId", ids.local}, {"secretKey", name}});
  }

  auto store = GetSecretCredentials(ctx, tenant_id);
  if (!store.Ok()) return base::Wrap("failed to get secret store credentials", store.Error());
  // The Result was checked above; this tests the optional inside it.
  if (!*store) return base::New(fmt::format("no secret store configured for tenant {}", tenant_id));
  auto client = factory_.CreateClient((*store)->url(), (*store)->token());
  if (!client.Ok()) return base::Wrap("failed to create PXV client", client.Error());

  auto reply = client->DecryptSecretByIdWithResponse(ctx, name);
  if (!reply.Ok()) {
    logger_.Warn("network error fetching secret, leaving cache unchanged",
                 {{"error", reply.Error()}, {"tenantId", tenant_id}, {"secretKey", name}});
    return base::WrapText(fmt::format("failed to contact PXV for secret '{}': {}", name, reply.Error().Text()),
                          reply.Error());
  }
  // The key missed at the start, so a delete below removes either an expired entry or one that a
  // concurrent call stored meanwhile. Only 401 and 404 do so; another status, such as 503, says
  // nothing definite about the secret, and the entry stays.
  switch (reply->StatusCode()) {
    case 200: {
      // A 200 without a parsed body is an error, and nothing is cached for it.
      if (!reply->json200) return base::New(fmt::format("empty response from PXV for secret {}", name));
      std::string plaintext = reply->json200->plaintext;
      CacheSet(key, plaintext);
      logger_.Debug("secret fetched from PXV and cached", {{"tenantId", tenant_id}, {"secretKey", name}});
      return plaintext;
    }
    case 401:
      CacheDelete(key);
      logger_.Warn("unauthorized accessing secret in PXV, removed from cache",
                   {{"tenantId", tenant_id}, {"secretKey", name}});
      return base::New(fmt::format("unauthorized to access secret '{}' in PXV (401)", name));
    case 404:
      CacheDelete(key);
      logger_.Warn("secret not found in PXV, removed from cache", {{"tenantId", tenant_id}, {"secretKey", name}});
      return base::New(fmt::format("secret '{}' not found in PXV (404)", name));
    default:
      logger_.Warn("PXV returned error status, leaving cache unchanged",
                   {{"statusCode", reply->StatusCode()}, {"tenantId", tenant_id}, {"secretKey", name}});
      return base::New(fmt::format("PXV returned status {} for secret '{}'", reply->StatusCode(), name));
  }
}

std::shared_ptr<SecretProvider> NewSecretProvider(std::shared_ptr<tenants::TenantProvider> tenants, base::Duration ttl,
                                                  base::Logger logger) {
  return std::make_shared<Provider>(std::move(tenants), ttl, std::move(logger));
}

}  // namespace secrets
