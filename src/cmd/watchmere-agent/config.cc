#include "cmd/watchmere-agent/config.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/format.h"
#include "base/json_writer.h"
#include "http/hostport.h"

namespace wmagent {
namespace {

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

class SecretValue : public FlagValue {
 public:
  explicit SecretValue(Secret* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    p_->value = std::string(text);
    return {};
  }
  std::string String() const override { return Secret::kRedacted; }
  std::string ZeroText() const override { return Secret::kRedacted; }

 private:
  Secret* p_;
};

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
  base::Error Set(std::string_view text) override { return feature::Set(p_, text); }
  std::string String() const override { return p_ ? p_->String() : ""; }

 private:
  feature::Collection* p_;
};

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

const std::vector<std::string>& StringList::values() const {
  static const std::vector<std::string> empty;
  return items ? *items : empty;
}

void StringList::Append(std::string_view text) {
  if (!items) items.emplace();
  size_t start = 0;
  for (;;) {
    size_t p = text.find(',', start);
    items->push_back(TrimSpace(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start)));
    if (p == std::string_view::npos) return;
    start = p + 1;
  }
}

std::string StringList::String() const {
  std::string out;
  const auto& v = values();
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i];
  }
  return out;
}

bool IsCacheKind(std::string_view t) { return t == "auto" || t == "local" || t == "memcached" || t == "noop"; }

void RegisterFlags(FlagSet& fs, Config& c, feature::Collection& features) {
  fs.Bool("dev", &c.DevMode, "turn on all development flags");
  fs.Bool("debug", &c.Debug, "debug output (enables verbose)");
  fs.Bool("verbose", &c.Verbose, "verbose logging");
  fs.Bool("version", &c.ReportVersion, "report version and exit");
  fs.String("api-server-address", &c.GrpcApiServerAddr, "GRPC API server address");
  fs.Bool("api-insecure", &c.GrpcInsecure, "Don't use TLS with connections to GRPC API");
  fs.Var("api-token", std::make_unique<SecretValue>(&c.ApiToken),
         "watchmere probe authentication token (default \"\")");
  fs.Bool("enable-change-log-level", &c.EnableChangeLogLevel, "enable changing the log level at runtime");
  fs.Bool("enable-disconnect", &c.EnableDisconnect, "enable HTTP /disconnect endpoint");
  fs.Bool("enable-pprof", &c.EnablePProf, "exposes profiling data via HTTP /debug/pprof/ endpoint");
  fs.Int64("block-profile-rate", &c.PprofBlockProfileRate,
           "block profile sampling rate in nanoseconds (only when profiling is enabled)");
  fs.Int64("mutex-profile-fraction", &c.PprofMutexProfileFraction,
           "fraction of mutex contention events reported, 1/N (only when profiling is enabled)");
  fs.String("listen-address", &c.HttpListenAddr, "listen address");
  fs.String("vexa-uri", &c.VexaURI, "Path or URI to a specific vexa binary, overrides vexa version autodetection");
  fs.String("vexa-repository", &c.VexaRepository, "path to folder containing vexa binaries");
  fs.String("blocked-nets", &c.VexaBlacklistedIP,
            "Comma-separated list of IP networks to block in CIDR notation, without spaces. Setting this to an "
            "empty string, or '0.0.0.0/32', will disable the blocklist.");
  fs.String("publisher", &c.SelectedPublisher, "publisher type");
  fs.Int64("telemetry-time-span", &c.TelemetryTimeSpan, "time span between telemetry push executions per tenant");
  fs.Bool("enable-auto-memlimit", &c.AutoMemLimit,
          "automatically set the soft memory limit from the control group's memory limit, or else the system's "
          "memory");
  fs.Bool("disable-vexa", &c.DisableVexa, "disables running vexa checks on this probe");
  fs.Bool("disable-usage-reports", &c.DisableUsageReports, "Disable anonymous usage reports");
  fs.Float64("memlimit-ratio", &c.MemLimitRatio, "fraction of available memory to use");
  fs.Var("features", std::make_unique<CollectionValue>(&features), "optional feature flags");
  fs.Var("cache-type", std::make_unique<CacheKindValue>(&c.CacheType),
         "cache type: auto (memcached if servers provided, else local), memcached, local, or noop");
  fs.Int64("cache-local-capacity", &c.CacheLocalCapacity, "maximum number of items in local cache");
  fs.Duration("cache-local-ttl", &c.CacheLocalTTL, "default TTL for local cache items");
  fs.Var("memcached-servers", std::make_unique<StringListValue>(&c.MemcachedServers), "memcached servers");
  fs.Duration("metrics-push-interval", &c.MetricsInterval, "interval between internal metrics push cycles");
  fs.Bool("experimental-push-telemetry", &c.PushTelemetry, "enable pushing telemetry to the probe's tenant databases");
  fs.Bool("browser-pool-enabled", &c.BrowserPool.Enabled,
          "[experimental] use remote browser sessions from an external browser (zentrove) pool for browser checks "
          "instead of a local Chromium; requires -browser-pool-addresses");
  fs.Var("browser-pool-addresses", std::make_unique<StringListValue>(&c.BrowserPool.Addresses),
         "[experimental] comma-separated external browser (zentrove) pool instances as host[:port]; prefixes: dns+ "
         "(A/AAAA), dnssrv+ (SRV then A/AAAA), dnssrvnoa+ (SRV only); without a prefix A/AAAA then SRV; instances "
         "are addressed as http://host:port, port defaults to 8080; requires -browser-pool-enabled");
  fs.Bool("cluster-enabled", &c.Cluster.Enabled,
          "[experimental] form a gossip cluster so checks are split across agents (each check runs on one owning "
          "agent)");
  fs.String("cluster-node-name", &c.Cluster.NodeName,
            "[experimental] unique, stable name for this node in the cluster (default: hostname)");
  fs.String("cluster-advertise-address", &c.Cluster.AdvertiseAddress,
            "[experimental] address other nodes use to reach this one, host[:port]; the port defaults to "
            "cluster-listen-port (default: resolved from cluster-advertise-interfaces)");
  fs.Var("cluster-advertise-interfaces", std::make_unique<StringListValue>(&c.Cluster.AdvertiseInterfaces),
         "[experimental] interfaces to pick the advertise address from when cluster-advertise-address is unset "
         "(default: eth0,en0)");
  fs.Int64("cluster-listen-port", &c.Cluster.ListenPort, "[experimental] port for gossip traffic (plaintext HTTP/2)");
  fs.String("cluster-name", &c.Cluster.Label,
            "[experimental] name to prevent nodes without this identifier from joining the cluster");
  fs.Var("cluster-join-addresses", std::make_unique<StringListValue>(&c.Cluster.JoinAddresses),
         "[experimental] comma-separated peers to join as host[:port]; prefixes: dns+ (A/AAAA), dnssrv+ (SRV then "
         "A/AAAA), dnssrvnoa+ (SRV only); without a prefix A/AAAA then SRV; the port defaults to "
         "cluster-listen-port");
  fs.Int64("cluster-wait-for-size", &c.Cluster.MinimumSize,
           "[experimental] wait for the cluster to reach this many nodes (incl. self) before running checks; 0 or 1 "
           "disables waiting");
  fs.Duration("cluster-wait-timeout", &c.Cluster.MinimumSizeWaitTimeout,
              "[experimental] maximum time to wait for cluster-wait-for-size before running checks anyway "
              "(fail-open); 0 waits forever");
  fs.Duration("cluster-rejoin-interval", &c.Cluster.RejoinInterval,
              "[experimental] how often to re-resolve peers and re-join, healing split-brain (e.g. nodes that "
              "bootstrapped alone); 0 disables rejoining");
  fs.Var("cluster-key", std::make_unique<SecretValue>(&c.Cluster.Key),
         "[experimental] shared secret of the agents of one probe that authenticates all gossip; agents without it "
         "cannot join (default: $WM_AGENT_CLUSTER_KEY; empty leaves gossip unauthenticated)");
}

std::string ConfigJSON(const Config& c) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Member("DevMode", c.DevMode);
  w.Member("Debug", c.Debug);
  w.Member("Verbose", c.Verbose);
  w.Member("ReportVersion", c.ReportVersion);
  w.Member("GrpcApiServerAddr", c.GrpcApiServerAddr);
  w.Member("GrpcInsecure", c.GrpcInsecure);
  w.Member("ApiToken", Secret::kRedacted);
  w.Member("EnableChangeLogLevel", c.EnableChangeLogLevel);
  w.Member("EnableDisconnect", c.EnableDisconnect);
  w.Member("EnablePProf", c.EnablePProf);
  w.Member("PprofBlockProfileRate", c.PprofBlockProfileRate);
  w.Member("PprofMutexProfileFraction", c.PprofMutexProfileFraction);
  w.Member("HttpListenAddr", c.HttpListenAddr);
  w.Member("VexaURI", c.VexaURI);
  w.Member("VexaRepository", c.VexaRepository);
  w.Member("VexaBlacklistedIP", c.VexaBlacklistedIP);
  w.Key("BrowserPool").BeginObject();
  w.Member("Enabled", c.BrowserPool.Enabled);
  WriteList(w, "Addresses", c.BrowserPool.Addresses);
  w.EndObject();
  w.Member("SelectedPublisher", c.SelectedPublisher);
  w.Member("TelemetryTimeSpan", c.TelemetryTimeSpan);
  w.Member("AutoMemLimit", c.AutoMemLimit);
  w.Member("MemLimitRatio", c.MemLimitRatio);
  w.Member("DisableVexa", c.DisableVexa);
  w.Member("DisableUsageReports", c.DisableUsageReports);
  w.Member("CacheType", c.CacheType);
  w.Member("CacheLocalCapacity", c.CacheLocalCapacity);
  w.Member("CacheLocalTTL", static_cast<int64_t>(c.CacheLocalTTL.count()));
  WriteList(w, "MemcachedServers", c.MemcachedServers);
  w.Member("EnableProtocolSecrets", c.EnableProtocolSecrets);
  w.Member("PushTelemetry", c.PushTelemetry);
  w.Member("MetricsInterval", static_cast<int64_t>(c.MetricsInterval.count()));
  w.Key("Cluster").BeginObject();
  w.Member("Enabled", c.Cluster.Enabled);
  w.Member("NodeName", c.Cluster.NodeName);
  w.Member("AdvertiseAddress", c.Cluster.AdvertiseAddress);
  WriteList(w, "AdvertiseInterfaces", c.Cluster.AdvertiseInterfaces);
  w.Member("ListenPort", c.Cluster.ListenPort);
  w.Member("Label", c.Cluster.Label);
  WriteList(w, "JoinAddresses", c.Cluster.JoinAddresses);
  w.Member("MinimumSize", c.Cluster.MinimumSize);
  w.Member("MinimumSizeWaitTimeout", static_cast<int64_t>(c.Cluster.MinimumSizeWaitTimeout.count()));
  w.Member("RejoinInterval", static_cast<int64_t>(c.Cluster.RejoinInterval.count()));
  w.EndObject();
  w.EndObject();
  return out;
}

Getenv ProcessEnvironment() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

RetiredFeatureNames NamedRetiredFeatures(const feature::Collection& features) {
  return {features.IsSet(feature::kVexa), features.IsSet(feature::kTraceroute)};
}

void ApplyDevMode(Config& c) {
  if (!c.DevMode) return;
  c.Debug = true;
  c.EnableChangeLogLevel = true;
  c.EnableDisconnect = true;
  c.EnablePProf = true;
}

base::Error CheckConfig(Config& c, feature::Collection& features, const Getenv& getenv) {
  if (!c.DisableVexa) features.Set(feature::kVexa);
  if (auto hp = http::SplitHostPort(c.GrpcApiServerAddr); !hp.ok()) {
    return base::WrapText("parsing GRPC api server address " + base::Quote(c.GrpcApiServerAddr) + ": " +
                              hp.error().Text(),
                          hp.error());
  }
  if (c.BrowserPool.Enabled && c.BrowserPool.Addresses.size() == 0) {
    return base::New("-browser-pool-enabled requires -browser-pool-addresses");
  }
  if (!c.BrowserPool.Enabled && c.BrowserPool.Addresses.size() > 0) {
    return base::New("-browser-pool-addresses requires -browser-pool-enabled");
  }
  if (c.Cluster.Key.value.empty()) c.Cluster.Key.value = getenv("WM_AGENT_CLUSTER_KEY");
  if (c.ApiToken.value.empty()) c.ApiToken.value = getenv("WM_AGENT_API_TOKEN");
  if (c.ApiToken.value.empty()) c.ApiToken.value = getenv("API_TOKEN");
  c.EnableProtocolSecrets = features.IsSet(feature::kProtocolSecrets);
  if (c.ApiToken.value.empty()) return base::New("invalid API token");
  return {};
}

void NotifyAboutDeprecatedFeatureFlags(const RetiredFeatureNames& named, const base::Logger& logger) {
  for (auto [name, given] : {std::pair{feature::kVexa, named.vexa}, std::pair{feature::kTraceroute, named.traceroute}}) {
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
    std::string addr = piece.substr(0, slash), mask = piece.substr(slash + 1);
    unsigned char buf[16];
    int bits;
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
      bits = 32;
    } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
      bits = 128;
    } else {
      return bad();
    }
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
