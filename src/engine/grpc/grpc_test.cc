/*
 * Runs the probe against live local servers and checks the verdict, the gauges and the log records
 * together. The fixture offers a plaintext health server; other tests start a server of their own,
 * use a port nobody listens on, or fail before any connection is made. The last two tests need no
 * network and check DialFor and CodeName as plain functions. No test here makes a call over TLS,
 * so the certificate gauges are expected to be absent.
 */
#include "engine/grpc/grpc.h"

#include <gtest/gtest.h>

#include "engine/grpc/testutil.h"
#include "fixture_common.h"
#include "health_server.h"
#include "probe_servers.h"

namespace engine::grpc {
namespace {

using namespace testutil;  // NOLINT
using testfixtures::HealthServer;

// Each test gets a fresh server, so the authorities it has recorded come from that test's calls
// alone.
class GRPCProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    server_ = HealthServer::Start({}, &err);
    // A fatal failure in SetUp keeps the test body from running with a null server_.
    ASSERT_NE(server_, nullptr) << err;
  }
  std::string Target() const { return "localhost:" + std::to_string(server_->Port()); }
  std::unique_ptr<HealthServer> server_;
};

TEST_F(GRPCProbeTest, OverallHealthIsServing) {
  ProbeRun run;
  Probe(Target(), MakeModule(""), &run);
  EXPECT_TRUE(run.ok) << run.log.Dump();
  // The order is UNKNOWN, SERVING, NOT_SERVING, SERVICE_UNKNOWN, so the 1 in second place means
  // SERVING.
  EXPECT_EQ(run.Statuses(), (std::vector<double>{0, 1, 0, 0}));
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_status_code"), 0);
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_ssl"), 0);
  EXPECT_EQ(Gauge(run.metrics, "probe_ip_protocol"), 4);
  EXPECT_GE(Gauge(run.metrics, "probe_grpc_duration_seconds", {"resolve"}), 0);
  EXPECT_GT(Gauge(run.metrics, "probe_grpc_duration_seconds", {"check"}), 0);
  EXPECT_EQ(run.metrics.Find("probe_ssl_earliest_cert_expiry"), nullptr);
  EXPECT_NE(run.log.Find("Dialing GRPC without TLS"), nullptr);
  EXPECT_NE(run.log.Find("connect the grpc server successfully"), nullptr);
  // Dialled at the resolved address, the host name kept as authority.
  EXPECT_EQ(server_->Authorities(), std::vector<std::string>{Target()});
  std::vector<std::string_view> names;
  for (const auto& f : run.metrics.Families()) names.push_back(f.name);
  // The order matters too: the probe registers its own four families before address resolution
  // adds the other three.
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"probe_grpc_duration_seconds", "probe_grpc_ssl", "probe_grpc_status_code",
                                           "probe_grpc_healthcheck_response", "probe_ip_protocol",
                                           "probe_dns_lookup_time_seconds", "probe_ip_addr_hash"}));
}

TEST_F(GRPCProbeTest, AnswersOtherThanServingFail) {
  struct Case {
    std::string service;
    int code;
    std::vector<double> statuses;
    std::string err_part;
  } cases[] = {
      {"svc.up", 0, {0, 1, 0, 0}, ""},
      {"svc.down", 0, {0, 0, 1, 0}, "<nil>"},
      {"svc.unknown", 0, {0, 0, 0, 1}, "<nil>"},
      {"no.such.service", 5, {0, 0, 0, 0}, "rpc error: code = NotFound desc = unknown service"},
  };
  for (const auto& c : cases) {
    ProbeRun run;
    Probe(Target(), MakeModule(c.service), &run);
    // Only svc.up has code 0 and no expected error. svc.down also has code 0, because the call
    // itself worked, yet the run must fail.
    EXPECT_EQ(run.ok, c.code == 0 && c.err_part.empty()) << c.service;
    EXPECT_EQ(Gauge(run.metrics, "probe_grpc_status_code"), c.code) << c.service;
    EXPECT_EQ(run.Statuses(), c.statuses) << c.service;
    if (!c.err_part.empty()) {
      EXPECT_EQ(run.log.Field("can't connect grpc server:", "err"), c.err_part);
    }
  }
}

TEST(GRPCProbe, ServerWithoutTheHealthServiceIsUnimplemented) {
  std::string err;
  HealthServer::Options o;
  o.with_health = false;
  auto server = HealthServer::Start(o, &err);
  ASSERT_NE(server, nullptr) << err;
  ProbeRun run;
  Probe("127.0.0.1:" + std::to_string(server->Port()), MakeModule(), &run);
  EXPECT_FALSE(run.ok);
  // 12 is Unimplemented: the server speaks gRPC but does not know the method, which differs from
  // an unreachable server (14).
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_status_code"), 12);
  EXPECT_EQ(run.Statuses(), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_NE(run.log.Find("can't connect grpc server:"), nullptr);
}

TEST(GRPCProbe, RefusedPortIsUnavailable) {
  ProbeRun run;
  Probe("127.0.0.1:" + std::to_string(testfixtures::FreePort()), MakeModule(), &run);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_status_code"), 14);
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_ssl"), 0);
  EXPECT_EQ(run.Statuses(), (std::vector<double>{0, 0, 0, 0}));
  // Only the start is compared, since the description after "desc = " is grpc++'s own text.
  // Searching backwards from position 0 makes this a prefix test.
  EXPECT_EQ(run.log.Field("can't connect grpc server:", "err").rfind("rpc error: code = Unavailable desc = ", 0), 0u);
  EXPECT_EQ(run.metrics.Find("probe_ssl_earliest_cert_expiry"), nullptr);
}

TEST(GRPCProbe, FailuresBeforeTheCall) {
  struct Case {
    std::string target, protocol, record, err;
  } cases[] = {
      {"localhost:abc", "ip4", "Could not parse target URL",
       "parse \"http://localhost:abc\": invalid port \":abc\" after host"},
      {"[::1:80", "ip4", "Could not parse target URL", "parse \"http://[::1:80\": missing ']' in host"},
      {"local\thost:80", "ip4", "Could not parse target URL",
       "parse \"http://local\\thost:80\": invalid control character in URL"},
      {"127.0.0.1:80", "ip6", "Error resolving address", "lookup 127.0.0.1: no suitable address found"},
  };
  for (const auto& c : cases) {
    Module m = MakeModule();
    m.grpc.preferred_ip_protocol = c.protocol;
    ProbeRun run;
    Probe(c.target, m, &run);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.log.Field(c.record, "err"), c.err) << c.target << "\n" << run.log.Dump();
    // The four families are there even so.
    EXPECT_EQ(Gauge(run.metrics, "probe_grpc_duration_seconds", {"resolve"}), 0);
    EXPECT_EQ(Gauge(run.metrics, "probe_grpc_ssl"), 0);
    EXPECT_EQ(Gauge(run.metrics, "probe_grpc_status_code"), 0);
    // -12345 stands for a series that was never set: the check phase did not start, whereas the
    // resolve phase reads 0.
    EXPECT_EQ(Gauge(run.metrics, "probe_grpc_duration_seconds", {"check"}), -12345);
  }
}

TEST(GRPCProbe, ASilentServerRunsIntoTheDeadline) {
  // Accepts the connection and reads, but never writes, so neither a refusal nor an answer can end
  // the call before the deadline.
  testfixtures::LineServer silent([](int fd) {
    while (testfixtures::LineServer::ReadLine(fd)) {
    }
  });
  ProbeRun run;
  auto start = std::chrono::steady_clock::now();
  Probe("127.0.0.1:" + std::to_string(silent.Port()), MakeModule(), &run, std::chrono::milliseconds(300));
  // Ten times the 300 ms limit: enough slack for a slow machine, yet a run that ignored its
  // deadline would be caught.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(run.ok);
  // 4 is DeadlineExceeded.
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_status_code"), 4) << run.log.Dump();
}

TEST(GRPCProbe, CancellationEndsTheCall) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the probe starts, so the run must fail without waiting on the network. The
  // probe is called directly because the test brings its own context.
  cancel();
  ProbeRun run;
  run.ok = ProbeGRPCInto(ctx, "127.0.0.1:1", run.metrics, ::probelog::ToSlog(&run.log), MakeModule());
  EXPECT_FALSE(run.ok);
}

TEST(DialFor, ResolvedAddressDefaultPortsAndAuthority) {
  struct Case {
    std::string host, port, ip, server_name;
    bool tls;
    std::string address, authority;
  } cases[] = {
      {"api.example.com", "443", "192.0.2.7", "", false, "ipv4:192.0.2.7:443", "api.example.com:443"},
      {"api.example.com", "", "192.0.2.7", "", false, "ipv4:192.0.2.7:80", "api.example.com:80"},
      {"api.example.com", "", "2001:db8::7", "", true, "ipv6:[2001:db8::7]:443", "api.example.com:443"},
      {"2001:db8::7", "443", "2001:db8::7", "", true, "ipv6:[2001:db8::7]:443", "[2001:db8::7]:443"},
      {"api.example.com", "8443", "192.0.2.7", "other.example", true, "ipv4:192.0.2.7:8443", "api.example.com:8443"},
  };
  // An explicit port wins over the TLS default, as 443 without TLS shows. The address comes from
  // the resolved IP and the authority from the host, and a configured server name changes neither.
  for (const auto& c : cases) {
    prober::IPAddr ip;
    ASSERT_TRUE(prober::ParseIP(c.ip, &ip));
    GRPCProbe cfg;
    cfg.tls = c.tls;
    cfg.tls_config.server_name = c.server_name;
    Dial d = DialFor(c.host, c.port, ip, cfg);
    EXPECT_EQ(d.address, c.address) << c.host;
    EXPECT_EQ(d.authority, c.authority) << c.host;
    // Empty: grpc++ verifies the authority's host (2001:db8::7 as an address).
    EXPECT_EQ(d.server_name, c.server_name) << c.host;
    EXPECT_EQ(d.tls, c.tls);
  }
}

TEST(CodeName, NamesAsOperatorsKnowThem) {
  EXPECT_EQ(CodeName(0), "OK");
  EXPECT_EQ(CodeName(5), "NotFound");
  EXPECT_EQ(CodeName(14), "Unavailable");
  EXPECT_EQ(CodeName(16), "Unauthenticated");
  // 16 is the last code with a name, so 17 is the first to take the numeric form.
  EXPECT_EQ(CodeName(17), "Code(17)");
}

}  // namespace
}  // namespace engine::grpc
