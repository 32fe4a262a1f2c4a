/*
 * Checks the DNS prober from its settings up to the factory, without needing an answer from a DNS
 * server. ServerAddr, SettingsToModule and ExperimentalBudget are tested as plain functions over
 * tables of cases. Probe is run only with a record type that the engine rejects, which leaves its
 * log records as the thing to examine. Most tests start from the check built by DnsCheck and
 * change the one setting they are about.
 */
#include "prober/dns/dns.h"

#include <gtest/gtest.h>

#include "feature/feature.h"
#include "prober/dns/engine/testutil.h"
#include "prober/factory.h"

namespace prober::dns {
namespace {

using namespace std::chrono_literals;
using engine::testutil::RecordingLogger;

// The query name (the check's target) and the server are deliberately different values, so a
// mix-up of the two would show in the tests below.
model::Check DnsCheck(const std::string& server, int32_t port) {
  model::Check c;
  c->set_id(5);
  c->set_tenantid(7);
  c->set_target("www.example.test");
  c->set_timeout(2500);
  auto* d = c->mutable_settings()->mutable_dns();
  d->set_server(server);
  d->set_port(port);
  d->set_recordtype(watchmere::A);
  d->set_protocol(watchmere::UDP);
  return c;
}

// Covers the three shapes a server can take: without a colon, with colons, and already in
// brackets. Those with colons or brackets appear with and without a port, because brackets are
// added only when a port follows.
TEST(DnsProberTest, ServerAddr) {
  struct Case {
    const char* server;
    int32_t port;
    const char* want;
  } cases[] = {
      {"192.0.2.53", 0, "192.0.2.53"},
      {"192.0.2.53", 5353, "192.0.2.53:5353"},
      {"2001:db8::53", 53, "[2001:db8::53]:53"},
      {"2001:db8::53", 0, "2001:db8::53"},
      {"[2001:db8::53]", 53, "[2001:db8::53]:53"},
      {"[2001:db8::53]", 0, "[2001:db8::53]"},
      {"dns.example.test", 53, "dns.example.test:53"},
  };
  for (const auto& c : cases) {
    watchmere::DnsSettings s;
    s.set_server(c.server);
    s.set_port(c.port);
    EXPECT_EQ(ServerAddr(s), c.want) << c.server << " " << c.port;
  }
}

TEST(DnsProberTest, SettingsToModule) {
  auto check = DnsCheck("192.0.2.53", 0);
  auto m = SettingsToModule(check->settings().dns(), check->target());
  EXPECT_EQ(m.prober, "dns");
  EXPECT_EQ(m.dns.query_name, "www.example.test");
  EXPECT_EQ(m.dns.query_type, "A");
  EXPECT_EQ(m.dns.transport_protocol, "udp");
  // No IP version was set on the check, and the default is IPv6 with fallback allowed. The "v4"
  // and "v6" cases below show that naming a version turns the fallback off.
  EXPECT_EQ(m.dns.ip_protocol, "ip6");
  EXPECT_TRUE(m.dns.ip_protocol_fallback);
  EXPECT_TRUE(m.dns.recursion);
  // Settings never carry retries; only an experimental run fills these two fields, in its own copy
  // of the module.
  EXPECT_EQ(m.dns.retries, 0);
  EXPECT_EQ(m.dns.retry_timeout, 0ns);
  EXPECT_TRUE(m.dns.valid_rcodes.empty());
  EXPECT_TRUE(m.dns.validate_answer.fail_if_matches_regexp.empty());
  EXPECT_TRUE(m.dns.validate_answer.fail_if_not_matches_regexp.empty());

  // Each case pairs a change to the settings with a check of the resulting module. Enum numbers
  // without a name come out as their decimal text, such as "9" or "42", instead of being refused
  // at this stage.
  struct Case {
    const char* name;
    std::function<void(watchmere::DnsSettings*)> set;
    std::function<void(const engine::DNSProbe&)> check;
  } cases[] = {
      {"unset protocol is tcp", [](auto* s) { s->clear_protocol(); },
       [](const auto& d) { EXPECT_EQ(d.transport_protocol, "tcp"); }},
      {"unknown protocol", [](auto* s) { s->set_protocol(static_cast<watchmere::DnsProtocol>(9)); },
       [](const auto& d) { EXPECT_EQ(d.transport_protocol, "9"); }},
      {"unknown record type", [](auto* s) { s->set_recordtype(static_cast<watchmere::DnsRecordType>(42)); },
       [](const auto& d) { EXPECT_EQ(d.query_type, "42"); }},
      {"unset record type", [](auto* s) { s->clear_recordtype(); },
       [](const auto& d) { EXPECT_EQ(d.query_type, "ANY"); }},
      {"v4", [](auto* s) { s->set_ipversion(watchmere::V4); },
       [](const auto& d) {
         EXPECT_EQ(d.ip_protocol, "ip4");
         EXPECT_FALSE(d.ip_protocol_fallback);
       }},
      {"v6", [](auto* s) { s->set_ipversion(watchmere::V6); },
       [](const auto& d) {
         EXPECT_EQ(d.ip_protocol, "ip6");
         EXPECT_FALSE(d.ip_protocol_fallback);
       }},
      {"unknown ip version", [](auto* s) { s->set_ipversion(static_cast<watchmere::IpVersion>(7)); },
       [](const auto& d) {
         // An unknown version is not treated like an unset one: the protocol stays empty and there
         // is no fallback.
         EXPECT_EQ(d.ip_protocol, "");
         EXPECT_FALSE(d.ip_protocol_fallback);
       }},
      {"source and rcodes",
       [](auto* s) {
         s->set_sourceipaddress("192.0.2.1");
         s->add_validrcodes("NOERROR");
         s->add_validrcodes("NXDOMAIN");
       },
       [](const auto& d) {
         EXPECT_EQ(d.source_ip_address, "192.0.2.1");
         EXPECT_EQ(d.valid_rcodes, (std::vector<std::string>{"NOERROR", "NXDOMAIN"}));
       }},
      {"answer validator with one list",
       [](auto* s) { s->mutable_validateanswer()->add_failifnotmatchesregexp("IN\tA"); },
       [](const auto& d) {
         EXPECT_TRUE(d.validate_answer.fail_if_matches_regexp.empty());
         EXPECT_EQ(d.validate_answer.fail_if_not_matches_regexp, std::vector<std::string>{"IN\tA"});
         // Setting the answer validator must not spill over into the authority section, which has
         // its own lists.
         EXPECT_TRUE(d.validate_authority.fail_if_not_matches_regexp.empty());
       }},
      {"all validators",
       [](auto* s) {
         s->mutable_validateanswer()->add_failifmatchesregexp("a");
         s->mutable_validateauthority()->add_failifmatchesregexp("b");
         s->mutable_validateadditional()->add_failifnotmatchesregexp("c");
       },
       [](const auto& d) {
         EXPECT_EQ(d.validate_answer.fail_if_matches_regexp, std::vector<std::string>{"a"});
         EXPECT_EQ(d.validate_authority.fail_if_matches_regexp, std::vector<std::string>{"b"});
         EXPECT_EQ(d.validate_additional.fail_if_not_matches_regexp, std::vector<std::string>{"c"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's change does not reach the next.
    auto s = check->settings().dns();
    c.set(&s);
    c.check(SettingsToModule(s, "q").dns);
  }
}

TEST(DnsProberTest, Construction) {
  auto p = NewProber(DnsCheck("192.0.2.53", 5353));
  ASSERT_TRUE(p.Ok()) << p.Error().Text();
  EXPECT_EQ((*p)->Name(), "dns");
  EXPECT_EQ((*p)->Target(), "192.0.2.53:5353");
  // The check's timeout of 2500 is in milliseconds.
  EXPECT_EQ((*p)->Config().timeout, 2500ms);
  EXPECT_FALSE((*p)->Experimental());
  auto e = NewExperimentalProber(DnsCheck("192.0.2.53", 0));
  ASSERT_TRUE(e.Ok());
  EXPECT_TRUE((*e)->Experimental());
  // With port 0 the target is the bare server address.
  EXPECT_EQ((*e)->Target(), "192.0.2.53");

  // This check has settings, but of the HTTP kind, so has_dns() is false and both constructors
  // must refuse it.
  model::Check none;
  none->set_target("www.example.test");
  none->mutable_settings()->mutable_http();
  // Both constructors have the same signature, so their pointers fit in one list. The experimental
  // one gets its error from NewProber and must pass it on unchanged.
  for (auto make : {&NewProber, &NewExperimentalProber}) {
    auto r = make(none);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(base::Is(r.Error(), ErrUnsupportedCheck()));
    EXPECT_EQ(r.Error().Text(), "unsupported check");
  }
}

TEST(DnsProberTest, ExperimentalBudget) {
  // A fixed point in time stands in for the clock, since ExperimentalBudget takes now as a
  // parameter; the results are therefore exact.
  base::MonoTime now{std::chrono::seconds(1700000000)};
  struct Case {
    std::optional<base::Duration> left;
    int64_t retries;
    std::chrono::nanoseconds timeout;
  } cases[] = {
      {15s, 3, 4950ms},
      {14999ms, 0, 0ns},
      {30s, 3, 9900ms},
      {std::chrono::nanoseconds(15000000001), 3, std::chrono::nanoseconds(4950000000)},  // truncated
      {std::chrono::nanoseconds(15000000004), 3, std::chrono::nanoseconds(4950000001)},
      {-1s, 0, 0ns},
      {std::nullopt, 0, 0ns},
  };
  // Two cases pin the truncation: 15000000001 ns * 99 / 300 is 4950000000.33 and gives 4950000000,
  // while 15000000004 ns comes to 4950000001.32 and gives 4950000001. The 14999 ms case sits just
  // under the 15 s limit and gets nothing.
  for (const auto& c : cases) {
    std::optional<base::MonoTime> deadline;
    // A case without a value leaves the deadline unset, which means a run with no time limit and
    // so no budget.
    if (c.left) deadline = now + std::chrono::duration_cast<base::MonoTime::duration>(*c.left);
    auto b = ExperimentalBudget(deadline, now);
    EXPECT_EQ(b.retries, c.retries) << (c.left ? c.left->count() : -1);
    EXPECT_EQ(b.retry_timeout, c.timeout) << (c.left ? c.left->count() : -1);
  }
}

// The record of the experimental form, seen through runs that fail before
// any query (the record type has no name).
TEST(DnsProberTest, ExperimentalRunsWriteTheirBudget) {
  auto check = DnsCheck("127.0.0.1", 9);
  check->mutable_settings()->mutable_dns()->set_recordtype(static_cast<watchmere::DnsRecordType>(42));
  // Runs the prober once under the given deadline and returns what it logged. Each run has its own
  // registry and logger, so records[0] is the first record of that run alone.
  auto run = [](Prober& p, std::chrono::milliseconds deadline) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), deadline);
    base::ScopedCancel sc(cancel);
    metrics::Registry registry;
    RecordingLogger log;
    auto r = p.Probe(ctx, "the-check-target", registry, log, "exec-id");
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.duration_seconds.has_value());
    return log;
  };
  auto exp = NewExperimentalProber(check).Value();
  // 20 s is above the 15 s limit, so this run gets the full budget.
  auto first = run(*exp, 20000ms);
  ASSERT_FALSE(first.records.empty());
  const auto& rec = first.records[0];
  // Four pairs: msg, target, retries and retry_timeout.
  ASSERT_EQ(rec.size(), 8u);
  EXPECT_EQ(rec[0], "msg");
  EXPECT_EQ(rec[1], "probing DNS");
  // The record shows the target passed to Probe, not the server address that the engine is given.
  EXPECT_EQ(RecordingLogger::Get(rec, "target"), "the-check-target");
  EXPECT_EQ(RecordingLogger::Get(rec, "retries"), "3");
  // 99/300 of a little under 20 s.
  EXPECT_EQ(RecordingLogger::Get(rec, "retry_timeout").rfind("6.", 0), 0u)
      << RecordingLogger::Get(rec, "retry_timeout");
  // The engine's own record comes second, because the budget is logged before the engine is
  // called.
  EXPECT_EQ(RecordingLogger::Get(first.records[1], "msg"), "Invalid query type");

  // The same prober with only 1 s left gets no retries: the budget is worked out anew for each
  // run.
  auto second = run(*exp, 1000ms);
  EXPECT_EQ(RecordingLogger::Get(second.records[0], "retries"), "0");
  EXPECT_EQ(RecordingLogger::Get(second.records[0], "retry_timeout"), "0s");
  // The budget went into a copy, so the prober's stored module still has no retries.
  EXPECT_EQ(exp->Config().dns.retries, 0);

  // The standard form logs no budget even with 20 s left, so the engine's record is the first one.
  auto standard = NewProber(check).Value();
  auto plain = run(*standard, 20000ms);
  EXPECT_TRUE(plain.With("probing DNS").empty());
  EXPECT_EQ(RecordingLogger::Get(plain.records[0], "msg"), "Invalid query type");
}

TEST(DnsProberTest, FactoryBuildsTheFormTheFeatureAsksFor) {
  auto check = DnsCheck("2001:db8::53", 53);
  // Without a feature collection the factory builds the standard form.
  auto plain = NewProberFactory(nullptr, 42, nullptr, nullptr)->New(base::Background(), base::Logger(), check);
  ASSERT_TRUE(plain.Ok()) << plain.Error().Text();
  EXPECT_EQ(plain->target, "2001:db8::53");  // the server as configured
  // The factory returns the general prober interface; the cast gives null if it built another
  // kind, which the next assertion catches.
  auto* p = dynamic_cast<Prober*>(plain->prober.get());
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->Experimental());
  // The engine's address has brackets and port, unlike the target reported by the factory above.
  EXPECT_EQ(p->Target(), "[2001:db8::53]:53");

  auto features = feature::NewCollection();
  ASSERT_FALSE(features.Set("experimental-dns-prober"));
  // The same check with the feature set differs only in the form that is built.
  auto exp = NewProberFactory(nullptr, 42, &features, nullptr)->New(base::Background(), base::Logger(), check);
  ASSERT_TRUE(exp.Ok());
  EXPECT_TRUE(dynamic_cast<Prober*>(exp->prober.get())->Experimental());
}

}  // namespace
}  // namespace prober::dns
