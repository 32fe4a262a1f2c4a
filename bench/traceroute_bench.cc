// A traceroute check's run over a three-hop path against traceroute(8) over
// the same path in the same run: wall time and CPU per trace.
//
//   traceroute_bench [iterations]
//
// The path is a – r1 – r2 – b in network namespaces made here (root needed).
// Each iteration runs, from a, one traceroute prober run (5 passes, the
// check's defaults) and one `traceroute -I -n -q 5` (5 probes per hop), for
// IPv4 and IPv6. CPU is user+system time: this process's (all threads) for
// the prober, the reaped children's for traceroute.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "model/check.h"
#include "prober/traceroute/traceroute.h"
#include "routed_path.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

double CPU(int who) {
  rusage u{};
  getrusage(who, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

struct Totals {
  double wall = 0;
  double cpu = 0;
  int failures = 0;
};

struct NullLog : probelog::Logger {
  base::Error Log(const std::vector<std::string>&) override { return {}; }
};

void RunProber(prober::traceroute::Prober& p, const std::string& dst, Totals* t) {
  NullLog log;
  metrics::Registry registry;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  double cpu = CPU(RUSAGE_SELF);
  auto start = Clock::now();
  bool ok = p.Probe(ctx, dst, registry, log, "").success;
  t->wall += std::chrono::duration<double>(Clock::now() - start).count();
  t->cpu += CPU(RUSAGE_SELF) - cpu;
  cancel();
  if (!ok) ++t->failures;
}

void RunTraceroute(bool v6, const std::string& dst, Totals* t) {
  std::vector<const char*> args = {"traceroute", "-I", "-n", "-q", "5"};
  if (v6) args.push_back("-6");
  args.push_back(dst.c_str());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double cpu = CPU(RUSAGE_CHILDREN);
  auto start = Clock::now();
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, "traceroute", &fa, nullptr, const_cast<char**>(args.data()), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  t->wall += std::chrono::duration<double>(Clock::now() - start).count();
  t->cpu += CPU(RUSAGE_CHILDREN) - cpu;
  posix_spawn_file_actions_destroy(&fa);
  if (status != 0) ++t->failures;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 50;
  std::string why;
  auto path = testfixtures::RoutedPath::Create(&why);
  if (!path) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  if (std::system("command -v traceroute >/dev/null") != 0) {
    std::printf("skipped: traceroute(8) is not installed\n");
    return 0;
  }
  model::Check check;
  check->mutable_settings()->mutable_traceroute();
  auto p = prober::traceroute::NewProber(check, base::Logger::Discard());
  if (!p.Ok()) return 1;

  std::printf("%d traces of a three-hop path per case, 5 probes per hop\n", iterations);
  std::printf("%-6s %-26s %12s %12s %10s\n", "family", "case", "wall us", "cpu us", "failures");
  bool ok = path->A().RunInside([&] {
    for (bool v6 : {false, true}) {
      std::string dst = v6 ? testfixtures::RoutedPath::kBV6 : testfixtures::RoutedPath::kBV4;
      Totals ours, theirs, warm;
      RunProber(**p, dst, &warm);
      RunTraceroute(v6, dst, &warm);
      for (int i = 0; i < iterations; ++i) {
        RunProber(**p, dst, &ours);
        RunTraceroute(v6, dst, &theirs);
      }
      const char* fam = v6 ? "IPv6" : "IPv4";
      auto row = [&](const char* name, const Totals& t) {
        std::printf("%-6s %-26s %12.1f %12.1f %10d\n", fam, name, t.wall / iterations * 1e6, t.cpu / iterations * 1e6,
                    t.failures);
      };
      row("traceroute prober", ours);
      row("traceroute -I -n -q 5", theirs);
      std::printf("%-6s ratio prober/traceroute: wall %.2f, cpu %.2f\n", fam, ours.wall / theirs.wall,
                  ours.cpu / theirs.cpu);
    }
  });
  return ok ? 0 : 1;
}
