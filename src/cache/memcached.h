// A client of memcached servers over the text protocol. The configured
// host:port entries are resolved to addresses at start and again every
// RefreshInterval; a key goes to the address at CRC-32 (IEEE) of the key
// modulo the number of addresses. Every operation is bounded by Timeout.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "cache/cache.h"

namespace cache {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 and IPv6 addresses of host, as text; network is "ip".
  virtual base::Result<std::vector<std::string>> LookupIP(const base::ContextPtr& ctx, const std::string& network,
                                                          const std::string& host) = 0;
};

// The system resolver (getaddrinfo). A lookup that outlives its context is
// abandoned: the caller gets the context's error at once.
std::shared_ptr<Resolver> SystemResolver();

struct MemcachedConfig {
  std::vector<std::string> servers;  // host:port
  base::Logger logger;
  base::Duration timeout{0};                  // 0: DefaultTimeout
  int max_idle_conns = 0;                     // 0: DefaultMaxIdleConns
  base::Duration refresh_interval{0};         // 0: DefaultRefreshInterval
  std::shared_ptr<cache::Resolver> resolver;  // null: SystemResolver()
  // Paces the refresh task; the real clock when null. Not owned.
  base::Clock* clock = nullptr;
};

// The addresses of the entries, in entry order; entries that do not parse
// or resolve are logged and skipped.
std::vector<std::string> ResolveServers(const base::ContextPtr& ctx, const std::vector<std::string>& entries,
                                        Resolver& resolver, const base::Logger& logger);

// Empty, or why key cannot be used ("key cannot be empty", "key length %d
// exceeds maximum %d").
base::Error ValidateKey(const std::string& key);

// The expiration field memcached expects for ttl: whole seconds (0: never),
// or, beyond memcached's 30-day limit for relative times, the absolute Unix
// time now + ttl.
int64_t ExpirationField(base::Duration ttl, base::TimePoint now);

namespace internal {
class ServerPool;
}

class MemcachedClient : public Cache {
 public:
  static base::Result<std::shared_ptr<MemcachedClient>> New(const base::ContextPtr& ctx, MemcachedConfig cfg);
  ~MemcachedClient() override;

  base::Error Get(const base::ContextPtr& ctx, const std::string& key, Value* dst) override;
  base::Error Set(const base::ContextPtr& ctx, const std::string& key, const Value& v, base::Duration ttl) override;
  base::Error Delete(const base::ContextPtr& ctx, const std::string& key) override;
  base::Error Flush(const base::ContextPtr& ctx) override;
  // Stops the refresh task.
  void Close();

  // The addresses in use.
  std::vector<std::string> Servers() const;

 private:
  MemcachedClient() = default;
  void RefreshLoop(base::ContextPtr ctx);

  base::Logger logger_;
  std::vector<std::string> original_servers_;
  std::shared_ptr<Resolver> resolver_;
  base::Clock* clock_ = nullptr;
  base::Duration refresh_interval_{0};
  std::unique_ptr<internal::ServerPool> mc_;
  std::function<void()> cancel_;
  base::Thread refresher_;
};

}  // namespace cache
