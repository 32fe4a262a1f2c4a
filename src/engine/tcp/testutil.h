// Modules, runs and a line recorder for the TCP engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/prober/testutil.h"
#include "engine/tcp/tcp.h"

namespace engine::tcp::testutil {

using prober::MetricSet;
using prober::testutil::Gauge;
using prober::testutil::Records;

// An empty expect leaves qr.expect at its default, so the step sends without waiting for input;
// start_tls marks the step at which the session turns to TLS.
inline QueryResponse Step(const std::string& expect, const std::string& send, bool start_tls = false) {
  QueryResponse qr;
  if (!expect.empty()) {
    auto re = config::NewRegexp(expect);
    EXPECT_TRUE(re.Ok()) << expect;
    qr.expect = *re;
  }
  qr.send = send;
  qr.start_tls = start_tls;
  return qr;
}

inline Module MakeModule(std::vector<QueryResponse> steps = {}) {
  Module m;
  m.prober = "tcp";
  m.tcp.ip_protocol = "ip4";
  m.tcp.query_response = std::move(steps);
  return m;
}

// Use a new one for each probe: Probe hands log and metrics on without clearing them.
struct ProbeRun {
  bool ok = false;
  Records log;
  MetricSet metrics;
};

// Returns when the probe ends; the context's deadline bounds a target that does not answer, 5
// seconds unless the caller sets another.
inline void Probe(const std::string& target, const Module& m, ProbeRun* run,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::ScopedCancel sc(cancel);
  run->ok = ProbeTCPInto(ctx, target, run->metrics, ::probelog::ToSlog(&run->log), m);
}

inline std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }

// Lines a server script received, for the test to read afterwards.
struct Received {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
  }
  // Returns a copy, as a reference would be read after the lock is gone while Add may still
  // append.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

}  // namespace engine::tcp::testutil
