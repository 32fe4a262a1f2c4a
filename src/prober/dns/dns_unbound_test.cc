// DNS checks run by the prober against unbound on loopback and against a
// server that never answers.
#include <gtest/gtest.h>

#include "prober/dns/dns.h"
#include "prober/dns/engine/testutil.h"
#include "unbound_fixture.h"

namespace prober::dns {
namespace {

using namespace std::chrono_literals;
using engine::testutil::Gathered;
using engine::testutil::RecordingLogger;
using engine::testutil::TestServer;

// Tests build a check with Check, make a prober from it, pass it to Run and judge the returned
// Outcome: the result, the log records and the gathered gauges. The server is shared by the suite,
// so the tests only read from it.
class DnsProberUnboundTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. Check calls unbound_->Port() for its default port, so it
  // depends on the pointer set here.
  static void SetUpTestSuite() {
    std::string err;
    unbound_ = testfixtures::SharedUnbound(&err);
    ASSERT_NE(unbound_, nullptr) << err;
  }

  // A negative port means the port of the shared server, which is known only at run time and so
  // can't be the default value itself. Zero or more is used as given, which is how the silent
  // server's port gets in.
  static model::Check Check(const std::string& name, watchmere::DnsRecordType type,
                            const std::string& server = "127.0.0.1", int port = -1) {
    model::Check c;
    c->set_id(1);
    c->set_tenantid(2);
    c->set_target(name);
    c->set_timeout(3000);
    auto* d = c->mutable_settings()->mutable_dns();
    d->set_server(server);
    d->set_port(port < 0 ? unbound_->Port() : port);
    d->set_recordtype(type);
    d->set_protocol(watchmere::UDP);
    d->set_ipversion(watchmere::V4);
    return c;
  }

  struct Outcome {
    ProbeResult result;
    RecordingLogger log;
    Gathered metrics;
  };

  // The registry lives only for this call, so its gauges are gathered into the Outcome before it
  // goes away. The target argument is a plain marker text: the server queried comes from the
  // check, and the silent-server test looks for the marker in a record.
  static Outcome Run(const base::Result<std::unique_ptr<Prober>>& p, std::chrono::milliseconds deadline = 3000ms) {
    EXPECT_TRUE(p.Ok()) << p.Error().Text();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), deadline);
    base::ScopedCancel sc(cancel);
    Outcome o;
    metrics::Registry registry;
    o.result = (*p)->Probe(ctx, "server-as-configured", registry, o.log, "exec");
    o.metrics = engine::testutil::Gather(registry);
    return o;
  }

  // Reads one value from the record of attempt i. With too few attempts it returns a text such as
  // "<no query 0>", so a comparison fails with a readable message and no index goes out of range.
  static std::string Query(const Outcome& o, const char* key, size_t i = 0) {
    auto q = o.log.With("Making DNS query");
    return i < q.size() ? RecordingLogger::Get(q[i], key) : "<no query " + std::to_string(i) + ">";
  }

  static testfixtures::Unbound* unbound_;
};

testfixtures::Unbound* DnsProberUnboundTest::unbound_ = nullptr;

TEST_F(DnsProberUnboundTest, AQueryOverUDPSucceeds) {
  auto o = Run(NewProber(Check("www.example.test", watchmere::A)));
  EXPECT_TRUE(o.result.success);
  EXPECT_FALSE(o.result.duration_seconds.has_value());
  auto q = o.log.With("Making DNS query");
  ASSERT_EQ(q.size(), 1u);
  // The whole record is compared, so the order of the pairs counts as well. Types and classes are
  // logged as numbers: A is 1 and IN is 1. The first attempt is number 0.
  EXPECT_EQ(q[0], (engine::testutil::Record{"level", "info", "msg", "Making DNS query", "target", unbound_->Address(),
                                            "dial_protocol", "udp4", "query", "www.example.test", "type", "1", "class",
                                            "1", "retry", "0"}));
  auto valid = o.log.With("Rcode is valid");
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0], (engine::testutil::Record{"level", "info", "msg", "Rcode is valid", "rcode", "0", "string_rcode",
                                                "NOERROR"}));
  EXPECT_EQ(o.metrics.Gauge("probe_dns_answer_rrs"), 1);
  EXPECT_EQ(o.metrics.Gauge("probe_dns_query_succeeded"), 1);
}

TEST_F(DnsProberUnboundTest, SOAGivesTheSerial) {
  auto o = Run(NewProber(Check("example.test", watchmere::SOA)));
  EXPECT_TRUE(o.result.success);
  // The value is above two thousand million but still far below 2^53, so a double holds it exactly
  // and comparing for equality is sound.
  EXPECT_EQ(o.metrics.Gauge("probe_dns_serial"), 2024061501.0);
}

TEST_F(DnsProberUnboundTest, NXDOMAINFailsAgainstTheDefaultRcodes) {
  auto o = Run(NewProber(Check("missing.example.test", watchmere::A)));
  EXPECT_FALSE(o.result.success);
  auto bad = o.log.With("Rcode is not one of the valid rcodes");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(RecordingLogger::Get(bad[0], "rcode"), "3");
  EXPECT_EQ(RecordingLogger::Get(bad[0], "string_rcode"), "NXDOMAIN");
  EXPECT_EQ(RecordingLogger::Get(bad[0], "valid_rcodes"), "[0]");
  // The gauge says that a reply arrived, not that it was accepted. It is set before the code is
  // judged and so stays 1 on this failure.
  EXPECT_EQ(o.metrics.Gauge("probe_dns_query_succeeded"), 1);

  auto check = Check("missing.example.test", watchmere::A);
  // A list given by the check takes the place of the default NOERROR, so the accepted codes are
  // now [3] and the same reply passes.
  check->mutable_settings()->mutable_dns()->add_validrcodes("NXDOMAIN");
  EXPECT_TRUE(Run(NewProber(check)).result.success);
}

// The engine reads an empty transport as UDP. Seeing tcp4 here therefore shows that the prober
// itself chooses TCP when the check names no protocol.
TEST_F(DnsProberUnboundTest, AnUnsetProtocolDialsTCP) {
  auto check = Check("www.example.test", watchmere::A);
  check->mutable_settings()->mutable_dns()->clear_protocol();
  auto o = Run(NewProber(check));
  EXPECT_TRUE(o.result.success);
  EXPECT_EQ(Query(o, "dial_protocol"), "tcp4");
}

TEST_F(DnsProberUnboundTest, IPv6LoopbackDialsUDP6InBrackets) {
  if (!unbound_->HasIpv6()) GTEST_SKIP() << "no ::1 on this host";
  // The server is given without brackets. They are added when host and port are joined for
  // dialling, and the family digit in udp6 comes from the resolved address.
  auto check = Check("www.example.test", watchmere::AAAA, "::1");
  check->mutable_settings()->mutable_dns()->set_ipversion(watchmere::Any);
  auto o = Run(NewProber(check));
  EXPECT_TRUE(o.result.success);
  EXPECT_EQ(Query(o, "dial_protocol"), "udp6");
  EXPECT_EQ(Query(o, "target"), "[::1]:" + std::to_string(unbound_->Port()));
  EXPECT_EQ(o.metrics.Gauge("probe_ip_protocol"), 6);
}

TEST_F(DnsProberUnboundTest, ValidatorsFromTheSettings) {
  auto check = Check("multi.example.test", watchmere::A);
  check->mutable_settings()->mutable_dns()->mutable_validateanswer()->add_failifnotmatchesregexp(
      "^multi\\.example\\.test\\.\t300\tIN\tA\t192\\.0\\.2\\.[12]$");
  auto o = Run(NewProber(check));
  EXPECT_FALSE(o.result.success);
  // The name has three addresses, ending in 1, 2 and 3, and the pattern takes only the first two.
  // Validation stops at the first record that misses, so there is one such error whatever the
  // order of the records.
  EXPECT_EQ(o.log.With("At least one RR did not match regexp").size(), 1u);
  EXPECT_EQ(RecordingLogger::Get(o.log.records.back(), "msg"), "Answer RRs validation failed");
}

TEST_F(DnsProberUnboundTest, ASilentServerGetsOneAttemptOrTheExperimentalBudget) {
  TestServer silent(false, nullptr);
  auto check = Check("www.example.test", watchmere::A, "127.0.0.1", silent.Port());
  auto standard = Run(NewProber(check), 500ms);
  EXPECT_FALSE(standard.result.success);
  // The standard prober's single attempt lasts until the 500 ms deadline, and meeting the deadline
  // ends the run without another attempt.
  EXPECT_EQ(standard.log.With("Making DNS query").size(), 1u);
  EXPECT_EQ(silent.Queries(), 1);

  // With 15 s left: three attempts of 4.95 s, and a fourth that the
  // deadline ends.
  auto start = std::chrono::steady_clock::now();
  // Three attempts of 4.95 s use 14.85 s, which leaves about 0.25 s of the 15.1 s for the fourth.
  auto exp = Run(NewExperimentalProber(check), 15100ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(exp.result.success);
  auto budget = exp.log.With("probing DNS");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(RecordingLogger::Get(budget[0], "retries"), "3");
  EXPECT_EQ(RecordingLogger::Get(budget[0], "target"), "server-as-configured");
  auto queries = exp.log.With("Making DNS query");
  ASSERT_EQ(queries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(RecordingLogger::Get(queries[i], "retry"), std::to_string(i));
  EXPECT_EQ(exp.log.With("Error while sending a DNS query").size(), 4u);
  // The server's counter runs across both probes: one query from the standard run and four from
  // this one.
  EXPECT_EQ(silent.Queries(), 5);
  // The lower bound lies just above the 14.85 s of the three full attempts, so it also shows that
  // the fourth one waited for the deadline.
  EXPECT_GE(took, 14900ms);
  EXPECT_LT(took, 17s);
}

}  // namespace
}  // namespace prober::dns
