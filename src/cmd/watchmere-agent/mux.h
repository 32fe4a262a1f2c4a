// The agent's HTTP router: greeting, metrics, readiness and, behind their
// flags, the log-level switch, the API disconnect and profiling. Every
// request is counted, timed and logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/logger.h"
#include "http/server.h"
#include "metrics/handler.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/value.h"
#include "metrics/vec.h"

namespace wmagent {

// Readiness served at "/ready". Only Set(true) has an effect: once the probe
// has registered the agent stays ready, also while it reconnects.
class ReadynessHandler {
 public:
  void Set(bool ready) {
    if (ready) v_.store(1);
  }
  bool IsReady() const { return v_.load() == 1; }

 private:
  std::atomic<int32_t> v_{0};
};

std::shared_ptr<ReadynessHandler> NewReadynessHandler();

struct PprofOpts {
  bool enabled = false;
  int64_t block_profile_rate = 0;
  int64_t mutex_profile_fraction = 0;
};

struct MuxOpts {
  base::Logger logger;
  // Used both to register the router's metrics and to gather for "/metrics".
  std::shared_ptr<metrics::Registry> prom_registerer;
  std::shared_ptr<ReadynessHandler> is_ready;
  bool change_log_level_enabled = false;
  bool disconnect_enabled = false;
  PprofOpts pprof;
  // What "/disconnect" does; by default SIGUSR1 to this process.
  std::function<base::Error()> disconnect;
};

class Mux {
 public:
  explicit Mux(MuxOpts opts);
  void ServeHTTP(const http::Request& req, http::Response& res);

 private:
  void Route(const http::Request& req, http::Response& res);
  void ServeLogger(const http::Request& req, http::Response& res);
  void ServeDisconnect(const http::Request& req, http::Response& res);

  MuxOpts opts_;
  base::Logger logger_;
  std::shared_ptr<metrics::Gauge> in_flight_requests_;
  std::shared_ptr<metrics::SummaryVec> request_duration_vec_;
  std::shared_ptr<metrics::SummaryVec> request_written_bytes_vec_;
  std::unique_ptr<metrics::ExpositionHandler> metrics_handler_;
};

std::unique_ptr<Mux> NewMux(MuxOpts opts);

// SIGUSR1 to this process: the check updater drops its API session.
base::Error SendDisconnectSignal();

}  // namespace wmagent
