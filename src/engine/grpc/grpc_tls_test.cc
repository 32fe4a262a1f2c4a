/*
 * Probes loopback gRPC health servers that speak TLS and checks the verdict, the metrics and the
 * log of each run. The suite makes one temporary directory and one set of certificates, which its
 * tests share; each test starts servers from them through Server and probes with TLSModule, or
 * with the plaintext MakeModule. A connection that cannot be set up is expected as status code 14,
 * gRPC's UNAVAILABLE, with the TLS series absent rather than zero.
 */
#include <gtest/gtest.h>

#include "engine/grpc/grpc.h"
#include "engine/grpc/testutil.h"
#include "health_server.h"
#include "probe_servers.h"

namespace engine::grpc {
namespace {

using namespace testutil;  // NOLINT
using testfixtures::HealthServer;

class GRPCTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testfixtures::TempDir("wm-grpc-test.");
    certs_ = new testfixtures::TestCerts();
    std::string err;
    ASSERT_TRUE(testfixtures::MakeTestCerts(tmp_->Path(), certs_, &err)) << err;
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete tmp_;
  }
  static std::unique_ptr<HealthServer> Server(const std::string& host = "127.0.0.1", bool other = false) {
    HealthServer::Options o;
    o.host = host;
    o.tls = true;
    // Certificate and key switch together, as a key that does not match its certificate cannot
    // serve TLS.
    o.cert_file = other ? certs_->other_cert : certs_->server_cert;
    o.key_file = other ? certs_->other_key : certs_->server_key;
    std::string err;
    auto s = HealthServer::Start(o, &err);
    // EXPECT, not ASSERT: the fatal macros expand to a plain return, which a function with a
    // result cannot use.
    EXPECT_NE(s, nullptr) << err;
    return s;
  }
  static Module TLSModule() {
    Module m = MakeModule();
    m.grpc.tls = true;
    m.grpc.tls_config.ca_file = certs_->ca_file;
    return m;
  }
  static testfixtures::TempDir* tmp_;
  static testfixtures::TestCerts* certs_;
};
testfixtures::TempDir* GRPCTLSTest::tmp_ = nullptr;
testfixtures::TestCerts* GRPCTLSTest::certs_ = nullptr;

TEST_F(GRPCTLSTest, ServingOverTLSWithTheCertificateFacts) {
  auto server = Server();
  ProbeRun run;
  std::string target = "localhost:" + std::to_string(server->Port());
  Probe(target, TLSModule(), &run);
  EXPECT_TRUE(run.ok) << run.log.Dump();
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_ssl"), 1);
  EXPECT_EQ(run.log.Find("Dialing GRPC without TLS"), nullptr);
  // The gauge is a Unix time in seconds: 1.7e9 falls in November 2023, while a remaining lifetime
  // in seconds would be far smaller.
  EXPECT_GT(Gauge(run.metrics, "probe_ssl_earliest_cert_expiry"), 1.7e9);
  EXPECT_EQ(Gauge(run.metrics, "probe_tls_version_info", {"TLS 1.3"}), 1);
  auto* info = run.metrics.Find("probe_ssl_last_chain_info");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->samples.size(), 1u);
  // Labels are read by position, so reordering them breaks these checks: 1 is the subject, 2 the
  // issuer, 3 the alternative names.
  EXPECT_EQ(info->samples[0].label_values[1], "CN=localhost,O=watchmere");
  EXPECT_EQ(info->samples[0].label_values[2], "CN=Probe Test CA,O=watchmere");
  EXPECT_EQ(info->samples[0].label_values[3], "localhost");
  // Three TLS gauges only: no cipher, no last chain expiry.
  EXPECT_EQ(run.metrics.Find("probe_tls_cipher_info"), nullptr);
  EXPECT_EQ(run.metrics.Find("probe_ssl_last_chain_expiry_timestamp_seconds"), nullptr);
  EXPECT_EQ(server->Authorities().at(0), target);
}

TEST_F(GRPCTLSTest, ServerNamesAndVerification) {
  struct Case {
    std::string listen, target_host, server_name;
    bool other_cert, skip_verify, ok;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "", false, false, true},  // verified as an IP
      {"::1", "[::1]", "", false, false, true},
      {"127.0.0.1", "localhost", "other.example", false, false, false},  // a name the certificate lacks
      {"127.0.0.1", "localhost", "", true, false, false},                // a certificate for another name
      {"127.0.0.1", "localhost", "", true, true, true},                  // verification off
  };
  for (const auto& c : cases) {
    auto server = Server(c.listen, c.other_cert);
    Module m = TLSModule();
    m.grpc.preferred_ip_protocol = c.listen == "::1" ? "ip6" : "ip4";
    // Empty leaves the name to the target's host. In the third case "other.example" replaces
    // "localhost", so the probe fails although the server holds the usual certificate.
    m.grpc.tls_config.server_name = c.server_name;
    m.grpc.tls_config.insecure_skip_verify = c.skip_verify;
    ProbeRun run;
    Probe(c.target_host + ":" + std::to_string(server->Port()), m, &run);
    EXPECT_EQ(run.ok, c.ok) << c.target_host << " " << c.server_name << "\n" << run.log.Dump();
    // The gauge tells whether TLS was established, not whether it was configured: tls is true in
    // each case, yet a failed verification gives 0.
    EXPECT_EQ(Gauge(run.metrics, "probe_grpc_ssl"), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(Gauge(run.metrics, "probe_grpc_status_code"), 14);
      EXPECT_EQ(run.metrics.Find("probe_tls_version_info"), nullptr);
    }
  }
}

// The client starts HTTP/2 in the clear while the server waits for a handshake, so the failure
// surfaces as the call's status.
TEST_F(GRPCTLSTest, PlaintextAgainstATLSServerFailsInTheCall) {
  auto server = Server();
  ProbeRun run;
  Probe("127.0.0.1:" + std::to_string(server->Port()), MakeModule(), &run);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_ssl"), 0);
  EXPECT_EQ(Gauge(run.metrics, "probe_grpc_status_code"), 14);
  EXPECT_EQ(run.metrics.Find("probe_ssl_earliest_cert_expiry"), nullptr);
}

}  // namespace
}  // namespace engine::grpc
