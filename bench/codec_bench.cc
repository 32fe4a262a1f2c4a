// Encoding and decoding a change batch of 1,000 HTTP checks and a
// remote-write request of 1,000 series with the project's codec, against
// protobuf's generated codec on the same messages; prints our time over
// theirs for each message and direction.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "pb/watchmere/checks.codec.h"
#include "pb/watchmere/checks.pb.h"
#include "prom/remote.codec.h"
#include "prom/remote.pb.h"

namespace {

// Two builders fill fixed messages from the loop index alone, so separate runs time identical
// input. Message<T>() caches each message and Encoded<T>() caches its bytes from the project's
// codec; the four benchmark templates read only these two, which gives both codecs the same data.
// main() calls both for each type before it starts the benchmarks, keeping construction out of the
// timed loops. RatioReporter then gathers CPU times by benchmark name, and PrintRatio() looks them
// up under names that main() assembles from the same parts.
watchmere::Changes HttpChecksBatch() {
  watchmere::Changes changes;
  for (int i = 0; i < 1000; ++i) {
    watchmere::CheckChange* change = changes.add_checks();
    change->set_operation(watchmere::CheckOperation::CHECK_ADD);
    watchmere::Check* check = change->mutable_check();
    check->set_id(-(int64_t{1000} * (40000 + i) + 7));
    // The remainder spreads the checks over 17 tenant ids, from -300007 to -316007, while the id
    // above differs for every check.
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
    // Five probe ids three apart, shifted by the check's index: check 0 gets 3, 6, 9, 12, 15 and
    // check 6 gets 9, 12, 15, 18, 21.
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

// A scrape's worth of series as the remote-write publisher sends them: a
// metric name, the check's labels and one sample each.
prometheus::WriteRequest RemoteWriteRequest() {
  prometheus::WriteRequest request;
  for (int i = 0; i < 1000; ++i) {
    prometheus::TimeSeries* ts = request.add_timeseries();
    auto add_label = [ts](std::string name, std::string value) {
      prometheus::Label* label = ts->add_labels();
      label->set_name(std::move(name));
      label->set_value(std::move(value));
    };
    // The remainder picks one of 40 metric names and the quotient below one of 25 instances, so no
    // two series share both. Series 85 is metric 5 of service-2.
    add_label("__name__", "probe_http_duration_seconds_" + std::to_string(i % 40));
    add_label("check_name", "http");
    add_label("config_version", "1710000000000000000");
    add_label("instance", "https://service-" + std::to_string(i / 40) + ".example.com/api/health");
    add_label("job", "health-" + std::to_string(i / 40));
    // 40 is even, so i and i % 40 have the same parity and a given metric name always carries the
    // same phase.
    add_label("phase", i % 2 ? "processing" : "transfer");
    add_label("probe", "probe-eu-west");
    add_label("region", "EU");
    prometheus::Sample* sample = ts->add_samples();
    sample->set_value(0.001 * (i % 997));
    sample->set_timestamp(1710000000000 + i);
  }
  return request;
}

// Declared without a body: only the two specializations below can be used, and another message
// type needs its own or the program won't link.
template <typename T>
const T& Message();

template <>
const watchmere::Changes& Message() {
  // Built on the first call and deliberately kept on the heap until exit, so later calls cost only
  // the static's check and no destructor runs at shutdown.
  static const watchmere::Changes* batch = new watchmere::Changes(HttpChecksBatch());
  return *batch;
}

template <>
const prometheus::WriteRequest& Message() {
  static const prometheus::WriteRequest* request = new prometheus::WriteRequest(RemoteWriteRequest());
  return *request;
}

template <typename T>
const std::string& Encoded() {
  // Both decoders parse these bytes, so the decode comparison also relies on protobuf accepting
  // what Marshal() wrote.
  static const std::string* bytes = new std::string(watchmere::Marshal(Message<T>()));
  return *bytes;
}

template <typename T>
void BM_EncodeCodec(benchmark::State& state) {
  for (auto _ : state) {
    // The string is new in each iteration, so allocating and freeing the output is part of the
    // measured time, as in the protobuf loop.
    std::string out = watchmere::Marshal(Message<T>());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded<T>().size()));
}

template <typename T>
void BM_EncodeProtobuf(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    Message<T>().SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // Uses the codec's encoded size here too, so the byte rates of both encoders rest on the same
  // count.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded<T>().size()));
}

template <typename T>
void BM_DecodeCodec(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh message per iteration keeps fields from piling up and puts its allocation and
    // destruction into the timing.
    T m;
    base::Error err = watchmere::Unmarshal(Encoded<T>(), &m);
    // Marks the run as failed; RatioReporter skips such runs, so a case without a good run gets no
    // ratio.
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded<T>().size()));
}

template <typename T>
void BM_DecodeProtobuf(benchmark::State& state) {
  for (auto _ : state) {
    T m;
    if (!m.ParseFromString(Encoded<T>())) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded<T>().size()));
}

// The macro registers its argument's text as the name, and main() rebuilds that text to find the
// result. Renaming a function or spelling a type differently here makes its ratio vanish without a
// message. Both sides of a pair need the same unit, because the recorded times are scaled to it.
BENCHMARK(BM_EncodeCodec<watchmere::Changes>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeProtobuf<watchmere::Changes>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCodec<watchmere::Changes>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeProtobuf<watchmere::Changes>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeCodec<prometheus::WriteRequest>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeProtobuf<prometheus::WriteRequest>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCodec<prometheus::WriteRequest>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeProtobuf<prometheus::WriteRequest>)->Unit(benchmark::kMicrosecond);

// Keeps the CPU time per iteration of every benchmark so the ratios can be
// printed; with --benchmark_repetitions the fastest repetition, which a
// shared, busy machine disturbs least.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows such as mean or stddev arrive here too and would otherwise enter the
      // minimum as if they were timings.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // The function name lacks the repetition suffix, so all repetitions share one key: times of
      // 12, 10 and 11 leave 10.
      auto [it, inserted] = times.emplace(run.run_name.function_name, run.GetAdjustedCPUTime());
      if (!inserted) it->second = std::min(it->second, run.GetAdjustedCPUTime());
    }
  }
  std::map<std::string, double> times;
};

void PrintRatio(const RatioReporter& reporter, const std::string& what, const std::string& ours,
                const std::string& theirs) {
  auto a = reporter.times.find(ours);
  auto b = reporter.times.find(theirs);
  // A benchmark left out by --benchmark_filter has no entry, so its pair is passed over silently;
  // the last test prevents a division by zero.
  if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
  std::printf("%s: codec / protobuf generated = %.2f\n", what.c_str(), a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so it must precede the check for leftover
  // arguments.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("change batch: %d checks, %zu bytes\n", Message<watchmere::Changes>().checks_size(),
              Encoded<watchmere::Changes>().size());
  std::printf("remote-write request: %d series, %zu bytes\n", Message<prometheus::WriteRequest>().timeseries_size(),
              Encoded<prometheus::WriteRequest>().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* type : {"watchmere::Changes", "prometheus::WriteRequest"}) {
    for (const char* direction : {"Encode", "Decode"}) {
      // For the first pass this gives "BM_EncodeCodec<watchmere::Changes>" and
      // "BM_EncodeProtobuf<watchmere::Changes>". A result of 0.50 means the codec took half of
      // protobuf's CPU time.
      PrintRatio(reporter, fmt::format("{} {}", type, direction), fmt::format("BM_{}Codec<{}>", direction, type),
                 fmt::format("BM_{}Protobuf<{}>", direction, type));
    }
  }
  benchmark::Shutdown();
  return 0;
}
