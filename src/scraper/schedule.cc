/*
 * Draws random offsets from one generator that is seeded on first use and shared by all callers
 * under a mutex.
 */
#include "scraper/schedule.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace scraper {

Duration RandomOffset(Duration frequency) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  Duration limit = std::min(frequency, kMaxPublishInterval);
  if (limit.count() <= 0) return Duration(0);
  // Both bounds are inclusive, so one is subtracted to exclude the limit.
  std::uniform_int_distribution<int64_t> dist(0, limit.count() - 1);
  std::lock_guard<std::mutex> l(mu);
  return Duration(dist(rng));
}

}  // namespace scraper
