// Three agents as one probe: the built binary, clustered over gossip on
// loopback, against the fake checks API and the stores of the stack. The
// whole test runs in a network namespace of its own, so its firewall rules
// (the partition) touch nothing else.
//
// Who runs a check is counted at the log store: every run's stream starts
// with "Beginning check", so a check run by two agents shows twice the runs.
#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "stack.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Before main, while the process has one thread.
struct OwnNetwork {
  OwnNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
      error = "unshare(CLONE_NEWNET) failed (not root?)";
    } else if (std::system("ip link set lo up") != 0) {
      error = "ip link set lo up failed";
    }
  }
  std::string error;
};
OwnNetwork own_network;

constexpr int64_t kFrequencyMs = 2000;
constexpr auto kWindow = 8s;
const char* k_key = "e2e-cluster-key";

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

struct AgentProc {
  std::string name;
  std::string listen;  // HTTP endpoints
  std::string gossip;  // 127.0.0.1:port
  std::unique_ptr<Process> proc;

  // A metric's value (the first series whose line starts with prefix); -1
  // when absent or the agent does not answer.
  double Metric(const std::string& prefix) const {
    std::string body;
    if (HttpGet("http://" + listen + "/metrics", &body) != 200) return -1;
    size_t pos = 0;
    while ((pos = body.find(prefix, pos)) != std::string::npos) {
      if (pos == 0 || body[pos - 1] == '\n') {
        size_t sp = body.find(' ', pos);
        size_t nl = body.find('\n', pos);
        if (sp != std::string::npos && sp < nl) return std::stod(body.substr(sp + 1, nl - sp - 1));
      }
      pos += prefix.size();
    }
    return -1;
  }
  double Size() const { return Metric("wm_agent_cluster_size "); }
  double Owned() const { return Metric("wm_agent_updater_owned_checks "); }
  double Known() const { return Metric("wm_agent_updater_known_checks "); }
};

class ClusterE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!own_network.error.empty()) {
      setup_error_ = own_network.error;
      return;
    }
    dir_ = new testfixtures::TempDir();
    StackOptions options;
    options.frequency_ms = kFrequencyMs;
    options.timeout_ms = 1500;
    options.delete_after_ms = 0;
    auto stack = Stack::Start(options);
    if (!stack.Ok()) {
      setup_error_ = stack.Error().Text();
      return;
    }
    stack_ = stack->release();
    for (const char* name : {"agent-a", "agent-b", "agent-c", "outsider"}) {
      AgentProc a;
      a.name = name;
      a.listen = FreeLoopbackAddress();
      a.gossip = FreeLoopbackAddress();
      agents_[name] = std::move(a);
    }
    for (const auto& c : stack_->Checks()) {
      if (c.frequency_ms == 0 && !c.deleted_later) jobs_.push_back(c.job);
    }
  }

  static void TearDownTestSuite() {
    for (auto& [name, a] : agents_) a.proc.reset();
    delete stack_;
    stack_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    (void)std::system("nft delete table inet wm_partition 2>/dev/null");
  }

  void SetUp() override {
    if (!setup_error_.empty()) GTEST_SKIP() << "setting up: " << setup_error_;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (auto& [name, a] : agents_) {
      if (!a.proc) continue;
      std::string out = a.proc->Stdout();
      if (out.size() > 3000) out = "..." + out.substr(out.size() - 3000);
      std::cerr << "--- " << name << " stdout (tail)\n" << out << "\n--- stderr\n" << a.proc->Stderr() << "\n";
    }
  }

  // Starts the agent; with as_nobody it runs as uid 65534, which the
  // partition's rules match on.
  static void Start(const std::string& name, const std::vector<std::string>& extra, bool as_nobody = false,
                    const std::string& key = k_key) {
    AgentProc& a = agents_[name];
    std::vector<std::string> argv;
    if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(AgentBinary());
    for (auto& f : stack_->AgentFlags(a.listen)) argv.push_back(f);
    std::string join;
    for (const char* peer : {"agent-a", "agent-b", "agent-c"}) join += (join.empty() ? "" : ",") + agents_[peer].gossip;
    for (const std::string& f :
         {std::string("-cluster-enabled"), std::string("-cluster-node-name"), name, std::string("-cluster-listen-port"),
          std::to_string(Port(a.gossip)), std::string("-cluster-advertise-address"), a.gossip,
          std::string("-cluster-join-addresses"), join, std::string("-cluster-key"), key,
          std::string("-cluster-rejoin-interval"), std::string("2s")}) {
      argv.push_back(f);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = Process::Spawn(argv, {}, dir_->Path(), name);
    ASSERT_TRUE(p.Ok()) << p.Error().Text();
    a.proc = std::move(*p);
  }

  // Runs per check whose streams began within the last kWindow, as seen by
  // the log store.
  static std::map<std::string, int> RunsInWindow() {
    const int64_t now_ns = NowMs() * 1000000;
    const int64_t from_ns = now_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(kWindow).count();
    std::map<std::string, int> runs;
    for (const auto& job : jobs_) runs[job] = 0;
    for (const auto& r : stack_->Logs().Requests()) {
      for (const auto& s : r.push.streams()) {
        for (const auto& job : jobs_) {
          if (s.labels().find("job=\"" + job + "\"") == std::string::npos) continue;
          for (const auto& e : s.entries()) {
            if (e.line().find("msg=\"Beginning check\"") == std::string::npos) continue;
            int64_t t = e.timestamp().seconds() * 1000000000 + e.timestamp().nanos();
            if (t >= from_ns && t <= now_ns) ++runs[job];
          }
        }
      }
    }
    return runs;
  }

  // Every check ran within the window, none more often than one agent
  // runs it (one run per period, a run of slack for the window's edges).
  static bool SingleSource(std::string* why) {
    const int most = static_cast<int>(kWindow / std::chrono::milliseconds(kFrequencyMs)) + 1;
    for (const auto& [job, n] : RunsInWindow()) {
      if (n == 0 || n > most) {
        *why = job + " ran " + std::to_string(n) + " times in the window";
        return false;
      }
    }
    return true;
  }

  static bool OwnershipAddsUp(const std::vector<std::string>& names) {
    double owned = 0, known = -1;
    for (const auto& n : names) {
      owned += agents_[n].Owned();
      known = agents_[n].Known();
    }
    return known > 0 && owned == known;
  }

  static bool Sizes(const std::vector<std::string>& names, double size) {
    for (const auto& n : names) {
      if (agents_[n].Size() != size) return false;
    }
    return true;
  }

  static testfixtures::TempDir* dir_;
  static Stack* stack_;
  static std::map<std::string, AgentProc> agents_;
  static std::vector<std::string> jobs_;
  static std::string setup_error_;
};

testfixtures::TempDir* ClusterE2E::dir_ = nullptr;
Stack* ClusterE2E::stack_ = nullptr;
std::map<std::string, AgentProc> ClusterE2E::agents_;
std::vector<std::string> ClusterE2E::jobs_;
std::string ClusterE2E::setup_error_;

// The tests build on each other, in this order.

TEST_F(ClusterE2E, ReadinessWaitsForTheClusterSize) {
  const std::vector<std::string> gate = {"-cluster-wait-for-size", "3", "-cluster-wait-timeout", "60s"};
  Start("agent-a", gate);
  Start("agent-b", gate);
  ASSERT_TRUE(Eventually([] { return Sizes({"agent-a", "agent-b"}, 2); }, 20s));
  std::this_thread::sleep_for(1s);
  for (const char* n : {"agent-a", "agent-b"}) {
    EXPECT_EQ(agents_[n].Metric("wm_agent_cluster_ring_ready "), 0) << n;
    EXPECT_EQ(agents_[n].Owned(), 0) << n << ": scrapers started before the cluster was ready";
  }
  Start("agent-c", gate);
  EXPECT_TRUE(Eventually(
      [] {
        for (const char* n : {"agent-a", "agent-b", "agent-c"}) {
          if (agents_[n].Metric("wm_agent_cluster_ring_ready ") != 1) return false;
        }
        return true;
      },
      20s));
}

TEST_F(ClusterE2E, EveryCheckRunsOnExactlyOneAgent) {
  const std::vector<std::string> all = {"agent-a", "agent-b", "agent-c"};
  ASSERT_TRUE(Eventually([&] { return Sizes(all, 3) && OwnershipAddsUp(all); }, 20s));
  std::string why;
  EXPECT_TRUE(Eventually([&] { return SingleSource(&why); }, 15s)) << why;
}

TEST_F(ClusterE2E, SigtermMovesChecksThroughTheLeave) {
  auto t0 = std::chrono::steady_clock::now();
  agents_["agent-b"].proc->Signal(SIGTERM);
  EXPECT_EQ(agents_["agent-b"].proc->Wait(15s), 1);
  // Drain (5 s) and the leave message: well inside the 20 s a failure
  // would take to be noticed.
  ASSERT_TRUE(Eventually(
      [] {
        return Sizes({"agent-a", "agent-c"}, 2) && OwnershipAddsUp({"agent-a", "agent-c"});
      },
      12s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  std::string why;
  EXPECT_TRUE(Eventually([&] { return SingleSource(&why); }, 10s)) << why;
}

TEST_F(ClusterE2E, KillNineHealsWithinTheSuspicionBoundAndAWrongKeyNeverJoins) {
  Start("outsider", {}, false, "not-the-cluster-key");
  agents_["agent-c"].proc->Signal(SIGKILL);
  (void)agents_["agent-c"].proc->Wait(5s);
  // Probing every 5 s, a suspicion of 20 s once two members agree.
  bool healed = false;
  ASSERT_TRUE(Eventually(
      [&] {
        EXPECT_LE(agents_["agent-a"].Size(), 2) << "the outsider joined";
        healed = Sizes({"agent-a"}, 1) && OwnershipAddsUp({"agent-a"});
        return healed;
      },
      45s));
  EXPECT_EQ(agents_["outsider"].Size(), 1);
  EXPECT_GT(agents_["agent-a"].Metric("cluster_node_gossip_auth_failures_total{"), 0);
  EXPECT_GT(agents_["outsider"].Metric("wm_agent_cluster_join_failures_total "), 0);
  agents_["outsider"].proc.reset();
}

TEST_F(ClusterE2E, APartitionSplitsTheClusterAndItsHealingMakesOwnershipSingleAgain) {
  // agent-b comes back under its old name, as another user so that rules
  // can tell its packets apart on the shared loopback.
  Start("agent-b", {}, true);
  ASSERT_TRUE(Eventually(
      [] {
        return Sizes({"agent-a", "agent-b"}, 2) && OwnershipAddsUp({"agent-a", "agent-b"});
      },
      20s));
  const std::string a_port = std::to_string(Port(agents_["agent-a"].gossip));
  const std::string b_port = std::to_string(Port(agents_["agent-b"].gossip));
  // From b to a dropped, from a to b rejected.
  ASSERT_EQ(
      std::system(("nft add table inet wm_partition && "
                   "nft add chain inet wm_partition out '{ type filter hook output priority 0; policy accept; }' && "
                   "nft add rule inet wm_partition out meta skuid 65534 tcp dport " +
                   a_port +
                   " drop && "
                   "nft add rule inet wm_partition out meta skuid != 65534 tcp dport " +
                   b_port + " reject with tcp reset")
                      .c_str()),
      0);
  // Each side finds the other gone and runs every check itself.
  EXPECT_TRUE(Eventually(
      [] {
        return Sizes({"agent-a", "agent-b"}, 1) && OwnershipAddsUp({"agent-a"}) && OwnershipAddsUp({"agent-b"});
      },
      45s));
  ASSERT_EQ(std::system("nft delete table inet wm_partition"), 0);
  EXPECT_TRUE(Eventually(
      [] {
        return Sizes({"agent-a", "agent-b"}, 2) && OwnershipAddsUp({"agent-a", "agent-b"});
      },
      20s));
  std::string why;
  EXPECT_TRUE(Eventually([&] { return SingleSource(&why); }, 10s)) << why;
}

}  // namespace
}  // namespace e2e
