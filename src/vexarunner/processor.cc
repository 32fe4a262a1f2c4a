/*
 * Runs a script through a runner and turns the response into probe log records, gauges in the
 * caller's registry and a verdict with a duration. Run takes the response in a fixed order, logs
 * first, then metrics, then registration, so a run that breaks off on the way registers nothing.
 * The metrics text is flattened into samples, and each goes through two processors in turn: one
 * builds gauges, the other picks out the script's duration. Forwarded records, notices about
 * refused samples and the closing diagnostic share one probe log, so the order of the steps shows
 * there.
 */
#include "vexarunner/processor.h"

#include <cmath>
#include <map>
#include <set>

#include "base/format.h"
#include "base/logfmt.h"
#include "metrics/collector.h"
#include "metrics/desc.h"
#include "metrics/text.h"
#include "metrics/value.h"

namespace vexarunner {

namespace {

using metrics::model::LabelPair;
using metrics::model::MetricFamily;
using metrics::model::MetricType;

// IsAgentSeries does not refuse this name, so the sample sets the run's duration and also stays a
// gauge in the registry.
constexpr std::string_view kDurationSample = "probe_script_duration_seconds";

// Series the agent writes itself for every run: a runner series of these
// names would collide with them in the payload.
bool IsAgentSeries(std::string_view name) {
  return name == "probe_success" || name == "probe_duration_seconds" || name == "wm_check_info";
}

// The constant metrics of one run, emitted in the order they were made.
// Describing nothing makes it an unchecked collector.
class CustomCollector : public metrics::Collector {
 public:
  // The registry learns no names here at registration, so clashes between series have to be kept
  // out earlier, which SampleCollector::Process does before it calls Add.
  void Describe(std::vector<metrics::DescPtr>*) const override {}
  void Collect(metrics::MetricSink& sink) const override {
    for (const auto& m : metrics_) sink.Add(*m);
  }
  void Add(metrics::MetricPtr m) { metrics_.push_back(std::move(m)); }

 private:
  std::vector<metrics::MetricPtr> metrics_;
};

std::string SeriesText(const Sample& s) {
  std::string out = s.labels.empty() ? std::string() : s.labels[0].value;
  out += "{";
  for (size_t i = 1; i < s.labels.size(); ++i) {
    if (i > 1) out += ",";
    out += s.labels[i].name + "=" + base::Quote(s.labels[i].value);
  }
  return out + "}";
}

// Makes every sample a constant gauge of its own name. Samples that would
// make the store refuse the whole payload are dropped with a record in the
// check's log: a series seen before in this run, a name the agent writes
// itself, and a name seen before with other help text.
class SampleCollector {
 public:
  SampleCollector(probelog::Logger& probe_log) : probe_log_(probe_log) {}

  // A refused sample goes through Drop, which returns no error, so the run goes on. Only a missing
  // name or a metric that cannot be built returns an error, and that ends the extraction. The
  // first sample of a name fixes its help text, and the first of a series fixes its value.
  base::Error Process(const MetricFamily& family, const Sample& sample) {
    if (sample.labels.empty() || sample.labels[0].name != "__name__") return base::New("missing metric name");
    const std::string& name = sample.labels[0].value;
    if (IsAgentSeries(name)) return Drop(sample, "collides with a series of the agent");
    std::string key = name;
    metrics::Labels const_labels;
    for (size_t i = 1; i < sample.labels.size(); ++i) {
      // The byte 0xff never occurs in valid UTF-8, so it keeps names and values apart: a=bc and
      // ab=c would otherwise both add "abc" to the key.
      key += '\xff' + sample.labels[i].name + '\xff' + sample.labels[i].value;
      const_labels.emplace(sample.labels[i].name, sample.labels[i].value);
    }
    // For a known name emplace changes nothing and returns the stored help text for comparison.
    // The check uses the sample's full name, so a summary s, which expands to s_sum, can clash
    // with a separate family s_sum.
    if (auto [it, fresh] = help_.emplace(name, family.help); !fresh && it->second != family.help)
      return Drop(sample, "same name with other help text");
    if (!series_.insert(key).second) return Drop(sample, "duplicate series");
    // All labels are constant, so the lists of variable labels and their values stay empty. The
    // family's type is not consulted: counters, buckets and quantiles come out as gauges too.
    auto m = metrics::NewConstMetric(metrics::NewDesc(name, family.help, {}, const_labels), metrics::ValueType::kGauge,
                                     sample.value, {});
    if (!m.Ok()) return base::Wrap("creating prometheus metric", m.Error());
    collector_->Add(*m);
    return base::Error();
  }

  // Ownership is shared because the registry collects after Run has returned and its
  // SampleCollector is gone.
  std::shared_ptr<CustomCollector> Collector() const { return collector_; }

 private:
  base::Error Drop(const Sample& sample, const char* reason) {
    base::IgnoreError(probe_log_.Log({"level", "warn", "msg", "dropping series from runner output", "series",
                                      SeriesText(sample), "reason", reason}),
                      "a refused record is lost; the run goes on");
    return base::Error();
  }

  probelog::Logger& probe_log_;
  std::shared_ptr<CustomCollector> collector_ = std::make_shared<CustomCollector>();
  std::set<std::string> series_;
  std::map<std::string, std::string> help_;
};

// Takes the script's duration from its sample. Runner output is outside
// input: a value that is not a finite number of seconds within the range of
// a duration is refused with a record instead of converted.
class DurationCollector {
 public:
  explicit DurationCollector(probelog::Logger& probe_log) : probe_log_(probe_log) {}

  // No path returns an error, so a bad duration cannot fail the run. A valid sample overwrites the
  // one before it, while a refused one leaves the earlier value in place.
  base::Error Process(const MetricFamily&, const Sample& sample) {
    if (sample.labels.empty() || sample.labels[0].value != kDurationSample) return base::Error();
    // 1.5 seconds become 1.5e9 ns. A finite sample can still overflow here, as 1e300 does, so the
    // check looks at the product. It has to come before the cast, since converting NaN or an
    // out-of-range double to an integer is undefined behaviour.
    double ns = sample.value * 1e9;
    // 9.2e18 stays below 2^63 after rounding to a double.
    if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) {
      base::IgnoreError(probe_log_.Log({"level", "warn", "msg", "ignoring invalid script duration", "value",
                                        base::FormatFloat(sample.value)}),
                        "a refused record is lost; the run goes on");
      return base::Error();
    }
    duration_ = std::chrono::nanoseconds(static_cast<int64_t>(ns));
    return base::Error();
  }
  std::chrono::nanoseconds Duration() const { return duration_; }

 private:
  probelog::Logger& probe_log_;
  std::chrono::nanoseconds duration_{0};
};

// The samples of one family, in the order of its metrics.
base::Error ExpandFamily(const MetricFamily& f, const std::function<base::Error(Sample)>& emit) {
  auto make = [](const std::string& name, const std::vector<LabelPair>& labels, double value) {
    Sample s;
    s.labels.reserve(labels.size() + 2);
    s.labels.push_back({"__name__", name});
    s.labels.insert(s.labels.end(), labels.begin(), labels.end());
    s.value = value;
    return s;
  };
  auto with = [](std::vector<LabelPair> labels, const char* name, double v) {
    labels.push_back({name, base::FormatFloat(v)});
    return labels;
  };
  for (const auto& m : f.metrics) {
    // Carries the last emit of a case to the check after the switch. Earlier emits return at once
    // on failure, so the first error stops the expansion.
    base::Error err;
    switch (f.type) {
      case MetricType::kCounter:
        if (!m.counter) return base::New("counter " + f.name + " without value");
        err = emit(make(f.name, m.labels, *m.counter));
        break;
      case MetricType::kGauge:
        if (!m.gauge) return base::New("gauge " + f.name + " without value");
        err = emit(make(f.name, m.labels, *m.gauge));
        break;
      case MetricType::kUntyped:
        if (!m.untyped) return base::New("untyped " + f.name + " without value");
        err = emit(make(f.name, m.labels, *m.untyped));
        break;
      case MetricType::kSummary:
        if (!m.summary) return base::New("summary " + f.name + " without value");
        for (const auto& q : m.summary->quantiles) {
          if ((err = emit(make(f.name, with(m.labels, "quantile", q.quantile), q.value)))) return err;
        }
        if ((err = emit(make(f.name + "_sum", m.labels, m.summary->sample_sum)))) return err;
        err = emit(make(f.name + "_count", m.labels, static_cast<double>(m.summary->sample_count)));
        break;
      case MetricType::kHistogram: {
        if (!m.histogram) return base::New("histogram " + f.name + " without value");
        bool inf_seen = false;
        for (const auto& b : m.histogram->buckets) {
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
          if ((err = emit(make(f.name + "_bucket", with(m.labels, "le", b.upper_bound),
                               static_cast<double>(b.cumulative_count)))))
            return err;
        }
        // The +Inf bucket counts every observation, so when the text has none it is made from the
        // sample count: buckets 0.5 and 1 with a count of 3 gain le="+Inf" with 3.
        if (!inf_seen) {
          if ((err = emit(make(f.name + "_bucket", with(m.labels, "le", INFINITY),
                               static_cast<double>(m.histogram->sample_count)))))
            return err;
        }
        if ((err = emit(make(f.name + "_sum", m.labels, m.histogram->sample_sum)))) return err;
        err = emit(make(f.name + "_count", m.labels, static_cast<double>(m.histogram->sample_count)));
        break;
      }
    }
    if (err) return err;
  }
  return base::Error();
}

// The processing error that a failed step sets; wrapped in a struct so the
// expansion can tell the processors' errors from its own.
struct ProcessorFailure {
  base::Error err;
};

}  // namespace

base::Error ExtractMetricSamples(std::string_view text, const std::vector<SampleProcessor>& processors,
                                 const base::Logger& logger) {
  auto families = metrics::ParseText(text);
  if (!families.Ok()) {
    logger.Error("decoding prometheus metrics", {{"error", families.Error()}});
    return base::Wrap("decoding prometheus metrics", families.Error());
  }
  for (const auto& f : *families) {
    ProcessorFailure failure;
    // ExpandFamily returns its own errors and those of the callback alike, so the callback also
    // notes a processor's error in failure. That one reaches the caller unwrapped, while an
    // expansion error gets the prefix "extracting samples".
    base::Error err = ExpandFamily(f, [&](Sample s) {
      for (const auto& p : processors) {
        if (auto e = p(f, s)) {
          failure.err = e;
          return e;
        }
      }
      return base::Error();
    });
    if (failure.err) {
      logger.Error("processing samples", {{"error", failure.err}});
      return failure.err;
    }
    if (err) {
      logger.Error("extracting samples", {{"error", err}});
      return base::Wrap("extracting samples", err);
    }
  }
  return base::Error();
}

base::Error VexaLogsToLogger(std::string_view logs, probelog::Logger& probe_log) {
  base::LogfmtDecoder d(logs);
  std::vector<std::string> keyvals;
  // Keys and values alternate in keyvals, hence the step of two. A repeated key counts with its
  // last value, so level=debug followed by level=info is kept, and an empty source counts as none.
  // The views point into keyvals and end with its next clear().
  auto flush = [&] {
    std::string_view level, source;
    for (size_t i = 0; i + 1 < keyvals.size(); i += 2) {
      if (keyvals[i] == "level") level = keyvals[i + 1];
      if (keyvals[i] == "source") source = keyvals[i + 1];
    }
    if (!(level == "debug" && source.empty())) {
      base::IgnoreError(probe_log.Log(keyvals), "a refused record is lost; the run goes on");
    }
  };
  while (d.ScanRecord()) {
    keyvals.clear();
    while (d.ScanKeyval()) {
      keyvals.push_back(d.Key());
      keyvals.push_back(d.Value());
    }
    // A faulty record's pairs read before the fault go out too.
    flush();
    if (d.Err()) break;
  }
  // A fault can also make ScanRecord return false, for instance on an overlong line, so the error
  // is read again after the loop.
  return d.Err();
}

ProcessResult Processor::Run(const base::ContextPtr& ctx, metrics::Registerer& registry, probelog::Logger& probe_log,
                             const base::Logger& logger, const SecretStore& secret_store,
                             const std::string& execution_id) const {
  auto runner = runner_->WithLogger(logger);
  auto resp = runner->Run(ctx, script_, secret_store, execution_id);
  if (!resp.Ok()) {
    logger.Debug("vexa script exited with error code", {{"error", resp.Error()}});
    return {false, {}, resp.Error()};
  }
  const RunResponse& r = *resp;
  // Either both texts are set or neither is. This check precedes the diagnostic and the log
  // forwarding, so a response refused here leaves nothing in the probe log.
  if (r.error.empty() != r.error_code.empty()) {
    return {false,
            {},
            base::WrapText(ErrBuggyRunner().Text() + ": only one of error (" + base::Quote(r.error) +
                               ") and errorCode (" + base::Quote(r.error_code) + ") is non-empty",
                           ErrBuggyRunner())};
  }

  // With an error code, the last record of the check's log says why the
  // script did not succeed, however processing ends.
  struct Diagnostic {
    const RunResponse& r;
    probelog::Logger& probe_log;
    const base::Logger& logger;
    // Runs on each return below the declaration, after the records written by the steps in
    // between. The object is destroyed before resp, so its reference to the response is still
    // valid here.
    ~Diagnostic() {
      if (r.error_code.empty()) return;
      if (auto err = probe_log.Log({"level", "error", "msg", "script did not execute successfully", "error", r.error,
                                    "errorCode", r.error_code}))
        logger.Error("sending diagnostic log", {{"error", err}});
    }
  } diagnostic{r, probe_log, logger};

  if (auto err = VexaLogsToLogger(r.logs, probe_log)) {
    logger.Debug("cannot load logs to logger", {{"error", err}});
    return {false, {}, err};
  }

  SampleCollector samples(probe_log);
  DurationCollector duration(probe_log);
  // A sample dropped by the first processor still reaches the second, because Drop reports no
  // error. With the same duration series given twice, the gauge keeps the first value and the
  // duration takes the last.
  std::vector<SampleProcessor> processors = {
      [&](const MetricFamily& f, const Sample& s) { return samples.Process(f, s); },
      [&](const MetricFamily& f, const Sample& s) { return duration.Process(f, s); },
  };
  if (auto err = ExtractMetricSamples(r.metrics, processors, logger)) {
    logger.Debug("cannot extract metric samples", {{"error", err}});
    return {false, {}, err};
  }
  if (auto err = registry.Register(samples.Collector())) {
    logger.Error("cannot register collector", {{"error", err}});
    return {false, {}, err};
  }

  const std::string& code = r.error_code;
  if (code.empty()) return {true, duration.Duration(), {}};
  // For these codes the check fails without an error, and the diagnostic record carries the
  // reason. Any other non-empty code also sets an error that matches ErrFromRunner. The duration
  // is returned either way.
  if (code == "user" || code == "failed" || code == "killed" || code == "aborted" || code == "timeout")
    return {false, duration.Duration(), {}};
  return {false, duration.Duration(),
          base::WrapText(ErrFromRunner().Text() + ": " + code + ": " + r.error, ErrFromRunner())};
}

}  // namespace vexarunner
