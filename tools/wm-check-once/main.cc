// wm-check-once: runs one check once and prints what a scheduled run would
// report: success, duration, the run's metrics in text exposition and the
// check's log records (logfmt).
//
//   wm-check-once [-probe-id N] [-secret name=value]... [-debug] CHECK.json|-
//
// The check is the API's JSON form (global identifiers). Secrets named with
// -secret stand in for the tenant's secrets manager.
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/logfmt.h"
#include "base/logger.h"
#include "metrics/registry.h"
#include "metrics/text.h"
#include "metrics/value.h"
#include "model/check.h"
#include "pb/watchmere/enums.h"
#include "prober/factory.h"
#include "prober/interpolation/interpolation.h"
#include "prober/reserved_headers.h"

namespace {

// Ignores the context and the tenant id, so a lookup depends on the name alone. A missing name is
// an error rather than an empty value.
class FixedSecrets : public prober::interpolation::SecretProvider {
 public:
  // Filled while main parses the arguments, before the factory receives the provider; a repeated
  // name keeps its last value.
  std::map<std::string, std::string> values;
  base::Result<std::string> GetSecretValue(const base::ContextPtr&, int64_t, const std::string& name) override {
    auto it = values.find(name);
    if (it == values.end()) return base::New("secret " + base::Quote(name) + " not given with -secret");
    return it->second;
  }
};

// Collects the run's records as logfmt lines.
class LogfmtRecords : public probelog::Logger {
 public:
  std::vector<std::string> lines;
  base::Error Log(const std::vector<std::string>& kv) override {
    // Keys and values alternate in kv, so an odd count would make the loop below read past the
    // end.
    if (kv.size() % 2 != 0) return base::New("expected even number of keyvals, got " + std::to_string(kv.size()));
    base::KeyValues kvs;
    for (size_t i = 0; i < kv.size(); i += 2) kvs.emplace_back(kv[i], kv[i + 1]);
    auto line = base::EncodeLogfmt(kvs);
    // A record that cannot be encoded is reported to the caller and adds nothing to lines.
    if (!line.Ok()) return line.Error();
    lines.push_back(*line);
    return {};
  }
};

// Returns 2, which main passes on as the exit code; 1 means the run could not be set up or
// reported, 3 that the probe failed.
int Usage() {
  std::fprintf(stderr, "usage: wm-check-once [-probe-id N] [-secret name=value]... [-debug] CHECK.json|-\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto secrets = std::make_shared<FixedSecrets>();
  int64_t probe_id = 0;
  bool debug = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag that needs a value but comes last fails the i + 1 test, falls through to the final
    // branch and ends in Usage.
    if (a == "-probe-id" && i + 1 < argc) {
      probe_id = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "-secret" && i + 1 < argc) {
      std::string kv = argv[++i];
      // Splits at the first equals sign, so a value may contain more of them: tok=a=b stores a=b
      // under tok.
      auto eq = kv.find('=');
      if (eq == std::string::npos) return Usage();
      secrets->values[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "-debug") {
      debug = true;
    } else if (path.empty() && (a == "-" || a[0] != '-')) {
      path = a;
    } else {
      return Usage();
    }
  }
  if (path.empty()) return Usage();

  std::stringstream ss;
  // A single dash reads the check from standard input until it ends.
  if (path == "-") {
    ss << std::cin.rdbuf();
  } else {
    std::ifstream in(path);
    if (!in) {
      std::fprintf(stderr, "E: cannot read %s\n", path.c_str());
      return 1;
    }
    ss << in.rdbuf();
  }
  watchmere::Check api;
  google::protobuf::util::JsonParseOptions opts;
  // Fields the Check message does not declare are skipped instead of failing the parse.
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(ss.str(), &api, opts);
  if (!st.ok()) {
    std::fprintf(stderr, "E: invalid check JSON: %s\n", st.ToString().c_str());
    return 1;
  }
  model::Check check;
  if (auto err = check.FromSM(api)) {
    std::fprintf(stderr, "E: %s\n", err.Text().c_str());
    return 1;
  }

  base::Logger::Options lo;
  // Affects only the agent's log on stderr. The check's own records are collected separately and
  // printed whatever their level.
  lo.level = debug ? base::Level::kDebug : base::Level::kWarn;
  base::Logger agent_log(base::FdSink(2), "wm-check-once", lo);

  auto [owner_ctx, stop_owner] = base::WithCancel(base::Background());
  base::ScopedCancel stop(stop_owner);
  // An empty settings object counts as present but serialises to zero bytes, so both tests are
  // needed.
  if (!check->has_settings() || check->settings().ByteSizeLong() == 0) {
    std::fprintf(stderr, "E: check has no settings\n");
    return 1;
  }
  // The agent's own factory, so every check type the agent runs runs here.
  auto made = prober::NewProberFactory(nullptr, probe_id, nullptr, secrets)->New(owner_ctx, agent_log, check);
  if (!made.Ok()) {
    std::fprintf(stderr, "E: %s\n", made.Error().Text().c_str());
    return 1;
  }
  std::unique_ptr<prober::Prober> p = std::move(made->prober);
  const std::string target = made->target;

  // In milliseconds: 3000 gives three seconds, while zero or a negative value falls back to ten.
  auto timeout = std::chrono::milliseconds(check->timeout() > 0 ? check->timeout() : 10000);
  // The deadline starts counting here, after the prober is built, so construction does not use up
  // the check's time.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  metrics::Registry registry;
  LogfmtRecords records;
  auto start = std::chrono::steady_clock::now();
  const prober::ProbeResult result = p->Probe(ctx, target, registry, records, "00000000-0000-4000-8000-000000000000");
  const bool success = result.success;
  // Prefers the duration the prober reports; the wall-clock time around Probe serves only when it
  // reports none.
  const double duration =
      result.duration_seconds.value_or(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  cancel();

  metrics::GaugeOpts so{.name = "probe_success", .help = "Displays whether or not the probe was a success"};
  auto success_gauge = metrics::NewGauge(so);
  success_gauge->Set(success ? 1 : 0);
  metrics::GaugeOpts dopts{.name = "probe_duration_seconds",
                           .help = "Returns how long the probe took to complete in seconds"};
  auto duration_gauge = metrics::NewGauge(dopts);
  duration_gauge->Set(duration);
  // These two join the registry the probe was given, so they must be set and registered before
  // Gather for the report to include them.
  registry.MustRegister(success_gauge, duration_gauge);

  std::vector<metrics::model::MetricFamily> families;
  if (auto err = registry.Gather(&families)) {
    std::fprintf(stderr, "E: gathering metrics: %s\n", err.Text().c_str());
    return 1;
  }
  std::string text;
  if (auto err = metrics::WriteText(families, &text)) {
    std::fprintf(stderr, "E: writing metrics: %s\n", err.Text().c_str());
    return 1;
  }
  // The report goes to stdout and errors to stderr, so the two can be redirected apart.
  std::printf("success: %s\nduration_seconds: %s\n\n# metrics\n%s\n# logs\n", success ? "true" : "false",
              base::FormatFloat(duration, 'g', -1).c_str(), text.c_str());
  for (const auto& line : records.lines) std::printf("%s\n", line.c_str());
  // A failed probe still prints its full report; only the exit code differs.
  return success ? 0 : 3;
}
