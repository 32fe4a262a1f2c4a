/*
 * Drives the ICMP probe from settings conversion through name resolution to echo runs on loopback.
 * Most tests hand the probe a fresh metrics registry and a Records log, then read both back
 * through Gauge, Value and Count, so results, gauges and log records are checked against each
 * other. Resolution is tested without a network by passing a scripted lookup to ChooseProtocol.
 * Raw-socket tests on the host skip unless run as root, while lost and duplicated replies are
 * produced with nft rules inside a network namespace, where the probe must be run through
 * ProbeInside.
 */
#include "prober/icmp/icmp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "engine/prober/testutil.h"
#include "netns_fixture.h"

namespace prober::icmp {
namespace {

using namespace std::chrono_literals;
using engine::prober::DNSError;
using engine::prober::IPAddr;

// The records of a run, with their levels.
struct Records : engine::prober::testutil::Records {
  // "level message" of every record, in order.
  std::vector<std::string> LevelMessages() const {
    // A record is a flat list of alternating keys and values that opens with level and msg, so
    // their values sit at indexes 1 and 3. A shorter record makes at() throw instead of reading
    // past the end.
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.at(1) + " " + r.at(3));
    return out;
  }
  // Compares the whole message, not a part of it, and adds each comparison as 0 or 1.
  int Count(const std::string& msg) const {
    int n = 0;
    for (const auto& r : records) n += r.at(3) == msg;
    return n;
  }
};

// Steps two at a time so that a value that happens to equal the key is not taken for one. The i +
// 1 bound covers an empty record and an odd trailing key. The marker for a missing key keeps it
// distinct from a key whose value is empty, which the srcIP check depends on.
std::string Value(const std::vector<std::string>& record, const std::string& key) {
  for (size_t i = 0; i + 1 < record.size(); i += 2) {
    if (record[i] == key) return record[i + 1];
  }
  return "<absent>";
}

// Returns the first metric of the named family, or with a phase the first one whose leading label
// has that value; later labels are not looked at. No value means the gauge was not registered or
// not exported, which tests must tell apart from a gauge standing at 0.
std::optional<double> Gauge(metrics::Registry& reg, const std::string& name, const std::string& phase = "") {
  std::vector<metrics::model::MetricFamily> fams;
  EXPECT_FALSE(reg.Gather(&fams));
  for (const auto& f : fams) {
    if (f.name != name) continue;
    for (const auto& m : f.metrics) {
      if (phase.empty() || (!m.labels.empty() && m.labels[0].value == phase)) return m.gauge;
    }
  }
  return std::nullopt;
}

// The 32-bit FNV-1a hash: XOR first, then multiply, with unsigned overflow wrapping modulo 2^32. A
// double holds every 32-bit integer exactly, so the result can be compared with a gauge by plain
// equality.
double Fnv1a(std::initializer_list<uint8_t> bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// The timeout is in milliseconds: the 2000 set here comes back as 2s in the prober's
// configuration. A packet count or payload size of 0 stands for "not set" and selects the
// defaults.
model::Check PingCheck(const std::string& target, int64_t packet_count, int64_t payload_size = 0,
                       watchmere::IpVersion version = watchmere::V4) {
  model::Check c;
  c->set_target(target);
  c->set_timeout(2000);
  auto* p = c->mutable_settings()->mutable_ping();
  p->set_packetcount(packet_count);
  p->set_payloadsize(payload_size);
  p->set_ipversion(version);
  return c;
}

// Builds the module directly, so the test and not the privilege self-test picks raw or datagram
// sockets. The default of 5 s is well above the deadlines the namespace tests pass, which leaves
// the context's deadline as the one that ends a run.
Module Mod(int64_t packet_count, bool privileged, std::chrono::nanoseconds timeout = 5s) {
  watchmere::PingSettings s;
  s.set_packetcount(packet_count);
  s.set_ipversion(watchmere::V4);
  Module m = SettingsToModule(s);
  m.timeout = timeout;
  m.privileged = privileged;
  return m;
}

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper function
// it would leave the helper and the test would carry on.
#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "raw ICMP sockets need root"

TEST(SettingsToModule, Table) {
  struct Case {
    int64_t packet_count;
    watchmere::IpVersion version;
    int64_t want_count, want_required;
    std::string want_protocol;
    bool want_fallback;
  };
  // A count of 0 becomes 3 packets of which one reply is enough, while an explicit count requires
  // every reply: 10 sent, 10 required. Any prefers ip6 and allows the other family; a fixed
  // version switches fallback off. The last row casts a number outside the listed versions and
  // expects an empty protocol, not an error.
  for (const auto& c : std::vector<Case>{{0, watchmere::Any, 3, 1, "ip6", true},
                                         {1, watchmere::V4, 1, 1, "ip4", false},
                                         {10, watchmere::V6, 10, 10, "ip6", false},
                                         {3, static_cast<watchmere::IpVersion>(9), 3, 3, "", false}}) {
    watchmere::PingSettings s;
    s.set_packetcount(c.packet_count);
    s.set_ipversion(c.version);
    s.set_sourceipaddress("192.0.2.1");
    s.set_payloadsize(100);
    s.set_dontfragment(true);
    Module m = SettingsToModule(s);
    EXPECT_EQ(m.prober, "ping");
    EXPECT_EQ(m.packet_count, c.want_count);
    EXPECT_EQ(m.req_success_count, c.want_required);
    EXPECT_EQ(m.max_resolve_retries, 3);
    EXPECT_EQ(m.icmp.ip_protocol, c.want_protocol);
    EXPECT_EQ(m.icmp.ip_protocol_fallback, c.want_fallback);
    EXPECT_EQ(m.icmp.source_ip_address, "192.0.2.1");
    EXPECT_EQ(m.icmp.payload_size, 100);
    EXPECT_TRUE(m.icmp.dont_fragment);
  }
}

TEST(NewProber, NeedsPingSettings) {
  model::Check http;
  http->set_target("https://example.test/");
  http->mutable_settings()->mutable_http();
  auto p = NewProber(http);
  ASSERT_FALSE(p.Ok());
  // Is compares against the sentinel error, so the test does not depend on the wording of the
  // message.
  EXPECT_TRUE(base::Is(p.Error(), ErrUnsupportedCheck()));

  auto check = PingCheck("127.0.0.1", 0);
  // Building a ping prober works with neither a runner nor a secret store.
  NewProberArgs args{
      .ctx = base::Background(), .logger = base::Logger(), .check = check, .runner = nullptr, .secret_store = nullptr};
  auto made = NewFromArgs(args);
  ASSERT_TRUE(made.Ok()) << made.Error().Text();
  EXPECT_EQ(made->target, "127.0.0.1");
  EXPECT_EQ(made->prober->Name(), "ping");
  // The factory hands back the general prober interface, so the cast is needed to reach Config().
  auto* icmp = dynamic_cast<Prober*>(made->prober.get());
  EXPECT_EQ(icmp->Config().timeout, 2s);
  EXPECT_EQ(icmp->Config().privileged, IsPrivilegedRequired()) << "the self-test's answer, reused";
}

TEST(Probe, LoopbackIPv4CountZero) {
  SKIP_UNLESS_ROOT();
  auto p = NewProber(PingCheck("127.0.0.1", 0));
  ASSERT_TRUE(p.Ok());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  metrics::Registry reg;
  Records log;
  auto r = (*p)->Probe(ctx, "127.0.0.1", reg, log, "exec-id");
  cancel();
  EXPECT_TRUE(r.success);
  // The check asked for 0 packets, which means the default of three.
  EXPECT_EQ(Gauge(reg, "probe_icmp_packets_sent_count"), 3);
  EXPECT_EQ(Gauge(reg, "probe_icmp_packets_received_count"), 3);
  // Linux sends with a TTL of 64 by default, and loopback has no router to lower it.
  EXPECT_EQ(Gauge(reg, "probe_icmp_reply_hop_limit"), 64);
  EXPECT_EQ(Gauge(reg, "probe_ip_protocol"), 4);
  EXPECT_EQ(Gauge(reg, "probe_ip_addr_hash"), Fnv1a({127, 0, 0, 1}));
  // The duration is the sum of the three phases.
  double resolve = *Gauge(reg, "probe_icmp_duration_seconds", "resolve");
  double setup = *Gauge(reg, "probe_icmp_duration_seconds", "setup");
  double rtt = *Gauge(reg, "probe_icmp_duration_seconds", "rtt");
  ASSERT_TRUE(r.duration_seconds.has_value());
  // The sum may round differently depending on the order of addition, hence a comparison that
  // tolerates a few units in the last place.
  EXPECT_DOUBLE_EQ(*r.duration_seconds, resolve + setup + rtt);
  EXPECT_GT(setup, 0);
  EXPECT_GT(rtt, 0);
  // Exact equality is right here: the lookup gauge and the resolve phase carry the same
  // measurement, with no arithmetic between them.
  EXPECT_EQ(Gauge(reg, "probe_dns_lookup_time_seconds"), resolve);
  double min = *Gauge(reg, "probe_icmp_duration_rtt_min_seconds");
  double max = *Gauge(reg, "probe_icmp_duration_rtt_max_seconds");
  // The rtt phase is a single figure for all three replies, so it has to lie between the fastest
  // and the slowest.
  EXPECT_LE(min, rtt);
  EXPECT_LE(rtt, max);
  EXPECT_TRUE(Gauge(reg, "probe_icmp_duration_rtt_stddev_seconds").has_value());
  // The whole order is pinned: resolution, socket, then one group of three records per packet.
  // Since each group ends in a match before the next begins, a packet is answered before the
  // following one is created.
  EXPECT_EQ(log.LevelMessages(), (std::vector<std::string>{
                                     "info Resolving target address",
                                     "info Resolved target address",
                                     "info Creating socket",
                                     "info Using source address",
                                     "info Creating ICMP packet",
                                     "info Waiting for reply packets",
                                     "info Found matching reply packet",
                                     "info Creating ICMP packet",
                                     "info Waiting for reply packets",
                                     "info Found matching reply packet",
                                     "info Creating ICMP packet",
                                     "info Waiting for reply packets",
                                     "info Found matching reply packet",
                                     "info Probe finished",
                                 }));
  EXPECT_EQ(log.records[0],
            (std::vector<std::string>{"level", "info", "msg", "Resolving target address", "ip_protocol", "ip4"}));
  EXPECT_EQ(Value(log.records[1], "ip"), "127.0.0.1");
  // No source address was configured, so the key is present with an empty value; a missing key
  // would have read as absent.
  EXPECT_EQ(Value(log.records[3], "srcIP"), "");
  // Records 4, 7 and 10 are the three packet creations, and sequence numbers start at 0, so the
  // third one carries 2.
  EXPECT_EQ(Value(log.records[10], "seq"), "2");
  const auto* finished = log.Find("Probe finished");
  EXPECT_EQ(Value(*finished, "packets_sent"), "3");
  EXPECT_EQ(Value(*finished, "packets_received"), "3");
}

TEST(Probe, LoopbackIPv6) {
  SKIP_UNLESS_ROOT();
  auto p = NewProber(PingCheck("::1", 2, 0, watchmere::V6));
  ASSERT_TRUE(p.Ok());
  metrics::Registry reg;
  Records log;
  auto r = (*p)->Probe(base::Background(), "::1", reg, log, "");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(Gauge(reg, "probe_ip_protocol"), 6);
  EXPECT_EQ(Gauge(reg, "probe_icmp_packets_received_count"), 2);
  EXPECT_EQ(Gauge(reg, "probe_icmp_reply_hop_limit"), 64);
  // The hash runs over all 16 address bytes in network order, which for ::1 is fifteen zeros and a
  // one.
  EXPECT_EQ(Gauge(reg, "probe_ip_addr_hash"), Fnv1a({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Probe, PayloadBelowTheMinimumFailsTheRun) {
  SKIP_UNLESS_ROOT();
  // Size 16 is an explicit payload that is too small; size 0 leaves the choice to the default and
  // must succeed, which shows that zero is not treated as a short payload.
  for (int64_t size : {16, 0}) {
    SCOPED_TRACE(size);
    auto p = NewProber(PingCheck("127.0.0.1", 1, size));
    ASSERT_TRUE(p.Ok());
    metrics::Registry reg;
    Records log;
    auto r = (*p)->Probe(base::Background(), "127.0.0.1", reg, log, "");
    if (size == 0) {  // the library's 24 bytes
      EXPECT_TRUE(r.success);
      continue;
    }
    EXPECT_FALSE(r.success);
    // A run that could not be carried out reports no duration, unlike a run that finished and was
    // judged a failure by its reply count.
    EXPECT_FALSE(r.duration_seconds.has_value()) << "the caller measures the time";
    const auto* failed = log.Find("failed to run ping");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->at(1), "info");
    EXPECT_NE(Value(*failed, "err").find("payload size 16"), std::string::npos);
    // Gauge would return no value for an unregistered metric, so equality with 0 also proves that
    // registration comes before the echo run.
    EXPECT_EQ(Gauge(reg, "probe_icmp_packets_sent_count"), 0) << "registered, left at 0";
  }
}

// Needs no root although the module asks for raw sockets, because the probe gives up during
// resolution.
TEST(Probe, UnresolvableTargetFailsBeforeAnySocket) {
  metrics::Registry reg;
  Records log;
  Module m = Mod(1, true);
  m.icmp.ip_protocol = "ip6";  // an IPv4 literal has no IPv6 address
  auto r = ProbeICMP(base::Background(), "127.0.0.1", m, reg, log);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.duration_seconds.has_value());
  // One warning means one attempt: a literal of the wrong family will not change on a second try.
  EXPECT_EQ(log.Count("Resolution with IP protocol failed"), 1) << "not retryable";
  const auto* err = log.Find("Error resolving address");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->at(1), "error");
  EXPECT_EQ(Value(*err, "err"), "unable to find ip");
  EXPECT_EQ(log.Find("Creating socket"), nullptr);
}

// A resolver that answers from a script, one step per call.
struct ScriptedLookup {
  // A step either fails with err or answers with addrs; an unset err together with no addresses is
  // a successful but empty answer.
  struct Step {
    base::Error err;
    std::vector<std::string> addrs = {};
  };
  explicit ScriptedLookup(std::vector<Step> s) : steps(std::move(s)) {}
  std::vector<Step> steps;
  std::vector<std::string> families;
  size_t calls = 0;
  // The returned function captures this, so the ScriptedLookup must outlive every call made
  // through it.
  LookupFn Fn() {
    return [this](const base::ContextPtr&, const std::string&,
                  const std::string& family) -> base::Result<std::vector<IPAddr>> {
      families.push_back(family);
      // Gives each call a known minimum length, which the check of the total lookup time relies
      // on.
      std::this_thread::sleep_for(2ms);
      // Past the end of the script the last step repeats, so a single time-out step serves any
      // number of retries: calls 0, 1, 2 and 3 all read step 0. An empty script makes at() throw.
      const Step& s = steps.at(std::min(calls++, steps.size() - 1));
      if (s.err) return s.err;
      std::vector<IPAddr> out;
      for (const auto& a : s.addrs) out.push_back(engine::prober::LookupIP(base::Background(), a, "")->front());
      return out;
    };
  }
};

// The two flags, not the text, carry the kind of error: Timeout sets the first, Temporary the
// second and NotFound neither.
base::Error Timeout() { return base::Make<DNSError>("lookup x: i/o timeout", true, false); }
base::Error Temporary() { return base::Make<DNSError>("lookup x: Temporary failure", false, true); }
base::Error NotFound() { return base::Make<DNSError>("lookup x: Name or service not known", false, false); }

TEST(ChooseProtocol, RetriesAndFamilies) {
  struct Case {
    std::string name;
    std::string protocol;
    bool fallback;
    std::vector<ScriptedLookup::Step> steps;
    std::string want_ip;  // empty: resolution fails
    int want_warns;
    double want_protocol;
    std::string want_family;  // asked of the resolver
  };
  const std::vector<Case> cases = {
      {"three time-outs then an answer",
       "ip4",
       false,
       {{Timeout()}, {Temporary()}, {Timeout()}, {{}, {"192.0.2.1"}}},
       "192.0.2.1",
       3,
       4,
       "ip4"},
      {"time-outs exhaust the retries", "ip4", false, {{Timeout()}}, "", 4, 0, "ip4"},
      {"a name that does not exist is not retried", "ip6", false, {{NotFound()}}, "", 1, 0, "ip6"},
      {"fallback: the last address of the other family",
       "ip6",
       true,
       {{{}, {"192.0.2.1", "192.0.2.2"}}},
       "192.0.2.2",
       0,
       4,
       ""},
      {"fallback: a preferred address at once",
       "ip4",
       true,
       {{{}, {"2001:db8::1", "192.0.2.3", "192.0.2.4"}}},
       "192.0.2.3",
       0,
       4,
       ""},
      {"fallback: an empty answer", "ip6", true, {{{}, {}}}, "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLookup lookup(c.steps);
    engine::prober::MetricSet metrics;
    Records log;
    auto res = ChooseProtocol(base::Background(), c.protocol, c.fallback, "x", 3, metrics, log, lookup.Fn());
    EXPECT_EQ(log.Count("Resolution with IP protocol failed"), c.want_warns);
    EXPECT_EQ(lookup.families.front(), c.want_family);
    // The lookup time covers every attempt.
    EXPECT_GE(res.lookup_seconds, 0.002 * static_cast<double>(lookup.calls));
    // The metric is set even when resolution fails, since this runs before the failing cases
    // branch off.
    EXPECT_EQ(metrics.Find("probe_dns_lookup_time_seconds")->samples[0].value, res.lookup_seconds);
    if (c.want_ip.empty()) {
      ASSERT_TRUE(res.err);
      EXPECT_EQ(res.err.Text(), "unable to find ip");
      EXPECT_EQ(log.Find("Resolved target address"), nullptr);
      continue;
    }
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.ip.String(), c.want_ip);
    // The success record has to be the last one logged and to hold nothing beyond the address.
    EXPECT_EQ(log.records.back(),
              (std::vector<std::string>{"level", "info", "msg", "Resolved target address", "ip", c.want_ip}));
    EXPECT_EQ(metrics.Find("probe_ip_protocol")->samples[0].value, c.want_protocol);
  }
  // Repeats the empty-answer case on its own because it logs a message of its own, which the
  // shared loop does not look for.
  ScriptedLookup empty(std::vector<ScriptedLookup::Step>{{base::Error(), {}}});
  engine::prober::MetricSet metrics;
  Records log;
  ChooseProtocol(base::Background(), "ip6", true, "x", 3, metrics, log, empty.Fn());
  EXPECT_NE(log.Find("unable to find ip; no fallback"), nullptr);
}

TEST(IsRetryableError, Kinds) {
  EXPECT_FALSE(IsRetryableError({}));
  EXPECT_TRUE(IsRetryableError(Timeout()));
  EXPECT_TRUE(IsRetryableError(Temporary()));
  // The flags must be found through a wrapping error.
  EXPECT_TRUE(IsRetryableError(base::Wrap("resolving", Temporary())));
  EXPECT_FALSE(IsRetryableError(NotFound()));
  // An error of another type is not retried even though its text reads like a time-out.
  EXPECT_FALSE(IsRetryableError(base::New("i/o timeout")));
}

// Lost and duplicated replies and the datagram path, in a namespace of the
// test's own.
class NamespaceTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running. The sysctl range covers
  // all group ids, which lets the probe open ICMP datagram sockets without privileges.
  void SetUp() override {
    if (!ns_.Error().empty()) GTEST_SKIP() << "no network namespace: " << ns_.Error();
    ASSERT_EQ(ns_.Exec("sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\""), 0);
  }
  // Drops only the echo reply with the given sequence number, on its way out through the output
  // hook. The requests still leave, so the sent count stays at 3 while one reply is lost. The rule
  // stays for the rest of the test.
  void DropReplies(int seq) {
    std::string s = std::to_string(seq);
    ASSERT_EQ(ns_.Exec("nft add table ip wmtest && "
                       "nft add chain ip wmtest out \"{ type filter hook output priority 0; }\" && "
                       "nft add rule ip wmtest out icmp type echo-reply icmp sequence " +
                       s + " drop"),
              0)
        << "nft (package nftables) is needed";
  }
  // One probe of 127.0.0.1 inside the namespace under a run deadline.
  ProbeResult ProbeInside(const Module& m, std::chrono::milliseconds deadline, metrics::Registry& reg, Records& log,
                          std::chrono::steady_clock::duration* took = nullptr) {
    // Filled by reference from inside the callback, since RunInside itself reports only whether it
    // could run it.
    ProbeResult r;
    EXPECT_TRUE(ns_.RunInside([&] {
      // The deadline starts inside the callback, so time spent entering the namespace does not
      // shorten the run.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), deadline);
      auto start = std::chrono::steady_clock::now();
      r = ProbeICMP(ctx, "127.0.0.1", m, reg, log);
      if (took) *took = std::chrono::steady_clock::now() - start;
      cancel();
    }));
    return r;
  }

  // The test framework builds a new fixture for each test, so nft rules and sysctl settings made
  // by one test do not reach the next.
  testfixtures::NetNamespace ns_;
};

TEST_F(NamespaceTest, LostReplyToSequenceOne) {
  // Set once before the loop: the same rule serves both the raw and the datagram round.
  DropReplies(1);
  for (bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "raw" : "datagram");
    {
      // Count 0: one reply required. The echo run stops short of the run's
      // deadline (far below the module's 5 s) and is judged by its counts.
      metrics::Registry reg;
      Records log;
      std::chrono::steady_clock::duration took;
      // Three packets are sent, two replies arrive and one is required, so the run succeeds
      // despite the loss.
      auto r = ProbeInside(Mod(0, privileged), 600ms, reg, log, &took);
      EXPECT_TRUE(r.success);
      EXPECT_TRUE(r.duration_seconds.has_value());
      EXPECT_EQ(log.Find("failed to run ping"), nullptr) << log.Dump();
      // The lower bound shows that the run kept listening until shortly before the 600 ms
      // deadline; the upper bound shows that it did not use the module's own timeout.
      EXPECT_GT(took, 400ms) << "the run waited for the lost reply";
      EXPECT_LT(took, 2s) << "not for the module's 5 s";
      EXPECT_EQ(log.Find("failed to run ping"), nullptr);
      EXPECT_EQ(Gauge(reg, "probe_icmp_packets_sent_count"), 3);
      EXPECT_EQ(Gauge(reg, "probe_icmp_packets_received_count"), 2);
      EXPECT_EQ(Gauge(reg, "probe_icmp_reply_hop_limit"), 64);
    }
    {
      // Count 3: all three required.
      metrics::Registry reg;
      Records log;
      auto r = ProbeInside(Mod(3, privileged), 600ms, reg, log);
      EXPECT_FALSE(r.success);
      // Too few replies is a verdict on a finished run, so the duration is still reported and no
      // run error is logged.
      EXPECT_TRUE(r.duration_seconds.has_value());
      EXPECT_EQ(log.Find("failed to run ping"), nullptr);
      const auto* finished = log.Find("Probe finished");
      ASSERT_NE(finished, nullptr);
      EXPECT_EQ(Value(*finished, "packets_sent"), "3");
      EXPECT_EQ(Value(*finished, "packets_received"), "2");
      EXPECT_EQ(Gauge(reg, "probe_icmp_packets_sent_count"), 3);
      EXPECT_EQ(Gauge(reg, "probe_icmp_packets_received_count"), 2);
      EXPECT_EQ(log.Count("Found matching reply packet"), 2);
    }
  }
}

TEST_F(NamespaceTest, LostReplyToSequenceZeroLeavesNoHopLimit) {
  DropReplies(0);
  metrics::Registry reg;
  Records log;
  auto r = ProbeInside(Mod(0, true), 500ms, reg, log);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(Gauge(reg, "probe_icmp_packets_received_count"), 2);
  // The hop limit is taken from the reply to sequence 0. Losing sequence 1 leaves the gauge at 64,
  // but losing this one leaves it unset even though two other replies came in.
  EXPECT_FALSE(Gauge(reg, "probe_icmp_reply_hop_limit").has_value());
}

TEST_F(NamespaceTest, DuplicateRepliesAreRecordedNotCounted) {
  ASSERT_EQ(ns_.Exec("nft add table ip wmdup && "
                     "nft add chain ip wmdup out \"{ type filter hook output priority 0; }\" && "
                     "nft add rule ip wmdup out icmp type echo-reply dup to 127.0.0.1"),
            0);
  metrics::Registry reg;
  Records log;
  // Here the module's 300 ms is shorter than the 1 s deadline, so the module's timeout is the one
  // that bounds the run.
  auto r = ProbeInside(Mod(3, false, 300ms), 1s, reg, log);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(Gauge(reg, "probe_icmp_packets_received_count"), 3);
  // At least two, not three: a run that ends on its third reply need not read the copy of that
  // reply.
  EXPECT_GE(log.Count("Duplicate packet received"), 2);
}

TEST_F(NamespaceTest, DatagramPath) {
  // Starts as the opposite of the expected answer, so a callback that did not run cannot pass the
  // check. The self-test is called directly because IsPrivilegedRequired reuses an earlier answer
  // and would not notice the sysctl changes.
  bool required = true;
  ASSERT_TRUE(ns_.RunInside([&] { required = PrivilegeSelfTest(); }));
  EXPECT_FALSE(required) << "datagram sockets are allowed in this namespace";

  metrics::Registry reg;
  Records log;
  auto r = ProbeInside(Mod(0, false), 2s, reg, log);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(Gauge(reg, "probe_icmp_packets_received_count"), 3);
  EXPECT_EQ(Gauge(reg, "probe_icmp_reply_hop_limit"), 64);

  // A range whose start lies above its end contains no group, so datagram sockets are refused from
  // here on.
  ASSERT_EQ(ns_.Exec("sysctl -qw net.ipv4.ping_group_range=\"1 0\""), 0);
  ASSERT_TRUE(ns_.RunInside([&] { required = PrivilegeSelfTest(); }));
  EXPECT_TRUE(required) << "refused datagram sockets mean raw ones";
}

}  // namespace
}  // namespace prober::icmp
