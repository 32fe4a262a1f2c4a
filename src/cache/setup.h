// Start-up's choice of the tenant cache from -cache-type,
// -memcached-servers, -cache-local-capacity and -cache-local-ttl.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "cache/cache.h"
#include "cache/memcached.h"

namespace cache {

// The value of -cache-type.
class Kind {
 public:
  Kind() = default;
  // Accepts exactly "auto", "local", "memcached" or "noop"; otherwise the
  // BasicError "unsupported cache type".
  base::Error Set(std::string_view text);
  const std::string& String() const { return text_; }

 private:
  std::string text_ = "auto";
};

struct SetupOptions {
  std::string kind = "auto";
  std::vector<std::string> memcached_servers;
  int64_t local_capacity = 10000;
  base::Duration local_ttl = std::chrono::minutes(5);
  // Start-up passes a child with "subsystem" = "cache".
  base::Logger logger;
  // Only for tests: the memcached client's resolver (system when null).
  std::shared_ptr<Resolver> resolver;
};

// The cache the options ask for. Fails only when memcached servers are
// configured and the client cannot be made ("failed to initialize memcached
// client: ..."). The memcached client's refresh task ends with ctx.
base::Result<std::shared_ptr<Cache>> SetupCache(const base::ContextPtr& ctx, const SetupOptions& opts);

// The local cache for this capacity and ttl, or the no-op cache when the
// local one cannot be made.
std::shared_ptr<Cache> SetupLocalCache(int64_t capacity, base::Duration ttl, const base::Logger& logger);

}  // namespace cache
