/*
 * Keeps encoded values in a recency list, with a hash index from key to list node, both guarded by
 * one mutex. Set encodes before taking the lock and Get decodes after releasing it, so user
 * conversion code does not run while other callers wait. Expired entries are dropped lazily: by a
 * Get of that key, by a Set that finds the cache full, and by Size and Close. Each list node has
 * exactly one index entry, so every removal must touch both containers.
 */
#include "cache/local.h"

#include <fmt/format.h>

#include "base/timefmt.h"

namespace cache {

namespace {
constexpr base::Duration kStoreDefaultTTL = std::chrono::hours(24);
}

using base::FormatDuration;

base::Result<std::shared_ptr<Local>> Local::New(LocalConfig cfg) {
  if (cfg.max_capacity <= 0) return base::New(fmt::format("max capacity must be positive, got {}", cfg.max_capacity));
  auto c = std::shared_ptr<Local>(new Local(std::move(cfg)));
  c->logger_.Info("local cache initialized", {{"max_capacity", c->max_capacity_},
                                              {"initial_capacity", c->initial_capacity_},
                                              {"default_ttl", FormatDuration(c->default_ttl_)}});
  return c;
}

Local::Local(LocalConfig cfg)
    : logger_(cfg.logger.With({{"component", "cache"}, {"type", "local"}})),
      clock_(cfg.clock ? *cfg.clock : base::RealClock()),
      default_ttl_(cfg.default_ttl),
      store_ttl_(cfg.default_ttl > base::Duration::zero() ? cfg.default_ttl : kStoreDefaultTTL),
      initial_capacity_(cfg.initial_capacity),
      max_capacity_(cfg.max_capacity) {
  // The hint is capped at max_capacity, so an oversized initial_capacity cannot reserve buckets
  // that would stay unused.
  if (cfg.initial_capacity > 0) index_.reserve(static_cast<size_t>(std::min(cfg.initial_capacity, cfg.max_capacity)));
}

base::Error Local::Get(const base::ContextPtr&, const std::string& key, Value* dst) {
  std::string bytes;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = index_.find(key);
    if (it != index_.end() && it->second->expires <= clock_.Mono()) {
      // The list node goes first: it->second is stored in the index entry and is gone once that is
      // erased.
      lru_.erase(it->second);
      index_.erase(it);
      it = index_.end();
    }
    if (it == index_.end()) {
      logger_.Debug("local cache miss", {{"key", key}});
      return kErrCacheMiss;
    }
    // Splicing relinks the node without copying it, so the iterator held in index_ stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    bytes = it->second->bytes;
  }
  if (auto err = Decode(bytes, dst)) {
    logger_.Error("failed to decode value", {{"key", key}, {"error", err}});
    return base::Wrap("cache get", err);
  }
  logger_.Debug("local cache hit", {{"key", key}, {"size", bytes.size()}});
  return {};
}

base::Error Local::Set(const base::ContextPtr&, const std::string& key, const Value& v, base::Duration ttl) {
  auto bytes = Encode(v);
  if (!bytes) {
    logger_.Error("failed to encode value", {{"key", key}, {"error", bytes.Error()}});
    return base::Wrap("cache set", bytes.Error());
  }
  // A ttl of 0 takes the configured default; if the result is still 0 or less, store_ttl_ decides.
  // With a default of 0, Set with ttl 0 lives 24 h, while the log line below reports the ttl as 0.
  if (ttl == base::Duration::zero()) ttl = default_ttl_;
  auto lifetime = ttl > base::Duration::zero() ? ttl : store_ttl_;
  size_t size = bytes->size();
  {
    std::lock_guard<std::mutex> l(mu_);
    auto now = clock_.Mono();
    auto expires = now + std::chrono::duration_cast<base::MonoTime::duration>(lifetime);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->bytes = std::move(*bytes);
      it->second->expires = expires;
      lru_.splice(lru_.begin(), lru_, it->second);
    } else {
      if (static_cast<int64_t>(index_.size()) >= max_capacity_) RemoveExpiredLocked(now);
      // Purging expired entries may already have made room; only if not does the tail, the least
      // recently used entry, go. Its key is read before pop_back destroys it.
      while (static_cast<int64_t>(index_.size()) >= max_capacity_ && !lru_.empty()) {
        index_.erase(lru_.back().key);
        lru_.pop_back();
      }
      lru_.push_front(Entry{key, std::move(*bytes), expires});
      index_[key] = lru_.begin();
    }
  }
  logger_.Debug("local cache set", {{"key", key}, {"ttl", FormatDuration(ttl)}, {"size", size}});
  return {};
}

base::Error Local::Delete(const base::ContextPtr&, const std::string& key) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.erase(it->second);
      index_.erase(it);
    }
  }
  logger_.Debug("local cache delete", {{"key", key}});
  return {};
}

base::Error Local::Flush(const base::ContextPtr&) {
  {
    std::lock_guard<std::mutex> l(mu_);
    lru_.clear();
    index_.clear();
  }
  logger_.Info("local cache flushed");
  return {};
}

// Live entries stay readable afterwards, since nothing marks the cache as closed.
void Local::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    RemoveExpiredLocked(clock_.Mono());
  }
  logger_.Info("local cache closed");
}

int64_t Local::Size() {
  std::lock_guard<std::mutex> l(mu_);
  RemoveExpiredLocked(clock_.Mono());
  return static_cast<int64_t>(index_.size());
}

// The caller must hold mu_, which is not recursive. This walks the whole list, because recency
// order says nothing about expiry order.
void Local::RemoveExpiredLocked(base::MonoTime now) {
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->expires <= now) {
      index_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace cache
