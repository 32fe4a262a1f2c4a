/*
 * Turns the agent's cluster settings into a ring node that is ready to be started. The advertise
 * address is settled first, then peer discovery, and both go into the node's configuration; the
 * first failure ends the build with a prefix naming the step. The node's name is resolved
 * separately and passed in by the caller.
 */
#include "cmd/watchmere-agent/cluster_setup.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "base/uuid.h"
#include "cluster/gossip.h"
#include "discovery/discovery.h"
#include "http/hostport.h"

namespace wmagent {
namespace {

// A decimal with an optional sign, as port numbers are written.
bool ParseDecimal(const std::string& s, long* out) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Refuses an empty string and a lone sign. At most 10 digits keep the sum far from overflow in a
  // 64-bit long.
  if (i == s.size() || s.size() - i > 10) return false;
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = s[0] == '-' ? -v : v;
  return true;
}

}  // namespace

// The returned name is usable even when the error is set: the error only tells why a random name
// replaced the host name.
std::pair<std::string, base::Error> ResolveClusterNodeName(const ClusterConfig& cfg) {
  if (!cfg.node_name.empty()) return {cfg.node_name, {}};
  // One byte more than the longest host name, for the terminating zero.
  char host[HOST_NAME_MAX + 1] = {};
  base::Error err;
  if (gethostname(host, sizeof host) != 0) {
    err = base::New(std::string("hostname: ") + std::strerror(errno));
  } else if (host[0] == '\0') {
    err = base::New("hostname is empty");
  } else {
    return {host, {}};
  }
  return {base::NewUUIDv4(), err};
}

base::Result<std::string> ClusterAdvertiseAddr(const ClusterConfig& cfg, const AdvertiseAddressFn& pick) {
  const std::string port = std::to_string(cfg.listen_port);
  if (cfg.advertise_address.empty()) {
    if (!pick) return base::New("no advertise address and no way to pick one");
    return pick(cfg.advertise_interfaces.Values(), cfg.listen_port);
  }
  // A failed split is read as a missing port, not as a bad address. A bare "fe80::1" also lands
  // there because of its colons.
  auto split = http::SplitHostPort(cfg.advertise_address);
  if (!split.Ok()) {
    // No port given: the host alone, without brackets, on the listen port.
    std::string host = cfg.advertise_address;
    // JoinHostPort adds brackets around an IPv6 host itself, so given ones come off first:
    // "[fe80::1]" becomes "fe80::1", then "[fe80::1]:7946".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return http::JoinHostPort(host, port);
  }
  long n = 0;
  if (!ParseDecimal(split->second, &n) || n < 1 || n > 65535) {
    return base::New("invalid port in advertise address " + base::Quote(cfg.advertise_address));
  }
  return cfg.advertise_address;
}

base::Result<std::shared_ptr<cluster::RingNode>> BuildClusterNode(const Config& cfg, const std::string& node_name,
                                                                  base::Logger logger,
                                                                  metrics::Registerer* registerer) {
  auto addr = ClusterAdvertiseAddr(cfg.cluster, cluster::AdvertiseAddress);
  if (!addr.Ok()) return base::Wrap("resolving cluster advertise address", addr.Error());
  // Uses logger before it is moved into the node's configuration below.
  auto discover =
      discovery::NewDiscoverer(cfg.cluster.join_addresses.Values(), static_cast<int>(cfg.cluster.listen_port), logger);
  if (!discover.Ok()) return base::Wrap("configuring cluster peer discovery", discover.Error());
  cluster::RingConfig rc;
  rc.name = node_name;
  rc.advertise_addr = *addr;
  rc.label = cfg.cluster.label;
  rc.client = cluster::NewGossipClient();
  rc.logger = std::move(logger);
  rc.discover = std::move(*discover);
  rc.rejoin_interval = cfg.cluster.rejoin_interval;
  rc.minimum_cluster_size = cfg.cluster.minimum_size;
  rc.minimum_size_wait_timeout = cfg.cluster.minimum_size_wait_timeout;
  rc.cluster_key = cfg.cluster.key.value;
  auto node = cluster::RingNode::New(std::move(rc), registerer);
  if (!node.Ok()) return base::Wrap("creating cluster node", node.Error());
  // Ownership passes from the unique_ptr to a shared_ptr, so several holders can keep the node
  // alive.
  return std::shared_ptr<cluster::RingNode>(std::move(*node));
}

}  // namespace wmagent
