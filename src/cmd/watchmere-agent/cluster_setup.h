// The pieces of cluster start-up that do not need the cluster kit: the
// node's name and the address it advertises to its peers.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "cluster/ring_node.h"
#include "cmd/watchmere-agent/config.h"
#include "metrics/registry.h"

namespace wmagent {

// -cluster-node-name, else the host name, else a random UUIDv4 together
// with the reason the host name could not be used ("hostname is empty").
std::pair<std::string, base::Error> ResolveClusterNodeName(const ClusterConfig& cfg);

// Picks an address from network interfaces (the cluster kit's
// AdvertiseAddress): interfaces and the default port in, host:port out.
using AdvertiseAddressFn =
    std::function<base::Result<std::string>(const std::vector<std::string>& interfaces, int64_t port)>;

// -cluster-advertise-address with the listen port as default port; without
// the flag, the address that pick chooses from the advertise interfaces.
// A given port must be a decimal from 1 to 65535: otherwise
// "invalid port in advertise address %q".
base::Result<std::string> ClusterAdvertiseAddr(const ClusterConfig& cfg, const AdvertiseAddressFn& pick);

// The ring node of an agent with -cluster-enabled: its advertise address
// ("resolving cluster advertise address: %w"), peer discovery over the join
// addresses ("configuring cluster peer discovery: %w") and the node itself
// ("creating cluster node: %w").
base::Result<std::shared_ptr<cluster::RingNode>> BuildClusterNode(const Config& cfg, const std::string& node_name,
                                                                  base::Logger logger, metrics::Registerer* registerer);

}  // namespace wmagent
