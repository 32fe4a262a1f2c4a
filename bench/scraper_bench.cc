// Scraper costs.
//
//   scraper_bench [iterations] [run|idle|ran [scrapers]]
//
// run:  one HTTP-sized run (30 gauges, one histogram, 10 log records) turned
//       into its remote-write series and log stream, per run, beside the
//       nearest baseline: gathering the same metrics and writing them in the
//       text exposition format, as an exporter does per scrape. The push
//       encodings of the payload are timed on their own.
// engine: the same for the gauges of a plain HTTP run as the HTTP engine
//       records and registers them (15 series), with the records it writes
//       through its structured logger (7 log records), alone.
// idle: resident memory and threads of N scheduled checks (10,000 by
//       default), each a timer of the scheduler waiting for its first run.
// ran:  the same after one run of each, with what a scraper keeps between
//       runs.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logfmt.h"
#include "engine/prober/http.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/text.h"
#include "metrics/value.h"
#include "metrics/vec.h"
#include "probelog/logger.h"
#include "prom/types.h"
#include "scraper/scraper.h"
#include "varn/push.h"

namespace {

using namespace std::chrono;

// Figures from a failed step would be wrong, so a failure ends the program.
void Must(const base::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

// Registers what an HTTP probe registers: 25 plain gauges, one gauge vector
// of 5 phases (30 series in all), one histogram; writes 8 records.
void HttpSizedRun(metrics::Registerer& r, probelog::Logger& log) {
  static const char* k_names[] = {"probe_http_status_code",
                                  "probe_http_content_length",
                                  "probe_http_uncompressed_body_length",
                                  "probe_http_redirects",
                                  "probe_http_ssl",
                                  "probe_http_version",
                                  "probe_failed_due_to_regex",
                                  "probe_http_last_modified_timestamp_seconds",
                                  "probe_ssl_earliest_cert_expiry",
                                  "probe_ssl_last_chain_expiry_timestamp_seconds",
                                  "probe_tls_version_info",
                                  "probe_ip_protocol",
                                  "probe_ip_addr_hash",
                                  "probe_dns_lookup_time_seconds",
                                  "probe_http_got_conn_seconds",
                                  "probe_http_response_bytes",
                                  "probe_http_request_bytes",
                                  "probe_http_header_bytes",
                                  "probe_http_retry_count",
                                  "probe_http_body_match",
                                  "probe_http_header_match",
                                  "probe_http_cache_hit",
                                  "probe_http_compressed",
                                  "probe_http_final_url_hash",
                                  "probe_http_connect_reused"};
  for (const char* name : k_names) {
    auto g = metrics::NewGauge({.name = name, .help = "help text for the gauge"});
    g->Set(12.5);
    r.MustRegister(g);
  }
  auto phases = metrics::NewGaugeVec({.name = "probe_http_duration_seconds", .help = "Duration by phase"}, {"phase"});
  for (const char* p : {"resolve", "connect", "tls", "processing", "transfer"}) phases->WithLabelValues({p})->Set(0.01);
  r.MustRegister(phases);
  auto h = metrics::NewHistogram({.name = "probe_http_body_read_seconds", .help = "Body read times"});
  h->Observe(0.02);
  r.MustRegister(h);
  for (int i = 0; i < 8; ++i) {
    Must(log.Log({"level", "DEBUG", "msg", "Received HTTP response", "time", "2024-01-02T03:04:05.123456789Z",
                  "status_code", "200", "url", "https://example.org/health?x=1", "phase", "transfer"}),
         "probe log");
  }
}

// The gauges of a plain HTTP run, recorded and registered as the HTTP
// engine does it; writes 8 records.
void EngineHttpRun(metrics::Registerer& r, probelog::Logger& log) {
  engine::prober::MetricSet set;
  const char* phase = "probe_http_duration_seconds";
  set.Register(phase, "Duration of http request by phase, summed over all redirects", {"phase"});
  set.Register("probe_http_content_length", "Length of http content response");
  set.Register("probe_http_uncompressed_body_length", "Length of uncompressed response body");
  set.Register("probe_http_redirects", "The number of redirects");
  set.Register("probe_http_ssl", "Indicates if SSL was used for the final redirect");
  set.Register("probe_http_status_code", "Response HTTP status code");
  set.Register("probe_http_version", "Returns the version of HTTP of the probe response");
  set.Register("probe_failed_due_to_regex", "Indicates if probe failed due to regex");
  set.Register("probe_ip_protocol", "Specifies whether probe ip protocol is IP4 or IP6");
  set.Register("probe_dns_lookup_time_seconds", "Returns the time taken for probe dns lookup in seconds");
  set.Register("probe_ip_addr_hash",
               "Specifies the hash of IP address. It's useful to detect if the IP address changes.");
  for (const char* p : {"resolve", "connect", "processing", "transfer"}) set.With(phase, {p}) = 0.001;
  set.With(phase, {"tls"}) = 0;
  set.Set("probe_http_status_code", 200);
  set.Set("probe_http_content_length", 612);
  set.Set("probe_http_uncompressed_body_length", 612);
  set.Set("probe_http_version", 1.1);
  set.Set("probe_ip_protocol", 4);
  set.Set("probe_dns_lookup_time_seconds", 0.0002);
  set.Set("probe_ip_addr_hash", 3.5e9);
  engine::prober::RegisterMetricSet(std::move(set), r);
  // The records of a plain HTTP run, through the structured logger as the
  // engine writes them.
  const auto slog = probelog::ToSlog(&log);
  slog.Debug("Resolving target address", {{"target", "127.0.0.1"}, {"ip_protocol", "ip6"}});
  slog.Debug("Resolved target address", {{"target", "127.0.0.1"}, {"ip", "127.0.0.1"}});
  slog.Debug("Making HTTP request", {{"url", "http://127.0.0.1:8080/ok"}, {"host", "127.0.0.1:8080"}});
  slog.Debug("Received HTTP response", {{"status_code", 200}});
  const auto t = probelog::Time::Now();
  slog.Debug("Response timings for roundtrip", {{"roundtrip", 0},
                                                {"start", t},
                                                {"dnsDone", t},
                                                {"connectDone", t},
                                                {"gotConn", t},
                                                {"responseStart", t},
                                                {"tlsStart", probelog::Time{}},
                                                {"tlsDone", probelog::Time{}},
                                                {"end", t}});
}

using RunFn = void (*)(metrics::Registerer&, probelog::Logger&);

class StubProber : public prober::Prober {
 public:
  explicit StubProber(RunFn run) : run_(run) {}
  std::string Name() const override { return "http"; }
  prober::ProbeResult Probe(const base::ContextPtr&, const std::string&, metrics::Registerer& r, probelog::Logger& log,
                            const std::string&) override {
    run_(r, log);
    return {.success = true, .duration_seconds = 0.12};
  }

 private:
  RunFn run_;
};

class StubFactory : public prober::ProberFactory {
 public:
  explicit StubFactory(RunFn run = HttpSizedRun) : run_(run) {}
  base::Result<prober::NewProberResult> New(const base::ContextPtr&, base::Logger,
                                            const model::Check& check) const override {
    return prober::NewProberResult{std::make_unique<StubProber>(run_), check->target()};
  }

 private:
  RunFn run_;
};

struct Stubs : scraper::LabelsLimiter,
               scraper::TenantLabelMode,
               scraper::TenantCals,
               scraper::Telemeter,
               pusher::Publisher {
  base::Result<int64_t> MetricLabels(const base::ContextPtr&, scraper::GlobalID) override { return int64_t{22}; }
  base::Result<int64_t> LogLabels(const base::ContextPtr&, scraper::GlobalID) override { return int64_t{15}; }
  scraper::LabelModeResult ForTenant(const base::ContextPtr&, scraper::GlobalID) override {
    return {watchmere::LABEL_MODE_DUAL_WRITE, {}};
  }
  base::Result<std::vector<std::string>> CostAttributionLabels(const base::ContextPtr&, scraper::GlobalID) override {
    return std::vector<std::string>{};
  }
  void AddExecution(const scraper::Execution&) override {}
  void Publish(std::shared_ptr<const pusher::Payload>) override { ++published; }
  std::atomic<long> published{0};
};

model::Check MakeCheck(int64_t id, int64_t frequency_ms, int64_t offset_ms) {
  model::Check c;
  c->set_id(id);
  c->set_tenantid(1000 + id % 50);
  c.SetRegionId(3);
  c->set_frequency(frequency_ms);
  c->set_offset(offset_ms);
  c->set_timeout(10000);
  c->set_target("https://example.org/health?x=1");
  c->set_job("health of example.org");
  c->set_modified(1700000000.25);
  for (const char* name : {"team", "env", "service"}) {
    auto* l = c->add_labels();
    l->set_name(name);
    l->set_value("value-of-" + std::string(name));
  }
  auto* http = c->mutable_settings()->mutable_http();
  http->add_headers("Accept: application/json");
  http->add_validstatuscodes(200);
  return c;
}

std::shared_ptr<scraper::Scraper> MakeScraper(const std::shared_ptr<Stubs>& s, const model::Check& check,
                                              RunFn run = HttpSizedRun) {
  scraper::ScraperOpts o;
  o.probe.set_id(42);
  o.probe.set_name("probe-eu-west");
  o.probe.set_region("EMEA");
  o.probe.set_latitude(52.5f);
  o.probe.set_longitude(13.4f);
  o.publisher = s;
  o.probe_factory = std::make_shared<StubFactory>(run);
  o.labels_limiter = s;
  o.labelling_mode = s;
  o.telemeter = s;
  o.cost_attribution_labels = s;
  auto r = scraper::NewWithOpts(base::Background(), check, std::move(o));
  if (!r.Ok()) {
    std::fprintf(stderr, "scraper: %s\n", r.Error().Text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

double PerRunMicros(int iterations, const std::function<void()>& fn) {
  for (int i = 0; i < iterations / 10 + 1; ++i) fn();  // warm up
  auto start = steady_clock::now();
  for (int i = 0; i < iterations; ++i) fn();
  return duration<double, std::micro>(steady_clock::now() - start).count() / iterations;
}

void BenchRun(int iterations) {
  auto s = std::make_shared<Stubs>();
  auto sc = MakeScraper(s, MakeCheck(1, 60000, 1000));
  const auto ctx = base::Background();
  const auto t = system_clock::now();

  size_t entries = 0;
  double run = PerRunMicros(iterations, [&] {
    auto r = sc->CollectData(ctx, t);
    entries = r.payload->Streams()[0].entries_size();
  });
  // Counted outside the loop: a run's series are decoded only when asked for.
  const size_t series = sc->CollectData(ctx, t).payload->Metrics().size();

  // Baseline: the same metrics gathered and written as text.
  size_t text_bytes = 0, text_series = 0;
  double text = PerRunMicros(iterations, [&] {
    metrics::Registry reg;
    std::string buf;
    struct Adapter : probelog::Logger {
      std::string* out;
      base::Error Log(const std::vector<std::string>& kv) override {
        base::KeyValues kvs;
        for (size_t i = 0; i + 1 < kv.size(); i += 2) kvs.emplace_back(kv[i], kv[i + 1]);
        base::LogfmtLogger l(out);
        return l.Log(kvs);
      }
    } log;
    log.out = &buf;
    HttpSizedRun(reg, log);
    std::vector<metrics::model::MetricFamily> fams;
    Must(reg.Gather(&fams), "gather");
    text_series = 0;
    for (const auto& f : fams) {
      for (const auto& m : f.metrics) text_series += m.histogram ? m.histogram->buckets.size() + 3 : 1;
    }
    std::string out;
    Must(metrics::WriteText(fams, &out), "text exposition");
    text_bytes = out.size();
  });

  auto payload = sc->CollectData(ctx, t).payload;
  size_t rw_bytes = 0, push_bytes = 0;
  double encode = PerRunMicros(iterations, [&] {
    std::string rw, push;
    prom::AppendWriteRequest(payload->Metrics(), &rw);
    Must(varn::AppendPushRequest(payload->Streams(), &push), "push request");
    rw_bytes = rw.size();
    push_bytes = push.size();
  });

  std::printf("one HTTP-sized run: %zu series, %zu log entries\n", series, entries);
  std::printf("  scraper run (registry, derived metrics, series, log stream): %8.1f us/run, %.2f us/series\n", run,
              run / series);
  std::printf("  baseline: gather + text exposition (%zu series, %zu bytes):   %8.1f us/run, %.2f us/series\n",
              text_series, text_bytes, text, text / text_series);
  std::printf("  ratio per series: %.2f\n", (run / series) / (text / text_series));
  std::printf("  push encodings of the payload (%zu + %zu bytes):           %8.1f us/run\n", rw_bytes, push_bytes,
              encode);
}

// A scraper run of the HTTP engine's gauges, check every 10 s (run labels
// and gauges kept), on its own: the part a run of an HTTP check adds to
// the prober.
void BenchEngineRun(int iterations) {
  auto s = std::make_shared<Stubs>();
  auto sc = MakeScraper(s, MakeCheck(1, 10000, 1000), EngineHttpRun);
  const auto ctx = base::Background();
  const auto t = system_clock::now();
  double run = PerRunMicros(iterations, [&] { sc->CollectData(ctx, t); });
  const size_t series = sc->CollectData(ctx, t).payload->Metrics().size();
  std::printf("one run of the HTTP engine's gauges: %zu series\n", series);
  std::printf("  scraper run (registry, derived metrics, series, log stream): %8.1f us/run\n", run);
}

// A number from /proc/self/status ("VmRSS:" in KiB, "Threads:").
long ProcStatus(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

long RssKiB() { return ProcStatus("VmRSS:"); }

// Bytes handed out by malloc, in every arena: what is kept, without the
// arenas' free space.
long HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long>(mi.uordblks + mi.hblkhd);
}

// Resident memory and threads of n scheduled checks: waiting for their first
// run, or (ran) after one run each, keeping what they keep between runs.
void BenchIdle(int n, bool ran) {
  auto s = std::make_shared<Stubs>();
  std::vector<model::Check> checks;
  checks.reserve(n);
  // A negative offset is due at once.
  for (int i = 0; i < n; ++i) checks.push_back(MakeCheck(i + 1, 3600000, ran ? -1 : 3600000));
  // Warm the allocator and the thread machinery so the first scraper pays
  // no one-off costs.
  {
    auto warm = MakeScraper(s, MakeCheck(0, 3600000, -1));
    warm->Start(base::Background());
    while (s->published == 0) std::this_thread::sleep_for(milliseconds(1));
    warm->Stop();
    warm->Wait();
  }
  s->published = 0;
  const long before = RssKiB();
  const long heap_before = HeapInUse();
  std::vector<std::shared_ptr<scraper::Scraper>> scrapers;
  scrapers.reserve(n);
  for (const auto& c : checks) {
    scrapers.push_back(MakeScraper(s, c));
    scrapers.back()->Start(base::Background());
  }
  while (ran && s->published < n) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(seconds(1));  // every timer is armed
  const long after = RssKiB();
  const long heap = HeapInUse() - heap_before;
  std::printf("%s scrapers: %d, resident %+ld KiB, %.1f KiB per scraper, threads %ld\n", ran ? "ran-once" : "idle", n,
              after - before, static_cast<double>(after - before) / n, ProcStatus("Threads:"));
  std::printf("  heap in use %+ld KiB, %.2f KiB per scraper\n", heap / 1024, static_cast<double>(heap) / 1024 / n);
  auto stop_start = steady_clock::now();
  for (auto& sc : scrapers) sc->Stop();
  for (auto& sc : scrapers) sc->Wait();
  scrapers.clear();
  std::printf("  stopping all: %.0f ms\n", duration<double, std::milli>(steady_clock::now() - stop_start).count());
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string which = argc > 2 ? argv[2] : "";
  if (which.empty() || which == "run") BenchRun(iterations);
  if (which.empty() || which == "engine") BenchEngineRun(iterations);
  const int n = argc > 3 ? std::atoi(argv[3]) : 10000;
  if (which.empty() || which == "idle") BenchIdle(n, false);
  if (which.empty() || which == "ran") BenchIdle(n, true);
  return 0;
}
