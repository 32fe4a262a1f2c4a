/*
 * Tests the agent's flags, their usage text, the JSON form of the configuration, and the checks
 * made after parsing. Parse registers the flags on a fresh Config and feature collection and
 * returns both with the parser's result; tests then call the start-up functions on them in the
 * order the agent needs. Env stands in for the process environment, so results do not depend on
 * the machine. Errors and JSON are compared as whole texts, so a changed message or field must be
 * changed here too.
 */
#include "cmd/watchmere-agent/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace wmagent {
namespace {

using ::testing::HasSubstr;

// Keeps the Config and the collection together with the outcome of the parse that filled them.
struct Parsed {
  Config cfg;
  feature::Collection features;
  FlagSet::Parsed result;
};

// The object is on the heap before RegisterFlags takes addresses inside it, so those stay valid
// when the pointer is returned. A failed parse is returned as well; the caller has to look at
// result.outcome.
std::unique_ptr<Parsed> Parse(const std::vector<std::string>& args) {
  auto p = std::make_unique<Parsed>();
  FlagSet fs("watchmere-agent");
  RegisterFlags(fs, p->cfg, p->features);
  p->result = fs.Parse(args);
  return p;
}

// The lambda holds its own copy of the map, since the parameter is gone by the time CheckConfig
// calls it. A missing name gives empty text, as ProcessEnvironment does.
Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Mixes the accepted spellings, a separate value, "=" and a double dash, and repeats flags to show
// that lists and features add up.
TEST(Flags, ListsSecretsKindsAndFeatures) {
  auto p = Parse({"-api-token", "s3cret", "-memcached-servers", "a:1, b:2,", "--memcached-servers=c:3",
                  "-browser-pool-addresses=", "-features", " vexa, ,protocol-secrets,", "-features=traceroute",
                  "-cache-type", "noop", "-cache-local-ttl", "90s", "-memlimit-ratio", "0.5"});
  ASSERT_EQ(p->result.outcome, FlagSet::Outcome::kOk) << p->result.error;
  EXPECT_EQ(p->cfg.api_token.value, "s3cret");
  // The empty entry comes from the comma that ends the first "-memcached-servers" text; the second
  // use of the flag then appends "c:3" behind it.
  EXPECT_EQ(p->cfg.memcached_servers.Values(), (std::vector<std::string>{"a:1", "b:2", "", "c:3"}));
  EXPECT_EQ(p->cfg.memcached_servers.String(), "a:1, b:2, , c:3");
  // Given with empty text means one empty entry, whereas the join addresses below were never given
  // and have no vector.
  EXPECT_EQ(p->cfg.browser_pool.addresses.Values(), (std::vector<std::string>{""}));
  EXPECT_FALSE(p->cfg.cluster.join_addresses.items.has_value());
  // Unlike list entries, blank feature names are dropped, and the names print in sorted order and
  // not in the order given.
  EXPECT_EQ(p->features.String(), "protocol-secrets,traceroute,vexa");
  EXPECT_EQ(p->cfg.cache_type, "noop");
  EXPECT_EQ(p->cfg.cache_local_ttl, std::chrono::seconds(90));
  EXPECT_EQ(p->cfg.mem_limit_ratio, 0.5);
}

TEST(Flags, RefusedValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "Local" shows that kinds are case-sensitive, and "5" that a duration needs a unit. Boolean
  // flags have their own wording, "invalid boolean value", without the word "flag" before the
  // name.
  for (const auto& c : std::vector<Case>{
           {{"-cache-type", "redis"}, "invalid value \"redis\" for flag -cache-type: unsupported cache type"},
           {{"-cache-type", "Local"}, "invalid value \"Local\" for flag -cache-type: unsupported cache type"},
           {{"-cluster-listen-port", "x"}, "invalid value \"x\" for flag -cluster-listen-port: parse error"},
           {{"-cluster-wait-timeout", "5"}, "invalid value \"5\" for flag -cluster-wait-timeout: parse error"},
           {{"-api-insecure=yes"}, "invalid boolean value \"yes\" for -api-insecure: parse error"},
           {{"-no-such-flag"}, "flag provided but not defined: -no-such-flag"},
       }) {
    auto p = Parse(c.args);
    EXPECT_EQ(p->result.outcome, FlagSet::Outcome::kError);
    EXPECT_EQ(p->result.error, c.error);
  }
}

TEST(Flags, UsageShowsNoSecretAndQuotesTextDefaults) {
  Config cfg;
  feature::Collection features;
  FlagSet fs("watchmere-agent");
  RegisterFlags(fs, cfg, features);
  // Set after registration, so the adapter's pointer now leads to a real value that the usage text
  // must still not print.
  cfg.api_token.value = "leak";
  std::string usage = fs.Usage();
  // rfind with position 0 can only match at the start, so this checks the first line of the text.
  EXPECT_EQ(usage.rfind("Usage of watchmere-agent:\n", 0), 0u);
  // The default shown here is part of the help string; the line break right after it proves that
  // the parser adds no second one.
  EXPECT_THAT(usage, HasSubstr("  -api-token value\n    \twatchmere probe authentication token (default \"\")\n"));
  EXPECT_THAT(usage, HasSubstr("  -api-server-address string\n    \tGRPC API server address (default "
                               "\"localhost:4031\")\n"));
  EXPECT_THAT(usage,
              HasSubstr("  -cache-local-ttl duration\n    \tdefault TTL for local cache items (default 5m0s)\n"));
  EXPECT_THAT(usage, HasSubstr("  -cache-type value\n"));
  // A flag registered with Var shows its default bare, while the String flag above shows it in
  // quotes.
  EXPECT_THAT(usage, HasSubstr("or noop (default auto)\n"));
  EXPECT_THAT(usage, HasSubstr("  -dev\n    \tturn on all development flags\n"));
  EXPECT_THAT(usage, HasSubstr("(default 0.9)"));
  EXPECT_EQ(usage.find("leak"), std::string::npos);
}

// Comparing the whole string fixes the names and the order of the keys. The token is set so that
// the redaction mark is seen to replace a real value, and one minute appears as 60000000000
// nanoseconds.
TEST(ConfigJSON, DefaultsInFieldOrder) {
  Config cfg;
  cfg.api_token.value = "from-env";
  EXPECT_EQ(ConfigJSON(cfg),
            R"({"DevMode":false,"Debug":false,"Verbose":false,"ReportVersion":false,)"
            R"("GrpcApiServerAddr":"localhost:4031","GrpcInsecure":false,"ApiToken":"<redacted>",)"
            R"("EnableChangeLogLevel":false,"EnableDisconnect":false,"EnablePProf":false,)"
            R"("PprofBlockProfileRate":1000000,"PprofMutexProfileFraction":100,"HttpListenAddr":"localhost:4050",)"
            R"("VexaURI":"","VexaRepository":"/usr/libexec/wm-vexa","VexaBlacklistedIP":"10.0.0.0/8",)"
            R"("BrowserPool":{"Enabled":false,"Addresses":null},"SelectedPublisher":"v2","TelemetryTimeSpan":5,)"
            R"("AutoMemLimit":true,"MemLimitRatio":0.9,"DisableVexa":false,"DisableUsageReports":false,)"
            R"("CacheType":"auto","CacheLocalCapacity":10000,"CacheLocalTTL":300000000000,"MemcachedServers":null,)"
            R"("EnableProtocolSecrets":false,"PushTelemetry":false,"MetricsInterval":60000000000,)"
            R"("Cluster":{"Enabled":false,"NodeName":"","AdvertiseAddress":"","AdvertiseInterfaces":null,)"
            R"("ListenPort":7946,"Label":"","JoinAddresses":null,"MinimumSize":0,)"
            R"("MinimumSizeWaitTimeout":60000000000,"RejoinInterval":60000000000}})");
}

// Complements the defaults above, where the same lists are null: once given, even an empty text
// yields an array.
TEST(ConfigJSON, GivenListsAreArrays) {
  auto p = Parse({"-cluster-join-addresses", "a,b", "-memcached-servers="});
  std::string json = ConfigJSON(p->cfg);
  EXPECT_THAT(json, HasSubstr(R"("JoinAddresses":["a","b"])"));
  EXPECT_THAT(json, HasSubstr(R"("MemcachedServers":[""])"));
}

// An empty error means the case must pass, and only then is the token compared.
TEST(CheckConfig, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
    std::string token;
  };
  // The first three cases walk down the token's sources; in "second env" both the flag and the
  // first variable are empty, so API_TOKEN is used. Cases named "before token" give no token yet
  // expect the earlier error, which pins the order of the checks.
  for (const auto& c : std::vector<Case>{
           {"flag token", {"-api-token", "a"}, {{"WM_AGENT_API_TOKEN", "b"}, {"API_TOKEN", "c"}}, "", "a"},
           {"first env", {}, {{"WM_AGENT_API_TOKEN", "b"}, {"API_TOKEN", "c"}}, "", "b"},
           {"second env", {"-api-token="}, {{"WM_AGENT_API_TOKEN", ""}, {"API_TOKEN", "c"}}, "", "c"},
           {"no token", {}, {}, "invalid API token", ""},
           {"bare host",
            {"-api-server-address", "foo", "-api-token=t"},
            {},
            "parsing GRPC api server address \"foo\": address foo: missing port in address",
            ""},
           {"empty host", {"-api-server-address", ":4031", "-api-token=t"}, {}, "", "t"},
           {"address checked before token",
            {"-api-server-address", "a:b:c"},
            {},
            "parsing GRPC api server address \"a:b:c\": address a:b:c: too many colons in address",
            ""},
           {"pool without addresses",
            {"-browser-pool-enabled", "-api-token=t"},
            {},
            "-browser-pool-enabled requires -browser-pool-addresses",
            ""},
           {"empty pool address without pool",
            {"-browser-pool-addresses=", "-api-token=t"},
            {},
            "-browser-pool-addresses requires -browser-pool-enabled",
            ""},
           {"pool pairing before token",
            {"-browser-pool-enabled"},
            {},
            "-browser-pool-enabled requires -browser-pool-addresses",
            ""},
           {"pool paired", {"-browser-pool-enabled", "-browser-pool-addresses", "p:1", "-api-token=t"}, {}, "", "t"},
       }) {
    auto p = Parse(c.args);
    ASSERT_EQ(p->result.outcome, FlagSet::Outcome::kOk) << c.name;
    auto err = CheckConfig(p->cfg, p->features, Env(c.env));
    // Text() of a successful result is empty, so one comparison covers passing and failing cases.
    EXPECT_EQ(err.Text(), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(p->cfg.api_token.value, c.token) << c.name;
    }
  }
}

TEST(CheckConfig, VexaFeatureAndProtocolSecrets) {
  auto p = Parse({"-api-token=t", "-features=protocol-secrets"});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the check
  // passed.
  ASSERT_FALSE(CheckConfig(p->cfg, p->features, Env({})));
  EXPECT_TRUE(p->features.IsSet("vexa"));
  EXPECT_TRUE(p->cfg.enable_protocol_secrets);

  p = Parse({"-api-token=t", "-disable-vexa"});
  ASSERT_FALSE(CheckConfig(p->cfg, p->features, Env({})));
  EXPECT_FALSE(p->features.IsSet("vexa"));
  EXPECT_FALSE(p->cfg.enable_protocol_secrets);

  // -disable-vexa only stops the addition; naming the feature keeps it, and
  // the notice about the retired name follows what the flag named.
  p = Parse({"-api-token=t", "-disable-vexa", "-features", "vexa"});
  // Taken before CheckConfig, as at start-up; here the flag itself named "vexa", so the notice is
  // due.
  auto named = NamedRetiredFeatures(p->features);
  ASSERT_FALSE(CheckConfig(p->cfg, p->features, Env({})));
  EXPECT_TRUE(p->features.IsSet("vexa"));
  std::ostringstream out;
  NotifyAboutDeprecatedFeatureFlags(named, base::Logger(&out, "a"));
  EXPECT_THAT(out.str(), HasSubstr("the `vexa` feature is now permanently enabled in the agent, you can remove it "
                                   "from the -features flag without loss of functionality"));
  // traceroute was not named, so its notice must be absent.
  EXPECT_THAT(out.str(), Not(HasSubstr("traceroute")));

  p = Parse({"-api-token=t"});
  named = NamedRetiredFeatures(p->features);
  ASSERT_FALSE(CheckConfig(p->cfg, p->features, Env({})));
  // CheckConfig has added "vexa" by now, but the earlier snapshot stays false, so a user who never
  // named the feature gets no notice.
  EXPECT_FALSE(named.vexa);
}

// The explicit false comes after -dev on the command line and still loses, because ApplyDevMode
// works on the finished Config.
TEST(ApplyDevMode, TurnsOnDevelopmentFlagsEvenAgainstExplicitFalse) {
  auto p = Parse({"-dev", "-debug=false"});
  ApplyDevMode(p->cfg);
  EXPECT_TRUE(p->cfg.debug);
  EXPECT_TRUE(p->cfg.enable_change_log_level);
  EXPECT_TRUE(p->cfg.enable_disconnect);
  EXPECT_TRUE(p->cfg.enable_pprof);
  EXPECT_FALSE(p->cfg.verbose);
}

TEST(ValidateCIDRs, Table) {
  // The two spaces in one expected text are intended: one belongs to the message, the other to the
  // untrimmed piece. After a trailing comma the piece is empty, so that message ends with its own
  // space.
  for (auto [in, err] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"10.0.0.0/8", ""},
           {"10.0.0.0/8,192.168.0.0/16,::1/128,0.0.0.0/32", ""},
           {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
           {"10.0.0.0/8, 10.1.0.0/16", "invalid CIDR address:  10.1.0.0/16"},
           {"10.0.0.0", "invalid CIDR address: 10.0.0.0"},
           {"10.0.0.0/8,", "invalid CIDR address: "},
           {"fe80::1%eth0/64", "invalid CIDR address: fe80::1%eth0/64"},
           {"10.0.0.0/-1", "invalid CIDR address: 10.0.0.0/-1"},
       }) {
    EXPECT_EQ(ValidateCIDRs(in).Text(), err) << in;
  }
}

}  // namespace
}  // namespace wmagent
