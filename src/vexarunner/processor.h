// Turns one runner run into what a prober reports: the runner's log records
// go to the check's log, its metrics become constant gauges of the run, and
// the error code decides success.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "metrics/model.h"
#include "metrics/registry.h"
#include "probelog/logger.h"
#include "vexarunner/runner.h"

namespace vexarunner {

struct ProcessResult {
  bool success = false;
  // The runner's "probe_script_duration_seconds"; 0 when it gave none.
  std::chrono::nanoseconds duration{0};
  base::Error err;
};

class Processor {
 public:
  Processor(Script script, std::shared_ptr<Runner> runner) : runner_(std::move(runner)), script_(std::move(script)) {}

  ProcessResult Run(const base::ContextPtr& ctx, metrics::Registerer& registry, probelog::Logger& probe_log,
                    const base::Logger& logger, const SecretStore& secret_store, const std::string& execution_id) const;

  const Script& GetScript() const { return script_; }

 private:
  std::shared_ptr<Runner> runner_;
  Script script_;
};

// One sample of the runner's metrics text, its name in the label "__name__".
struct Sample {
  std::vector<metrics::model::LabelPair> labels;  // "__name__" first
  double value = 0;
};
using SampleProcessor = std::function<base::Error(const metrics::model::MetricFamily&, const Sample&)>;

// Decodes the metrics text, expands every family into samples (histograms
// and summaries into buckets, quantiles, sum and count) and hands each
// sample to the processors in order.
base::Error ExtractMetricSamples(std::string_view text, const std::vector<SampleProcessor>& processors,
                                 const base::Logger& logger);

// Forwards each logfmt record of the log to the probe log, dropping debug
// records without a source. Returns the decoder's fault, if any.
base::Error VexaLogsToLogger(std::string_view logs, probelog::Logger& probe_log);

}  // namespace vexarunner
