// The tenant cache: encoded values under text keys, kept in process (Local),
// in memcached servers (MemcachedClient) or nowhere (Noop). Every kind is
// safe for concurrent use.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cache/encoding.h"
#include "error_types/error_types.h"

namespace cache {

inline constexpr std::chrono::milliseconds kDefaultTimeout{100};
inline constexpr int kDefaultMaxIdleConns = 2;
inline constexpr std::chrono::seconds kDefaultRefreshInterval{60};
inline constexpr std::chrono::seconds kDnsResolveTimeout{5};
inline constexpr size_t kMaxKeyLength = 250;

// The result of Get for a key that holds nothing (a BasicError).
inline const base::Error kErrCacheMiss = error_types::Basic("cache miss");

class Cache {
 public:
  virtual ~Cache() = default;
  // Decodes the value under key into *dst; ErrCacheMiss when there is none.
  virtual base::Error Get(const base::ContextPtr& ctx, const std::string& key, Value* dst) = 0;
  // Stores v under key; a ttl of 0 means the kind's default.
  virtual base::Error Set(const base::ContextPtr& ctx, const std::string& key, const Value& v, base::Duration ttl) = 0;
  virtual base::Error Delete(const base::ContextPtr& ctx, const std::string& key) = 0;
  virtual base::Error Flush(const base::ContextPtr& ctx) = 0;
};

}  // namespace cache
