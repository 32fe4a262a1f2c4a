/*
 * Runs the TCP prober against live local servers, Python ones and nginx, to check how it sets up
 * TLS and what it reports. A test starts a server, builds a module from expect/send steps, calls
 * Probe, then reads the result, log records and gauges from its ProbeRun. TLS begins either at the
 * dial, when tcp.tls is set, or at a start_tls step inside the dialogue. The Python servers share
 * certificates made once for the suite, while nginx brings a CA file of its own.
 */
#include <gtest/gtest.h>

#include "engine/prober/tls_info.h"
#include "engine/tcp/tcp.h"
#include "engine/tcp/testutil.h"
#include "nginx_fixture.h"
#include "probe_servers.h"

namespace engine::tcp {
namespace {

using namespace testutil;  // NOLINT
using testfixtures::PyServer;

class TLSProbeTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The certificates are made inside the temporary directory, so
  // that must exist first.
  static void SetUpTestSuite() {
    tmp_ = new testfixtures::TempDir("wm-tcp-test.");
    std::string err;
    certs_ = new testfixtures::TestCerts();
    ASSERT_TRUE(testfixtures::MakeTestCerts(tmp_->Path(), certs_, &err)) << err;
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete tmp_;
  }
  // The CA file is set even when tls is false, since a start_tls step takes its handshake settings
  // from the same tls_config.
  Module TLSModule(std::vector<QueryResponse> steps, bool tls) {
    Module m = MakeModule(std::move(steps));
    m.tcp.tls = tls;
    m.tcp.tls_config.ca_file = certs_->ca_file;
    return m;
  }
  // If the greeting names mail.test, the first step captures that name and sends "EHLO mail.test".
  // The next 220 starts the handshake with nothing to send. The empty expect then sends the second
  // EHLO at once, because an SMTP server does not greet again after STARTTLS.
  static std::vector<QueryResponse> SmtpDialogue() {
    return {Step(R"(^220 (\S+))", "EHLO ${1}"), Step("^250 ", "STARTTLS"), Step("^220", "", true),
            Step("", "EHLO probe.test"), Step("^250 ", "QUIT")};
  }
  static testfixtures::TempDir* tmp_;
  static testfixtures::TestCerts* certs_;
};
testfixtures::TempDir* TLSProbeTest::tmp_ = nullptr;
testfixtures::TestCerts* TLSProbeTest::certs_ = nullptr;

// The ASSERT_ macros return from this function only, so the calling test runs on after a failure
// here.
void ExpectTLSGauges(MetricSet& m) {
  EXPECT_EQ(Gauge(m, "probe_tls_version_info", {"TLS 1.3"}), 1);
  auto* cipher = m.Find("probe_tls_cipher_info");
  ASSERT_NE(cipher, nullptr);
  ASSERT_EQ(cipher->samples.size(), 1u);
  EXPECT_EQ(cipher->samples[0].label_values[0].rfind("TLS_", 0), 0u) << cipher->samples[0].label_values[0];
  EXPECT_GT(Gauge(m, "probe_ssl_earliest_cert_expiry"), 1.7e9);
  EXPECT_GT(Gauge(m, "probe_ssl_last_chain_expiry_timestamp_seconds"), 1.7e9);
  auto* info = m.Find("probe_ssl_last_chain_info");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->samples.size(), 1u);
  const auto& labels = info->samples[0].label_values;
  EXPECT_EQ(labels[0].size(), 64u);
  EXPECT_EQ(labels[1], "CN=localhost,O=watchmere");
  EXPECT_EQ(labels[2], "CN=Probe Test CA,O=watchmere");
  EXPECT_EQ(labels[3], "localhost");
}

TEST_F(TLSProbeTest, SmtpDialogueWithStartTLS) {
  std::string err;
  auto smtp = PyServer::Start(PyServer::kSmtp, *certs_, "127.0.0.1", &err);
  ASSERT_NE(smtp, nullptr) << err;
  ProbeRun run;
  // The target says localhost because the certificate carries that name and server_name is left
  // empty; MakeModule's ip4 matches the address the server listens on.
  Probe("localhost:" + std::to_string(smtp->port), TLSModule(SmtpDialogue(), false), &run);
  EXPECT_TRUE(run.ok) << run.log.Dump();
  EXPECT_EQ(run.log.Field("Sending line", "line"), "EHLO mail.test");
  EXPECT_NE(run.log.Find("TLS Handshake (client) succeeded."), nullptr);
  ExpectTLSGauges(run.metrics);
  // The order of registration: the dialogue's two, then the five TLS gauges.
  std::vector<std::string_view> names;
  for (const auto& f : run.metrics.Families()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "probe_ip_protocol", "probe_dns_lookup_time_seconds", "probe_ip_addr_hash",
                       "probe_failed_due_to_regex", "probe_failed_due_to_bytes", "probe_ssl_earliest_cert_expiry",
                       "probe_tls_version_info", "probe_tls_cipher_info",
                       "probe_ssl_last_chain_expiry_timestamp_seconds", "probe_ssl_last_chain_info"}));
}

TEST_F(TLSProbeTest, TLSFromTheStartThenStartTLSNestsAndReplacesTheFacts) {
  std::string err;
  auto smtps = PyServer::Start(PyServer::kSmtps, *certs_, "127.0.0.1", &err);
  ASSERT_NE(smtps, nullptr) << err;
  ProbeRun run;
  Probe("localhost:" + std::to_string(smtps->port), TLSModule(SmtpDialogue(), true), &run);
  EXPECT_TRUE(run.ok) << run.log.Dump();
  EXPECT_NE(run.log.Find("Dialing TCP with TLS"), nullptr);
  EXPECT_NE(run.log.Find("TLS Handshake (client) succeeded."), nullptr);
  // One family each, one series each: the second handshake's.
  ExpectTLSGauges(run.metrics);
  size_t families = 0;
  // Each comparison adds 0 or 1. Find gives a single family, so it could not show a second one of
  // the same name.
  for (const auto& f : run.metrics.Families()) families += f.name == "probe_tls_version_info";
  EXPECT_EQ(families, 1u);
}

TEST_F(TLSProbeTest, StartTLSWithCertificateForAnotherName) {
  std::string err;
  auto smtp = PyServer::Start(PyServer::kSmtp, *certs_, "127.0.0.1", &err);
  ASSERT_NE(smtp, nullptr) << err;
  Module m = TLSModule(SmtpDialogue(), false);
  // Replaces the target's host in verification. The certificate is for localhost, so the plain
  // part of the dialogue passes and the handshake at the third step fails.
  m.tcp.tls_config.server_name = "other.example";
  ProbeRun run;
  Probe("localhost:" + std::to_string(smtp->port), m, &run);
  EXPECT_FALSE(run.ok);
  EXPECT_NE(run.log.Field("TLS Handshake (client) failed", "err").find("failed to verify certificate"),
            std::string::npos)
      << run.log.Dump();
  EXPECT_EQ(run.metrics.Find("probe_tls_version_info"), nullptr);
}

TEST_F(TLSProbeTest, NginxWithTLSFromTheStart) {
  std::string err;
  auto nginx = testfixtures::Nginx::Start(&err);
  ASSERT_NE(nginx, nullptr) << err;
  std::string target = "localhost:" + std::to_string(nginx->https_port);
  auto steps = [] {
    // Each sent line ends in CR and the prober adds the LF, so the second step is the blank line
    // that ends the request. Header lines between the status and the body are read past until the
    // last pattern matches.
    return std::vector<QueryResponse>{Step("", "GET /ok HTTP/1.0\r"), Step("", "\r"), Step(R"(^HTTP/1\.1 200)", ""),
                                      Step("^hello world$", "")};
  };
  {
    Module m = TLSModule(steps(), true);
    m.tcp.tls_config.ca_file = nginx->ca_file;
    ProbeRun run;
    Probe(target, m, &run);
    EXPECT_TRUE(run.ok) << run.log.Dump();
    EXPECT_EQ(Gauge(run.metrics, "probe_tls_version_info", {"TLS 1.3"}), 1);
    EXPECT_GT(Gauge(run.metrics, "probe_ssl_last_chain_expiry_timestamp_seconds"), 1.7e9);
  }
  {
    // A name the certificate does not carry: the dial fails.
    Module m = TLSModule(steps(), true);
    m.tcp.tls_config.ca_file = nginx->ca_file;
    m.tcp.tls_config.server_name = "other.example";
    ProbeRun run;
    Probe(target, m, &run);
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.log.Field("Error dialing TCP", "err").find("failed to verify certificate"), std::string::npos)
        << run.log.Dump();
    // The failed dial ends the probe before the dialogue begins, so the dialogue's gauges are
    // absent.
    EXPECT_EQ(run.metrics.Find("probe_failed_due_to_regex"), nullptr);
  }
  {
    // Verification off: the chain is not verified, so its expiry is the zero time.
    Module m = TLSModule(steps(), true);
    m.tcp.tls_config.ca_file.clear();
    m.tcp.tls_config.insecure_skip_verify = true;
    ProbeRun run;
    Probe(target, m, &run);
    EXPECT_TRUE(run.ok) << run.log.Dump();
    EXPECT_EQ(Gauge(run.metrics, "probe_ssl_last_chain_expiry_timestamp_seconds"), prober::kZeroTimeUnix);
  }
}

TEST_F(TLSProbeTest, ServerNamesThatAreAddressesAreVerifiedAsAddressesAndNotSent) {
  // With an empty server_name the certificate must cover the target's address, and "sni=none"
  // shows that the address was not sent. The third case dials the same address with server_name
  // localhost, which is then verified and sent.
  struct Case {
    std::string host, listen, server_name, greeting;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "", "220 sni=none"},
      {"[::1]", "::1", "", "220 sni=none"},
      {"127.0.0.1", "127.0.0.1", "localhost", "220 sni=localhost"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto server = PyServer::Start(PyServer::kSniGreeter, *certs_, c.listen, &err);
    ASSERT_NE(server, nullptr) << err;
    Module m = TLSModule({Step("^220 sni=(.*)$", "bye")}, true);
    // MakeModule chooses ip4, which could not reach a server listening on ::1.
    m.tcp.ip_protocol = c.listen == "::1" ? "ip6" : "ip4";
    m.tcp.tls_config.server_name = c.server_name;
    ProbeRun run;
    Probe(c.host + ":" + std::to_string(server->port), m, &run);
    EXPECT_TRUE(run.ok) << c.host << "\n" << run.log.Dump();
    EXPECT_EQ(run.log.Field("Regexp matched", "line"), c.greeting);
  }
}

}  // namespace
}  // namespace engine::tcp
