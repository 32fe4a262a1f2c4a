// Modules and runs for the gRPC engine's tests.
#pragma once

#include <chrono>
#include <string>

#include "engine/grpc/grpc.h"
#include "engine/prober/testutil.h"

namespace engine::grpc::testutil {

using prober::MetricSet;
using prober::testutil::Gauge;
using prober::testutil::Records;

// The ip4 preference makes "localhost" resolve to the address the servers listen on by default; a
// test listening on ::1 must override it. An empty service asks for the server's overall health.
inline Module MakeModule(const std::string& service = "") {
  Module m;
  m.prober = "grpc";
  m.grpc.preferred_ip_protocol = "ip4";
  m.grpc.service = service;
  return m;
}

struct ProbeRun {
  bool ok = false;
  Records log;
  MetricSet metrics;
  // The four serving-status series, in the protocol's order.
  std::vector<double> Statuses() {
    std::vector<double> out;
    for (const char* s : {"UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"}) {
      out.push_back(Gauge(metrics, "probe_grpc_healthcheck_response", {s}));
    }
    return out;
  }
};

// Log and metrics go to the engine without being cleared first, so use a fresh ProbeRun for each
// probe.
inline void Probe(const std::string& target, const Module& m, ProbeRun* run,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::ScopedCancel sc(cancel);
  run->ok = ProbeGRPCInto(ctx, target, run->metrics, ::probelog::ToSlog(&run->log), m);
}

}  // namespace engine::grpc::testutil
