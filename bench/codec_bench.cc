// Encoding and decoding a change batch of 1,000 HTTP checks with the
// project's codec, against protobuf's generated codec on the same message;
// prints our time over theirs for each direction.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "pb/watchmere/checks.pb.h"
#include "pb/watchmere/codec.h"

namespace {

watchmere::Changes HttpChecksBatch() {
  watchmere::Changes changes;
  for (int i = 0; i < 1000; ++i) {
    watchmere::CheckChange* change = changes.add_checks();
    change->set_operation(watchmere::CheckOperation::CHECK_ADD);
    watchmere::Check* check = change->mutable_check();
    check->set_id(-(int64_t{1000} * (40000 + i) + 7));
    check->set_tenantid(-(int64_t{1000} * (300 + i % 17) + 7));
    check->set_frequency(60000);
    check->set_timeout(3000);
    check->set_enabled(true);
    for (const char* name : {"env", "team", "service"}) {
      watchmere::Label* label = check->add_labels();
      label->set_name(name);
      label->set_value(std::string(name) + "-value-" + std::to_string(i % 13));
    }
    watchmere::HttpSettings* http = check->mutable_settings()->mutable_http();
    http->set_ipversion(watchmere::IpVersion::V4);
    http->set_method(watchmere::HttpMethod::GET);
    http->add_headers("Accept: text/html,application/json");
    http->add_headers("X-Request-Source: watchmere");
    http->set_failifnotssl(true);
    http->mutable_tlsconfig()->set_servername("service-" + std::to_string(i) + ".example.com");
    http->add_validstatuscodes(200);
    http->add_validstatuscodes(204);
    http->add_validhttpversions("HTTP/1.1");
    http->add_validhttpversions("HTTP/2.0");
    http->add_failifbodynotmatchesregexp("\"status\":\\s*\"ok\"");
    watchmere::HeaderMatch* match = http->add_failifheadermatchesregexp();
    match->set_header("Content-Type");
    match->set_regexp("text/plain");
    match->set_allowmissing(true);
    http->set_compression(watchmere::CompressionAlgorithm::gzip);
    for (int p = 1; p <= 5; ++p) check->add_probes(p * 3 + i % 7);
    check->set_target("https://service-" + std::to_string(i) + ".example.com/api/health?verbose=1");
    check->set_job("health-" + std::to_string(i));
    check->set_alertsensitivity("medium");
    check->set_created(1.7e9 + i * 0.25);
    check->set_modified(1.71e9 + i * 0.5);
  }
  changes.set_isdeltafirstbatch(true);
  return changes;
}

const watchmere::Changes& Batch() {
  static const watchmere::Changes* batch = new watchmere::Changes(HttpChecksBatch());
  return *batch;
}

const std::string& Encoded() {
  static const std::string* bytes = new std::string(watchmere::Marshal(Batch()));
  return *bytes;
}

void BM_EncodeCodec(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = watchmere::Marshal(Batch());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded().size()));
}

void BM_EncodeProtobuf(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    Batch().SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded().size()));
}

void BM_DecodeCodec(benchmark::State& state) {
  for (auto _ : state) {
    watchmere::Changes changes;
    base::Error err = watchmere::Unmarshal(Encoded(), &changes);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(changes.checks_size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded().size()));
}

void BM_DecodeProtobuf(benchmark::State& state) {
  for (auto _ : state) {
    watchmere::Changes changes;
    if (!changes.ParseFromString(Encoded())) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(changes.checks_size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded().size()));
}

BENCHMARK(BM_EncodeCodec)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeProtobuf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCodec)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeProtobuf)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of every run so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

void PrintRatio(const RatioReporter& reporter, const char* what, const std::string& ours, const std::string& theirs) {
  auto a = reporter.times.find(ours);
  auto b = reporter.times.find(theirs);
  if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
  std::printf("%s: codec / protobuf generated = %.2f\n", what, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("batch: %d checks, %zu bytes\n", Batch().checks_size(), Encoded().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "encode", "BM_EncodeCodec", "BM_EncodeProtobuf");
  PrintRatio(reporter, "decode", "BM_DecodeCodec", "BM_DecodeProtobuf");
  benchmark::Shutdown();
  return 0;
}
