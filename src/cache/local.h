// The in-process cache: at most MaxCapacity entries, each expiring a fixed
// time after it was written; when full, the least recently used entry makes
// room.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/logger.h"
#include "cache/cache.h"

namespace cache {

struct LocalConfig {
  int64_t initial_capacity = 0;
  int64_t max_capacity = 0;
  // Lifetime of entries set with a ttl of 0; 0 or less means 24 h.
  base::Duration default_ttl{0};
  base::Logger logger;
  // Time source for expiry; the real clock when null. Not owned.
  base::Clock* clock = nullptr;
};

class Local : public Cache {
 public:
  // Fails on a MaxCapacity of 0 or less.
  static base::Result<std::shared_ptr<Local>> New(LocalConfig cfg);

  base::Error Get(const base::ContextPtr& ctx, const std::string& key, Value* dst) override;
  base::Error Set(const base::ContextPtr& ctx, const std::string& key, const Value& v, base::Duration ttl) override;
  base::Error Delete(const base::ContextPtr& ctx, const std::string& key) override;
  base::Error Flush(const base::ContextPtr& ctx) override;

  // Drops the entries that have expired.
  void Close();
  // Entries held, expired ones not counted.
  int64_t Size();
  int64_t Capacity() const { return max_capacity_; }

 private:
  struct Entry {
    std::string key;
    std::string bytes;
    base::MonoTime expires;
  };
  using List = std::list<Entry>;

  Local(LocalConfig cfg);
  void RemoveExpiredLocked(base::MonoTime now);

  base::Logger logger_;
  base::Clock& clock_;
  base::Duration default_ttl_;  // as given (for Set's ttl of 0)
  base::Duration store_ttl_;    // the store's own expiry: default_ttl_ or 24 h
  int64_t initial_capacity_;
  int64_t max_capacity_;

  std::mutex mu_;
  List lru_;  // most recently used first
  std::unordered_map<std::string, List::iterator> index_;
};

}  // namespace cache
