// The client of a fleet of remote browser pool instances (zentrove). It
// keeps the known instances in an order of preference, learns in the
// background which are free, and on Acquire claims one instance at a time
// and asks it for a browser session until one answers or the caller's
// context ends. The session's release deletes it again.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "discovery/discovery.h"
#include "http/client.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/vec.h"
#include "vexarunner/runner.h"

namespace browser {

// Port of an instance address given without one.
inline constexpr int kDefaultInstancePort = 8080;
inline constexpr base::Duration kDefaultSyncInterval = std::chrono::seconds(15);
inline constexpr base::Duration kAcquireAttemptTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kReleaseTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kSyncRequestTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kBackoffMin = std::chrono::milliseconds(250);
inline constexpr base::Duration kBackoffMax = std::chrono::seconds(2);
// Bound on what an instance's session reply or listing may take.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// "browser pool exhausted"
const base::Error& ErrPoolExhausted();

struct Config {
  discovery::DiscoverFn discover;  // required
  // 0 means kDefaultSyncInterval; negative values are refused.
  base::Duration sync_interval{0};
  std::shared_ptr<http::Client> http_client;  // http::DefaultClient() when null
  base::Logger logger;
  base::Clock* clock = nullptr;    // RealClock() when null; not owned
  std::function<double()> random;  // [0, 1) for the back-off; uniform when null
};

class Pool : public vexarunner::BrowserPool, public std::enable_shared_from_this<Pool> {
 public:
  // Checks the configuration, registers the metrics (on a private registry
  // when registerer is null) and starts the sync task, which syncs at once
  // and then every sync interval until ctx ends or the pool is dropped.
  static base::Result<std::shared_ptr<Pool>> New(const base::ContextPtr& ctx, Config config,
                                                 metrics::Registerer* registerer);
  ~Pool() override;

  base::Result<vexarunner::BrowserSession> Acquire(const base::ContextPtr& ctx,
                                                   const vexarunner::CheckInfo& check_info) override;

  // The known instances' base URLs, most preferred first.
  std::vector<std::string> Order() const;
  // One sync pass (discovery, observation, pruning), as the sync task runs it.
  void SyncOnce();

  struct Instance {
    std::string base_url;
    bool busy = false;  // claimed by an Acquire of this agent
    std::string session_id;
  };

 private:
  struct Metrics;
  Pool(Config config, std::shared_ptr<Metrics> metrics);

  std::shared_ptr<Instance> ClaimNext();
  // Clears the claim and moves the instance to the front or the back.
  void Unclaim(const std::shared_ptr<Instance>& inst, bool to_front);
  base::Result<std::pair<std::string, std::string>> Probe(const base::ContextPtr& ctx, const std::string& base_url,
                                                          const std::string& body);
  base::Error DeleteSession(const base::ContextPtr& ctx, const std::string& base_url, const std::string& id);
  base::Result<bool> Observe(const std::string& base_url);
  void MoveLocked(std::list<std::shared_ptr<Instance>>::iterator it, bool to_front);

  Config config_;
  base::Clock& clock_;
  std::shared_ptr<Metrics> metrics_;
  base::ContextPtr ctx_;  // the pool's own: ends with New's context or the pool
  std::function<void()> cancel_;
  base::Thread sync_task_;

  mutable std::mutex mu_;  // guards order_, elements_ and every instance's fields
  std::list<std::shared_ptr<Instance>> order_;
  std::unordered_map<std::string, std::list<std::shared_ptr<Instance>>::iterator> elements_;
};

}  // namespace browser
