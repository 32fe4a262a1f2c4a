#include "cluster/ring_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

#include "cluster/gossip.h"
#include "dravel/memberlist/testing.h"
#include "dravel/testutil/testutil.h"
#include "http/server.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;

using dravel::testutil::Eventually;

// A ring node with its gossip server on loopback, started on a task of its
// own; its join addresses can be changed while it runs.
struct Agent {
  Agent(const std::string& name, int64_t min_size = 0, std::chrono::milliseconds wait = 0ms,
        std::chrono::milliseconds rejoin = 0ms, std::chrono::milliseconds drain = 300ms) {
    auto l = http::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.Ok());
    addr = (*l)->Addr();
    sink = std::make_shared<base::CaptureSink>();
    RingConfig c;
    c.name = name;
    c.advertise_addr = addr;
    c.client = NewGossipClient();
    c.logger = base::Logger(sink, "test");
    c.discover = [this]() -> base::Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> l(mu);
      return join;
    };
    c.rejoin_interval = rejoin;
    c.minimum_cluster_size = min_size;
    c.minimum_size_wait_timeout = wait;
    c.timings = {50ms, 100ms, 300ms, drain};
    c.tune_membership = dravel::memberlist::FastTimings;
    auto n = RingNode::New(c, nullptr);
    EXPECT_TRUE(n.Ok()) << n.Error().Text();
    node = std::move(*n);
    auto [route, handler] = node->Handler();
    server = std::make_unique<GossipServer>(route, handler);
    fd = (*l)->Release();
    serve = std::thread([this] { base::IgnoreError(server->Run(fd, addr), "the nodes' view is what is checked"); });
  }
  void Start(std::vector<std::string> peers = {}) {
    {
      std::lock_guard<std::mutex> l(mu);
      join = std::move(peers);
    }
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    stop_start = cancel;
    runner = std::thread([this] {
      start_err = node->Start(ctx, [this] { ++changes; });
      started_returned = true;
    });
  }
  ~Agent() {
    if (stop_start) stop_start();
    if (runner.joinable()) runner.join();
    // The server goes first: its handlers use the node's transport.
    base::IgnoreError(server->Shutdown(base::Background()), "teardown");
    serve.join();
    node.reset();
  }
  bool Logged(const std::string& text) const { return sink->Text().find(text) != std::string::npos; }
  size_t RingSize() const { return node->RingPeers().size(); }

  std::string addr;
  int fd = -1;
  std::shared_ptr<base::CaptureSink> sink;
  std::mutex mu;
  std::vector<std::string> join;
  std::unique_ptr<RingNode> node;
  std::unique_ptr<GossipServer> server;
  std::thread serve, runner;
  base::ContextPtr ctx;
  std::function<void()> stop_start;
  base::Error start_err;
  std::atomic<bool> started_returned{false};
  std::atomic<int> changes{0};
};

TEST(RingNodeTest, EveryCheckHasExactlyOneOwnerInAConvergedCluster) {
  Agent a("a"), b("b"), c("c");
  auto err = a.node->IsOwner(1);
  EXPECT_EQ(err.Error().Text(), "not enough nodes: need at least 1, have 0");
  a.Start();
  b.Start({a.addr});
  c.Start({a.addr, b.addr});
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(Eventually([&] { return n->RingSize() == 3; })) << n->addr;
  // Peer states settle a little after the rings fill, and a loaded machine
  // can make a peer flap for a moment later on: the owners are counted in one
  // pass in which the three agree.
  int owned[3] = {0, 0, 0};
  ASSERT_TRUE(Eventually([&] {
    std::fill(std::begin(owned), std::end(owned), 0);
    for (int64_t id = -500; id < 500; ++id) {
      int owners = 0;
      int i = 0;
      for (auto* n : {&a, &b, &c}) {
        auto r = n->node->IsOwner(id);
        if (r.Ok() && *r) {
          ++owners;
          ++owned[i];
        }
        ++i;
      }
      if (owners != 1) return false;
    }
    return true;
  })) << "no moment in which every check had exactly one owner";
  for (int o : owned) EXPECT_GT(o, 150);  // 512 tokens each: a fair share
  EXPECT_TRUE(a.Logged("\"msg\":\"cluster peers changed\""));
  EXPECT_TRUE(b.Logged("\"msg\":\"joined cluster\""));
  EXPECT_GE(a.changes.load(), 1);

  // A stopping node drains first: it keeps serving reads but owns nothing
  // new, and the others take its checks before it leaves.
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { EXPECT_FALSE(c.node->Stop(base::Background())); });
  ASSERT_TRUE(Eventually([&] { return c.node->IsOwner(7).Ok() && !*c.node->IsOwner(7) && !*c.node->IsOwner(8); }));
  stopper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);  // the drain time
  for (auto* n : {&a, &b}) EXPECT_TRUE(Eventually([&] { return n->RingSize() == 2; }, 2s));
  for (int64_t id = 0; id < 200; ++id) {
    ASSERT_NE(*a.node->IsOwner(id), *b.node->IsOwner(id)) << id;
  }
}

TEST(RingNodeTest, ReadinessFollowsTheSizeWait) {
  struct Case {
    std::string name;
    int64_t min_size;
    std::chrono::milliseconds wait;
    bool ready_before_start, ready_with_two, ready_after_wait;
  };
  const Case cases[] = {
      {"gate off", 0, 0ms, true, true, true},
      {"size 1 is no gate", 1, 0ms, true, true, true},
      {"size 2 reached", 2, 0ms, false, true, true},
      {"size 3 not reached: ready once the wait is over", 3, 300ms, false, false, true},
      {"size 3 without a wait: never", 3, 0ms, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Agent a("a", tc.min_size, tc.wait), b("b", tc.min_size, tc.wait);
    EXPECT_EQ(a.node->Ready(), tc.ready_before_start);
    a.Start();
    b.Start({a.addr});
    ASSERT_TRUE(Eventually([&] { return a.RingSize() == 2 && b.RingSize() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.node->Ready(), tc.ready_with_two);
    int changes_before = a.changes.load();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(a.node->Ready(), tc.ready_after_wait);
    if (tc.ready_after_wait && !tc.ready_with_two) {
      EXPECT_EQ(a.changes.load(), changes_before + 1);  // the updater reconciles at once
      // A third node later changes nothing in the ready state.
      Agent c("c", tc.min_size, tc.wait);
      c.Start({a.addr});
      ASSERT_TRUE(Eventually([&] { return a.RingSize() == 3; }));
      EXPECT_TRUE(a.node->Ready());
    }
  }
}

TEST(RingNodeTest, NodesThatStartedAloneMergeAtTheNextRejoin) {
  Agent a("a", 0, 0ms, 200ms), b("b", 0, 0ms, 200ms);
  a.Start();
  b.Start();
  // The initial retries (300 ms here) find nobody.
  ASSERT_TRUE(Eventually([&] { return a.Logged("no peers discovered; bootstrapping single-node ring"); }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(a.RingSize(), 1u);
  {
    std::lock_guard<std::mutex> l(a.mu);
    a.join = {b.addr};
  }
  EXPECT_TRUE(Eventually([&] { return a.RingSize() == 2 && b.RingSize() == 2; }, 3s));
}

TEST(RingNodeTest, OnlyItselfReachableAndJoinFailuresAreCounted) {
  Agent a("a");
  a.Start({a.addr, "127.0.0.1:1"});
  ASSERT_TRUE(Eventually([&] { return a.Logged("only this node was reachable; bootstrapping single-node ring"); }));
  Agent b("b");
  b.Start({"127.0.0.1:1"});
  ASSERT_TRUE(Eventually(
      [&] { return b.Logged("joining discovered peers failed; bootstrapping single-node ring and retrying"); }));
  EXPECT_TRUE(Eventually([&] { return b.RingSize() == 1; }));
  // The context's end ends Start at once, also during the initial retry.
  b.stop_start();
  EXPECT_TRUE(Eventually([&] { return b.started_returned.load(); }, 1s));
  EXPECT_FALSE(b.start_err);
}

TEST(RingNodeTest, StopWithoutEverParticipatingSkipsTheDrain) {
  // A drain far longer than what stopping takes even on a loaded machine.
  Agent a("a", 0, 0ms, 0ms, /*drain=*/20s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.node->Stop(base::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(a.Logged("failed to drain cluster node"));
  EXPECT_TRUE(a.Logged("transitioning to terminating state: invalid transition from viewer to terminating"));
}

TEST(GossipServerTest, ServesOnlyTheRoute) {
  Agent a("a");
  auto client = NewGossipClient();
  dravel::h2c::ClientRequest req;
  req.authority = a.addr;
  req.path = "/elsewhere";
  auto r = client->Do(base::Background(), req);
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  EXPECT_EQ((*r)->Status(), 404);
  req.path = "/api/v1/dravel/transport/message";
  r = client->Do(base::Background(), req);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ((*r)->Status(), 400);  // reached the transport (no content type)
}

TEST(KeyOfTest, HashesTheIdentifiersBigEndianBytes) {
  dravel::shard::KeyBuilder kb;
  kb.Write(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFC\x17", 8));
  EXPECT_EQ(KeyOf(-1001), kb.GetKey());
  EXPECT_NE(KeyOf(1), KeyOf(256));
}

}  // namespace
}  // namespace cluster
