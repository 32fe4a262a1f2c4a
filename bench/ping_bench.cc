// Wall and CPU time per ping check of 127.0.0.1 with three requests 50 ms
// apart: the ICMP prober in-process against `fping -c 3 -p 50`, the program
// operators would otherwise run, measured alternately in the same run.
//
//   ping_bench [iterations]
//
// CPU is this process's user+system time (all threads) for the prober and
// the reaped children's for fping. Needs root or an open ping_group_range.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cpu_rounds.h"
#include "metrics/registry.h"
#include "prober/icmp/icmp.h"

extern char** environ;

namespace {

using bench::Now;
using bench::Usage;

struct Totals {
  double cpu = 0;
  double wall = 0;
  int failures = 0;
};

// Runs once and adds its wall and CPU time to t.
void Measure(Totals* t, const std::function<bool()>& once) {
  Usage a = Now();
  bool ok = once();
  Usage b = Now();
  t->cpu += (b.self_cpu - a.self_cpu) + (b.child_cpu - a.child_cpu);
  t->wall += std::chrono::duration<double>(b.wall - a.wall).count();
  t->failures += ok ? 0 : 1;
}

struct Discard : probelog::Logger {
  base::Error Log(const std::vector<std::string>&) override { return {}; }
};

bool Fping() {
  std::vector<std::string> args = {"/usr/bin/fping", "-q", "-c", "3", "-p", "50", "127.0.0.1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 30;
  if (access("/usr/bin/fping", X_OK) != 0) {
    std::fprintf(stderr, "fping is not installed (package fping)\n");
    return 1;
  }
  model::Check check;
  check->set_target("127.0.0.1");
  check->set_timeout(2000);
  check->mutable_settings()->mutable_ping()->set_packetcount(3);
  check->mutable_settings()->mutable_ping()->set_ipversion(watchmere::V4);
  auto prober = prober::icmp::NewProber(check);  // the privilege self-test runs here, not in the loop
  if (!prober.Ok()) {
    std::fprintf(stderr, "%s\n", prober.Error().Text().c_str());
    return 1;
  }
  auto probe = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
    metrics::Registry registry;
    Discard log;
    bool ok = (*prober)->Probe(ctx, "127.0.0.1", registry, log, "").success;
    cancel();
    return ok;
  };
  probe();  // warm up
  Fping();
  Totals ours, theirs;
  for (int i = 0; i < n; ++i) {
    Measure(&ours, probe);
    Measure(&theirs, Fping);
  }
  auto line = [n](const char* name, const Totals& t) {
    std::printf("%-22s wall %8.2f ms  cpu %8.1f us  failures %d\n", name, t.wall / n * 1e3, t.cpu / n * 1e6,
                t.failures);
  };
  std::printf("ping 127.0.0.1, 3 requests 50 ms apart, %d runs each (%s sockets)\n", n,
              (*prober)->Config().privileged ? "raw" : "datagram");
  line("prober (in process)", ours);
  line("fping -c 3 -p 50", theirs);
  std::printf("ratio prober/fping    wall %.3f  cpu %.3f\n", ours.wall / theirs.wall, ours.cpu / theirs.cpu);
  return ours.failures || theirs.failures ? 1 : 0;
}
