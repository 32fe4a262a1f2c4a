/*
 * These tests call the agent's entry function in-process and look at the error, both output
 * streams and the captured log. Each case is chosen so that start-up ends early, through an exit
 * status or a configuration error, and therefore no signal or live API is needed. The point at
 * which a run stops is itself evidence of the order of the start-up steps.
 */
#include "cmd/watchmere-agent/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/watchmere-agent/memlimit.h"

namespace wmagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What one run left behind; the strings are copied after Run has returned, when no task can still
// be writing to them.
struct Outcome {
  base::Error err;
  std::string out, err_text, log;
};

// The environment lookup answers every name with an empty string, so variables set on the test
// machine cannot supply a token. The default memory root does not exist, which keeps the machine's
// own limits out as well.
Outcome RunAgent(const std::vector<std::string>& args, const std::string& memory_root = "/nonexistent") {
  std::ostringstream out, err;
  auto sink = std::make_shared<base::CaptureSink>();
  RunOptions opts;
  opts.stdout_stream = &out;
  opts.stderr_stream = &err;
  opts.getenv = [](const char*) { return std::string(); };
  opts.memory_root = memory_root;
  Outcome o;
  o.err = Run(args, sink, opts);
  o.out = out.str();
  o.err_text = err.str();
  o.log = sink->Text();
  return o;
}

// Gives -1 for anything that is not an ExitStatus, including no error, so that status 0 from the
// help case stays distinct.
int ExitCode(const base::Error& err) {
  auto* e = base::As<ExitStatus>(err);
  return e ? e->Code() : -1;
}

TEST(Run, VersionHelpAndBadCommandLine) {
  auto v = RunAgent({"/usr/bin/wm-probe", "-version", "ignored-after-flags"});
  EXPECT_FALSE(v.err);
  // rfind with position 0 can match only at the start, so this is a prefix test; the name shown is
  // the last part of the command path.
  EXPECT_EQ(v.out.rfind("wm-probe version=\"", 0), 0u) << v.out;
  EXPECT_EQ(v.log, "");

  auto h = RunAgent({"watchmere-agent", "--help"});
  EXPECT_EQ(ExitCode(h.err), 0);
  EXPECT_EQ(h.err_text.rfind("Usage of watchmere-agent:\n  -api-insecure\n", 0), 0u);

  auto bad = RunAgent({"./watchmere-agent", "-telemetry-time-span", "five"});
  EXPECT_EQ(ExitCode(bad.err), 2);
  EXPECT_EQ(bad.err_text.rfind("invalid value \"five\" for flag -telemetry-time-span: parse error\n"
                               "Usage of watchmere-agent:\n",
                               0),
            0u);
}

// The budget is applied first, so it is visible even though the run then fails for want of a
// token.
TEST(Run, MemoryBudgetIsSetBeforeTheConfigurationChecks) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time apart.
  fs::path root = fs::temp_directory_path() / ("run-memroot-" + std::to_string(::getpid()));
  fs::create_directories(root / "proc/self");
  fs::create_directories(root / "sys/fs/cgroup/agent");
  // A minimal cgroup v2 layout: the process belongs to /agent, the hierarchy is mounted at
  // /sys/fs/cgroup, so the limit is read from agent/memory.max.
  std::ofstream(root / "proc/self/cgroup") << "0::/agent\n";
  std::ofstream(root / "proc/self/mountinfo") << "1 0 0:1 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  std::ofstream(root / "sys/fs/cgroup/agent/memory.max") << "2000000\n";

  auto o = RunAgent({"watchmere-agent", "-memlimit-ratio", "0.5"}, root.string());
  EXPECT_EQ(o.err.Text(), "invalid API token");
  // 2000000 × 0.5. Run sets the limit only while it is 0, so no earlier test in this process may
  // have set one.
  EXPECT_EQ(SoftMemoryLimit(), 1000000u);

  auto off = RunAgent({"watchmere-agent", "-enable-auto-memlimit=false", "-memlimit-ratio", "7"}, root.string());
  EXPECT_EQ(off.err.Text(), "invalid API token");  // the ratio is not looked at
  fs::remove_all(root);
}

}  // namespace
}  // namespace wmagent

namespace wmagent {
namespace {

// Start-up reaches the cluster node after the API connection is made (the
// connection dials lazily, so no API needs to run).
TEST(Run, ClusterStartUpWarnsAndChecksTheAdvertisePort) {
  // Port 0 in the listen address lets the kernel pick a free port, so parallel runs do not
  // collide.
  auto o = RunAgent({"watchmere-agent", "-api-token", "t", "-api-insecure", "-api-server-address", "127.0.0.1:9",
                     "-listen-address", "127.0.0.1:0", "-disable-vexa", "-cluster-enabled", "-cluster-node-name", "n1",
                     "-cluster-advertise-address", "10.0.0.5:0"});
  EXPECT_EQ(o.err.Text(), "resolving cluster advertise address: invalid port in advertise address \"10.0.0.5:0\"");
  EXPECT_THAT(o.log, HasSubstr("clustering is experimental: the -cluster-* flags and their behavior may change or be "
                               "removed in future releases"));
  EXPECT_THAT(o.log, HasSubstr("cluster gossip is unauthenticated"));

  // 65536 is one above the highest port, where the first run used 0, one below the lowest; both
  // ends are refused.
  auto keyed = RunAgent({"watchmere-agent", "-api-token", "t", "-api-insecure", "-api-server-address", "127.0.0.1:9",
                         "-listen-address", "127.0.0.1:0", "-disable-vexa", "-cluster-enabled", "-cluster-key", "k",
                         "-cluster-advertise-address", "10.0.0.5:65536"});
  EXPECT_EQ(keyed.err.Text(),
            "resolving cluster advertise address: invalid port in advertise address \"10.0.0.5:65536\"");
  EXPECT_THAT(keyed.log, Not(HasSubstr("unauthenticated")));
}

}  // namespace
}  // namespace wmagent
