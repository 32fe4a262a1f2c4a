/*
 * Runs one cluster member: it joins a gossip membership over an HTTP transport, spreads its own
 * state and tracks that of its peers. Membership callbacks enter through Delegate, update peers_
 * and peer_states_ under peer_mu_, and end in HandlePeersChanged, which publishes a sorted
 * snapshot and queues it. A separate thread started by Start takes snapshots from the queue and
 * calls the observers. Lamport times decide which state message wins. Where both locks are needed,
 * state_mu_ is taken before peer_mu_; the reverse order could deadlock.
 */
#include "dravel/node/node.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/chan.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "dravel/messages/msgpack_writer.h"

namespace dravel::node {
namespace {

constexpr const char* kLibraryName = "memberlist";

// The first IPv4 address of host, else its first address.
base::Result<std::string> LookupIp(const std::string& host) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::New(gai_strerror(rc));
  std::string first, v4;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST turns the address into text without a reverse name lookup. An address that
    // cannot be formatted is skipped, so a later one can still be used.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (first.empty()) first = text;
    if (a->ai_family == AF_INET && v4.empty()) v4 = text;
  }
  freeaddrinfo(res);
  if (!v4.empty()) return v4;
  if (!first.empty()) return first;
  return base::New("no address for " + host);
}

// Takes a decimal port or a TCP service name. A string made up of digits is not tried as a service
// name, even when it is out of range.
base::Result<int> LookupPort(const std::string& port) {
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The length check keeps std::stoi from throwing on a huge number. 65536 passes it and is
    // refused by the range check; 000080 is refused for its length.
    if (port.size() <= 5) {
      int n = std::stoi(port);
      if (n <= 65535) return n;
    }
    return base::New("invalid port");
  }
  servent* s = getservbyname(port.c_str(), "tcp");
  if (s == nullptr) return base::New("unknown port");
  // getservbyname gives the port in network byte order.
  return static_cast<int>(ntohs(static_cast<uint16_t>(s->s_port)));
}

// Writes the push/pull payload that DecodeLocalState reads: a map of the sender's clock and its
// list of states. The 2 in the map header must match the number of keys written below.
std::string EncodeLocalState(lamport::Time now, const std::vector<messages::State>& states) {
  std::string out;
  messages::MsgpackWriter w(&out);
  w.MapHeader(2);
  w.String("CurrentTime");
  w.Uint(now);
  w.String("NodeStates");
  w.ArrayHeader(static_cast<uint32_t>(states.size()));
  for (const auto& s : states) s.WriteBody(w);
  return out;
}

// Fills the outputs as fields arrive, so after an error they may hold part of the data and should
// be discarded. Unknown keys are ignored, and a missing key leaves its output as the caller set
// it.
base::Error DecodeLocalState(std::string_view buf, lamport::Time* now, std::vector<messages::State>* states) {
  messages::DecodeLimits limits;
  limits.str = 1 << 20;
  auto h = messages::Unpack(buf, limits);
  if (!h.Ok()) return h.Error();
  return messages::ForEachField(h->get(), [&](std::string_view k, const msgpack::object& v) -> base::Error {
    if (k == "CurrentTime") {
      auto t = messages::ReadUint(v, k);
      if (!t.Ok()) return t.Error();
      *now = *t;
    } else if (k == "NodeStates") {
      // A nil list counts as an empty one.
      if (v.type == msgpack::type::NIL) return {};
      if (v.type != msgpack::type::ARRAY) return base::New("msgpack decode error: field NodeStates is not a list");
      for (uint32_t i = 0; i < v.via.array.size; ++i) {
        messages::State s;
        if (auto err = s.ReadBody(v.via.array.ptr[i])) return err;
        states->push_back(std::move(s));
      }
    }
    return {};
  });
}

// Calls the wrapped observer only when the set of participants changes, though it then passes on
// the full peer list. A viewer joining is therefore not reported by itself.
class ParticipantFilter : public Observer {
 public:
  explicit ParticipantFilter(std::shared_ptr<Observer> next) : next_(std::move(next)) {}
  bool NotifyPeersChanged(const std::vector<peer::Peer>& peers) override {
    std::vector<peer::Peer> participants;
    for (const auto& p : peers) {
      if (p.state == peer::State::kParticipant) participants.push_back(p);
    }
    // PeersEqual compares by position, so both lists need the same order.
    std::sort(participants.begin(), participants.end(),
              [](const peer::Peer& a, const peer::Peer& b) { return a.name < b.name; });
    // True keeps this filter registered, since the wrapped observer was not asked. As the
    // remembered list starts empty, a first list without participants is not forwarded either.
    if (PeersEqual(participants, last_participants_)) return true;
    last_participants_ = std::move(participants);
    return next_->NotifyPeersChanged(peers);
  }

 private:
  std::vector<peer::Peer> last_participants_;
  std::shared_ptr<Observer> next_;
};

}  // namespace

// The function-local static is built on first use, so it does not depend on the initialization
// order of other globals.
const base::Error& ErrStopped() {
  static const base::Error kErr = base::New("node stopped");
  return kErr;
}

std::shared_ptr<Observer> ParticipantObserver(std::shared_ptr<Observer> next) {
  return std::make_shared<ParticipantFilter>(std::move(next));
}

// Compares position by position: the same peers in another order count as different, so callers
// pass lists sorted by name.
bool PeersEqual(const std::vector<peer::Peer>& a, const std::vector<peer::Peer>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].addr != b[i].addr || a[i].self != b[i].self || a[i].state != b[i].state) {
      return false;
    }
  }
  return true;
}

// Groups the node's metrics behind one collector. Each one created here goes into container, which
// is what Describe and Collect walk; a metric left out of it would be updated but not exported.
// Node::New adds further gauges once the membership exists.
struct Node::NodeMetrics : public metrics::Collector {
  metricsutil::Container container;
  std::shared_ptr<metrics::CounterVec> gossip_events_total;
  std::shared_ptr<metrics::CounterVec> gossip_broadcasts_total;
  std::shared_ptr<metrics::GaugeVec> node_peers;
  std::shared_ptr<metrics::Gauge> node_updating;
  std::shared_ptr<metrics::Histogram> node_update_duration;
  std::shared_ptr<metrics::Gauge> node_observers;
  std::shared_ptr<metricsutil::InfoCollector> node_info;
  std::shared_ptr<metrics::Counter> auth_failures;

  explicit NodeMetrics(const std::string& label) {
    metrics::Labels cl{{"cluster_name", label}};
    gossip_events_total = metrics::NewCounterVec({.name = "cluster_node_gossip_received_events_total",
                                                  .help = "Total number of gossip messages handled by the node.",
                                                  .const_labels = cl},
                                                 {"event"});
    gossip_broadcasts_total =
        metrics::NewCounterVec({.name = "cluster_node_gossip_broadcasts_total",
                                .help = "Total number of gossip messages broadcasted by the node.",
                                .const_labels = cl},
                               {"event"});
    node_peers = metrics::NewGaugeVec(
        {.name = "cluster_node_peers", .help = "Current number of healthy peers by state", .const_labels = cl},
        {"state"});
    node_updating = metrics::NewGauge({.name = "cluster_node_updating",
                                       .help = "1 if the node is currently processing a change to the cluster state.",
                                       .const_labels = cl});
    node_update_duration =
        metrics::NewHistogram({.name = "cluster_node_update_duration_seconds",
                               .help = "Histogram of the latency it took to process a change to the cluster state.",
                               .const_labels = cl,
                               .buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}});
    node_observers = metrics::NewGauge({.name = "cluster_node_update_observers",
                                        .help = "Number of internal observers waiting for changes to cluster state.",
                                        .const_labels = cl});
    node_info = metricsutil::NewInfoCollector(
        {.name = "cluster_node_info",
         .help = "Info about the local node. Label values will change as the node changes state.",
         .const_labels = cl},
        {"state"});
    auth_failures = metrics::NewCounter(
        {.name = "cluster_node_gossip_auth_failures_total",
         .help = "Total number of gossip messages and streams refused for a missing or wrong cluster key.",
         .const_labels = cl});
    container.Add({gossip_events_total, gossip_broadcasts_total, node_peers, node_updating, node_update_duration,
                   node_observers, node_info, auth_failures});
  }
  void Describe(std::vector<metrics::DescPtr>* out) const override { container.Describe(out); }
  void Collect(metrics::MetricSink& sink) const override { container.Collect(sink); }
  void Event(const char* e) { gossip_events_total->WithLabelValues({e})->Inc(); }
};

// Passes membership callbacks on to the node. Joins and updates share one handler and differ only
// in the event label they count under. The node pointer is not owned, so the membership must be
// shut down before the node goes away.
class Node::Delegate : public memberlist::Delegate {
 public:
  explicit Delegate(Node* n) : n_(n) {}
  void NotifyMsg(std::string_view msg) override { n_->NotifyMsg(msg); }
  std::vector<std::string> GetBroadcasts(int overhead, int limit) override {
    return n_->GetBroadcasts(overhead, limit);
  }
  std::string LocalState(bool join) override { return n_->LocalState(join); }
  void MergeRemoteState(std::string_view s, bool join) override { n_->MergeRemoteState(s, join); }
  void NotifyJoin(const memberlist::Member& m) override { n_->NotifyJoin(m, "node_join"); }
  void NotifyLeave(const memberlist::Member& m) override { n_->NotifyLeave(m); }
  void NotifyUpdate(const memberlist::Member& m) override { n_->NotifyJoin(m, "node_update"); }
  void NotifyConflict(const memberlist::Member&, const memberlist::Member&) override { n_->NotifyConflict(); }

 private:
  Node* n_;
};

Node::Node(Config cfg) : cfg_(std::move(cfg)) {}

// Builds the node in dependency order: logger, address, transport, metrics, broadcast queue,
// delegate, then the membership that uses them. An error at any step destroys the partly built
// node. The observer thread is not started and no peer is contacted until Start.
base::Result<std::unique_ptr<Node>> Node::New(std::shared_ptr<h2c::Client> client, Config cfg) {
  if (cfg.name.empty()) return base::New("node name is required");
  if (cfg.advertise_addr.empty()) return base::New("advertise address is required");
  std::unique_ptr<Node> n(new Node(std::move(cfg)));
  // log_ is set either way, so Log needs no null check. cfg_.log stays null here, which is why the
  // library's log hook below tests that field instead.
  if (n->cfg_.log == nullptr) {
    n->discard_ = std::make_unique<base::DiscardKvLogger>();
    n->log_ = n->discard_.get();
  } else {
    n->log_ = n->cfg_.log;
  }
  auto split = base::SplitHostPort(n->cfg_.advertise_addr);
  if (!split.Ok()) return base::Wrap("failed to read advertise address", split.Error());
  auto ip = LookupIp(split->first);
  if (!ip.Ok()) {
    return base::Wrap("failed to lookup advertise address " + base::Quote(split->first), ip.Error());
  }
  auto port = LookupPort(split->second);
  if (!port.Ok()) return base::Wrap("failed to parse advertise port " + base::Quote(split->second), port.Error());

  gossiphttp::Options topts;
  topts.log = n->cfg_.log;
  topts.client = std::move(client);
  topts.packet_timeout = std::chrono::seconds(5);
  topts.use_https = n->cfg_.enable_tls;
  auto created = gossiphttp::Transport::New(topts);
  if (!created.Ok()) return base::Wrap("failed to build transport", created.Error());
  n->transport_ = std::move(created->transport);
  std::tie(n->base_route_, n->handler_) = n->transport_->Handler();

  memberlist::Config mc;
  mc.name = n->cfg_.name;
  mc.advertise_addr = *ip;
  mc.advertise_port = *port;
  mc.label = n->cfg_.label;
  mc.cluster_key = n->cfg_.cluster_key;
  mc.probe_interval = std::chrono::seconds(5);
  mc.probe_timeout = std::chrono::seconds(2);
  mc.stream_timeout = std::chrono::seconds(2);
  mc.udp_buffer_size = 10 << 20;
  mc.protocol_version = 2;
  mc.indirect_checks = 3;
  mc.retransmit_mult = 4;
  mc.suspicion_mult = 4;
  mc.suspicion_max_timeout_mult = 6;
  mc.push_pull_interval = std::chrono::seconds(30);
  mc.gossip_interval = std::chrono::milliseconds(200);
  mc.gossip_nodes = 3;
  mc.gossip_to_the_dead_time = std::chrono::seconds(30);
  mc.dead_node_reclaim_time = std::chrono::seconds(30);
  mc.awareness_max_multiplier = 8;
  mc.handoff_queue_depth = 1024;
  // The hook sees the defaults above and can change them. It runs before the log, auth failure and
  // delegate callbacks are set, so those assignments win over the hook's, and before
  // retransmit_mult is read for the queue, which therefore gets the tuned value.
  if (n->cfg_.tune_membership) n->cfg_.tune_membership(mc);
  // The object's address stays the same when the unique_ptr is returned, so the callbacks can hold
  // this pointer.
  Node* raw = n.get();
  if (n->cfg_.log != nullptr) mc.log_output = [raw](const std::string& line) { raw->LibraryLog(line); };

  n->metrics_ = std::make_shared<NodeMetrics>(n->cfg_.label);
  n->metrics_->node_info->MustSet("state", "");
  // Creates a zero series for each state, so they are exported before any peer is counted.
  for (auto s : peer::kAllStates) n->metrics_->node_peers->WithLabelValues({peer::String(s)})->Set(0);
  // The callback holds the counter itself, not the node, so it does not depend on the node's
  // lifetime.
  auto auth = n->metrics_->auth_failures;
  mc.on_auth_failure = [auth] { auth->Inc(); };
  // The peer count is read when the queue asks for it, so it follows changes in cluster size.
  n->broadcasts_ = std::make_unique<memberlist::BroadcastQueue>(
      [raw] { return static_cast<int>(raw->Peers()->size()); }, mc.retransmit_mult);
  n->delegate_ = std::make_unique<Delegate>(raw);
  mc.delegate = n->delegate_.get();

  // Metrics, queue and delegate exist by now, so a callback made from here on finds them.
  auto ml = memberlist::Memberlist::Create(mc, n->transport_.get());
  if (!ml.Ok()) return base::Wrap("failed to create memberlist", ml.Error());
  n->ml_ = std::move(*ml);

  metrics::Labels cl{{"cluster_name", n->cfg_.label}};
  // A registry may still hold these gauges after the node is gone. The weak pointer avoids keeping
  // the membership alive for them.
  std::weak_ptr<memberlist::Memberlist> wml = n->ml_;
  auto from_list = [wml](auto fn) {
    return [wml, fn]() -> double {
      auto ml = wml.lock();
      // Reads 0 once the membership has been destroyed.
      return ml ? fn(*ml) : 0;
    };
  };
  n->metrics_->container.Add(
      {metrics::NewGaugeFunc({.name = "cluster_node_gossip_proto_version",
                              .help = "Gossip protocol version used by nodes to maintain the cluster",
                              .const_labels = cl},
                             from_list([](memberlist::Memberlist& m) { return m.ProtocolVersion(); })),
       metrics::NewGaugeFunc({.name = "cluster_node_gossip_health_score",
                              .help = "Health value of a node; lower values means healthier. 0 is the minimum.",
                              .const_labels = cl},
                             from_list([](memberlist::Memberlist& m) { return m.GetHealthScore(); })),
       metrics::NewGaugeFunc({.name = "cluster_node_gossip_alive_peers",
                              .help = "How many alive gossip peers a node has, including the local node.",
                              .const_labels = cl},
                             from_list([](memberlist::Memberlist& m) { return m.NumMembers(); })),
       created->collector,
       metrics::NewGaugeFunc({.name = "cluster_node_lamport_time", .help = "The current lamport time of the node."},
                             [clock = n->clock_] { return static_cast<double>(clock->Now()); })});
  return n;
}

metrics::CollectorPtr Node::Metrics() const { return metrics_; }

Node::~Node() {
  if (!ml_) return;  // creation failed before the membership existed
  base::IgnoreError(Stop(), "nobody is left to tell; a failed leave is logged by Stop");
  // The membership's gauges may outlive the node; it must not touch the
  // transport or the delegate once they are gone.
  if (ml_) base::IgnoreError(ml_->Shutdown(), "repeats Stop's shutdown, whose error Stop reported");
  // Stop does not join when an observer calls it on the run thread, and a repeated Stop returns
  // early. The thread can therefore still be joinable here, and destroying a joinable std::thread
  // terminates the process.
  if (run_thread_.joinable()) run_thread_.join();
}

// Level and message come first in the record, followed by the caller's pairs in their order.
void Node::Log(const char* level, const char* msg, base::KeyValues kvs) {
  base::KeyValues rec{{"level", level}, {"msg", msg}};
  rec.insert(rec.end(), kvs.begin(), kvs.end());
  base::IgnoreError(log_->Log(rec), "a log line that cannot be written has nowhere else to go");
}

// Turns a line of library text into a structured record. "[WARN] memberlist: slow" becomes level
// warn with message "slow"; a line without a known tag is logged at info.
void Node::LibraryLog(const std::string& line) {
  std::string_view rest = line;
  const char* level = "info";
  static const std::pair<std::string_view, const char*> kTags[] = {
      {"[ERR]", "error"}, {"[WARN]", "warn"}, {"[INFO]", "info"}, {"[DEBUG]", "debug"}};
  for (const auto& [tag, lvl] : kTags) {
    if (rest.substr(0, tag.size()) == tag) {
      rest.remove_prefix(tag.size());
      level = lvl;
      break;
    }
  }
  // Trimming has to come before the prefix test, because a space usually follows the tag.
  rest = base::Trim(rest, " \t\n\r");
  const std::string prefix = std::string(kLibraryName) + ": ";
  if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  base::IgnoreError(log_->Log({{"subsystem", kLibraryName}, {"level", level}, {"msg", std::string(rest)}}),
                    "a log line that cannot be written has nowhere else to go");
}

// May be called again, for example to retry a failed join or to add peers: the observer thread is
// started once and the join is repeated. After Stop it returns ErrStopped.
base::Error Node::Start(const std::vector<std::string>& peers) {
  {
    std::lock_guard<std::mutex> l(shutdown_mu_);
    if (stopped_) return ErrStopped();
    // A set run_cancel_ marks the thread as started.
    if (!run_cancel_) {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      run_cancel_ = cancel;
      run_thread_ = std::thread([this, ctx = ctx] { Run(ctx); });
    }
  }
  // Joining happens outside shutdown_mu_, so a slow join does not block Stop. If it fails, the
  // observer thread keeps running.
  auto joined = ml_->Join(peers);
  if (!joined.Ok()) return base::Wrap("failed to join memberlist", joined.Error());
  return {};
}

// The first call leaves the cluster, shuts the membership down and ends the observer thread. Later
// calls return success at once, without waiting for the first to finish.
base::Error Node::Stop() {
  {
    std::lock_guard<std::mutex> l(shutdown_mu_);
    // Cancelling first lets Run leave a blocked Dequeue.
    if (run_cancel_) run_cancel_();
    if (stopped_) return {};
    // Set under the lock, so one caller alone goes on to leave and shut down.
    stopped_ = true;
  }
  // Failing to say goodbye is logged but does not stop the shutdown; the error returned is the one
  // from Shutdown.
  if (auto err = ml_->Leave(std::chrono::seconds(5))) {
    Log("error", "failed to broadcast leave message to cluster", {{"err", err.Text()}});
  }
  base::Error err = ml_->Shutdown();
  base::IgnoreError(notify_queue_.Close(), "closing a queue never fails");
  // An observer may call Stop from the run thread, and a thread cannot join itself.
  if (run_thread_.joinable() && run_thread_.get_id() != std::this_thread::get_id()) run_thread_.join();
  return err;
}

peer::State Node::CurrentState() const {
  std::shared_lock<std::shared_mutex> l(state_mu_);
  return local_state_;
}

// Changes the local state, records it as a peer state, queues a broadcast and waits for that
// broadcast's callback or the end of ctx. When ctx ends first its error is returned, but the new
// state stays in force.
base::Error Node::ChangeState(const base::ContextPtr& ctx, peer::State to) {
  // The slot of one lets the callback signal before anyone receives. Shared ownership keeps the
  // channel alive if the callback fires after this method has returned.
  auto woken = std::make_shared<base::Chan<bool>>(1);
  {
    std::unique_lock<std::shared_mutex> l(state_mu_);
    // One change at a time, without holding the lock while one waits.
    state_cv_.wait(l, [&] { return !changing_; });
    const peer::State from = local_state_;
    // States move one step forward: viewer to participant, then participant to terminating. Going
    // straight from viewer to terminating, or staying in the same state, gives
    // StateTransitionError.
    bool legal = (from == peer::State::kViewer && to == peer::State::kParticipant) ||
                 (from == peer::State::kParticipant && to == peer::State::kTerminating);
    if (!legal) return base::Make<StateTransitionError>(from, to);
    Log("debug", "changing node state", {{"from", peer::String(from)}, {"to", peer::String(to)}});
    local_state_ = to;
    metrics_->node_info->MustSet("state", peer::String(to));
    // Tick gives the message a later time than earlier local ones, so peers accept it over the
    // state they hold.
    messages::State msg(cfg_.name, to, clock_->Tick());
    {
      std::unique_lock<std::shared_mutex> pl(peer_mu_);
      StorePeerState(msg);
    }
    auto b = messages::NewBroadcast(std::make_unique<messages::State>(msg), [woken] { woken->TrySend(true); });
    if (!b.Ok()) return b.Error();
    broadcasts_->Queue(std::move(*b));
    // Set after the last early return, so a failed change does not leave later callers waiting.
    changing_ = true;
  }
  size_t n;
  {
    std::shared_lock<std::shared_mutex> pl(peer_mu_);
    n = peers_.size();
  }
  base::Error err;
  // Without other peers there is nobody to send to, and waiting could last until ctx ends.
  if (n > 1 && !woken->Recv(ctx)) err = ctx->Err();
  {
    std::unique_lock<std::shared_mutex> l(state_mu_);
    changing_ = false;
  }
  // Waiters test changing_ again under the lock, so one proceeds and the rest go back to waiting.
  state_cv_.notify_all();
  return err;
}

// Returns a shared, immutable snapshot. HandlePeersChanged replaces it rather than editing it, so
// the caller may keep reading after the lock is released.
PeerList Node::Peers() const {
  std::shared_lock<std::shared_mutex> l(peer_mu_);
  return peer_cache_;
}

// The observer first hears of the next change, not of the current peers. NotifyObservers holds the
// same mutex while it runs callbacks, so a callback must not call Observe.
void Node::Observe(std::shared_ptr<Observer> o) {
  std::lock_guard<std::mutex> l(observers_mu_);
  observers_.push_back(std::move(o));
  metrics_->node_observers->Set(static_cast<double>(observers_.size()));
}

// Decides whether a state message is news; callers hold peer_mu_. With time 7 stored, a message at
// 8 is accepted and one at 7 or below is dropped, apart from the case about ourselves below. Names
// without a stored state are accepted.
bool Node::ShouldAccept(const messages::State& msg) const {
  auto it = peer_states_.find(msg.node_name);
  if (it == peer_states_.end()) return true;
  const messages::State& prev = it->second;
  if (prev.time < msg.time) return true;
  // Someone repeats our own time with another state: correct them.
  return msg.node_name == cfg_.name && prev.time == msg.time && prev.new_state != msg.new_state;
}

// Needs peer_mu_ held exclusively. The state is kept even for a name that has not joined yet,
// because gossip can arrive before the join; NotifyJoin picks it up later.
void Node::StorePeerState(const messages::State& msg) {
  peer_states_[msg.node_name] = msg;
  auto it = peers_.find(msg.node_name);
  if (it != peers_.end()) {
    it->second.state = msg.new_state;
    HandlePeersChanged();
  }
}

// Call without peer_mu_ held: the queue's peer count callback takes that lock through Peers().
void Node::QueueBroadcast(const messages::State& msg, std::function<void()> done) {
  auto b = messages::NewBroadcast(std::make_unique<messages::State>(msg), std::move(done));
  if (!b.Ok()) return;
  broadcasts_->Queue(std::move(*b));
}

// Handles one gossip message: parse, advance the clock, then store and pass it on if it is news.
// Old news returns before the broadcast, which is what stops a message from circulating forever.
void Node::NotifyMsg(std::string_view buf) {
  auto parsed = messages::Parse(buf);
  if (!parsed.Ok()) {
    Log("error", "failed to parse gossip message", {{"ty", "0"}, {"err", parsed.Error().Text()}});
    return;
  }
  if (parsed->type != messages::Type::kState) {
    metrics_->Event("unknown_message");
    Log("warn", "unexpected gossip message", {{"ty", std::to_string(static_cast<int>(parsed->type))}});
    return;
  }
  metrics_->Event("state_change_message");
  messages::State msg;
  if (auto err = messages::Decode(parsed->body, &msg)) {
    Log("error", "failed to decode state message", {{"err", err.Text()}});
    return;
  }
  // Held shared so that ChangeState cannot alter local_state_ while a correction about ourselves
  // is being built.
  std::shared_lock<std::shared_mutex> sl(state_mu_);
  // Done before the acceptance test, so even rejected messages move the clock forward, and a Tick
  // below gives a time later than the message's.
  clock_->Observe(msg.time);
  {
    std::unique_lock<std::shared_mutex> pl(peer_mu_);
    if (!ShouldAccept(msg)) return;
    if (msg.node_name == cfg_.name) {
      Log("debug", "got stale message about self", {{"msg", msg.String()}});
      // Replaces a claim about us with our real state at a newer time. If a peer says we are a
      // viewer at time 12, the reply carries a time above 12 and so outranks it.
      msg = messages::State(cfg_.name, local_state_, clock_->Tick());
    } else {
      Log("debug", "handling state message", {{"msg", msg.String()}});
    }
    StorePeerState(msg);
  }
  QueueBroadcast(msg, nullptr);
  metrics_->gossip_broadcasts_total->WithLabelValues({"state_change_message"})->Inc();
}

std::vector<std::string> Node::GetBroadcasts(int overhead, int limit) {
  return broadcasts_->GetBroadcasts(overhead, limit);
}

// Sends the same full state for joins and periodic exchanges. Names with a stored state but no
// membership entry are left out.
std::string Node::LocalState(bool) {
  std::shared_lock<std::shared_mutex> l(peer_mu_);
  metrics_->Event("get_local_state");
  std::vector<messages::State> states;
  for (const auto& [name, p] : peers_) {
    auto it = peer_states_.find(name);
    // A peer not heard from is sent as a viewer at time 0, which any message with a later time
    // replaces.
    states.push_back(it != peer_states_.end() ? it->second : messages::State(name, peer::State::kViewer, 0));
  }
  return EncodeLocalState(clock_->Now(), states);
}

// Applies a peer's full state as one batch: the loop updates the maps, then the peer list is
// rebuilt once and the accepted messages are gossiped on. A payload that fails to decode changes
// nothing.
void Node::MergeRemoteState(std::string_view buf, bool join) {
  lamport::Time remote_time = 0;
  std::vector<messages::State> states;
  if (auto err = DecodeLocalState(buf, &remote_time, &states)) {
    Log("error", "failed to decode remote state", {{"join", join ? "true" : "false"}, {"err", err.Text()}});
    return;
  }
  clock_->Observe(remote_time);
  Log("debug", "merging remote state", {{"remote_time", std::to_string(remote_time)}});
  std::vector<messages::State> accepted;
  {
    std::shared_lock<std::shared_mutex> sl(state_mu_);
    std::unique_lock<std::shared_mutex> pl(peer_mu_);
    metrics_->Event("merge_remote_state");
    // A copy, because a message about ourselves is replaced by a correction.
    for (auto msg : states) {
      auto p = peers_.find(msg.node_name);
      // Unlike NotifyMsg, states for names outside the current membership are skipped.
      if (p == peers_.end()) continue;
      if (!ShouldAccept(msg)) continue;
      if (msg.node_name == cfg_.name) {
        Log("debug", "got stale message about self", {{"msg", msg.String()}});
        msg = messages::State(cfg_.name, local_state_, clock_->Tick());
      } else {
        Log("debug", "handling state message", {{"msg", msg.String()}});
      }
      // Writes the maps directly, since StorePeerState would rebuild and queue the peer list for
      // each message.
      peer_states_[msg.node_name] = msg;
      p->second.state = msg.new_state;
      accepted.push_back(msg);
    }
    if (!accepted.empty()) HandlePeersChanged();
  }
  // Runs after both locks are released, as QueueBroadcast requires.
  for (const auto& msg : accepted) QueueBroadcast(msg, nullptr);
}

void Node::NotifyJoin(const memberlist::Member& m, const char* event) {
  std::unique_lock<std::shared_mutex> l(peer_mu_);
  metrics_->Event(event);
  peer::Peer p;
  p.name = m.name;
  p.addr = m.addr;
  p.self = m.name == cfg_.name;
  auto it = peer_states_.find(m.name);
  // Uses a state that gossip delivered before the join; otherwise the peer counts as a viewer
  // until it says more.
  p.state = it != peer_states_.end() ? it->second.new_state : peer::State::kViewer;
  peers_[m.name] = p;
  HandlePeersChanged();
}

void Node::NotifyLeave(const memberlist::Member& m) {
  std::unique_lock<std::shared_mutex> l(peer_mu_);
  metrics_->Event("node_leave");
  peers_.erase(m.name);
  // Forgetting the stored time matters: a node that returns under this name with a restarted clock
  // would otherwise have its messages dropped as old.
  peer_states_.erase(m.name);
  HandlePeersChanged();
}

void Node::NotifyConflict() { metrics_->Event("node_conflict"); }

// Rebuilds everything derived from peers_: gauges, sharder, snapshot and observer queue. Callers
// hold peer_mu_ exclusively and must call this after changing peers_, or readers keep seeing the
// old list.
void Node::HandlePeersChanged() {
  std::vector<peer::Peer> list;
  list.reserve(peers_.size());
  int counts[3] = {0, 0, 0};
  for (const auto& [name, p] : peers_) {
    list.push_back(p);
    auto i = static_cast<size_t>(p.state);
    // A state value outside the three known ones stays in the list but is not counted, which keeps
    // the index within the array.
    if (i < 3) ++counts[i];
  }
  // Writes zero counts too, so the gauge drops when the last peer leaves a state. This relies on
  // kAllStates being in the order of the enum values.
  for (size_t i = 0; i < 3; ++i) {
    metrics_->node_peers->WithLabelValues({peer::String(peer::kAllStates[i])})->Set(counts[i]);
  }
  // Name order gives Run a stable list to compare by position.
  std::sort(list.begin(), list.end(), [](const peer::Peer& a, const peer::Peer& b) { return a.name < b.name; });
  if (cfg_.sharder) {
    // The sharder gets its own copy, because list is moved into the snapshot below. It is updated
    // before the snapshot is replaced and before observers hear of the change.
    std::vector<peer::Peer> copy = list;
    cfg_.sharder->SetPeers(copy);
  }
  peer_cache_ = std::make_shared<const std::vector<peer::Peer>>(std::move(list));
  // Handing over through the queue lets observers run without peer_mu_, so they can call Peers().
  notify_queue_.Enqueue(peer_cache_);
}

// Body of the observer thread. It ends when Dequeue fails, as it does once Stop cancels ctx.
void Node::Run(const base::ContextPtr& ctx) {
  std::vector<peer::Peer> last;
  bool have_last = false;
  while (true) {
    auto next = notify_queue_.Dequeue(ctx);
    if (!next.Ok()) return;
    // Drops lists that change nothing observers can see, such as a membership update with the same
    // address and state. have_last makes sure the first list is delivered even if it is empty.
    if (have_last && PeersEqual(**next, last)) continue;
    NotifyObservers(**next);
    last = **next;
    have_last = true;
  }
}

// Calls observers one after another under observers_mu_, so a slow one delays the rest and the
// next change. Those that return false are dropped.
void Node::NotifyObservers(const std::vector<peer::Peer>& peers) {
  std::lock_guard<std::mutex> l(observers_mu_);
  metrics_->node_updating->Set(1);
  // The steady clock keeps the measured duration right when the wall clock is adjusted.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Observer>> keep;
  for (auto& o : observers_) {
    if (o->NotifyPeersChanged(peers)) keep.push_back(o);
  }
  observers_ = std::move(keep);
  metrics_->node_observers->Set(static_cast<double>(observers_.size()));
  metrics_->node_update_duration->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  metrics_->node_updating->Set(0);
}

}  // namespace dravel::node
