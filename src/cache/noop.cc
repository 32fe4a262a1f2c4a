/*
 * Logs each call at debug level and touches no storage. Get reports a miss while the writes report
 * success, so callers take their ordinary miss path and never see a cache failure.
 */
#include "cache/noop.h"

namespace cache {

// The two fields are attached once here and tag each later entry.
Noop::Noop(const base::Logger& logger) : logger_(logger.With({{"component", "cache"}, {"type", "noop"}})) {}

base::Error Noop::Get(const base::ContextPtr&, const std::string& key, Value*) {
  logger_.Debug("noop cache get (always miss)", {{"key", key}});
  return kErrCacheMiss;
}

base::Error Noop::Set(const base::ContextPtr&, const std::string& key, const Value&, base::Duration) {
  logger_.Debug("noop cache set (discarded)", {{"key", key}});
  return {};
}

base::Error Noop::Delete(const base::ContextPtr&, const std::string& key) {
  logger_.Debug("noop cache delete (discarded)", {{"key", key}});
  return {};
}

base::Error Noop::Flush(const base::ContextPtr&) {
  logger_.Debug("noop cache flush (discarded)");
  return {};
}

}  // namespace cache
