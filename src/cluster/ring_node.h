// The agent's node in a cluster of agents: gossip membership decides which
// agents take part, a hash ring of the participants decides which one runs
// each check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "cluster/node.h"
#include "discovery/discovery.h"
#include "dravel/h2c/client.h"
#include "dravel/h2c/server.h"
#include "dravel/node/node.h"
#include "dravel/shard/shard.h"
#include "metrics/registry.h"
#include "metrics/value.h"

namespace cluster {

inline constexpr int kDefaultListenPort = 7946;
inline constexpr std::chrono::minutes kDefaultRejoinInterval{1};
inline constexpr std::chrono::minutes kDefaultMinimumSizeWaitTimeout{1};
inline constexpr int kTokensPerNode = 512;
inline constexpr int kMaxPeersToLog = 10;

// Timings of joining and leaving; tests shorten them.
struct RingTimings {
  std::chrono::milliseconds initial_join_backoff{1000};
  std::chrono::milliseconds max_initial_join_backoff{8000};
  std::chrono::milliseconds initial_join_max_elapsed{30000};
  std::chrono::milliseconds drain_timeout{5000};
};

struct RingConfig {
  std::string name;
  std::string advertise_addr;  // "host:port"
  std::string label;
  std::shared_ptr<dravel::h2c::Client> client;
  base::Logger logger;
  discovery::DiscoverFn discover;  // may be empty: no peers
  std::chrono::nanoseconds rejoin_interval = kDefaultRejoinInterval;
  int64_t minimum_cluster_size = 0;
  std::chrono::nanoseconds minimum_size_wait_timeout = kDefaultMinimumSizeWaitTimeout;
  // Shared secret of the cluster's gossip; empty: unauthenticated.
  std::string cluster_key;
  RingTimings timings;
  base::Clock* clock = nullptr;  // null: the real clock
  std::function<void(dravel::memberlist::Config&)> tune_membership;
};

class RingNode : public Node {
 public:
  // Registers the node's metrics in registerer (a private registry when null).
  static base::Result<std::unique_ptr<RingNode>> New(RingConfig cfg, metrics::Registerer* registerer);
  ~RingNode() override;

  // Joins, becomes a participant, then keeps re-joining until ctx ends.
  // on_change is called (never blocking) whenever the participants change.
  base::Error Start(const base::ContextPtr& ctx, std::function<void()> on_change);
  // Drains (terminating for the drain time), then leaves.
  base::Error Stop(const base::ContextPtr& ctx);

  base::Result<bool> IsOwner(int64_t global_id) override;
  bool Ready() override;

  std::pair<std::string, dravel::h2c::Handler> Handler() const { return node_->Handler(); }
  metrics::CollectorPtr Metrics() const { return node_->Metrics(); }
  // The peers that own or serve checks (participants and terminating ones).
  std::vector<dravel::peer::Peer> RingPeers() const { return sharder_->Peers(); }

 private:
  enum ReadyState { kNotReady = 0, kReady = 1, kDeadlinePassed = 2 };

  explicit RingNode(RingConfig cfg);
  struct JoinResult {
    bool merged = false;
    base::Error err;
  };
  JoinResult Join();
  void RetryInitialJoin(const base::ContextPtr& ctx);
  bool AttemptRejoin(std::vector<std::string>* peers);
  void RejoinLoop(const base::ContextPtr& ctx);
  void HandleMembershipChange();
  void UpdateReadyState();
  void StartReadinessDeadline();
  void LogPeers(base::Level level, std::string_view msg, const std::vector<std::string>& peers);
  base::Result<std::vector<std::string>> Discover();

  RingConfig cfg_;
  base::Clock* clock_;
  std::unique_ptr<dravel::shard::Sharder> sharder_;
  std::unique_ptr<dravel::node::Node> node_;
  std::shared_ptr<metrics::Counter> resolve_failures_;
  std::shared_ptr<metrics::Counter> join_failures_;
  std::shared_ptr<metrics::Registry> own_registry_;

  std::mutex mu_;
  ReadyState ready_state_ = kNotReady;
  std::function<void()> on_change_;
  std::function<void()> deadline_cancel_;
  std::thread deadline_;
};

// 8 bytes of the identifier, big-endian, hashed with XXH64 (seed 0).
dravel::shard::Key KeyOf(int64_t global_id);

}  // namespace cluster
