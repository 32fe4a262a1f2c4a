#include "cmd/watchmere-agent/cluster_setup.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "base/uuid.h"
#include "http/hostport.h"

namespace wmagent {
namespace {

// A decimal with an optional sign, as port numbers are written.
bool ParseDecimal(const std::string& s, long* out) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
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

std::pair<std::string, base::Error> resolveClusterNodeName(const ClusterConfig& cfg) {
  if (!cfg.NodeName.empty()) return {cfg.NodeName, {}};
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

base::Result<std::string> clusterAdvertiseAddr(const ClusterConfig& cfg, const AdvertiseAddressFn& pick) {
  const std::string port = std::to_string(cfg.ListenPort);
  if (cfg.AdvertiseAddress.empty()) {
    if (!pick) return base::New("no advertise address and no way to pick one");
    return pick(cfg.AdvertiseInterfaces.values(), cfg.ListenPort);
  }
  auto split = http::SplitHostPort(cfg.AdvertiseAddress);
  if (!split.ok()) {
    // No port given: the host alone, without brackets, on the listen port.
    std::string host = cfg.AdvertiseAddress;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return http::JoinHostPort(host, port);
  }
  long n = 0;
  if (!ParseDecimal(split->second, &n) || n < 1 || n > 65535) {
    return base::New("invalid port in advertise address " + base::Quote(cfg.AdvertiseAddress));
  }
  return cfg.AdvertiseAddress;
}

}  // namespace wmagent
