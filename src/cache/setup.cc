/*
 * Turns the configured cache kind into a ready cache. SetupCache settles "auto" first, then builds
 * the no-op, memcached or local cache. Local set-up cannot fail, as it falls back to the no-op
 * cache, while a memcached client that cannot be made is returned as an error.
 */
#include "cache/setup.h"

#include "base/timefmt.h"
#include "cache/local.h"
#include "cache/noop.h"

namespace cache {

using base::FormatDuration;

base::Error Kind::Set(std::string_view text) {
  // The match is exact and case-sensitive. Rejected text leaves the earlier value in place.
  if (text != "auto" && text != "local" && text != "memcached" && text != "noop") {
    return error_types::Basic("unsupported cache type");
  }
  text_ = std::string(text);
  return {};
}

std::shared_ptr<Cache> SetupLocalCache(int64_t capacity, base::Duration ttl, const base::Logger& logger) {
  LocalConfig cfg;
  // Integer division: 10000 gives 1000, and a capacity below 10 gives 0.
  cfg.initial_capacity = capacity / 10;
  cfg.max_capacity = capacity;
  cfg.default_ttl = ttl;
  cfg.logger = logger;
  auto local = Local::New(cfg);
  if (!local) {
    logger.Warn("failed to initialize local cache, using noop cache",
                {{"error", local.Error()}, {"capacity", capacity}, {"ttl", FormatDuration(ttl)}});
    return std::make_shared<Noop>(logger);
  }
  logger.Info("local cache initialized", {{"capacity", capacity}, {"ttl", FormatDuration(ttl)}});
  return *local;
}

base::Result<std::shared_ptr<Cache>> SetupCache(const base::ContextPtr& ctx, const SetupOptions& opts) {
  const auto& logger = opts.logger;
  std::string kind = opts.kind;
  if (kind == "auto") kind = opts.memcached_servers.empty() ? "local" : "memcached";
  if (kind == "noop") {
    logger.Debug("noop cache selected");
    return std::shared_ptr<Cache>(std::make_shared<Noop>(logger));
  }
  if (kind == "memcached") {
    // Only an explicit "memcached" gets here with no servers, since "auto" would have become
    // "local".
    if (opts.memcached_servers.empty()) {
      logger.Warn("memcached type selected but no servers configured, falling back to local cache");
      return SetupLocalCache(opts.local_capacity, opts.local_ttl, logger);
    }
    MemcachedConfig cfg;
    cfg.servers = opts.memcached_servers;
    cfg.logger = logger;
    cfg.timeout = kDefaultTimeout;
    cfg.resolver = opts.resolver;
    auto mc = MemcachedClient::New(ctx, cfg);
    if (!mc) {
      logger.Warn("failed to initialize memcached cache", {{"error", mc.Error()}, {"servers", opts.memcached_servers}});
      return base::Wrap("failed to initialize memcached client", mc.Error());
    }
    logger.Info("memcached cache initialized", {{"servers", opts.memcached_servers}});
    return std::shared_ptr<Cache>(*mc);
  }
  // Reached for "local" and also for any unrecognised kind, because opts.kind is a plain string
  // that is not checked here.
  return SetupLocalCache(opts.local_capacity, opts.local_ttl, logger);
}

}  // namespace cache
