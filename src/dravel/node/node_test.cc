#include "dravel/node/node.h"

#include <gtest/gtest.h>

#include <thread>

#include "dravel/memberlist/testing.h"
#include "dravel/testutil/testutil.h"
#include "http/server.h"
#include "metrics/registry.h"

namespace dravel::node {

using namespace std::chrono_literals;
using peer::State;

using dravel::testutil::Eventually;

// A node served on a loopback port, with its own sharder.
struct TestNode {
  explicit TestNode(const std::string& name, base::KvLogger* log = nullptr) {
    auto l = http::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.Ok());
    addr = (*l)->Addr();
    sharder = shard::Ring(16);
    Config c;
    c.name = name;
    c.advertise_addr = addr;
    c.sharder = sharder.get();
    c.log = log;
    c.tune_membership = dravel::memberlist::FastTimings;
    auto n = Node::New(std::make_shared<h2c::Client>(), c);
    EXPECT_TRUE(n.Ok()) << n.Error().Text();
    node = std::move(*n);
    server = std::make_unique<h2c::Server>(node->Handler().second);
    server->Start((*l)->Release());
  }
  ~TestNode() {
    // The server goes first: its handlers use the node's transport.
    server->Shutdown();
    node.reset();
  }
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    PeerList peers = node->Peers();  // held: a newer list may replace it meanwhile
    for (const auto& p : *peers) out.push_back(p.name + "=" + peer::String(p.state));
    return out;
  }
  std::string addr;
  std::unique_ptr<shard::Sharder> sharder;
  std::unique_ptr<Node> node;
  std::unique_ptr<h2c::Server> server;
};

class NodeTest : public ::testing::Test {
 protected:
  static memberlist::Delegate& D(Node& n) { return *n.delegate_; }
  static lamport::Time Clock(Node& n) { return n.clock_->Now(); }
  static std::vector<std::string> Queued(Node& n) { return n.broadcasts_->GetBroadcasts(0, 1 << 20); }
  static std::string Frame(const std::string& name, State s, lamport::Time t) {
    auto f = messages::Encode(messages::State(name, s, t));
    EXPECT_TRUE(f.Ok());
    return *f;
  }
  static messages::State Decoded(const std::string& frame) {
    auto p = messages::Parse(frame);
    EXPECT_TRUE(p.Ok());
    messages::State s;
    EXPECT_FALSE(messages::Decode(p->body, &s));
    return s;
  }
  static memberlist::Member Member(const std::string& name) { return {name, "127.0.0.1:9", 0, {}}; }
  // The queued message about name (one at most: newer ones replace it).
  static messages::State QueuedAbout(Node& n, const std::string& name) {
    for (const auto& f : Queued(n)) {
      auto s = Decoded(f);
      if (s.node_name == name) return s;
    }
    ADD_FAILURE() << "nothing queued about " << name;
    return {};
  }
  static void LibraryLog(Node& n, const std::string& line) { n.LibraryLog(line); }
};

namespace {

double Gathered(const metrics::CollectorPtr& c, const std::string& name, const std::string& label_value) {
  metrics::Registry reg;
  EXPECT_FALSE(reg.Register(c));
  std::vector<metrics::model::MetricFamily> families;
  EXPECT_FALSE(reg.Gather(&families));
  for (const auto& f : families) {
    if (f.name != name) continue;
    for (const auto& m : f.metrics) {
      bool match = label_value.empty();
      for (const auto& lp : m.labels) match = match || lp.value == label_value;
      if (match) return m.counter ? *m.counter : m.gauge.value_or(-1);
    }
  }
  return -1;
}

}  // namespace

TEST_F(NodeTest, ANewNodeListsItselfAsViewerAndStartsAndStops) {
  TestNode a("a");
  EXPECT_EQ(a.States(), std::vector<std::string>{"a=viewer"});
  EXPECT_TRUE((*a.node->Peers())[0].self);
  EXPECT_EQ(Gathered(a.node->Metrics(), "cluster_node_info", ""), 1);
  EXPECT_EQ(Gathered(a.node->Metrics(), "cluster_node_peers", "viewer"), 1);
  EXPECT_EQ(Gathered(a.node->Metrics(), "cluster_node_peers", "participant"), 0);
  EXPECT_FALSE(a.node->Start({}));
  EXPECT_FALSE(a.node->Stop());
  EXPECT_FALSE(a.node->Stop());
  EXPECT_TRUE(base::Is(a.node->Start({}), ErrStopped()));
  EXPECT_TRUE(a.node->Peers()->empty());  // its own leave removed it
}

TEST_F(NodeTest, ConfigurationErrors) {
  struct Case {
    std::string name, addr, want;
  };
  const Case cases[] = {
      {"", "127.0.0.1:1", "node name is required"},
      {"a", "", "advertise address is required"},
      {"a", "127.0.0.1", "failed to read advertise address: address 127.0.0.1: missing port in address"},
      {"a", "127.0.0.1:nosuchservice", "failed to parse advertise port \"nosuchservice\": unknown port"},
      {"a", "no-such-host.invalid:1", ""},
  };
  for (const auto& tc : cases) {
    Config c;
    c.name = tc.name;
    c.advertise_addr = tc.addr;
    auto n = Node::New(std::make_shared<h2c::Client>(), c);
    ASSERT_FALSE(n.Ok()) << tc.addr;
    if (tc.want.empty()) {
      EXPECT_EQ(n.Error().Text().rfind("failed to lookup advertise address \"no-such-host.invalid\": ", 0), 0u)
          << n.Error().Text();
    } else {
      EXPECT_EQ(n.Error().Text(), tc.want);
    }
  }
}

TEST_F(NodeTest, IllegalTransitionsChangeNothing) {
  TestNode a("a");
  auto ctx = base::Background();
  struct Step {
    State to;
    std::string err;
  };
  const Step steps[] = {
      {State::kViewer, "invalid transition from viewer to viewer"},
      {State::kTerminating, "invalid transition from viewer to terminating"},
      {State::kParticipant, ""},  // alone: returns at once
      {State::kParticipant, "invalid transition from participant to participant"},
      {State::kViewer, "invalid transition from participant to viewer"},
      {State::kTerminating, ""},
      {State::kParticipant, "invalid transition from terminating to participant"},
  };
  State want = State::kViewer;
  for (const auto& s : steps) {
    auto err = a.node->ChangeState(ctx, s.to);
    EXPECT_EQ(err.Text(), s.err);
    if (err) {
      EXPECT_NE(base::As<StateTransitionError>(err), nullptr);
    } else {
      want = s.to;
    }
    EXPECT_EQ(a.node->CurrentState(), want);
  }
}

TEST_F(NodeTest, StatesSpreadToEveryNodeAndItsSharder) {
  TestNode a("a"), b("b"), c("c");
  ASSERT_FALSE(a.node->Start({}));
  ASSERT_FALSE(b.node->Start({a.addr}));
  ASSERT_FALSE(c.node->Start({a.addr}));
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(Eventually([&] { return n->node->Peers()->size() == 3; }));

  // With others present the change returns once it was gossiped.
  for (auto* n : {&a, &b, &c}) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    EXPECT_FALSE(n->node->ChangeState(ctx, State::kParticipant));
    cancel();
  }
  const std::vector<std::string> all = {"a=participant", "b=participant", "c=participant"};
  for (auto* n : {&a, &b, &c}) {
    EXPECT_TRUE(Eventually([&] { return n->States() == all; })) << n->addr;
    EXPECT_TRUE(Eventually([&] { return n->sharder->Peers().size() == 3; }));
  }
  // A peer that a loaded machine lets miss a probe is suspect for a moment.
  EXPECT_TRUE(Eventually([&] { return Gathered(a.node->Metrics(), "cluster_node_peers", "participant") == 3; }));

  // Stop: the others see the terminating state, then the leave.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  EXPECT_FALSE(c.node->ChangeState(ctx, State::kTerminating));
  cancel();
  EXPECT_TRUE(Eventually([&] {
    const auto states = a.States();  // fewer while a peer is suspect
    return states.size() == 3 && states[2] == "c=terminating";
  }));
  EXPECT_TRUE(Eventually([&] {
    auto r = a.sharder->Lookup(1, 3, shard::Op::kReadWrite);
    return !r.Ok();  // only two in the read-write ring now
  }));
  EXPECT_FALSE(c.node->Stop());
  EXPECT_TRUE(Eventually([&] { return a.States().size() == 2 && b.States().size() == 2; }, 2s));
}

TEST_F(NodeTest, ChangeStateWaitEndsWithTheContext) {
  TestNode a("a");
  // A member that never answers: the change cannot be gossiped to it in time
  // for a context that is already over.
  D(*a.node).NotifyJoin(Member("ghost"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto err = a.node->ChangeState(ctx, State::kParticipant);
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Text();
  EXPECT_EQ(a.node->CurrentState(), State::kParticipant);  // the change stands
}

TEST_F(NodeTest, AcceptanceRuleForMessagesAboutOthersAndSelf) {
  TestNode a("a");
  auto& d = D(*a.node);
  ASSERT_FALSE(a.node->ChangeState(base::Background(), State::kParticipant));  // alone: at once
  // Members added behind the membership's back: it has nobody to gossip
  // to, so what is queued stays for the test to read.
  d.NotifyJoin(Member("b"));

  d.NotifyMsg(Frame("b", State::kParticipant, 5));
  EXPECT_EQ(a.States()[1], "b=participant");
  EXPECT_EQ(QueuedAbout(*a.node, "b").time, 5u);    // sent on
  d.NotifyMsg(Frame("b", State::kTerminating, 5));  // same time: ignored
  EXPECT_EQ(a.States()[1], "b=participant");
  d.NotifyMsg(Frame("b", State::kTerminating, 6));
  EXPECT_EQ(a.States()[1], "b=terminating");

  // About self: a higher time is answered with a fresh message of the
  // current state; a lower one is ignored.
  d.NotifyMsg(Frame("a", State::kViewer, 100));
  EXPECT_GE(Clock(*a.node), 101u);
  auto fresh = QueuedAbout(*a.node, "a");
  EXPECT_EQ(fresh.new_state, State::kParticipant);
  EXPECT_GT(fresh.time, 101u);
  EXPECT_EQ(a.States()[0], "a=participant");
  d.NotifyMsg(Frame("a", State::kViewer, 3));
  EXPECT_EQ(QueuedAbout(*a.node, "a").time, fresh.time);
  // The same time as ours with another state is refuted too.
  d.NotifyMsg(Frame("a", State::kTerminating, fresh.time));
  EXPECT_GT(QueuedAbout(*a.node, "a").time, fresh.time);

  // A message about a node that is not a member yet applies when it joins.
  d.NotifyMsg(Frame("later", State::kParticipant, 1));
  d.NotifyJoin(Member("later"));
  EXPECT_EQ(a.States()[2], "later=participant");

  // Frames that do not parse or decode are dropped.
  const auto before = a.States();
  d.NotifyMsg(std::string("\x12\x01\x02", 3));
  d.NotifyMsg("xx");
  d.NotifyMsg(std::string("\x12\x01\x01\xc1", 4));
  EXPECT_EQ(a.States(), before);
  EXPECT_EQ(Gathered(a.node->Metrics(), "cluster_node_gossip_received_events_total", "state_change_message"), 8);
}

TEST_F(NodeTest, PushPullAppliesStatesOfMembersOnly) {
  TestNode a("a"), other("o");
  auto& d = D(*a.node);
  d.NotifyJoin(Member("b"));
  auto& od = D(*other.node);
  od.NotifyJoin(Member("b"));
  od.NotifyJoin(Member("stranger"));
  od.NotifyMsg(Frame("b", State::kParticipant, 7));
  od.NotifyMsg(Frame("stranger", State::kParticipant, 7));
  std::string payload = od.LocalState(false);
  d.MergeRemoteState(payload, false);
  EXPECT_EQ(a.States(), (std::vector<std::string>{"a=viewer", "b=participant"}));
  d.NotifyJoin(Member("stranger"));
  EXPECT_EQ(a.States()[2], "stranger=viewer");  // not taken from push/pull
  EXPECT_GE(Clock(*a.node), Clock(*other.node) + 1);

  // A restarted node (clock at 0) learns its earlier, later-timed state and
  // answers it with its current state at a higher time.
  od.NotifyJoin(Member("a"));
  od.NotifyMsg(Frame("a", State::kTerminating, 50));
  d.MergeRemoteState(od.LocalState(false), false);
  auto q = Queued(*a.node);
  bool answered = false;
  for (const auto& f : q) {
    auto s = Decoded(f);
    if (s.node_name == "a") answered = s.new_state == State::kViewer && s.time > 50;
  }
  EXPECT_TRUE(answered);
  d.MergeRemoteState("not msgpack", true);  // logged and dropped
}

TEST_F(NodeTest, BurstsReachObserversAsTheirFinalList) {
  TestNode a("a");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<size_t> calls;
  a.node->Observe(std::make_shared<FuncObserver>([&](const std::vector<peer::Peer>& peers) {
    std::unique_lock<std::mutex> l(mu);
    calls.push_back(peers.size());
    cv.wait(l, [&] { return release; });
    return true;
  }));
  ASSERT_FALSE(a.node->Start({}));
  auto& d = D(*a.node);
  d.NotifyJoin(Member("x"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return calls.size() == 1;
  }));
  for (const char* n : {"b", "c", "d", "e", "f"}) d.NotifyJoin(Member(n));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return calls.size() >= 2;
  }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> l(mu);
  // The first call saw [a] or [a x]; the burst arrives as one call.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], 7u);
}

TEST_F(NodeTest, ParticipantObserverPassesOnlyParticipantChanges) {
  std::vector<size_t> seen;
  auto obs = ParticipantObserver(std::make_shared<FuncObserver>([&](const std::vector<peer::Peer>& p) {
    seen.push_back(p.size());
    return true;
  }));
  peer::Peer a{"a", "x:1", true, State::kViewer}, b{"b", "x:2", false, State::kParticipant};
  EXPECT_TRUE(obs->NotifyPeersChanged({a}));  // no participants: never passed on
  EXPECT_TRUE(obs->NotifyPeersChanged({a, b}));
  a.state = State::kTerminating;
  EXPECT_TRUE(obs->NotifyPeersChanged({a, b}));  // participants unchanged
  a.state = State::kParticipant;
  EXPECT_TRUE(obs->NotifyPeersChanged({a, b}));
  EXPECT_EQ(seen, (std::vector<size_t>{2, 2}));
}

TEST_F(NodeTest, LibraryLinesBecomeRecords) {
  base::CaptureKvLogger log;
  {
    TestNode a("a", &log);
    LibraryLog(*a.node, "[WARN] memberlist: something odd ");
    LibraryLog(*a.node, "  plain line");
    LibraryLog(*a.node, "[DEBUG]memberlist: x");
  }
  std::vector<std::string> got;
  for (const auto& rec : log.Records()) {
    if (rec.size() == 3 && rec[0].second == "memberlist") got.push_back(rec[1].second + "|" + rec[2].second);
  }
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "warn|something odd");
  EXPECT_EQ(got[1], "info|plain line");
  EXPECT_EQ(got[2], "debug|x");
}

}  // namespace dravel::node
