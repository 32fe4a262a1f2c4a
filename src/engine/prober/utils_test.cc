/*
 * Tests address text, hashing and the choice of protocol with literals and contexts that have
 * already ended, so no test depends on a resolver. The ChooseProtocol tests pass in a MetricSet
 * and a Records logger and then read back what was written.
 */
#include "engine/prober/utils.h"

#include <gtest/gtest.h>

#include "engine/prober/testutil.h"

namespace engine::prober {
namespace {

using testutil::Records;

// The empty family accepts both kinds of literal. The text must be a valid address, since the
// result is used unchecked.
IPAddr Literal(const std::string& s) { return LookupIP(base::Background(), s, "")->front(); }

TEST(IPHash, MappedIPv4HashesLikeIPv4) {
  IPAddr v4 = Literal("127.0.0.1");
  IPAddr mapped = Literal("::ffff:127.0.0.1");
  EXPECT_TRUE(mapped.Is4());
  EXPECT_EQ(mapped.String(), "127.0.0.1");
  EXPECT_EQ(IpHash(v4), IpHash(mapped));
  // The fixed number pins the algorithm over the bytes 7f 00 00 01; the comparison above would
  // hold for any function that treats both forms alike.
  EXPECT_EQ(IpHash(v4), 3668918509.0);
  EXPECT_NE(IpHash(Literal("::1")), IpHash(v4));
}

TEST(LookupIP, FailuresSayWhetherToTryAgain) {
  auto [expired, cancel_expired] = base::WithTimeout(base::Background(), std::chrono::nanoseconds(0));
  // Makes sure that the deadline has passed before the lookup looks at the context.
  expired->Wait();
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  struct Case {
    base::ContextPtr ctx;
    std::string host;
    bool timeout;
    base::Error cause;
  };
  // The last case fails by family and not by context: "::1" is a literal but not IPv4, so there is
  // no cause to find.
  for (const auto& c : std::vector<Case>{{expired, "example.test", true, base::DeadlineExceeded()},
                                         {cancelled, "example.test", false, base::Canceled()},
                                         {base::Background(), "::1", false, {}}}) {
    auto r = LookupIP(c.ctx, c.host, "ip4");
    ASSERT_FALSE(r.Ok()) << c.host;
    auto* dns = base::As<DNSError>(r.Error());
    ASSERT_NE(dns, nullptr) << r.Error().Text();
    EXPECT_EQ(dns->IsTimeout(), c.timeout) << r.Error().Text();
    EXPECT_FALSE(dns->IsTemporary());
    if (c.cause) {
      EXPECT_TRUE(base::Is(r.Error(), c.cause));
    }
  }
}

TEST(IPAddrString, DottedDecimalAndIPv6Forms) {
  // The IPv4 samples cover octets of one, two and three digits, and 100 has zeros that must stay.
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.100.9", "192.168.1.20", "::1", "2001:db8::5"}) {
    EXPECT_EQ(Literal(text).String(), text);
  }
}

TEST(ChooseProtocol, FallbackTakesTheOtherFamily) {
  MetricSet m;
  Records r;
  IPAddr ip;
  double secs = -1;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(ChooseProtocol(base::Background(), "ip6", true, "127.0.0.1", m, ::probelog::ToSlog(&r), &ip, &secs));
  EXPECT_EQ(ip.String(), "127.0.0.1");
  EXPECT_EQ(m.Find("probe_ip_protocol")->samples[0].value, 4);
  EXPECT_GE(secs, 0);
}

TEST(ChooseProtocol, NoFallbackFailsWithTimeRecorded) {
  MetricSet m;
  Records r;
  IPAddr ip;
  double secs = -1;
  auto err = ChooseProtocol(base::Background(), "ip4", false, "::1", m, ::probelog::ToSlog(&r), &ip, &secs);
  ASSERT_TRUE(err);
  EXPECT_GE(secs, 0);
  EXPECT_EQ(m.Find("probe_dns_lookup_time_seconds")->samples[0].value, secs);
  // The first record is the debug line written before the lookup, the second the failure. Keys
  // stand at even positions with their values after them, and the message is at 3.
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[1][3], "Resolution with IP protocol failed");
  EXPECT_EQ(r.records[1][8], "ip_protocol");
  EXPECT_EQ(r.records[1][9], "ip4");
}

TEST(ChooseProtocol, CancelledContextStopsALookup) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  MetricSet m;
  Records r;
  IPAddr ip;
  double secs;
  // The name is no literal, so LookupIP gets as far as its context check and returns there, before
  // a thread starts.
  auto err = ChooseProtocol(ctx, "ip4", false, "name.that.needs.a.lookup", m, ::probelog::ToSlog(&r), &ip, &secs);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("context canceled"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace engine::prober
