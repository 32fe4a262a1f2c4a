// Shared by the traceroute prober's tests: a probe log that keeps its
// records, gauge reads and one run of the prober.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/registry.h"
#include "prober/traceroute/traceroute.h"

namespace prober::traceroute {

struct Records : probelog::Logger {
  std::vector<std::vector<std::string>> records;
  base::Error fail;  // returned by every Log when set
  base::Error Log(const std::vector<std::string>& kv) override {
    records.push_back(kv);
    return fail;
  }
  // The per-hop records (those with "Level" "info").
  std::vector<std::vector<std::string>> Hops() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records) {
      if (r.size() > 1 && r[0] == "Level" && r[1] == "info") out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.size() == 4 && r[0] == "Level" && r[1] == "error" && r[2] == "msg") out.push_back(r[3]);
    }
    return out;
  }
};

// The value of a record's key; "<none>" when the key is missing.
inline std::string Field(const std::vector<std::string>& record, const std::string& key) {
  for (size_t i = 0; i + 1 < record.size(); i += 2) {
    if (record[i] == key) return record[i + 1];
  }
  return "<none>";
}

struct RunResult {
  bool success = false;
  Records log;
  metrics::Registry registry;
  std::chrono::steady_clock::duration took{};

  // The gauge's value; nullopt when it was not registered.
  std::optional<double> Gauge(const std::string& name) {
    std::vector<metrics::model::MetricFamily> fams;
    if (auto err = registry.Gather(&fams)) ADD_FAILURE() << err.Text();
    for (const auto& f : fams) {
      if (f.name == name && !f.metrics.empty()) return *f.metrics[0].gauge;
    }
    return std::nullopt;
  }
};

inline model::Check TracerouteCheck(int64_t max_hops = 0, int64_t max_unknown_hops = 0, int64_t hop_timeout_ns = 0,
                                    bool ptr = false) {
  model::Check check;
  check->set_id(1);
  check->set_tenantid(2);
  check->set_timeout(30000);
  auto* s = check->mutable_settings()->mutable_traceroute();
  s->set_maxhops(max_hops);
  s->set_maxunknownhops(max_unknown_hops);
  s->set_hoptimeout(hop_timeout_ns);
  s->set_ptrlookup(ptr);
  return check;
}

// Runs the check's prober once against target under a 30 s deadline, the
// one every traceroute check has.
inline void RunOnce(const model::Check& check, const std::string& target, RunResult* out,
                    base::Logger agent_log = base::Logger::Discard()) {
  auto p = NewProber(check, std::move(agent_log));
  ASSERT_TRUE(p.Ok()) << p.Error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  base::ScopedCancel done(cancel);
  auto start = std::chrono::steady_clock::now();
  auto r = (*p)->Probe(ctx, target, out->registry, out->log, "exec-id");
  out->took = std::chrono::steady_clock::now() - start;
  out->success = r.success;
  EXPECT_FALSE(r.duration_seconds.has_value());
}

}  // namespace prober::traceroute
