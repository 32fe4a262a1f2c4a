// CPU time per DNS probe: the DNS prober against a bare ldns query loop and
// against running drill once per query, all on one loopback unbound.
//
//   dns_prober_bench [iterations] [prober|ldns|drill]
//
// Both loops make the run context a caller makes for every run (its
// deadline timer costs about as much as the query); a second pairing
// leaves it out of both.
//
// With a second argument one case runs alone, for profiling.
//
// CPU is this process's user+system time (all threads) plus, for drill, the
// reaped children's. unbound's own time is not counted.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cpu_rounds.h"
#include "metrics/registry.h"
#include "model/check.h"
#include "prober/dns/dns.h"
#include "prober/dns/engine/ldns_include.h"
#include "unbound_fixture.h"

extern char** environ;

namespace {

struct Discard : probelog::Logger {
  base::Error Log(const std::vector<std::string>&) override { return {}; }
};

constexpr char kName[] = "www.example.test";

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 4000;
  std::string only = argc > 2 ? argv[2] : "";
  std::string err;
  auto unbound = testfixtures::Unbound::Start(&err);
  if (!unbound) {
    std::fprintf(stderr, "E: %s\n", err.c_str());
    return 1;
  }

  // The prober, as a scheduled check runs it: an A query over UDP.
  model::Check check;
  check->set_id(1);
  check->set_tenantid(1);
  check->set_timeout(5000);
  check->set_target(kName);
  auto* dns = check->mutable_settings()->mutable_dns();
  dns->set_server("127.0.0.1");
  dns->set_port(unbound->Port());
  dns->set_recordtype(watchmere::A);
  dns->set_protocol(watchmere::UDP);
  dns->set_ipversion(watchmere::V4);
  auto p = prober::dns::NewProber(check);
  if (!p.Ok()) {
    std::fprintf(stderr, "E: %s\n", p.Error().Text().c_str());
    return 1;
  }
  Discard discard;
  auto prober_once = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    base::ScopedCancel sc(cancel);
    metrics::Registry registry;
    return (*p)->Probe(ctx, "127.0.0.1", registry, discard, "").success;
  };
  // Without a run deadline (each attempt then has its own 2 s limit): the
  // prober's own cost, without the context its caller makes.
  auto prober_bare_once = [&] {
    metrics::Registry registry;
    return (*p)->Probe(base::Background(), "127.0.0.1", registry, discard, "").success;
  };

  // The same query with ldns's own resolver: a new socket per query, the
  // reply parsed, its code and answer looked at. The caller's run context
  // is made here too: it is no part of the prober's cost.
  ldns_resolver* res = ldns_resolver_new();
  ldns_rdf* ns = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, "127.0.0.1");
  ldns_resolver_push_nameserver(res, ns);
  ldns_rdf_deep_free(ns);
  ldns_resolver_set_port(res, static_cast<uint16_t>(unbound->Port()));
  ldns_resolver_set_recursive(res, true);
  ldns_resolver_set_retry(res, 1);
  ldns_resolver_set_timeout(res, timeval{5, 0});
  auto ldns_bare_once = [&] {
    ldns_rdf* name = ldns_dname_new_frm_str(kName);
    ldns_pkt* reply = ldns_resolver_query(res, name, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
    ldns_rdf_deep_free(name);
    bool ok = reply && ldns_pkt_get_rcode(reply) == LDNS_RCODE_NOERROR && ldns_pkt_ancount(reply) == 1;
    ldns_pkt_free(reply);
    return ok;
  };
  auto ldns_once = [&] {
    // The run's context, as the caller of a prober makes it for every run.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    base::ScopedCancel sc(cancel);
    return ldns_bare_once();
  };

  const std::string port = std::to_string(unbound->Port());
  auto drill_once = [&]() -> bool {
    const char* args[] = {"drill", "-p", port.c_str(), kName, "@127.0.0.1", "A", nullptr};
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, "drill", &fa, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  if (!only.empty()) {
    auto once = only == "prober" ? std::function<bool()>(prober_once)
                : only == "ldns" ? std::function<bool()>(ldns_once)
                                 : std::function<bool()>(drill_once);
    auto r = bench::Measure(n, once);
    std::printf("%s: %.1f cpu_us/probe (user %.1f), %.1f wall_us/probe, %d failures\n", only.c_str(), r.cpu_us,
                r.user_us, r.wall_us, r.failures);
    ldns_resolver_deep_free(res);
    return 0;
  }

  const int rounds = 15;
  auto paired = bench::MeasurePaired(n, rounds, prober_once, ldns_once);
  auto bare = bench::MeasurePaired(n, rounds, prober_bare_once, ldns_bare_once);
  auto rd = bench::Measure(std::max(50, n / 20), drill_once);
  ldns_resolver_deep_free(res);

  std::printf("%-28s %14s %14s %9s\n", "case", "cpu_us/probe", "wall_us/probe", "failures");
  std::printf("%-28s %14.1f %14.1f %9d\n", "dns prober", paired.a.cpu_us, paired.a.wall_us, paired.a.failures);
  std::printf("%-28s %14.1f %14.1f %9d\n", "bare ldns query loop", paired.b.cpu_us, paired.b.wall_us,
              paired.b.failures);
  std::printf("%-28s %14.1f %14.1f %9d\n", "drill per query", rd.cpu_us, rd.wall_us, rd.failures);
  std::printf("ratio prober/bare ldns (cpu, median of %d alternating rounds): %.2f  (goal <= 1.30)\n", rounds,
              paired.a.cpu_us / paired.b.cpu_us);
  std::printf("ratio prober/bare ldns (cpu, median of the %d rounds' ratios): %.2f\n", rounds, paired.ratio);
  std::printf("ratio drill/prober (cpu): %.2f\n", rd.cpu_us / paired.a.cpu_us);
  std::printf("without the caller's run context: prober %.1f, bare ldns %.1f cpu_us/probe, ratio %.2f (rounds' %.2f)\n",
              bare.a.cpu_us, bare.b.cpu_us, bare.a.cpu_us / bare.b.cpu_us, bare.ratio);
  return 0;
}
