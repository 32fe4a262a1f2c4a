/*
 * Tests discovery without a network, apart from one localhost lookup. FakeResolver answers from
 * tables and notes each lookup, so tests can check the addresses returned as well as which lookups
 * were made and in what order, while a capturing log sink shows the warnings. Address behaviour
 * sits mainly in one table of cases; port checks, repeated calls and exact log lines have tests of
 * their own. The SRV parser is fed a handmade DNS message whole, cut short and damaged.
 */
#include "discovery/discovery.h"

#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"

namespace discovery {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Answers from tables; names it does not know fail like a missing name.
class FakeResolver : public Resolver {
 public:
  // Both tables are read without the lock, so a test may replace them between calls of a
  // discoverer but not during one.
  std::map<std::string, base::Result<std::vector<std::string>>> hosts;
  std::map<std::string, base::Result<std::vector<SRV>>> srvs;

  base::Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    // Recorded before the table is searched, so lookups that fail show up in Calls too.
    Record("host " + host);
    if (auto it = hosts.find(host); it != hosts.end()) return it->second;
    return base::New("lookup " + host + ": no such host");
  }
  base::Result<std::vector<SRV>> LookupSRV(const std::string& name) override {
    Record("srv " + name);
    if (auto it = srvs.find(name); it != srvs.end()) return it->second;
    return base::New("lookup " + name + ": srv not found");
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Gives the targets ports 1000, 1001 and so on, which no case expects in its results. An SRV port
// that slipped into an address would therefore fail the comparison.
std::vector<SRV> Targets(std::initializer_list<const char*> names) {
  std::vector<SRV> out;
  uint16_t port = 1000;
  for (const char* n : names) out.push_back(SRV{n, port++, 0, 0});
  return out;
}

using Strings = std::vector<std::string>;

// One row of the table. Every member has a default, so a row names only what matters to it, in
// declaration order as designated initializers require. hosts and srvs fill the FakeResolver; the
// want members are compared with what one call returns, looks up and logs.
struct Case {
  std::string name{};
  Strings entries{};
  int default_port = 8080;
  std::map<std::string, base::Result<Strings>> hosts{};
  std::map<std::string, base::Result<std::vector<SRV>>> srvs{};
  Strings want{};
  std::string want_err{};  // empty: no error
  Strings want_calls{};    // checked when not empty
  Strings want_warned{};   // entries logged as not resolving
};

TEST(DiscoverTest, Table) {
  // Differs from the fake's own error for unknown names, which shows that the resolver's text
  // comes through unchanged.
  const base::Error refused = base::New("lookup down.example: connection refused");
  std::vector<Case> cases = {
      {.name = "dns prefix with port gives v4 and bracketed v6",
       .entries = {"dns+db.example:9000"},
       .hosts = {{"db.example", Strings{"10.0.0.1", "2001:db8::1"}}},
       .want = {"10.0.0.1:9000", "[2001:db8::1]:9000"},
       .want_calls = {"host db.example"}},
      {.name = "dnssrvnoa keeps target names without the dot, default port",
       .entries = {"dnssrvnoa+_gossip._tcp.example"},
       .default_port = 7946,
       .srvs = {{"_gossip._tcp.example", Targets({"a.example.", "b.example."})}},
       .want = {"a.example:7946", "b.example:7946"},
       .want_calls = {"srv _gossip._tcp.example"}},
      {.name = "dnssrv resolves targets, SRV ports unused",
       .entries = {"dnssrv+_pool._tcp.example:80"},
       .hosts = {{"a.example", Strings{"192.0.2.1"}}, {"b.example", Strings{"192.0.2.2", "2001:db8::2"}}},
       .srvs = {{"_pool._tcp.example", Targets({"a.example.", "b.example"})}},
       .want = {"192.0.2.1:80", "192.0.2.2:80", "[2001:db8::2]:80"},
       .want_calls = {"srv _pool._tcp.example", "host a.example", "host b.example"}},
      {.name = "dnssrv keeps the targets that resolve",
       .entries = {"dnssrv+_pool._tcp.example"},
       .hosts = {{"b.example", Strings{"192.0.2.2"}}},
       .srvs = {{"_pool._tcp.example", Targets({"a.example.", "b.example."})}},
       .want = {"192.0.2.2:8080"}},
      {.name = "dnssrv with no target resolving fails",
       .entries = {"dnssrv+_pool._tcp.example"},
       .srvs = {{"_pool._tcp.example", Targets({"a.example.", "b.example."})}},
       .want_err = "discovery: resolving \"dnssrv+_pool._tcp.example\": lookup a.example: no such host\n"
                   "lookup b.example: no such host",
       .want_warned = {"dnssrv+_pool._tcp.example"}},
      {.name = "SRV lookup error comes through as it is",
       .entries = {"dnssrvnoa+_none._tcp.example"},
       .want_err = "discovery: resolving \"dnssrvnoa+_none._tcp.example\": lookup _none._tcp.example: srv not found",
       .want_warned = {"dnssrvnoa+_none._tcp.example"}},
      {.name = "IP literals need no lookup",
       .entries = {"192.0.2.7", "192.0.2.8:81", "::1", "[::1]", "[::1]:82", "[fe80::1]"},
       .want = {"192.0.2.7:8080", "192.0.2.8:81", "[::1]:8080", "[::1]:82", "[fe80::1]:8080"},
       .want_calls = {}},
      {.name = "blanks around entries are ignored",
       .entries = {"  peer.example:81\t", " 192.0.2.9 "},
       .hosts = {{"peer.example", Strings{"192.0.2.3"}}},
       .want = {"192.0.2.3:81", "192.0.2.9:8080"}},
      {.name = "plain name falls back to SRV with target resolution",
       .entries = {"svc.example"},
       .hosts = {{"t.example", Strings{"192.0.2.4"}}},
       .srvs = {{"svc.example", Targets({"t.example."})}},
       .want = {"192.0.2.4:8080"},
       .want_calls = {"host svc.example", "srv svc.example", "host t.example"}},
      {.name = "plain name failing both ways joins both errors, host first",
       .entries = {"svc.example"},
       .want_err = "discovery: resolving \"svc.example\": lookup svc.example: no such host\n"
                   "lookup svc.example: srv not found",
       .want_warned = {"svc.example"}},
      {.name = "repeated addresses are given once, first place kept",
       .entries = {"a.example", "b.example:8080", "dns+c.example"},
       .hosts = {{"a.example", Strings{"192.0.2.1", "192.0.2.2"}},
                 {"b.example", Strings{"192.0.2.2", "192.0.2.3"}},
                 {"c.example", Strings{"192.0.2.1"}}},
       .want = {"192.0.2.1:8080", "192.0.2.2:8080", "192.0.2.3:8080"}},
      {.name = "same address with other ports stays",
       .entries = {"192.0.2.1:1", "192.0.2.1:2"},
       .want = {"192.0.2.1:1", "192.0.2.1:2"}},
      {.name = "one failing entry does not hide the others",
       .entries = {"dns+down.example", "dns+up.example"},
       .hosts = {{"down.example", refused}, {"up.example", Strings{"192.0.2.5"}}},
       .want = {"192.0.2.5:8080"},
       .want_warned = {"dns+down.example"}},
      {.name = "every entry failing gives every error",
       .entries = {"dns+down.example", "dns+gone.example:1"},
       .hosts = {{"down.example", refused}},
       .want_err = "discovery: resolving \"dns+down.example\": lookup down.example: connection refused\n"
                   "discovery: resolving \"dns+gone.example:1\": lookup gone.example: no such host",
       .want_warned = {"dns+down.example", "dns+gone.example:1"}},
      {.name = "an entry with no address and no error is only logged",
       .entries = {"dnssrvnoa+_empty._tcp.example"},
       .srvs = {{"_empty._tcp.example", std::vector<SRV>{}}},
       .want = {},
       .want_warned = {"dnssrvnoa+_empty._tcp.example"}},
      {.name = "no entries, no addresses", .entries = {}, .want = {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for every row, so that the recorded calls and log lines belong to this row alone.
    auto resolver = std::make_shared<FakeResolver>();
    resolver->hosts = c.hosts;
    resolver->srvs = c.srvs;
    auto sink = std::make_shared<base::CaptureSink>();
    // Without a timestamp each log line begins with its level, which the StartsWith check below
    // relies on.
    base::Logger logger(sink, "", base::Logger::Options{.timestamp = false});

    auto fn = NewDiscoverer(c.entries, c.default_port, logger, resolver);
    ASSERT_TRUE(fn.Ok()) << fn.Error().Text();
    EXPECT_THAT(resolver->Calls(), IsEmpty()) << "NewDiscoverer must not resolve";

    auto got = (*fn)();
    // An empty want_err stands for success, so a row that expects failure has to give the full
    // error text.
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.Ok()) << got.Error().Text();
      EXPECT_THAT(*got, ElementsAreArray(c.want));
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Error().Text(), c.want_err);
    }
    // An empty want_calls normally means unchecked. The row on IP literals must prove that nothing
    // was looked up, so it is picked out by the start of its name; renaming that row would
    // silently drop the check.
    if (!c.want_calls.empty() || c.name.starts_with("IP literals")) {
      EXPECT_THAT(resolver->Calls(), ElementsAreArray(c.want_calls));
    }
    auto lines = sink->Lines();
    // Must stop the test on a mismatch, because the loop below uses the line number as an index
    // into want_warned.
    ASSERT_EQ(lines.size(), c.want_warned.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::StartsWith(R"({"level":"warn",)"));
      EXPECT_THAT(lines[i], ::testing::HasSubstr(R"("msg":"address did not resolve")"));
      // The quotes are part of the match. Quotes inside the error field are escaped, so only the
      // address field can satisfy this.
      EXPECT_THAT(lines[i], ::testing::HasSubstr(base::Quote(c.want_warned[i])));
    }
  }
}

// Pins whole log lines, and with them the order of the fields. "_empty" gives an empty list and no
// error, so its line has no error field; "missing" is in no table, so its line carries the error
// ahead of the address.
TEST(DiscoverTest, WarningCarriesTheErrorOnlyWhenThereIsOne) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->srvs = {{"_empty", std::vector<SRV>{}}};
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger logger(sink, "", base::Logger::Options{.timestamp = false});
  auto fn = NewDiscoverer({"dnssrvnoa+_empty", "dns+missing"}, 1, logger, resolver);
  ASSERT_TRUE(fn.Ok());
  // The call itself fails, since no address was found and one of the two entries gave an error.
  base::IgnoreError((*fn)(), "only the warnings it logs are checked");
  EXPECT_THAT(sink->Lines(),
              ElementsAre(R"({"level":"warn","address":"dnssrvnoa+_empty","msg":"address did not resolve"})",
                          R"({"level":"warn","error":"discovery: resolving \"dns+missing\": lookup missing: )"
                          R"(no such host","address":"dns+missing","msg":"address did not resolve"})"));
}

TEST(NewDiscovererTest, Ports) {
  struct PortCase {
    std::string entry;
    bool ok;
  };
  // 1 and 0 lie on either side of the lower limit, 65535 and 65536 on either side of the upper.
  // "peer" has no port and passes, while "peer:" has an empty one and fails. "::1" counts as an
  // address without a port, not as a port after a colon.
  std::vector<PortCase> cases = {
      {"peer:1", true},
      {"peer:65535", true},
      {"peer", true},
      {"192.0.2.1", true},
      {"::1", true},
      {"[::1]", true},
      {" dns+peer:7946 ", true},
      {"dnssrv+_p._tcp", true},
      {"peer:0", false},
      {"peer:65536", false},
      {"peer:http", false},
      {"peer:", false},
      {"peer:-1", false},
      {"peer:+80", false},
      {"  [::1]:99999 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto resolver = std::make_shared<FakeResolver>();
    // A good entry comes first, so the check has to go beyond the first entry to find the bad one.
    auto fn = NewDiscoverer({"192.0.2.1:80", c.entry}, 8080, base::Logger::Discard(), resolver);
    EXPECT_EQ(fn.Ok(), c.ok);
    if (!c.ok) {
      // The message quotes the entry as it was given: "  [::1]:99999 " keeps its blanks, although
      // the port was checked on the trimmed text.
      EXPECT_EQ(fn.Error().Text(), "discovery: invalid port in address " + base::Quote(c.entry));
    }
    EXPECT_THAT(resolver->Calls(), IsEmpty());
  }
}

TEST(DiscoverTest, ResolvesAnewAtEachCall) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->hosts = {{"peer", Strings{"192.0.2.1"}}};
  auto fn = NewDiscoverer({"peer"}, 80, base::Logger::Discard(), resolver);
  ASSERT_TRUE(fn.Ok());
  EXPECT_THAT(*(*fn)(), ElementsAre("192.0.2.1:80"));
  // The discoverer shares this resolver object, so the new table is seen by the next call. A
  // result kept from the first call would still give 192.0.2.1.
  resolver->hosts = {{"peer", Strings{"192.0.2.9"}}};
  EXPECT_THAT(*(*fn)(), ElementsAre("192.0.2.9:80"));
}

TEST(SystemResolverTest, Localhost) {
  auto addrs = SystemResolver()->LookupHost("localhost");
  ASSERT_TRUE(addrs.Ok()) << addrs.Error().Text();
  EXPECT_THAT(*addrs, Contains("127.0.0.1"));

  // Leaves out the resolver argument to exercise its default. The entries end up with different
  // ports, so neither is dropped as a duplicate of the other.
  auto fn = NewDiscoverer({"localhost:9000", "dns+localhost"}, 7946, base::Logger::Discard());
  ASSERT_TRUE(fn.Ok());
  auto got = (*fn)();
  ASSERT_TRUE(got.Ok()) << got.Error().Text();
  EXPECT_THAT(*got, Contains("127.0.0.1:9000"));
  EXPECT_THAT(*got, Contains("127.0.0.1:7946"));
}

// A DNS answer for "_p._tcp.ex" with two SRV records (targets compressed
// against the question) and an A record that is not SRV.
std::vector<unsigned char> SampleAnswer() {
  // The question ends at byte 27, so the answers start at 28 and take 22, 16 and 22 bytes, 88 in
  // all. 0xC0 0x0C points to offset 12, the full name, and 0xC0 20 to "ex". The port bytes 0x1F
  // 0x0A are 31 * 256 + 10 = 7946. Changing any length here shifts the offsets and the cuts used
  // by the tests below.
  return {
      0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,  // header
      2,    '_',  'p',  4,    '_',  't',  'c',  'p',  2,    'e',  'x',  0,     // qname at 12, "ex" at 20
      0x00, 0x21, 0x00, 0x01,                                                  // SRV IN
      0xC0, 0x0C, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x0A,  // SRV, rdlen 10
      0x00, 0x0A, 0x00, 0x05, 0x1F, 0x0A, 1,    'a',  0xC0, 20,                // 10 5 7946 a.ex
      0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04,  // A, rdlen 4
      192,  0,    2,    1,                                                     //
      0xC0, 0x0C, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x0A,  // SRV, rdlen 10
      0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 1,    'b',  0xC0, 20,                // 0 0 80 b.ex
  };
}

// The first record has priority 10 and the second 0, yet they stay in that order: sorting is left
// to the system resolver's LookupSRV. Two records out of three shows that the A record was passed
// over.
TEST(ParseSRVAnswerTest, ReadsRecordsInAnswerOrder) {
  auto msg = SampleAnswer();
  auto recs = internal::ParseSRVAnswer(msg.data(), static_cast<int>(msg.size()));
  ASSERT_TRUE(recs.Ok()) << recs.Error().Text();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].target, "a.ex.");
  EXPECT_EQ((*recs)[0].priority, 10);
  EXPECT_EQ((*recs)[0].weight, 5);
  EXPECT_EQ((*recs)[0].port, 7946);
  EXPECT_EQ((*recs)[1].target, "b.ex.");
  EXPECT_EQ((*recs)[1].port, 80);
}

TEST(ParseSRVAnswerTest, RefusesBrokenMessages) {
  auto msg = SampleAnswer();
  // 5 bytes is less than the 12-byte header, 30 stops two bytes into the first answer, and 85 cuts
  // off the end of the last target.
  for (size_t len : {size_t{5}, size_t{30}, msg.size() - 3}) {
    SCOPED_TRACE(len);
    auto recs = internal::ParseSRVAnswer(msg.data(), static_cast<int>(len));
    ASSERT_FALSE(recs.Ok());
    EXPECT_EQ(recs.Error().Text(), "cannot unmarshal DNS message");
  }
  // A compression pointer that points past the message.
  msg[msg.size() - 1] = 0xFF;
  // The pointer now reads 0xC0 0xFF, offset 255 in a message of 88 bytes. The record lengths still
  // add up, so it is the expansion of the target name that has to fail.
  EXPECT_FALSE(internal::ParseSRVAnswer(msg.data(), static_cast<int>(msg.size())).Ok());
}

}  // namespace
}  // namespace discovery
