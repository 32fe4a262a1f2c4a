// One member of a gossip cluster with a state of its own (viewer,
// participant, terminating) that it announces in Lamport-timed messages,
// and the list of live peers with their states, handed to a sharder and to
// observers whenever it changes.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logfmt.h"
#include "dravel/gossiphttp/transport.h"
#include "dravel/h2c/client.h"
#include "dravel/lamport/lamport.h"
#include "dravel/memberlist/broadcast_queue.h"
#include "dravel/memberlist/memberlist.h"
#include "dravel/messages/messages.h"
#include "dravel/metricsutil/metricsutil.h"
#include "dravel/peer/peer.h"
#include "dravel/queue/queue.h"
#include "dravel/shard/shard.h"
#include "metrics/collector.h"
#include "metrics/histogram.h"
#include "metrics/value.h"
#include "metrics/vec.h"

namespace dravel::node {

using PeerList = std::shared_ptr<const std::vector<peer::Peer>>;

struct Config {
  std::string name;
  std::string advertise_addr;         // "host:port"
  base::KvLogger* log = nullptr;      // null: nothing is logged
  shard::Sharder* sharder = nullptr;  // may be null
  std::string label;
  bool enable_tls = false;
  // Shared secret authenticating every gossip message and stream; empty
  // leaves gossip unauthenticated.
  std::string cluster_key;
  // Changes the membership settings (tests shorten the timings).
  std::function<void(memberlist::Config&)> tune_membership;
};

// "invalid transition from %s to %s"
class StateTransitionError : public base::ErrorNode {
 public:
  StateTransitionError(peer::State from, peer::State to) : from(from), to(to) {}
  std::string Text() const override {
    return "invalid transition from " + peer::String(from) + " to " + peer::String(to);
  }
  peer::State from, to;
};

// "node stopped"
const base::Error& ErrStopped();

class Observer {
 public:
  virtual ~Observer() = default;
  // false unregisters the observer.
  virtual bool NotifyPeersChanged(const std::vector<peer::Peer>& peers) = 0;
};

class FuncObserver : public Observer {
 public:
  explicit FuncObserver(std::function<bool(const std::vector<peer::Peer>&)> fn) : fn_(std::move(fn)) {}
  bool NotifyPeersChanged(const std::vector<peer::Peer>& peers) override { return fn_(peers); }

 private:
  std::function<bool(const std::vector<peer::Peer>&)> fn_;
};

// Passes the whole list on to next only when the participants changed.
std::shared_ptr<Observer> ParticipantObserver(std::shared_ptr<Observer> next);

// Same length and, in order, the same name, address, self flag and state.
bool PeersEqual(const std::vector<peer::Peer>& a, const std::vector<peer::Peer>& b);

class Node {
 public:
  static base::Result<std::unique_ptr<Node>> New(std::shared_ptr<h2c::Client> client, Config cfg);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the notification task on the first call and joins the peers;
  // ErrStopped after Stop.
  base::Error Start(const std::vector<std::string>& peers);
  // Leaves and shuts the membership down; a second call does nothing.
  base::Error Stop();
  peer::State CurrentState() const;
  // Announces the new state and waits until it was gossiped its full number
  // of times (when other members exist) or ctx ends. Changes are serialised.
  base::Error ChangeState(const base::ContextPtr& ctx, peer::State to);
  // Sorted by name, this node included; never modified once returned.
  PeerList Peers() const;
  void Observe(std::shared_ptr<Observer> o);
  metrics::CollectorPtr Metrics() const;
  std::pair<std::string, h2c::Handler> Handler() const { return {base_route_, handler_}; }

 private:
  friend class NodeTest;
  class Delegate;
  struct NodeMetrics;

  explicit Node(Config cfg);
  void Log(const char* level, const char* msg, base::KeyValues kvs = {});
  void LibraryLog(const std::string& line);

  // Delegate calls.
  void NotifyMsg(std::string_view msg);
  std::vector<std::string> GetBroadcasts(int overhead, int limit);
  std::string LocalState(bool join);
  void MergeRemoteState(std::string_view buf, bool join);
  void NotifyJoin(const memberlist::Member& m, const char* event);
  void NotifyLeave(const memberlist::Member& m);
  void NotifyConflict();

  bool ShouldAccept(const messages::State& msg) const;  // peer_mu_ held
  void StorePeerState(const messages::State& msg);      // peer_mu_ held for writing
  void HandlePeersChanged();                            // peer_mu_ held for writing
  void QueueBroadcast(const messages::State& msg, std::function<void()> done);
  void Run(const base::ContextPtr& ctx);
  void NotifyObservers(const std::vector<peer::Peer>& peers);

  Config cfg_;
  std::unique_ptr<base::KvLogger> discard_;
  base::KvLogger* log_;
  std::unique_ptr<gossiphttp::Transport> transport_;
  std::shared_ptr<memberlist::Memberlist> ml_;
  std::unique_ptr<memberlist::Delegate> delegate_;
  std::unique_ptr<memberlist::BroadcastQueue> broadcasts_;
  queue::Queue<PeerList> notify_queue_{1};
  std::shared_ptr<NodeMetrics> metrics_;
  std::string base_route_;
  h2c::Handler handler_;
  std::shared_ptr<lamport::Clock> clock_ = std::make_shared<lamport::Clock>();

  mutable std::shared_mutex state_mu_;
  std::condition_variable_any state_cv_;
  bool changing_ = false;
  peer::State local_state_ = peer::State::kViewer;

  std::mutex shutdown_mu_;
  std::function<void()> run_cancel_;
  std::thread run_thread_;
  bool stopped_ = false;

  std::mutex observers_mu_;
  std::vector<std::shared_ptr<Observer>> observers_;

  mutable std::shared_mutex peer_mu_;
  std::map<std::string, messages::State> peer_states_;
  std::map<std::string, peer::Peer> peers_;
  PeerList peer_cache_ = std::make_shared<const std::vector<peer::Peer>>();
};

}  // namespace dravel::node
