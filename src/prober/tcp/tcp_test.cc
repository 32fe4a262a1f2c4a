/*
 * Checks the TCP prober from settings to a live run. Most tests edit the fixture's check, build a
 * prober from it and inspect the resulting module or error. The last one probes a local line
 * server and looks at the metrics and log records left behind. The TLS test also covers the link
 * between the owner's context and the files on disk.
 */
#include "prober/tcp/tcp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "engine/prober/testutil.h"
#include "metrics/registry.h"
#include "probe_servers.h"
#include "prober/testutil.h"

namespace prober::tcp {
namespace {

using engine::prober::testutil::Records;

class TCPProberTest : public testutil::ModuleProberTest {
 protected:
  // Asking for the mutable member creates it, so a bare call is enough to turn the check into one
  // with TCP settings.
  watchmere::TcpSettings* Settings() { return check_->mutable_settings()->mutable_tcp(); }
  void AddStep(const std::string& expect, const std::string& send, bool start_tls = false) {
    auto* qr = Settings()->add_queryresponse();
    // Empty arguments leave the field unset, giving steps that only send or only expect.
    if (!expect.empty()) qr->set_expect(expect);
    if (!send.empty()) qr->set_send(send);
    qr->set_starttls(start_tls);
  }
};

TEST_F(TCPProberTest, ChecksWithoutTCPSettingsAreRefused) {
  // Gives the check settings of another type, so the refusal is not merely due to empty settings.
  check_->mutable_settings()->mutable_http();
  auto p = NewProber(base::Background(), check_, log_);
  ASSERT_FALSE(p.Ok());
  EXPECT_TRUE(base::Is(p.Error(), ErrUnsupportedCheck()));
  EXPECT_EQ(p.Error().Text(), "unsupported check");
}

TEST_F(TCPProberTest, SettingsBecomeTheModule) {
  // The same settings object is reused, and each pass overwrites the version. The unknown value 17
  // must convert to an empty protocol name without an error.
  for (const auto& c : testutil::IpVersionCases()) {
    Settings()->set_ipversion(c.version);
    auto m = SettingsToModule(base::Background(), *Settings(), log_);
    ASSERT_TRUE(m.Ok());
    EXPECT_EQ(m->tcp.ip_protocol, c.protocol);
    EXPECT_EQ(m->tcp.ip_protocol_fallback, c.fallback);
  }
  Settings()->set_sourceipaddress("127.0.0.2");
  Settings()->set_tls(true);
  AddStep(R"(^220 (\S+))", "EHLO ${1}");
  AddStep("", "STARTTLS", true);
  auto p = NewProber(base::Background(), check_, log_);
  ASSERT_TRUE(p.Ok()) << p.Error().Text();
  const auto& m = (*p)->Config();
  EXPECT_EQ((*p)->Name(), "tcp");
  EXPECT_EQ(m.prober, "tcp");
  EXPECT_EQ(m.timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(m.tcp.source_ip_address, "127.0.0.2");
  EXPECT_TRUE(m.tcp.tls);
  ASSERT_EQ(m.tcp.query_response.size(), 2u);
  EXPECT_EQ(m.tcp.query_response[0].expect->String(), R"(^220 (\S+))");
  EXPECT_EQ(m.tcp.query_response[0].send, "EHLO ${1}");
  EXPECT_FALSE(m.tcp.query_response[0].start_tls);
  // The second step was added with an empty pattern, so it must carry no regex at all rather than
  // one that matches everything.
  EXPECT_FALSE(m.tcp.query_response[1].expect.has_value());
  EXPECT_TRUE(m.tcp.query_response[1].start_tls);
  EXPECT_TRUE(m.tcp.tls_config.ca_file.empty());
}

TEST_F(TCPProberTest, TheRegistryConstructorProbesTheChecksTarget) {
  check_->set_target("mail.example.net:25");
  // Called for its side effect: without TCP settings the constructor would refuse the check.
  Settings();
  NewProberArgs args{
      .ctx = base::Background(), .logger = log_, .check = check_, .runner = nullptr, .secret_store = nullptr};
  auto r = NewFromArgs(args);
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  EXPECT_EQ(r->target, "mail.example.net:25");
  EXPECT_EQ(r->prober->Name(), "tcp");
}

TEST_F(TCPProberTest, APatternThatDoesNotCompileBuildsNoProber) {
  AddStep("^220 (unclosed", "");
  auto p = NewProber(base::Background(), check_, log_);
  ASSERT_FALSE(p.Ok());
  // The expected text comes from compiling the same pattern here, so the test does not depend on
  // RE2's wording. Quiet keeps RE2 from logging the error.
  re2::RE2 re("^220 (unclosed", re2::RE2::Quiet);
  EXPECT_EQ(p.Error().Text(), re.error());
}

TEST_F(TCPProberTest, TLSMaterialLivesAsLongAsTheOwnersContext) {
  Settings()->mutable_tlsconfig()->set_cacert("-----BEGIN CERTIFICATE-----\n");
  Settings()->mutable_tlsconfig()->set_servername("mail.test");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto p = NewProber(ctx, check_, log_);
  ASSERT_TRUE(p.Ok()) << p.Error().Text();
  // A reference into the prober's module, so the prober has to stay alive until the last check
  // below.
  const auto& cfg = (*p)->Config().tcp.tls_config;
  EXPECT_EQ(cfg.server_name, "mail.test");
  // rfind with position 0 is a prefix test: the name must start with ca_cert. and may end in
  // anything.
  EXPECT_EQ(std::filesystem::path(cfg.ca_file).filename().string().rfind("ca_cert.", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(cfg.ca_file));
  EXPECT_TRUE(cfg.cert_file.empty());
  // The file must be gone as soon as cancel returns, although the prober still exists. Its life
  // follows the context, not the prober.
  cancel();
  EXPECT_FALSE(std::filesystem::exists(cfg.ca_file));
}

TEST_F(TCPProberTest, ProbeRegistersTheRunsGauges) {
  // The server sends its banner first and then waits for one line, matching the single step:
  // expect the banner, then send the greeting.
  testfixtures::LineServer server([](int fd) {
    testfixtures::LineServer::Send(fd, "220 mail.example.net ESMTP\r\n");
    testfixtures::LineServer::ReadLine(fd);
  });
  Settings()->set_ipversion(watchmere::V4);
  AddStep(R"(^220 (\S+))", "EHLO ${1}");
  auto p = NewProber(base::Background(), check_, log_);
  ASSERT_TRUE(p.Ok());
  metrics::Registry registry;
  Records records;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  base::ScopedCancel sc(cancel);
  auto result = (*p)->Probe(ctx, "127.0.0.1:" + std::to_string(server.Port()), registry, records, "id");
  EXPECT_TRUE(result.success);
  // This prober leaves the duration unset, unlike a script run whose runner reports one.
  EXPECT_FALSE(result.duration_seconds.has_value());
  // Compares the whole set, so a gauge that is added or dropped fails the test as well.
  EXPECT_EQ(testutil::FamilyNames(registry),
            (std::set<std::string>{"probe_dns_lookup_time_seconds", "probe_failed_due_to_bytes",
                                   "probe_failed_due_to_regex", "probe_ip_addr_hash", "probe_ip_protocol"}));
  ASSERT_FALSE(records.records.empty());
  // Records are flat lists of keys and values, so index 3 is the value of the second pair. Sending
  // must be the last thing logged.
  EXPECT_EQ(records.records.back()[3], "Sending line");
}

}  // namespace
}  // namespace prober::tcp
