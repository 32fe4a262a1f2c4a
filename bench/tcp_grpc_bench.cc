// CPU time per probe of the TCP and gRPC health probers against their bare
// loops, in one run:
//   - TCP connect-only probes against socket + connect + close;
//   - gRPC health probes (a fresh channel and connection per run, as the
//     prober must) against single Check calls on one reused channel, and,
//     for reference, against a fresh channel per call without the prober.
//
//   tcp_grpc_bench [iterations]
//
// The servers run in child processes, so CPU is the probing side's only:
// this process's user+system time, all threads (grpc++'s included).
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cpu_rounds.h"
#include "fixture_common.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "health_server.h"
#include "metrics/registry.h"
#include "model/check.h"
#include "prober/grpc/grpc.h"
#include "prober/tcp/tcp.h"

namespace {

using bench::Result;

struct Discard : probelog::Logger {
  base::Error Log(const std::vector<std::string>&) override { return {}; }
};

// A child that accepts and closes connections on a loopback port.
pid_t StartAcceptor(int* port) {
  int fd = testfixtures::ListenLoopback(1024, port);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
  close(fd);
  return pid;
}

// A child running the grpc++ health server; its port comes through a pipe.
pid_t StartHealthServer(int* port) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string err;
    auto server = testfixtures::HealthServer::Start({}, &err);
    int got = server ? server->Port() : 0;
    (void)!write(p[1], &got, sizeof got);
    for (;;) pause();
  }
  close(p[1]);
  if (read(p[0], port, sizeof *port) != sizeof *port) *port = 0;
  close(p[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Servers first: fork before this process starts any thread.
  int tcp_port = 0, grpc_port = 0;
  pid_t acceptor = StartAcceptor(&tcp_port);
  pid_t health_pid = StartHealthServer(&grpc_port);
  if (tcp_port == 0 || grpc_port == 0) {
    std::fprintf(stderr, "E: servers did not start\n");
    return 1;
  }
  const std::string tcp_target = "127.0.0.1:" + std::to_string(tcp_port);
  const std::string grpc_target = "127.0.0.1:" + std::to_string(grpc_port);
  Discard discard;

  model::Check tcp_check;
  tcp_check->set_timeout(5000);
  tcp_check->set_target(tcp_target);
  tcp_check->mutable_settings()->mutable_tcp()->set_ipversion(watchmere::V4);
  auto tcp_prober = prober::tcp::NewProber(base::Background(), tcp_check, base::Logger::Discard());
  model::Check grpc_check;
  grpc_check->set_timeout(5000);
  grpc_check->set_target(grpc_target);
  grpc_check->mutable_settings()->mutable_grpc()->set_ipversion(watchmere::V4);
  auto grpc_prober = prober::grpc::NewProber(base::Background(), grpc_check, base::Logger::Discard());
  if (!tcp_prober.Ok() || !grpc_prober.Ok()) {
    std::fprintf(stderr, "E: building the probers failed\n");
    return 1;
  }

  // Each probe as a scheduled check runs it: its run context and registry.
  auto probe_once = [&](prober::Prober& p, const std::string& target) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    base::ScopedCancel sc(cancel);
    metrics::Registry registry;
    return p.Probe(ctx, target, registry, discard, "").success;
  };
  auto tcp_probe = [&] { return probe_once(**tcp_prober, tcp_target); };
  auto grpc_probe = [&] { return probe_once(**grpc_prober, grpc_target); };

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(tcp_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto bare_connect = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    base::ScopedCancel sc(cancel);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  };

  namespace health = ::grpc::health::v1;
  auto reused = health::Health::NewStub(grpc::CreateChannel(grpc_target, grpc::InsecureChannelCredentials()));
  auto check_on = [&](health::Health::Stub& stub) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    health::HealthCheckRequest req;
    health::HealthCheckResponse resp;
    return stub.Check(&cc, req, &resp).ok() && resp.status() == health::HealthCheckResponse::SERVING;
  };
  auto reused_call = [&] { return check_on(*reused); };
  auto fresh_call = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub =
        health::Health::NewStub(grpc::CreateCustomChannel(grpc_target, grpc::InsecureChannelCredentials(), args));
    return check_on(*stub);
  };

  const int rounds = 15;
  auto tcp_pair = bench::MeasurePaired(n, rounds, tcp_probe, bare_connect);
  auto grpc_pair = bench::MeasurePaired(n, rounds, grpc_probe, reused_call);
  Result fresh = bench::Measure(std::max(50, n / 5), fresh_call);

  std::printf("%-40s %14s %14s %9s\n", "case", "cpu_us/probe", "wall_us/probe", "failures");
  std::printf("%-40s %14.1f %14.1f %9d\n", "tcp prober, connect only", tcp_pair.a.cpu_us, tcp_pair.a.wall_us,
              tcp_pair.a.failures);
  std::printf("%-40s %14.1f %14.1f %9d\n", "bare connect loop", tcp_pair.b.cpu_us, tcp_pair.b.wall_us,
              tcp_pair.b.failures);
  std::printf("%-40s %14.1f %14.1f %9d\n", "grpc prober (own connection per run)", grpc_pair.a.cpu_us,
              grpc_pair.a.wall_us, grpc_pair.a.failures);
  std::printf("%-40s %14.1f %14.1f %9d\n", "health call on a reused channel", grpc_pair.b.cpu_us, grpc_pair.b.wall_us,
              grpc_pair.b.failures);
  std::printf("%-40s %14.1f %14.1f %9d\n", "health call on a fresh channel", fresh.cpu_us, fresh.wall_us,
              fresh.failures);
  std::printf("ratio tcp prober/bare connect (cpu, median of %d rounds' ratios): %.2f  (goal <= 1.50)\n", rounds,
              tcp_pair.ratio);
  std::printf("ratio grpc prober/reused channel call (cpu, median of %d rounds' ratios): %.2f  (goal <= 1.50)\n",
              rounds, grpc_pair.ratio);
  std::printf("ratio grpc prober/fresh channel call (cpu): %.2f\n", grpc_pair.a.cpu_us / fresh.cpu_us);
  kill(acceptor, SIGKILL);
  kill(health_pid, SIGKILL);
  waitpid(acceptor, nullptr, 0);
  waitpid(health_pid, nullptr, 0);
  return 0;
}
