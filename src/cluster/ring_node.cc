/*
 * Runs one agent's membership in a gossip cluster and answers, from a hash ring of the
 * participating nodes, whether this agent owns a given check. New builds the ring first, because
 * the gossip node works on it; Start then joins peers, becomes a participant and blocks until its
 * context ends. A membership change reaches HandleMembershipChange, which updates readiness and
 * then tells the callback given to Start. Failing to find or join peers is not fatal: the node
 * bootstraps alone and tries again later. The readiness state, the callback and the deadline's
 * cancel function are shared between threads under mu_.
 */
#include "cluster/ring_node.h"

#include <algorithm>

#include "base/timefmt.h"

namespace cluster {

// Nodes agree on an owner only if they hash the same bytes, so the byte order is fixed here
// instead of taken from the host. The cast to unsigned makes the shifts well defined for negative
// identifiers: -1001 becomes FF FF FF FF FF FF FC 17.
dravel::shard::Key KeyOf(int64_t global_id) {
  const auto u = static_cast<uint64_t>(global_id);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((u >> (56 - 8 * i)) & 0xFF);
  dravel::shard::KeyBuilder kb;
  kb.Write(std::string_view(b, 8));
  return kb.GetKey();
}

// clock_ reads the moved-to cfg_, not the emptied parameter, which works because cfg_ is declared
// before clock_.
RingNode::RingNode(RingConfig cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock ? cfg_.clock : &base::RealClock()) {}

base::Result<std::unique_ptr<RingNode>> RingNode::New(RingConfig cfg, metrics::Registerer* registerer) {
  // On the heap from the start, so that the pointers to the node and its sharder taken below stay
  // valid when the unique_ptr is moved out. The private constructor rules out make_unique.
  std::unique_ptr<RingNode> r(new RingNode(std::move(cfg)));
  r->sharder_ = dravel::shard::Ring(kTokensPerNode);
  dravel::node::Config nc;
  nc.name = r->cfg_.name;
  nc.advertise_addr = r->cfg_.advertise_addr;
  // A borrowed pointer: sharder_ has to outlive node_. Members are destroyed in reverse order of
  // declaration, so node_ goes first.
  nc.sharder = r->sharder_.get();
  nc.label = r->cfg_.label;
  nc.cluster_key = r->cfg_.cluster_key;
  nc.tune_membership = r->cfg_.tune_membership;
  auto node = dravel::node::Node::New(r->cfg_.client, nc);
  if (!node.Ok()) return node.Error();
  r->node_ = std::move(*node);

  if (registerer == nullptr) {
    // Kept in a member because registerer is only a plain pointer to it.
    r->own_registry_ = std::make_shared<metrics::Registry>();
    registerer = r->own_registry_.get();
  }
  // The gauge functions below read the live node through this pointer on each collection, so the
  // node has to outlive any collection from the registry.
  RingNode* raw = r.get();
  r->resolve_failures_ =
      metrics::NewCounter({.namespace_ = "wm_agent",
                           .subsystem = "cluster",
                           .name = "peer_resolve_failures_total",
                           .help = "Number of peer discovery/resolution failures on join and rejoin."});
  r->join_failures_ = metrics::NewCounter({.namespace_ = "wm_agent",
                                           .subsystem = "cluster",
                                           .name = "join_failures_total",
                                           .help = "Number of failures joining discovered peers on join and rejoin."});
  const metrics::CollectorPtr collectors[] = {
      r->node_->Metrics(),
      metrics::NewGaugeFunc({.namespace_ = "wm_agent",
                             .subsystem = "cluster",
                             .name = "size",
                             .help = "Number of participant peers in the ring, including this node."},
                            [raw] { return static_cast<double>(raw->sharder_->Peers().size()); }),
      metrics::NewGaugeFunc({.namespace_ = "wm_agent",
                             .subsystem = "cluster",
                             .name = "ring_ready",
                             .help = "Whether the ring has converged enough to trust ownership (1) or not (0)."},
                            [raw] { return raw->Ready() ? 1.0 : 0.0; }),
      r->resolve_failures_,
      r->join_failures_,
  };
  for (const auto& c : collectors) {
    if (auto err = registerer->Register(c)) return err;
  }
  return r;
}

RingNode::~RingNode() {
  // The cancel function is copied and called without mu_, and the join also happens unlocked: the
  // deadline thread takes mu_ when its sleep ends, so joining under the lock could deadlock.
  // Without the join, destroying a joinable std::thread would terminate the process.
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> l(mu_);
    cancel = deadline_cancel_;
  }
  if (cancel) cancel();
  if (deadline_.joinable()) deadline_.join();
}

base::Result<bool> RingNode::IsOwner(int64_t global_id) {
  // One owner is asked for, so a successful lookup has an element 0. With no participant yet the
  // lookup fails, and the caller gets that error rather than false. The read-write operation
  // leaves out terminating nodes, which is how a draining node gives up its checks.
  auto owners = sharder_->Lookup(KeyOf(global_id), 1, dravel::shard::Op::kReadWrite);
  if (!owners.Ok()) return owners.Error();
  return owners->at(0).self;
}

bool RingNode::Ready() {
  // A minimum of 0 or 1 is no gate, since the node itself already makes one. Above that, both
  // reaching the size and running out of waiting time count as ready.
  if (cfg_.minimum_cluster_size < 2) return true;
  std::lock_guard<std::mutex> l(mu_);
  return ready_state_ != kNotReady;
}

base::Result<std::vector<std::string>> RingNode::Discover() {
  // Calling an empty std::function would throw; no discovery configured is treated as no peers
  // found.
  if (!cfg_.discover) return std::vector<std::string>{};
  return cfg_.discover();
}

void RingNode::LogPeers(base::Level level, std::string_view msg, const std::vector<std::string>& peers) {
  // Caps the listed names, while peerCount keeps the full number: 25 peers are logged as peerCount
  // 25 with 10 names.
  std::vector<std::string> shown(peers.begin(), peers.begin() + std::min<size_t>(peers.size(), kMaxPeersToLog));
  cfg_.logger.Log(level, msg,
                  {{"peerCount", static_cast<int64_t>(peers.size())},
                   {"minClusterSize", cfg_.minimum_cluster_size},
                   {"peers", shown}});
}

base::Error RingNode::Start(const base::ContextPtr& ctx, std::function<void()> on_change) {
  cfg_.logger.Info("starting cluster node",
                   {{"advertiseAddr", cfg_.advertise_addr},
                    {"minClusterSize", cfg_.minimum_cluster_size},
                    {"minSizeWaitTimeout", base::FormatDuration(cfg_.minimum_size_wait_timeout)}});
  {
    // Stored before the observer is registered and before joining, so that the first membership
    // change already finds the callback.
    std::lock_guard<std::mutex> l(mu_);
    on_change_ = std::move(on_change);
  }
  node_->Observe(dravel::node::ParticipantObserver(
      std::make_shared<dravel::node::FuncObserver>([this](const std::vector<dravel::peer::Peer>&) {
        HandleMembershipChange();
        return true;
      })));
  // Join reports an error only when starting with no peers fails too; unreachable peers alone do
  // not end Start.
  JoinResult joined = Join();
  if (joined.err) return joined.err;
  if (auto err = node_->ChangeState(ctx, dravel::peer::State::kParticipant)) return err;
  // The wait for the minimum size counts from participation, and runs on its own thread because
  // the retries and the loop below block this one.
  StartReadinessDeadline();
  // Blocks until a peer is found, the retry time is used up or ctx ends. In each case control
  // moves on to the rejoin loop or the plain wait.
  if (!joined.merged) RetryInitialJoin(ctx);
  if (cfg_.rejoin_interval > std::chrono::nanoseconds(0)) {
    RejoinLoop(ctx);
  } else {
    ctx->Wait();
  }
  return {};
}

// merged is true only when another node is in the cluster afterwards. The peer count includes this
// node, so a successful start that reached nothing but its own address counts 1 and leaves merged
// false, which makes Start retry. A failed start with peers is followed by a second one without
// any, so the node still runs.
RingNode::JoinResult RingNode::Join() {
  auto peers = Discover();
  if (!peers.Ok()) {
    resolve_failures_->Inc();
    cfg_.logger.Warn("peer discovery failed; bootstrapping single-node ring", {{"error", peers.Error()}});
    return {false, node_->Start({})};
  }
  if (peers->empty()) {
    cfg_.logger.Info("no peers discovered; bootstrapping single-node ring");
    return {false, node_->Start({})};
  }
  if (auto err = node_->Start(*peers)) {
    join_failures_->Inc();
    cfg_.logger.Warn("joining discovered peers failed; bootstrapping single-node ring and retrying",
                     {{"error", err}, {"peers", *peers}});
    return {false, node_->Start({})};
  }
  if (node_->Peers()->size() > 1) {
    LogPeers(base::Level::kInfo, "joined cluster", *peers);
    return {true, {}};
  }
  LogPeers(base::Level::kInfo, "only this node was reachable; bootstrapping single-node ring", *peers);
  return {false, {}};
}

// Unlike Join, a failure here needs no bootstrap, because the node is already running alone. The
// peer list is handed out before the attempt so that the caller can log it, and true means at
// least one other node was reached.
bool RingNode::AttemptRejoin(std::vector<std::string>* out) {
  auto peers = Discover();
  if (!peers.Ok()) {
    resolve_failures_->Inc();
    cfg_.logger.Debug("peer discovery failed during initial join retry", {{"error", peers.Error()}});
    return false;
  }
  if (peers->empty()) return false;
  *out = *peers;
  if (auto err = node_->Start(*peers)) {
    join_failures_->Inc();
    cfg_.logger.Debug("joining discovered peers failed during initial join retry", {{"error", err}, {"peers", *peers}});
    return false;
  }
  if (node_->Peers()->size() > 1) return true;
  cfg_.logger.Debug("only this node was reachable during initial join retry", {{"peers", *peers}});
  return false;
}

void RingNode::RetryInitialJoin(const base::ContextPtr& ctx) {
  const auto deadline = clock_->Mono() + cfg_.timings.initial_join_max_elapsed;
  auto wait = cfg_.timings.initial_join_backoff;
  // The deadline is checked before each sleep, not after it, so the last attempt may come later.
  // With the default timings and instant attempts, the sleeps are 1, 2, 4, 8, 8 and 8 s and the
  // attempts fall at 1, 3, 7, 15, 23 and 31 s.
  while (clock_->Mono() < deadline) {
    if (!clock_->Sleep(ctx, wait)) return;
    std::vector<std::string> peers;
    if (AttemptRejoin(&peers)) {
      LogPeers(base::Level::kWarn, "joined cluster after single-node bootstrap", peers);
      return;
    }
    wait = std::min(wait * 2, cfg_.timings.max_initial_join_backoff);
  }
}

void RingNode::RejoinLoop(const base::ContextPtr& ctx) {
  // Goes on after a successful join as well, so that groups which formed separately merge once
  // discovery lists a node of the other group. A failed round is only logged and counted; the next
  // tick tries again.
  base::Ticker ticker(*clock_, cfg_.rejoin_interval);
  while (ticker.Next(ctx)) {
    auto peers = Discover();
    if (!peers.Ok()) {
      resolve_failures_->Inc();
      cfg_.logger.Warn("peer discovery failed during rejoin; retrying next interval", {{"error", peers.Error()}});
      continue;
    }
    if (peers->empty()) continue;
    LogPeers(base::Level::kDebug, "rejoining cluster peers", *peers);
    if (auto err = node_->Start(*peers)) {
      join_failures_->Inc();
      cfg_.logger.Warn("rejoin failed; retrying next interval", {{"error", err}});
    }
  }
}

void RingNode::HandleMembershipChange() {
  // Readiness comes first, so that a callback asking Ready() sees the state that belongs to this
  // change.
  UpdateReadyState();
  std::vector<std::string> entries;
  for (const auto& p : sharder_->Peers()) entries.push_back(p.name + "@" + p.addr);
  LogPeers(base::Level::kInfo, "cluster peers changed", entries);
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied under the lock but called outside it: mu_ is not recursive, and a callback that calls
    // Ready() would otherwise block on it.
    cb = on_change_;
  }
  if (cb) cb();
}

void RingNode::UpdateReadyState() {
  if (cfg_.minimum_cluster_size < 2) return;
  const auto size = static_cast<int64_t>(sharder_->Peers().size());
  std::lock_guard<std::mutex> l(mu_);
  // A one-way step: a cluster that later shrinks below the minimum stays ready, and a passed
  // deadline is not turned back into kReady.
  if (ready_state_ == kNotReady && size >= cfg_.minimum_cluster_size) ready_state_ = kReady;
}

void RingNode::StartReadinessDeadline() {
  // Without a positive wait there is no deadline, so a minimum of 3 keeps a two-node cluster not
  // ready until a third joins.
  if (cfg_.minimum_cluster_size < 2 || cfg_.minimum_size_wait_timeout <= std::chrono::nanoseconds(0)) return;
  std::lock_guard<std::mutex> l(mu_);
  // Assigning to a joinable std::thread would terminate the process, so a second call leaves the
  // first deadline in place.
  if (deadline_.joinable()) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  deadline_cancel_ = cancel;
  deadline_ = std::thread([this, ctx = ctx] {
    // False means the sleep was cancelled by Stop or the destructor; the state then stays as it
    // is.
    if (!clock_->Sleep(ctx, cfg_.minimum_size_wait_timeout)) return;
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The size was reached in time, and the membership change that did so has already called the
      // callback.
      if (ready_state_ != kNotReady) return;
      ready_state_ = kDeadlinePassed;
      cb = on_change_;
    }
    if (cb) cb();
  });
}

base::Error RingNode::Stop(const base::ContextPtr& ctx) {
  cfg_.logger.Info("stopping cluster node");
  {
    // The drain lasts until the timeout or the end of the caller's ctx, whichever is first. A node
    // that never became a participant cannot change to terminating; it logs the failure and skips
    // the wait. Start is not ended from here, as it follows its own context.
    auto [dctx, cancel] = base::WithTimeout(ctx, cfg_.timings.drain_timeout);
    base::ScopedCancel sc(cancel);
    if (auto err = node_->ChangeState(dctx, dravel::peer::State::kTerminating)) {
      cfg_.logger.Warn("failed to drain cluster node",
                       {{"error", base::Wrap("transitioning to terminating state", err)}});
    } else {
      // The others learn that this node owns nothing new and stop
      // counting it as an owner meanwhile.
      dctx->Wait();
    }
  }
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> l(mu_);
    cancel = deadline_cancel_;
  }
  // Only wakes the deadline thread; joining it is left to the destructor.
  if (cancel) cancel();
  if (auto err = node_->Stop()) {
    cfg_.logger.Warn("failed to stop cluster node", {{"error", err}});
    return base::Wrap("stopping cluster node", err);
  }
  return {};
}

}  // namespace cluster
