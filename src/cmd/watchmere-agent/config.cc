/*
 * Ties the agent's command-line flags to a Config and a feature collection, prints that Config as
 * JSON, and adjusts and checks it before start-up. Small FlagValue adapters hold raw pointers into
 * both objects, so parsing writes straight into them and they must stay in place while the FlagSet
 * is in use. The order of calls matters: RegisterFlags, parsing, then ApplyDevMode and
 * NamedRetiredFeatures, then CheckConfig, which can add a feature to the same collection.
 * CheckConfig also changes the Config, taking missing secrets from the environment and deriving
 * one field from the features.
 */
#include "cmd/watchmere-agent/config.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "http/hostport.h"

namespace wmagent {
namespace {

// Takes a secret in and gives only the redaction mark out. String() and ZeroText() return the same
// text, and the usage test expects no default after the help text, which is why the help of
// -api-token spells out its own default.
class SecretValue : public FlagValue {
 public:
  explicit SecretValue(Secret* p) : p_(p) {}
  // Stores the text as given, without trimming, and accepts an empty one; CheckConfig later treats
  // an empty secret as not given.
  base::Error Set(std::string_view text) override {
    p_->value = std::string(text);
    return {};
  }
  std::string String() const override { return Secret::kRedacted; }
  std::string ZeroText() const override { return Secret::kRedacted; }

 private:
  Secret* p_;
};

// Each use of the flag adds to the list instead of replacing it, so "-memcached-servers a:1
// -memcached-servers b:2" leaves both entries.
class StringListValue : public FlagValue {
 public:
  explicit StringListValue(StringList* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    p_->Append(text);
    return {};
  }
  std::string String() const override { return p_->String(); }

 private:
  StringList* p_;
};

class CollectionValue : public FlagValue {
 public:
  explicit CollectionValue(feature::Collection* p) : p_(p) {}
  // The collection decides which names are acceptable; its error is passed on unchanged.
  base::Error Set(std::string_view text) override { return feature::Set(p_, text); }
  std::string String() const override { return p_ ? p_->String() : ""; }

 private:
  feature::Collection* p_;
};

// Checks the kind before storing it, so a refused text leaves the earlier value, at first the
// default "auto", in the Config.
class CacheKindValue : public FlagValue {
 public:
  explicit CacheKindValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    if (!IsCacheKind(text)) return base::New("unsupported cache type");
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// Keeps the two states of a StringList apart in the JSON: without a vector the value is null,
// while a flag given with empty text holds one empty entry and prints as [""].
void WriteList(base::JsonWriter& w, std::string_view key, const StringList& l) {
  w.Key(key);
  if (!l.items) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *l.items) w.String(s);
  w.EndArray();
}

}  // namespace

// The static empty vector lets this return a reference even when the flag was never given. A
// caller holding that reference does not see entries appended later, because Append then creates a
// separate vector.
const std::vector<std::string>& StringList::Values() const {
  static const std::vector<std::string> kEmpty;
  return items ? *items : kEmpty;
}

// The text "a:1, b:2," appends "a:1", "b:2" and "". An empty text appends one empty entry, so
// after any call size() is at least 1.
void StringList::Append(std::string_view text) {
  // Creating the vector is what marks the list as given; later calls must keep the entries already
  // there.
  if (!items) items.emplace();
  size_t start = 0;
  for (;;) {
    size_t p = text.find(',', start);
    items->emplace_back(
        base::TrimAsciiSpace(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start)));
    // Tested after the append, so the piece behind the last comma is kept too.
    if (p == std::string_view::npos) return;
    start = p + 1;
  }
}

// For display only: a list never given and one holding a single empty entry both come out as "".
// Use items to tell them apart.
std::string StringList::String() const {
  std::string out;
  const auto& v = Values();
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out;
}

// The match is exact and case-sensitive, so "Local" and an empty text are refused. A new kind must
// also be named in the help text of -cache-type.
bool IsCacheKind(std::string_view t) { return t == "auto" || t == "local" || t == "memcached" || t == "noop"; }

// No defaults are passed here: the value a field has in Config before parsing stands when its flag
// is not given. Config::enable_protocol_secrets has no flag of its own, since CheckConfig derives
// it from the features.
void RegisterFlags(FlagSet& fs, Config& c, feature::Collection& features) {
  fs.Bool("dev", &c.dev_mode, "turn on all development flags");
  fs.Bool("debug", &c.debug, "debug output (enables verbose)");
  fs.Bool("verbose", &c.verbose, "verbose logging");
  fs.Bool("version", &c.report_version, "report version and exit");
  fs.String("api-server-address", &c.grpc_api_server_addr, "GRPC API server address");
  fs.Bool("api-insecure", &c.grpc_insecure, "Don't use TLS with connections to GRPC API");
  fs.Var("api-token", std::make_unique<SecretValue>(&c.api_token),
         "watchmere probe authentication token (default \"\")");
  fs.Bool("enable-change-log-level", &c.enable_change_log_level, "enable changing the log level at runtime");
  fs.Bool("enable-disconnect", &c.enable_disconnect, "enable HTTP /disconnect endpoint");
  fs.Bool("enable-pprof", &c.enable_pprof, "exposes profiling data via HTTP /debug/pprof/ endpoint");
  fs.Int64("block-profile-rate", &c.pprof_block_profile_rate,
           "block profile sampling rate in nanoseconds (only when profiling is enabled)");
  fs.Int64("mutex-profile-fraction", &c.pprof_mutex_profile_fraction,
           "fraction of mutex contention events reported, 1/N (only when profiling is enabled)");
  fs.String("listen-address", &c.http_listen_addr, "listen address");
  fs.String("vexa-uri", &c.vexa_uri, "Path or URI to a specific vexa binary, overrides vexa version autodetection");
  fs.String("vexa-repository", &c.vexa_repository, "path to folder containing vexa binaries");
  fs.String("blocked-nets", &c.vexa_blacklisted_ip,
            "Comma-separated list of IP networks to block in CIDR notation, without spaces. Setting this to an "
            "empty string, or '0.0.0.0/32', will disable the blocklist.");
  fs.String("publisher", &c.selected_publisher, "publisher type");
  // A bare number of minutes, not a Duration, so it is given as "5" and not as "5m".
  fs.Int64("telemetry-time-span", &c.telemetry_time_span, "time span between telemetry push executions per tenant");
  fs.Bool("enable-auto-memlimit", &c.auto_mem_limit,
          "automatically set the soft memory limit from the control group's memory limit, or else the system's "
          "memory");
  fs.Bool("disable-vexa", &c.disable_vexa, "disables running vexa checks on this probe");
  fs.Bool("disable-usage-reports", &c.disable_usage_reports, "Disable anonymous usage reports");
  fs.Float64("memlimit-ratio", &c.mem_limit_ratio, "fraction of available memory to use");
  // Written to the separate collection and not to the Config, so ConfigJSON does not show the
  // features that were named.
  fs.Var("features", std::make_unique<CollectionValue>(&features), "optional feature flags");
  fs.Var("cache-type", std::make_unique<CacheKindValue>(&c.cache_type),
         "cache type: auto (memcached if servers provided, else local), memcached, local, or noop");
  fs.Int64("cache-local-capacity", &c.cache_local_capacity, "maximum number of items in local cache");
  // Duration flags need a unit: "90s" is accepted, a bare "5" is a parse error.
  fs.Duration("cache-local-ttl", &c.cache_local_ttl, "default TTL for local cache items");
  fs.Var("memcached-servers", std::make_unique<StringListValue>(&c.memcached_servers), "memcached servers");
  fs.Duration("metrics-push-interval", &c.metrics_interval, "interval between internal metrics push cycles");
  fs.Bool("experimental-push-telemetry", &c.push_telemetry, "enable pushing telemetry to the probe's tenant databases");
  fs.Bool("browser-pool-enabled", &c.browser_pool.enabled,
          "[experimental] use remote browser sessions from an external browser (zentrove) pool for browser checks "
          "instead of a local Chromium; requires -browser-pool-addresses");
  fs.Var("browser-pool-addresses", std::make_unique<StringListValue>(&c.browser_pool.addresses),
         "[experimental] comma-separated external browser (zentrove) pool instances as host[:port]; prefixes: dns+ "
         "(A/AAAA), dnssrv+ (SRV then A/AAAA), dnssrvnoa+ (SRV only); without a prefix A/AAAA then SRV; instances "
         "are addressed as http://host:port, port defaults to 8080; requires -browser-pool-enabled");
  fs.Bool("cluster-enabled", &c.cluster.enabled,
          "[experimental] form a gossip cluster so checks are split across agents (each check runs on one owning "
          "agent)");
  fs.String("cluster-node-name", &c.cluster.node_name,
            "[experimental] unique, stable name for this node in the cluster (default: hostname)");
  fs.String("cluster-advertise-address", &c.cluster.advertise_address,
            "[experimental] address other nodes use to reach this one, host[:port]; the port defaults to "
            "cluster-listen-port (default: resolved from cluster-advertise-interfaces)");
  fs.Var("cluster-advertise-interfaces", std::make_unique<StringListValue>(&c.cluster.advertise_interfaces),
         "[experimental] interfaces to pick the advertise address from when cluster-advertise-address is unset "
         "(default: eth0,en0)");
  fs.Int64("cluster-listen-port", &c.cluster.listen_port, "[experimental] port for gossip traffic (plaintext HTTP/2)");
  fs.String("cluster-name", &c.cluster.label,
            "[experimental] name to prevent nodes without this identifier from joining the cluster");
  fs.Var("cluster-join-addresses", std::make_unique<StringListValue>(&c.cluster.join_addresses),
         "[experimental] comma-separated peers to join as host[:port]; prefixes: dns+ (A/AAAA), dnssrv+ (SRV then "
         "A/AAAA), dnssrvnoa+ (SRV only); without a prefix A/AAAA then SRV; the port defaults to "
         "cluster-listen-port");
  fs.Int64("cluster-wait-for-size", &c.cluster.minimum_size,
           "[experimental] wait for the cluster to reach this many nodes (incl. self) before running checks; 0 or 1 "
           "disables waiting");
  fs.Duration("cluster-wait-timeout", &c.cluster.minimum_size_wait_timeout,
              "[experimental] maximum time to wait for cluster-wait-for-size before running checks anyway "
              "(fail-open); 0 waits forever");
  fs.Duration("cluster-rejoin-interval", &c.cluster.rejoin_interval,
              "[experimental] how often to re-resolve peers and re-join, healing split-brain (e.g. nodes that "
              "bootstrapped alone); 0 disables rejoining");
  // The environment variable named in the help is not read here but in CheckConfig, once parsing
  // has shown whether the flag left the key empty.
  fs.Var("cluster-key", std::make_unique<SecretValue>(&c.cluster.key),
         "[experimental] shared secret of the agents of one probe that authenticates all gossip; agents without it "
         "cannot join (default: $WM_AGENT_CLUSTER_KEY; empty leaves gossip unauthenticated)");
}

// Every key is written by hand, in the order of the fields in Config, so a new field appears only
// once it is added here. The test compares the whole string and has to change with it. The cluster
// key has no entry at all.
std::string ConfigJSON(const Config& c) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Member("DevMode", c.dev_mode);
  w.Member("Debug", c.debug);
  w.Member("Verbose", c.verbose);
  w.Member("ReportVersion", c.report_version);
  w.Member("GrpcApiServerAddr", c.grpc_api_server_addr);
  w.Member("GrpcInsecure", c.grpc_insecure);
  // Writes the constant whatever the token holds, so the output does not even tell whether a token
  // is set.
  w.Member("ApiToken", Secret::kRedacted);
  w.Member("EnableChangeLogLevel", c.enable_change_log_level);
  w.Member("EnableDisconnect", c.enable_disconnect);
  w.Member("EnablePProf", c.enable_pprof);
  w.Member("PprofBlockProfileRate", c.pprof_block_profile_rate);
  w.Member("PprofMutexProfileFraction", c.pprof_mutex_profile_fraction);
  w.Member("HttpListenAddr", c.http_listen_addr);
  w.Member("VexaURI", c.vexa_uri);
  w.Member("VexaRepository", c.vexa_repository);
  w.Member("VexaBlacklistedIP", c.vexa_blacklisted_ip);
  w.Key("BrowserPool").BeginObject();
  w.Member("Enabled", c.browser_pool.enabled);
  WriteList(w, "Addresses", c.browser_pool.addresses);
  w.EndObject();
  w.Member("SelectedPublisher", c.selected_publisher);
  w.Member("TelemetryTimeSpan", c.telemetry_time_span);
  w.Member("AutoMemLimit", c.auto_mem_limit);
  w.Member("MemLimitRatio", c.mem_limit_ratio);
  w.Member("DisableVexa", c.disable_vexa);
  w.Member("DisableUsageReports", c.disable_usage_reports);
  w.Member("CacheType", c.cache_type);
  w.Member("CacheLocalCapacity", c.cache_local_capacity);
  // count() gives nanoseconds because the field is a nanoseconds duration: the default of five
  // minutes prints as 300000000000.
  w.Member("CacheLocalTTL", static_cast<int64_t>(c.cache_local_ttl.count()));
  WriteList(w, "MemcachedServers", c.memcached_servers);
  w.Member("EnableProtocolSecrets", c.enable_protocol_secrets);
  w.Member("PushTelemetry", c.push_telemetry);
  w.Member("MetricsInterval", static_cast<int64_t>(c.metrics_interval.count()));
  w.Key("Cluster").BeginObject();
  w.Member("Enabled", c.cluster.enabled);
  w.Member("NodeName", c.cluster.node_name);
  w.Member("AdvertiseAddress", c.cluster.advertise_address);
  WriteList(w, "AdvertiseInterfaces", c.cluster.advertise_interfaces);
  w.Member("ListenPort", c.cluster.listen_port);
  w.Member("Label", c.cluster.label);
  WriteList(w, "JoinAddresses", c.cluster.join_addresses);
  w.Member("MinimumSize", c.cluster.minimum_size);
  w.Member("MinimumSizeWaitTimeout", static_cast<int64_t>(c.cluster.minimum_size_wait_timeout.count()));
  w.Member("RejoinInterval", static_cast<int64_t>(c.cluster.rejoin_interval.count()));
  w.EndObject();
  w.EndObject();
  return out;
}

// std::getenv returns null for an unset variable, and a std::string must not be built from null.
// Unset and empty therefore look the same to callers, which CheckConfig relies on when it falls
// back from one variable to the next.
Getenv ProcessEnvironment() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

// Takes a copy of two answers, so later changes to the collection do not affect it. The values are
// matched to the struct by position: vexa first, traceroute second.
RetiredFeatureNames NamedRetiredFeatures(const feature::Collection& features) {
  return {features.IsSet(feature::kVexa), features.IsSet(feature::kTraceroute)};
}

// Runs on the parsed values, so it overrides an explicit "-debug=false" wherever that stood on the
// command line. It only turns flags on, and leaves verbose as it was.
void ApplyDevMode(Config& c) {
  if (!c.dev_mode) return;
  c.debug = true;
  c.enable_change_log_level = true;
  c.enable_disconnect = true;
  c.enable_pprof = true;
}

// Stops at the first failure: features, API address, browser-pool pairing, then token. Changes
// made before a failure stay in the Config and the collection.
base::Error CheckConfig(Config& c, feature::Collection& features, const Getenv& getenv) {
  if (!c.disable_vexa) {
    // The feature is added but never removed, so -disable-vexa leaves a "vexa" that the -features
    // flag named.
    if (auto err = features.Set(feature::kVexa)) return err;
  }
  // Only the host and port form is checked: ":4031" passes with an empty host, "foo" fails for
  // want of a port and "a:b:c" for too many colons.
  if (auto hp = http::SplitHostPort(c.grpc_api_server_addr); !hp.Ok()) {
    return base::WrapText(
        "parsing GRPC api server address " + base::Quote(c.grpc_api_server_addr) + ": " + hp.Error().Text(),
        hp.Error());
  }
  if (c.browser_pool.enabled && c.browser_pool.addresses.size() == 0) {
    return base::New("-browser-pool-enabled requires -browser-pool-addresses");
  }
  // size() counts empty entries, so "-browser-pool-addresses=" holds one entry and is refused here
  // when the pool is off.
  if (!c.browser_pool.enabled && c.browser_pool.addresses.size() > 0) {
    return base::New("-browser-pool-addresses requires -browser-pool-enabled");
  }
  // A key from the flag wins over the environment. If both are empty the key stays empty and no
  // error follows, unlike the token below.
  if (c.cluster.key.value.empty()) c.cluster.key.value = getenv("WM_AGENT_CLUSTER_KEY");
  // The order is flag, WM_AGENT_API_TOKEN, API_TOKEN. Each step runs only while the token is still
  // empty, so a variable set to empty text does not block the next one.
  if (c.api_token.value.empty()) c.api_token.value = getenv("WM_AGENT_API_TOKEN");
  if (c.api_token.value.empty()) c.api_token.value = getenv("API_TOKEN");
  c.enable_protocol_secrets = features.IsSet(feature::kProtocolSecrets);
  // Last on purpose of order: a bad address or an unpaired pool flag is reported ahead of a
  // missing token.
  if (c.api_token.value.empty()) return base::New("invalid API token");
  return {};
}

// Logs one line for each name that is marked as given, vexa before traceroute, and nothing when
// neither is.
void NotifyAboutDeprecatedFeatureFlags(const RetiredFeatureNames& named, const base::Logger& logger) {
  for (auto [name, given] :
       {std::pair{feature::kVexa, named.vexa}, std::pair{feature::kTraceroute, named.traceroute}}) {
    if (!given) continue;
    logger.Info(std::string("the `") + name +
                "` feature is now permanently enabled in the agent, you can remove it from the -features flag "
                "without loss of functionality");
  }
}

base::Error ValidateCIDRs(const std::string& list) {
  if (list.empty()) return {};
  size_t start = 0;
  for (;;) {
    size_t p = list.find(',', start);
    std::string piece = list.substr(start, p == std::string::npos ? std::string::npos : p - start);
    auto bad = [&] { return base::New("invalid CIDR address: " + piece); };
    size_t slash = piece.find('/');
    if (slash == std::string::npos) return bad();
    // Splits at the first slash; a second one lands in the mask and fails the digit check.
    std::string addr = piece.substr(0, slash), mask = piece.substr(slash + 1);
    // Sixteen bytes hold the larger of the two address forms, IPv6. inet_pton needs somewhere to
    // write, but only its result is used.
    unsigned char buf[16];
    int bits;
    // The family that parses sets the upper limit for the mask, 32 or 128 bits. An address with a
    // zone, such as "fe80::1%eth0", parses as neither.
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
      bits = 32;
    } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
      bits = 128;
    } else {
      return bad();
    }
    // An empty mask would skip the loop and count as 0, so it is refused first. At most four
    // digits keeps n at 9999 or less, far from overflowing an int.
    if (mask.empty() || mask.size() > 4) return bad();
    int n = 0;
    for (char ch : mask) {
      if (ch < '0' || ch > '9') return bad();
      n = n * 10 + (ch - '0');
    }
    if (n > bits) return bad();
    if (p == std::string::npos) return {};
    start = p + 1;
  }
}

}  // namespace wmagent
