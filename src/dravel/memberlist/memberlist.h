// Gossip membership over the HTTP/2 gossip transport: members probe each
// other (directly, then through others), suspect and declare dead the ones
// that stop answering, refute suspicion of themselves with a higher
// incarnation, exchange their full member lists at join and periodically,
// and piggyback the owner's messages on gossip packets.
//
// Every packet and stream message carries the cluster label (when one is
// set) and, when a cluster key is set, an HMAC-SHA256 over the sender's
// advertised address and the message, so only holders of the key can join,
// speak for a member or take part in an exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logfmt.h"
#include "dravel/gossiphttp/transport.h"
#include "dravel/memberlist/broadcast_queue.h"

namespace dravel::memberlist {

enum class MemberState { kAlive = 0, kSuspect = 1, kDead = 2, kLeft = 3 };

struct Member {
  std::string name;
  std::string addr;  // "ip:port" of its gossip server
  uint32_t incarnation = 0;
  MemberState state = MemberState::kAlive;
};

// What the owner of the member list learns and supplies. Every call is made
// without any of the list's locks held; events reach the delegate in the
// order they happened.
class Delegate {
 public:
  virtual ~Delegate() = default;
  virtual void NotifyMsg(std::string_view msg) = 0;
  // Messages to piggyback, each counted with overhead bytes, all within limit.
  virtual std::vector<std::string> GetBroadcasts(int overhead, int limit) = 0;
  virtual std::string LocalState(bool join) = 0;
  virtual void MergeRemoteState(std::string_view state, bool join) = 0;
  virtual void NotifyJoin(const Member& m) = 0;
  virtual void NotifyLeave(const Member& m) = 0;
  virtual void NotifyUpdate(const Member& m) = 0;
  virtual void NotifyConflict(const Member& existing, const Member& other) = 0;
};

struct Config {
  std::string name;
  std::string advertise_addr;  // IP literal
  int advertise_port = 0;
  // Packets and streams are marked with the label; unmarked or differently
  // marked ones are dropped. At most 255 bytes.
  std::string label;
  // Shared secret; empty leaves messages unauthenticated.
  std::string cluster_key;

  std::chrono::milliseconds probe_interval{1000};
  std::chrono::milliseconds probe_timeout{500};
  std::chrono::milliseconds stream_timeout{10000};
  int indirect_checks = 3;
  int retransmit_mult = 4;
  int suspicion_mult = 4;
  int suspicion_max_timeout_mult = 6;
  std::chrono::milliseconds push_pull_interval{30000};
  std::chrono::milliseconds gossip_interval{200};
  int gossip_nodes = 3;
  std::chrono::milliseconds gossip_to_the_dead_time{30000};
  // How long a dead member's name stays bound to its address.
  std::chrono::milliseconds dead_node_reclaim_time{30000};
  int awareness_max_multiplier = 8;
  int handoff_queue_depth = 1024;
  size_t udp_buffer_size = 10 << 20;
  int protocol_version = 2;

  Delegate* delegate = nullptr;  // required
  // Receives the list's text log, one line per record ("[WARN] memberlist:
  // ..."); may be empty.
  std::function<void(const std::string& line)> log_output;
  // Counts messages refused for a missing or wrong key; may be empty.
  std::function<void()> on_auth_failure;
};

class Memberlist {
 public:
  // Validates the config, binds the advertise address on the transport and
  // reports this member alive (NotifyJoin) before returning. The transport
  // must outlive the list.
  static base::Result<std::unique_ptr<Memberlist>> Create(Config cfg, gossiphttp::Transport* transport);
  ~Memberlist();
  Memberlist(const Memberlist&) = delete;
  Memberlist& operator=(const Memberlist&) = delete;

  // A push/pull exchange with each address; the number that answered.
  // Fails only when none could be reached (an empty list succeeds).
  base::Result<int> Join(const std::vector<std::string>& addrs);
  // Announces the departure and waits (up to timeout) for it to be sent
  // when another member is alive.
  base::Error Leave(std::chrono::milliseconds timeout);
  // Stops every task and shuts the transport down.
  base::Error Shutdown();

  int NumMembers() const;  // alive (and suspect) members, this one included
  int GetHealthScore() const { return awareness_.load(); }
  int ProtocolVersion() const { return cfg_.protocol_version; }
  std::vector<Member> Members() const;
  Member LocalNode() const;

 private:
  struct NodeEntry {
    Member m;
    std::chrono::steady_clock::time_point changed;
    // Suspicion in progress.
    std::chrono::steady_clock::time_point suspect_deadline;
    std::chrono::steady_clock::time_point suspect_start;
    int confirmations = 0;
    std::vector<std::string> confirmers;
  };
  struct Msg;
  struct Event {
    enum Kind { kJoin, kLeave, kUpdate, kConflict } kind;
    Member m;
    Member other;
  };
  struct AckWaiter {
    std::function<void(bool ack)> fn;
    std::chrono::steady_clock::time_point deadline;
  };

  Memberlist(Config cfg, gossiphttp::Transport* transport);

  // Wire.
  std::string Seal(std::string_view tag, std::string_view bind, std::string_view payload) const;
  base::Result<std::string_view> Open(std::string_view tag, std::string_view bind, std::string_view data,
                                      std::string_view* mac_out = nullptr);
  void SendMsg(const std::string& addr, const Msg& m);
  void SendRaw(const std::string& addr, const std::string& payload);

  // Tasks.
  void PacketLoop();
  void HandoffLoop();
  void StreamLoop();
  void ProbeLoop();
  void GossipLoop();
  void PushPullLoop();
  void SuspicionLoop();

  // in_compound: a compound inside a compound is dropped, so nesting
  // cannot drive the recursion deep.
  void HandlePacket(std::string_view payload, const std::string& from, bool in_compound = false);
  void HandleMsg(const Msg& m, const std::string& from);
  void HandleStream(std::shared_ptr<gossiphttp::Conn> conn);
  base::Error PushPull(const std::string& addr, bool join);
  std::string EncodePushPull(bool join);
  void MergeState(const Msg& m);

  void ProbeNode(const Member& target);
  void Gossip();

  // State changes (take mu_; queue events and broadcasts).
  void AliveNode(const Member& a, bool bootstrap);
  void SuspectNode(const std::string& node, uint32_t inc, const std::string& from);
  void DeadNode(const std::string& node, uint32_t inc, const std::string& from);
  void Refute(uint32_t accused_inc);  // mu_ held
  // The live member an accusation is about, or null when it is stale,
  // unknown, or about this member (refuted then, unless leaving). mu_ held.
  NodeEntry* Accused(const std::string& node, uint32_t inc, const std::string& from, const char* what);
  void QueueMemberBroadcast(const std::string& node, const Msg& m, std::function<void()> done = nullptr);
  void QueueEvent(Event e);  // mu_ held
  void DeliverEvents();      // mu_ not held
  std::chrono::milliseconds SuspicionTimeout(int n) const;
  std::chrono::milliseconds ScaledProbeTimeout() const;
  void AddAwareness(int delta);
  uint64_t NextSeq() { return ++seq_; }
  void SetAckHandler(uint64_t seq, AckWaiter w);
  void InvokeAck(uint64_t seq, bool ack);
  void Log(const char* level, const std::string& text);
  bool Sleep(std::chrono::milliseconds d);
  int AliveCountLocked() const;

  Config cfg_;
  gossiphttp::Transport* transport_;
  std::string self_addr_;  // what the transport puts in the sender header
  base::ContextPtr ctx_;
  std::function<void()> cancel_;

  mutable std::mutex mu_;
  std::map<std::string, NodeEntry> nodes_;
  uint32_t incarnation_ = 0;
  bool leaving_ = false;
  std::deque<Event> events_;
  uint64_t events_queued_ = 0;

  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  bool delivering_ = false;
  uint64_t events_delivered_ = 0;

  std::mutex ack_mu_;
  std::map<uint64_t, AckWaiter> acks_;

  std::mutex handoff_mu_;
  std::condition_variable handoff_cv_;
  std::deque<std::pair<std::string, std::string>> handoff_;  // payload, from

  BroadcastQueue broadcasts_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<int> awareness_{0};
  std::mutex rng_mu_;
  std::mt19937_64 rng_;

  std::mutex shutdown_mu_;
  bool shut_down_ = false;
  std::vector<std::thread> threads_;
  std::mutex stream_threads_mu_;
  std::vector<std::thread> stream_threads_;
};

}  // namespace dravel::memberlist
