// The agent's configuration: the record the flags fill, its JSON form for
// the "starting" log line, and the checks made before anything starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "cmd/watchmere-agent/flags.h"
#include "feature/feature.h"

namespace wmagent {

using std::chrono::nanoseconds;

// The probe token. Its text form never shows the value.
struct Secret {
  std::string value;
  static constexpr char kRedacted[] = "<redacted>";
};

// Texts from a repeatable, comma-separated flag. Empty (not given) differs
// from a list that holds one empty entry.
struct StringList {
  std::optional<std::vector<std::string>> items;

  size_t size() const { return items ? items->size() : 0; }
  const std::vector<std::string>& Values() const;
  // Splits at ",", trims each piece and appends every piece, empty ones too.
  void Append(std::string_view text);
  // The items joined with ", ".
  std::string String() const;
};

struct BrowserPoolConfig {
  bool enabled = false;
  StringList addresses;
};

struct ClusterConfig {
  bool enabled = false;
  std::string node_name;
  std::string advertise_address;
  StringList advertise_interfaces;
  int64_t listen_port = 7946;
  std::string label;
  StringList join_addresses;
  int64_t minimum_size = 0;
  nanoseconds minimum_size_wait_timeout = std::chrono::minutes(1);
  nanoseconds rejoin_interval = std::chrono::minutes(1);
  // Authenticates every gossip message and stream; empty: gossip is open.
  Secret key;
};

struct Config {
  bool dev_mode = false;
  bool debug = false;
  bool verbose = false;
  bool report_version = false;
  std::string grpc_api_server_addr = "localhost:4031";
  bool grpc_insecure = false;
  Secret api_token;
  bool enable_change_log_level = false;
  bool enable_disconnect = false;
  bool enable_pprof = false;
  int64_t pprof_block_profile_rate = 1000000;
  int64_t pprof_mutex_profile_fraction = 100;
  std::string http_listen_addr = "localhost:4050";
  std::string vexa_uri;
  std::string vexa_repository = "/usr/libexec/wm-vexa";
  std::string vexa_blacklisted_ip = "10.0.0.0/8";
  BrowserPoolConfig browser_pool;
  std::string selected_publisher = "v2";
  int64_t telemetry_time_span = 5;  // minutes
  bool auto_mem_limit = true;
  double mem_limit_ratio = 0.9;
  bool disable_vexa = false;
  bool disable_usage_reports = false;
  std::string cache_type = "auto";
  int64_t cache_local_capacity = 10000;
  nanoseconds cache_local_ttl = std::chrono::minutes(5);
  StringList memcached_servers;
  bool enable_protocol_secrets = false;
  bool push_telemetry = false;
  nanoseconds metrics_interval = std::chrono::minutes(1);
  ClusterConfig cluster;
};

// Registers every flag, writing into cfg and (for -features) features.
void RegisterFlags(FlagSet& fs, Config& cfg, feature::Collection& features);

// The record as the JSON object of the "starting" line; the token shows as
// "<redacted>", durations as nanoseconds, lists never given as null.
std::string ConfigJSON(const Config& cfg);

// The cache kinds -cache-type accepts.
bool IsCacheKind(std::string_view text);

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(const char* name)>;
Getenv ProcessEnvironment();

// What the feature flag itself named of the retired names, remembered
// before start-up adds "vexa" on its own.
struct RetiredFeatureNames {
  bool vexa = false;
  bool traceroute = false;
};
RetiredFeatureNames NamedRetiredFeatures(const feature::Collection& features);

// The checks and adjustments after parsing that precede the memory budget
// (-dev) and those that follow it (the feature "vexa", the API address, the
// browser-pool pairing, the token, protocol secrets). The first failure is
// returned.
void ApplyDevMode(Config& cfg);
base::Error CheckConfig(Config& cfg, feature::Collection& features, const Getenv& getenv);

// The notices about retired feature names, logged after "starting".
void NotifyAboutDeprecatedFeatureFlags(const RetiredFeatureNames& named, const base::Logger& logger);

// "Empty or a ","-separated list of IPv4/IPv6 networks in CIDR notation";
// the error names the first piece that is not one.
base::Error ValidateCIDRs(const std::string& list);

}  // namespace wmagent
