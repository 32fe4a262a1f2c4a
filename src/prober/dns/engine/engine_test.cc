// The engine against unbound on loopback and against the test's own
// misbehaving servers.
#include "prober/dns/engine/engine.h"

#include <gtest/gtest.h>

#include "prober/dns/engine/testutil.h"
#include "unbound_fixture.h"

namespace prober::dns::engine {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::Gathered;
using testutil::RecordingLogger;
using testutil::TestServer;

// Tests here call the engine directly with a Module from Mod, changed as needed, and judge the
// error, the records and the gauges that Run brings back.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    unbound_ = testfixtures::SharedUnbound(&err);
    ASSERT_NE(unbound_, nullptr) << err;
  }

  // The family is set to IPv4 because an empty one means IPv6, and the shared server's usual
  // address is IPv4. Retries and the attempt limit stay zero: one attempt, which may last until
  // the run's deadline.
  static Module Mod(const std::string& name, const std::string& type, const std::string& transport = "udp") {
    Module m;
    m.prober = "dns";
    m.dns.ip_protocol = "ip4";
    m.dns.query_name = name;
    m.dns.query_type = type;
    m.dns.transport_protocol = transport;
    m.dns.recursion = true;
    return m;
  }

  struct Outcome {
    base::Error err;
    RecordingLogger log;
    Gathered metrics;
  };

  // The default deadline of 5 s is far longer than the short attempt limits used below, so those
  // tests run out of attempts and not of time. Gauges are gathered while the registry still
  // exists.
  static Outcome Run(const std::string& target, const Module& m, std::chrono::milliseconds deadline = 5000ms) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), deadline);
    base::ScopedCancel sc(cancel);
    Outcome o;
    metrics::Registry registry;
    o.err = ProbeDNSWithError(ctx, target, m, registry, o.log);
    o.metrics = testutil::Gather(registry);
    return o;
  }

  static std::string Server() { return unbound_->Address(); }

  static testfixtures::Unbound* unbound_;
};

testfixtures::Unbound* EngineTest::unbound_ = nullptr;

TEST_F(EngineTest, AQueryOverUDPSucceeds) {
  auto o = Run(Server(), Mod("www.example.test", "A"));
  ASSERT_FALSE(o.err) << o.err.Text();
  // This fixes the order of the whole run. There is one "Validating RR" because the answer has one
  // record and the other two sections are empty.
  EXPECT_EQ(o.log.Messages(),
            (std::vector<std::string>{"Resolving target address", "Resolved target address", "Making DNS query",
                                      "Got response", "Rcode is valid", "Validating Answer RRs", "Validating RR",
                                      "Validating Authority RRs", "Validating Additional RRs"}));
  auto query = o.log.With("Making DNS query");
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0], (testutil::Record{"level", "info", "msg", "Making DNS query", "target", Server(), "dial_protocol",
                                        "udp4", "query", "www.example.test", "type", "1", "class", "1", "retry", "0"}));
  EXPECT_EQ(o.log.With("Rcode is valid")[0],
            (testutil::Record{"level", "info", "msg", "Rcode is valid", "rcode", "0", "string_rcode", "NOERROR"}));
  EXPECT_EQ(o.log.With("Validating RR")[0], (testutil::Record{"level", "info", "msg", "Validating RR", "rr",
                                                              "www.example.test.\t300\tIN\tA\t192.0.2.10"}));
  auto got = o.log.With("Got response")[0];
  EXPECT_EQ(RecordingLogger::Get(got, "retry"), "0");
  EXPECT_NE(RecordingLogger::Get(got, "response").find("rcode: NOERROR"), std::string::npos);
  // The text of the reply ends with the size line and has no line break after it.
  EXPECT_NE(RecordingLogger::Get(got, "response").back(), '\n');

  // Eight families: five from the start of the probe and three from the address lookup. The serial
  // is missing because this isn't an SOA query.
  EXPECT_EQ(o.metrics.Names(),
            (std::vector<std::string>{"probe_dns_additional_rrs", "probe_dns_answer_rrs", "probe_dns_authority_rrs",
                                      "probe_dns_duration_seconds", "probe_dns_lookup_time_seconds",
                                      "probe_dns_query_succeeded", "probe_ip_addr_hash", "probe_ip_protocol"}));
  EXPECT_EQ(o.metrics.Gauge("probe_dns_answer_rrs"), 1);
  EXPECT_EQ(o.metrics.Gauge("probe_dns_query_succeeded"), 1);
  EXPECT_EQ(o.metrics.Gauge("probe_ip_protocol"), 4);
  // FNV-1a of 127.0.0.1.
  EXPECT_EQ(o.metrics.Gauge("probe_ip_addr_hash"), 3668918509.0);
  EXPECT_GT(*o.metrics.Gauge("probe_dns_duration_seconds", "request"), 0);
  EXPECT_GE(*o.metrics.Gauge("probe_dns_duration_seconds", "connect"), 0);
  EXPECT_GE(*o.metrics.Gauge("probe_dns_duration_seconds", "resolve"), 0);
  // Both gauges get the same measured number, added to zero, so exact equality holds.
  EXPECT_EQ(o.metrics.Gauge("probe_dns_duration_seconds", "resolve"), o.metrics.Gauge("probe_dns_lookup_time_seconds"));
}

// Runs the five cases over both transports, ten probes in all. The patterns are required ones, so
// they would also fail an empty answer; the name with a final dot shows that both spellings work.
TEST_F(EngineTest, RecordTypesOverUDPAndTCP) {
  struct Case {
    const char* name;
    const char* type;
    int answers;
    const char* answer_pattern;  // every answer record must match
  } cases[] = {
      {"www.example.test", "A", 1, "\tA\t192\\.0\\.2\\.10$"},
      {"www.example.test.", "AAAA", 1, "\tAAAA\t2001:db8::10$"},
      {"example.test", "MX", 1, "^example\\.test\\.\t300\tIN\tMX\t10 mail\\.example\\.test\\.$"},
      {"multi.example.test", "A", 3, "^multi\\.example\\.test\\.\t300\tIN\tA\t192\\.0\\.2\\.[123]$"},
      {"txt.example.test", "TXT", 1, "\"hello world\""},
  };
  for (const char* transport : {"udp", "tcp"}) {
    for (const auto& c : cases) {
      auto m = Mod(c.name, c.type, transport);
      m.dns.validate_answer.fail_if_not_matches_regexp = {c.answer_pattern};
      auto o = Run(Server(), m);
      EXPECT_FALSE(o.err) << transport << " " << c.name << " " << c.type << ": " << o.err.Text();
      EXPECT_EQ(o.metrics.Gauge("probe_dns_answer_rrs"), c.answers) << c.name;
      EXPECT_EQ(RecordingLogger::Get(o.log.With("Making DNS query")[0], "dial_protocol"), std::string(transport) + "4");
      // For other types the family isn't registered at all, which is different from a gauge at 0.
      EXPECT_EQ(o.metrics.Gauge("probe_dns_serial"), std::nullopt);
    }
  }
}

TEST_F(EngineTest, SOAGivesTheSerial) {
  auto o = Run(Server(), Mod("example.test", "SOA"));
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.metrics.Gauge("probe_dns_serial"), 2024061501.0);

  // No SOA record in the answer: the gauge is there at 0.
  auto none = Run(Server(), Mod("www.example.test", "SOA"));
  EXPECT_FALSE(none.err) << none.err.Text();
  EXPECT_EQ(none.metrics.Gauge("probe_dns_answer_rrs"), 0);
  // The reply for a name without an SOA record carries the zone's SOA in the authority section.
  // The serial is read from the answer only, so that record doesn't set it.
  EXPECT_EQ(none.metrics.Gauge("probe_dns_authority_rrs"), 1);
  EXPECT_EQ(none.metrics.Gauge("probe_dns_serial"), 0);
}

TEST_F(EngineTest, NXDOMAINAgainstTheValidRcodes) {
  auto o = Run(Server(), Mod("missing.example.test", "A"));
  ASSERT_TRUE(o.err);
  // The reason stands alone, with no cause before it: the exchange itself went well, and only the
  // judgement failed.
  EXPECT_EQ(o.err.Text(), "Invalid rcode");
  EXPECT_EQ(o.metrics.Gauge("probe_dns_query_succeeded"), 1);
  EXPECT_EQ(o.metrics.Gauge("probe_dns_answer_rrs"), 0);
  EXPECT_EQ(o.metrics.Gauge("probe_dns_authority_rrs"), 1);
  auto bad = o.log.With("Rcode is not one of the valid rcodes");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0], (testutil::Record{"level", "error", "msg", "Rcode is not one of the valid rcodes", "rcode", "3",
                                      "string_rcode", "NXDOMAIN", "valid_rcodes", "[0]"}));
  // A refused code ends the probe before any section is looked at.
  EXPECT_TRUE(o.log.With("Validating Answer RRs").empty());

  auto m = Mod("missing.example.test", "A");
  // The list replaces the default, so NOERROR has to be named again to stay accepted beside
  // NXDOMAIN.
  m.dns.valid_rcodes = {"NOERROR", "NXDOMAIN"};
  EXPECT_FALSE(Run(Server(), m).err);
  m.dns.valid_rcodes = {"NOERROR", "BOGUS"};
  auto bogus = Run(Server(), Mod("www.example.test", "A"));
  m.dns.query_name = "www.example.test";
  // The name exists and the reply's code is NOERROR, which is in the list. The unknown name BOGUS
  // fails the probe all the same.
  bogus = Run(Server(), m);
  EXPECT_EQ(bogus.err.Text(), "Invalid rcode");
  EXPECT_EQ(bogus.log.With("Invalid rcode").size(), 1u);
}

TEST_F(EngineTest, SectionValidationFailuresAreNotRetried) {
  auto m = Mod("multi.example.test", "A");
  m.dns.retries = 3;
  m.dns.validate_answer.fail_if_matches_regexp = {"192\\.0\\.2\\.2"};
  auto o = Run(Server(), m);
  EXPECT_EQ(o.err.Text(), "Answer RRs validation failed");
  EXPECT_EQ(o.log.With("Making DNS query").size(), 1u);
  // The forbidden address is the second record of the answer, so the third is never checked. This
  // count relies on the server giving the records in order.
  EXPECT_EQ(o.log.With("Validating RR").size(), 2u);
  EXPECT_EQ(RecordingLogger::Get(o.log.records.back(), "msg"), "Answer RRs validation failed");

  m = Mod("www.example.test", "A");
  // The authority section of this reply is empty, and an empty section can't meet a required
  // pattern.
  m.dns.validate_authority.fail_if_not_matches_regexp = {"SOA"};
  EXPECT_EQ(Run(Server(), m).err.Text(), "Authority RRs validation failed");
  m = Mod("www.example.test", "A");
  // The pattern matches any record with text, so it is the lack of records alone that fails the
  // section.
  m.dns.validate_additional.fail_if_not_matches_regexp = {"."};
  EXPECT_EQ(Run(Server(), m).err.Text(), "Additional RRs validation failed");
  // An invalid pattern only fails a section with records.
  m = Mod("www.example.test", "A");
  // The pattern can't be compiled, but the additional section is empty and so it is never tried.
  m.dns.validate_additional.fail_if_matches_regexp = {"("};
  EXPECT_FALSE(Run(Server(), m).err);
  // The answer has a record, so here the bad pattern is compiled, logged once and fails the
  // section.
  m.dns.validate_answer.fail_if_matches_regexp = {"("};
  auto inv = Run(Server(), m);
  EXPECT_EQ(inv.err.Text(), "Answer RRs validation failed");
  EXPECT_EQ(inv.log.With("Error matching regexp").size(), 1u);
}

TEST_F(EngineTest, IPv6ServerDialsUDP6InBrackets) {
  if (!unbound_->HasIpv6()) GTEST_SKIP() << "no ::1 on this host";
  auto m = Mod("www.example.test", "A");
  // Mod asks for IPv4, and without fallback only the chosen family is looked up, so the IPv6
  // address needs this change.
  m.dns.ip_protocol = "ip6";
  for (std::string target : {"[::1]:" + std::to_string(unbound_->Port())}) {
    auto o = Run(target, m);
    ASSERT_FALSE(o.err) << o.err.Text();
    auto q = o.log.With("Making DNS query")[0];
    EXPECT_EQ(RecordingLogger::Get(q, "dial_protocol"), "udp6");
    EXPECT_EQ(RecordingLogger::Get(q, "target"), "[::1]:" + std::to_string(unbound_->Port()));
    EXPECT_EQ(o.metrics.Gauge("probe_ip_protocol"), 6);
  }
}

TEST_F(EngineTest, TargetWithoutPortQueriesPort53) {
  for (const char* target : {"127.0.0.1", "::1", "[::1]"}) {
    auto m = Mod("www.example.test", "A");
    // Fallback lets the IPv6 targets through although Mod prefers IPv4: with no IPv4 address
    // found, the other family is taken.
    m.dns.ip_protocol_fallback = true;
    // Whether anything listens on port 53 depends on the host, so the wait is kept short and only
    // the logged target is checked, not the outcome.
    m.dns.retry_timeout = 50ms;
    auto o = Run(target, m);
    ASSERT_FALSE(o.log.With("Making DNS query").empty()) << target;
    // A colon marks the two IPv6 spellings, which both end up as the same bracketed address.
    std::string want = std::string(target).find(':') != std::string::npos ? "[::1]:53" : "127.0.0.1:53";
    EXPECT_EQ(RecordingLogger::Get(o.log.With("Making DNS query")[0], "target"), want);
  }
}

TEST_F(EngineTest, ASilentServerGetsOneAttemptPerRetry) {
  TestServer silent(false, nullptr);
  auto m = Mod("www.example.test", "A");
  m.dns.retry_timeout = 100ms;
  auto one = Run(silent.Address(), m);
  // The 100 ms limit ends the attempt long before the 5 s deadline, so the error is about the
  // number of attempts, not the deadline.
  EXPECT_EQ(one.err.Text(), "Too many retries.");
  EXPECT_EQ(one.log.With("Making DNS query").size(), 1u);
  EXPECT_EQ(one.log.With("Error while sending a DNS query").size(), 1u);
  EXPECT_EQ(one.metrics.Gauge("probe_dns_query_succeeded"), 0);
  // The wait for a reply counts as the request phase. The bound sits a little below the 100 ms
  // limit to leave room for the timer.
  EXPECT_GE(*one.metrics.Gauge("probe_dns_duration_seconds", "request"), 0.09);

  m.dns.retries = 3;
  auto four = Run(silent.Address(), m);
  EXPECT_EQ(four.err.Text(), "Too many retries.");
  auto queries = four.log.With("Making DNS query");
  ASSERT_EQ(queries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(RecordingLogger::Get(queries[i], "retry"), std::to_string(i));
  // The server counts over both runs: one query from the first and four from the second.
  EXPECT_EQ(silent.Queries(), 5);
}

TEST_F(EngineTest, TheRunDeadlineEndsTheAttemptsAtOnce) {
  TestServer silent(false, nullptr);
  auto m = Mod("www.example.test", "A");
  m.dns.retries = 3;
  auto start = std::chrono::steady_clock::now();
  auto o = Run(silent.Address(), m, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(base::Is(o.err, base::DeadlineExceeded())) << o.err.Text();
  // Without a limit of its own the first attempt takes the full 300 ms and meets the deadline, so
  // the three retries go unused.
  EXPECT_EQ(o.log.With("Making DNS query").size(), 1u);
  EXPECT_EQ(o.log.With("Error while sending a DNS query").size(), 1u);

  // Per-attempt limits: the fourth attempt meets the deadline.
  m.dns.retry_timeout = 120ms;
  // Three attempts of 120 ms use 360 ms, and the fourth has about 90 ms left of the 450. The
  // deadline comes before its own limit, so the error is the deadline's and not "Too many
  // retries."
  auto limited = Run(silent.Address(), m, 450ms);
  EXPECT_TRUE(base::Is(limited.err, base::DeadlineExceeded())) << limited.err.Text();
  EXPECT_EQ(limited.log.With("Making DNS query").size(), 4u);
}

TEST_F(EngineTest, ASpoofedIdentifierIsIgnored) {
  // Each query gets two replies, first one with a wrong identifier and then the real one. Their
  // addresses differ, so the records show which was used.
  TestServer spoofer(false, [](const Bytes& q) {
    return std::vector<Bytes>{testutil::MakeReply(q, {"www.example.test. 300 IN A 198.51.100.66"}, 7),
                              testutil::MakeReply(q, {"www.example.test. 300 IN A 192.0.2.10"})};
  });
  auto m = Mod("www.example.test", "A");
  // Accepting the first reply would make its address match this forbidden pattern and fail the
  // probe.
  m.dns.validate_answer.fail_if_matches_regexp = {"198\\.51\\.100\\.66"};
  auto o = Run(spoofer.Address(), m);
  EXPECT_FALSE(o.err) << o.err.Text();
  // The ignored reply leaves no response record and doesn't end the attempt.
  EXPECT_EQ(o.log.With("Got response").size(), 1u);
  EXPECT_EQ(o.log.With("Validating RR").size(), 1u);
}

TEST_F(EngineTest, GarbageAndTruncatedRepliesFail) {
  std::vector<std::pair<bool, testutil::Answer>> servers = {
      {false,
       [](const Bytes& q) {
         // The reply repeats the query's identifier, so it isn't skipped as foreign, but its 7
         // bytes are fewer than the 12 of a DNS header.
         return std::vector<Bytes>{{q[0], q[1], 0x81, 0x80, 0, 1, 0xff}};
       }},
      {true,
       [](const Bytes& q) {
         auto r = testutil::Framed(testutil::MakeReply(q, {"www.example.test. 300 IN A 192.0.2.10"}));
         // Cutting the last 5 bytes leaves a length prefix that promises more than is sent.
         r.resize(r.size() - 5);
         return std::vector<Bytes>{r};
       }},
  };
  for (auto& [tcp, answer] : servers) {
    TestServer bad(tcp, answer);
    auto m = Mod("www.example.test", "A", tcp ? "tcp" : "udp");
    m.dns.retries = 2;
    auto o = Run(bad.Address(), m);
    ASSERT_TRUE(o.err);
    EXPECT_NE(o.err.Text().find("\nError while sending a DNS query"), std::string::npos) << o.err.Text();
    // Two retries are allowed, yet only one query goes out: a broken reply is not a time-out.
    EXPECT_EQ(o.log.With("Making DNS query").size(), 1u);
    EXPECT_EQ(o.log.With("Error while sending a DNS query").size(), 1u);
    EXPECT_EQ(o.metrics.Gauge("probe_dns_query_succeeded"), 0);
  }
}

TEST_F(EngineTest, BadSettingsGiveTheirRecordsAndReasons) {
  struct Case {
    const char* name;
    std::string target;
    std::function<void(Module&)> change;
    const char* reason;  // the start of the error text
    const char* record;
    // Tells how far the probe got: 5 when it stops at the type or transport, 8 once the address
    // lookup has registered its three gauges, even if that lookup fails.
    size_t families;  // metric families registered
  } cases[] = {
      {"lower-case type", Server(), [](Module& m) { m.dns.query_type = "a"; }, "Invalid query type",
       "Invalid query type", 5},
      {"unknown type", Server(), [](Module& m) { m.dns.query_type = "BOGUS"; }, "Invalid query type",
       "Invalid query type", 5},
      {"transport", Server(), [](Module& m) { m.dns.transport_protocol = "sctp"; }, "Invalid transport protocol",
       "Configuration error: Expected transport protocol udp or tcp", 5},
      {"server not host:port", "[::1", [](Module&) {}, "lookup [::1", "Error resolving address", 8},
      {"unsplittable server", "a:b:c", [](Module&) {}, "lookup a:b:c", "Error resolving address", 8},
      {"source address", Server(), [](Module& m) { m.dns.source_ip_address = "not-an-ip"; },
       "Error parsing source ip address", "Error parsing source ip address", 8},
      {"port", "127.0.0.1:dns", [](Module&) {}, "dial udp4 127.0.0.1:dns: invalid port dns",
       "Error while sending a DNS query", 8},
  };
  for (const auto& c : cases) {
    auto m = Mod("www.example.test", "A");
    c.change(m);
    auto o = Run(c.target, m);
    ASSERT_TRUE(o.err) << c.name;
    // Checks that the text starts with the reason. Errors joined to a cause have a second line,
    // and its wording is covered by the record check below.
    EXPECT_EQ(o.err.Text().rfind(c.reason, 0), 0u) << c.name << ": " << o.err.Text();
    ASSERT_FALSE(o.log.records.empty()) << c.name;
    EXPECT_EQ(RecordingLogger::Get(o.log.records.back(), "msg"), c.record) << c.name;
    EXPECT_EQ(RecordingLogger::Get(o.log.records.back(), "level"), "error") << c.name;
    EXPECT_EQ(o.metrics.families.size(), c.families) << c.name;
  }
  auto o = Run(Server(), [] {
    auto m = Mod("www.example.test", "BOGUS");
    return m;
  }());
  EXPECT_EQ(RecordingLogger::Get(o.log.records.back(), "Type seen"), "BOGUS");
  // The record for an unknown type lists the known ones with their numbers, such as AAAA with 28.
  EXPECT_NE(RecordingLogger::Get(o.log.records.back(), "Existing types").find("AAAA:28"), std::string::npos);
}

TEST_F(EngineTest, SourceAddressIsUsed) {
  auto m = Mod("www.example.test", "A");
  m.dns.source_ip_address = "127.0.0.1";
  auto o = Run(Server(), m);
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.log.With("Using local address")[0],
            (testutil::Record{"level", "info", "msg", "Using local address", "srcIP", "127.0.0.1"}));
}

TEST_F(EngineTest, EmptyTypeAndTransportMeanANYOverUDP) {
  auto m = Mod("www.example.test", "", "");
  auto o = Run(Server(), m);
  auto q = o.log.With("Making DNS query");
  ASSERT_EQ(q.size(), 1u);
  // ANY has the number 255. The test doesn't check the error, only that the query was sent as
  // expected and a reply came back.
  EXPECT_EQ(RecordingLogger::Get(q[0], "type"), "255");
  EXPECT_EQ(RecordingLogger::Get(q[0], "dial_protocol"), "udp4");
  EXPECT_EQ(o.metrics.Gauge("probe_dns_query_succeeded"), 1);
}

}  // namespace
}  // namespace prober::dns::engine
