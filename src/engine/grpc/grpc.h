// The gRPC health engine: one probe asks a server, over a connection of its
// own to the address resolution chose, for the health of a service with the
// standard grpc.health.v1 Check call.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/config/config.h"
#include "engine/prober/client.h"
#include "engine/prober/metric_set.h"
#include "engine/prober/utils.h"
#include "probelog/logger.h"

namespace metrics {
class Registerer;
}

namespace engine::grpc {

struct GRPCProbe {
  std::string service;  // empty: the server's overall health
  bool tls = false;
  config::TLSConfig tls_config;
  bool ip_protocol_fallback = false;
  std::string preferred_ip_protocol;  // "ip4", "ip6" or empty (ip6)
};

// What a gRPC check's runs work from; built once per check.
struct Module {
  std::string prober;  // "grpc"
  std::chrono::nanoseconds timeout{0};
  GRPCProbe grpc;
};

// What the health call's peer showed of its TLS connection.
struct PeerTLS {
  prober::TLSState state;  // certificates as the server presented them
};

struct CheckResult {
  bool serving = false;
  int code = 0;                // gRPC status code; 0 when the call answered
  bool answered = false;       // the server answered (a peer is known)
  std::optional<PeerTLS> tls;  // set when the answered call ran over TLS
  std::string status;          // the serving status's name; empty on failure
  base::Error err;
};

// Where and how to reach the server: the resolved address with the port,
// the host name kept as authority and TLS server name.
struct Dial {
  std::string address;      // grpc target, such as "ipv4:127.0.0.1:443"
  std::string authority;    // host:port as the target named it
  std::string server_name;  // TLS server name; empty: the authority's host
  bool tls = false;
  bool verify = true;
  std::string ca_pem, cert_pem, key_pem;
};

// The dial of a run: host (without brackets) and port as the target named
// them (no port: 443 with TLS, 80 without), the address resolution chose.
// No TLS material.
Dial DialFor(const std::string& host, const std::string& port, const prober::IPAddr& ip, const GRPCProbe& cfg);

// One health call over a channel made for it alone; the connection is
// closed before returning. The call ends with ctx (deadline, cancellation).
CheckResult CheckHealth(const base::ContextPtr& ctx, const Dial& dial, const std::string& service);

bool ProbeGRPCInto(const base::ContextPtr& ctx, const std::string& target, prober::MetricSet& metrics,
                   const ::probelog::StructuredLogger& log, const Module& module);

// ProbeGRPCInto with the run's gauges registered in registry.
bool ProbeGRPC(const base::ContextPtr& ctx, const std::string& target, metrics::Registerer& registry,
               const ::probelog::StructuredLogger& log, const Module& module);

// Go's names of the gRPC status codes ("Unavailable"), "Code(n)" beyond.
std::string CodeName(int code);

}  // namespace engine::grpc
