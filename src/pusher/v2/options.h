// Settings and collaborators shared by the v2 publisher's tenant pushers
// and their queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "pusher/metrics.h"

namespace pusher::v2 {

using namespace std::chrono_literals;

// Buffers for compressed requests, reused across payloads.
class BufferPool {
 public:
  static constexpr size_t kDefaultBufferCapacity = 4096;

  std::unique_ptr<std::string> Get();
  void Put(std::unique_ptr<std::string> buf);
  size_t Idle() const;

 private:
  // Bounds what an idle pool holds: a burst of large requests does not pin
  // its memory for ever.
  static constexpr size_t kMaxIdle = 256;
  static constexpr size_t kMaxKeptCapacity = 64 * 1024;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> inner_;
};

// The process-wide pool.
BufferPool& DefaultBufferPool();

struct PusherOptions {
  uint64_t max_push_bytes = 65536;      // byte limit of a batch (its first request always goes)
  uint64_t max_queued_bytes = 1048576;  // byte limit of one queue; 0: none
  base::Duration max_queued_time = 1h;  // age limit of a queued request; <= 0: none
  int max_retries = 50;
  base::Duration min_backoff = 50ms;
  base::Duration max_backoff = 30s;
  base::Duration max_lifetime = 2h;  // <= 0: for ever
  double max_lifetime_jitter = 0.25;
  base::Duration max_idle_time = 65min;  // <= 0: no idle test
  base::Duration tenant_delay = 10s;
  base::Duration wait_period = 1min;
  base::Duration discard_period = 15min;
  // How long a queue that is not pushing waits after its first new request
  // for more before it sends, so the runs of many checks leave in one push;
  // 0 sends at once. The publisher's default is kDefaultLinger.
  base::Duration linger = base::Duration::zero();
  base::Logger logger;
  Metrics metrics;
  BufferPool* pool = &DefaultBufferPool();
  // Time source of queue ages, waits, pauses and timers.
  base::Clock* clock = &base::RealClock();
  // Uniform in [0, 1); the lifetime jitter.
  std::function<double()> random;
  std::string user_agent;

  // Logger fields "region", "tenant" and metrics labels fixed for the tenant.
  PusherOptions WithTenant(int64_t global_id) const;
  // Logger field "type" and the metrics' "type" label.
  PusherOptions WithType(const std::string& type) const;
};

PusherOptions DefaultPusherOptions();

// A tenth of the shortest check frequency (1 s): at most that much later, a
// push carries every run that ended meanwhile instead of one request each.
inline constexpr base::Duration kDefaultLinger = 100ms;

}  // namespace pusher::v2
