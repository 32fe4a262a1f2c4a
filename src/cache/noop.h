// A cache that keeps nothing: every Get misses.
#pragma once

#include "base/logger.h"
#include "cache/cache.h"

namespace cache {

// Holds nothing but a logger, so there is no connection to open or close and no failure to report.
class Noop : public Cache {
 public:
  explicit Noop(const base::Logger& logger);

  // dst is left unwritten, so it keeps its earlier contents.
  base::Error Get(const base::ContextPtr& ctx, const std::string& key, Value* dst) override;
  base::Error Set(const base::ContextPtr& ctx, const std::string& key, const Value& v, base::Duration ttl) override;
  base::Error Delete(const base::ContextPtr& ctx, const std::string& key) override;
  base::Error Flush(const base::ContextPtr& ctx) override;

 private:
  base::Logger logger_;
};

}  // namespace cache
