// Publishing throughput of the v2 publisher: payloads of 40 series and one
// log stream (what one check run produces), and the cost of joining queued
// snappy blocks compared with the obvious alternative, decompressing them and
// compressing the concatenation again.
//
//   BM_Publish            Publish alone (encode, compress, queue) on one core
//   BM_EncodeOurs / BM_EncodeGeneratedBaseline   the series part's encoding
//                         and compression against protobuf's generated encoder
//   BM_PublishToSink      the whole path into a loopback HTTP sink; the sink's
//                         CPU is counted too, so series/cpu-s is a lower bound
//   BM_JoinBlocks / BM_DecompressRecompress   one 64 KiB batch of blocks
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <snappy.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "metrics/registry.h"
#include "pusher/testutil.h"
#include "pusher/v2/concat.h"
#include "pusher/v2/publisher.h"
#include "pusher/v2/queue.h"

namespace {

using pusher::testing::FakeTenants;
using pusher::testing::MakeSeries;
using pusher::testing::MakeStreams;
using pusher::testing::TestPayload;

constexpr int kSeries = 40;

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Realistic series: a probe's labels on every series, varying names.
std::shared_ptr<const pusher::Payload> CheckRunPayload(int64_t tenant, int run) {
  auto series = MakeSeries(kSeries, "probe", 1700000000000 + run, 0.25 * run);
  const char* names[] = {"probe_http_duration_seconds", "probe_success", "probe_http_status_code",
                         "probe_dns_lookup_time_seconds"};
  for (int i = 0; i < kSeries; ++i) {
    series[i].mutable_labels(0)->set_value(names[i % 4]);
    for (auto [k, v] : {std::pair{"instance", "https://example.com/health"},
                        {"job", "website-health"},
                        {"probe", "Frankfurt"},
                        {"config_version", "1700000000123456789"}}) {
      auto* l = series[i].add_labels();
      l->set_name(k);
      l->set_value(v);
    }
  }
  return std::make_shared<TestPayload>(tenant, std::move(series), MakeStreams(1, "run" + std::to_string(run), 6));
}

void BM_Publish(benchmark::State& state) {
  pusher::v2::PusherOptions o = pusher::v2::DefaultPusherOptions();
  o.max_queued_bytes = 0;
  auto tenants = std::make_shared<FakeTenants>("http://127.0.0.1:1", "http://127.0.0.1:1");
  pusher::v2::TenantPusher tp(-1001, tenants, o.WithTenant(-1001));
  std::vector<std::shared_ptr<const pusher::Payload>> payloads;
  for (int i = 0; i < 64; ++i) payloads.push_back(CheckRunPayload(-1001, i));
  size_t i = 0;
  for (auto _ : state) {
    tp.Publish(payloads[i++ % payloads.size()]);
    if (i % 256 == 0) {
      // Drain as a push loop would, returning buffers to the pool.
      for (auto* q : {&tp.MetricsQueue(), &tp.LogsQueue()}) {
        while (true) {
          auto batch = q->Get();
          if (batch.empty()) break;
          for (auto& e : batch) e.data.Release(*o.pool);
        }
      }
    }
  }
  state.counters["series/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSeries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Publish);

// Baseline for the encoding step: protobuf's generated encoder over a
// WriteRequest holding copies of the series, then snappy, as a publisher
// without the project codec would do it.
void BM_EncodeGeneratedBaseline(benchmark::State& state) {
  auto p = CheckRunPayload(-1001, 1);
  std::string enc, out;
  for (auto _ : state) {
    prom::WriteRequest req;
    for (const auto& ts : p->Metrics()) *req.add_timeseries() = ts;
    enc.clear();
    req.SerializeToString(&enc);
    snappy::Compress(enc.data(), enc.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["series/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSeries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeGeneratedBaseline);

void BM_EncodeOurs(benchmark::State& state) {
  auto p = CheckRunPayload(-1001, 1);
  std::string enc, out;
  for (auto _ : state) {
    enc.clear();
    prom::AppendWriteRequest(p->Metrics(), &enc);
    snappy::Compress(enc.data(), enc.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["series/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSeries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeOurs);

void BM_PublishToSink(benchmark::State& state) {
  httplib::Server sink;
  std::atomic<size_t> bodies{0};
  sink.Post("/store/push", [&](const httplib::Request&, httplib::Response& res) {
    bodies.fetch_add(1);
    res.status = 204;
  });
  int port = sink.bind_to_any_port("127.0.0.1");
  std::thread server([&] { sink.listen_after_bind(); });
  while (!sink.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/store";

  metrics::Registry reg;
  pusher::v2::PusherOptions o = pusher::v2::DefaultPusherOptions();
  o.metrics = pusher::NewMetrics(reg);
  auto tenants = std::make_shared<FakeTenants>(base, base);
  auto pub = pusher::v2::NewPublisherWithOptions(base::Background(), tenants, o);
  std::vector<std::shared_ptr<const pusher::Payload>> payloads;
  for (int i = 0; i < 64; ++i) payloads.push_back(CheckRunPayload(-1001, i));

  const std::map<std::string, std::string> labels = {{"regionID", "1"}, {"tenantID", "1"}, {"type", "metrics"}};
  auto pushed = [&] { return pusher::testing::MetricValue(reg, "wm_agent_publisher_push_total", labels); };
  auto dropped = [&] { return pusher::testing::MetricValue(reg, "wm_agent_publisher_drop_total", labels); };
  double cpu0 = CpuSeconds();
  int64_t published = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) pub->Publish(payloads[(published + i) % payloads.size()]);
    published += 1000;
    // Stay within the queue limit: wait for the push loop to catch up.
    while (pushed() + dropped() < static_cast<double>(published) - 200) std::this_thread::yield();
  }
  while (pushed() + dropped() < static_cast<double>(published))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double cpu = CpuSeconds() - cpu0;
  double delivered = pushed();
  pub.reset();
  sink.stop();
  server.join();
  state.counters["series/s"] = benchmark::Counter(delivered * kSeries, benchmark::Counter::kIsRate);
  state.counters["series/cpu-s"] = delivered * kSeries / cpu;
  state.counters["dropped"] = dropped();
  state.counters["requests"] = static_cast<double>(bodies.load());
}
BENCHMARK(BM_PublishToSink)->Unit(benchmark::kMillisecond)->UseRealTime();

// One push batch: compressed write requests up to 64 KiB.
std::vector<std::string> Batch() {
  std::vector<std::string> blocks;
  size_t total = 0;
  for (int run = 0; total < 60000; ++run) {
    auto p = CheckRunPayload(-1001, run);
    std::string enc;
    prom::AppendWriteRequest(p->Metrics(), &enc);
    std::string c;
    snappy::Compress(enc.data(), enc.size(), &c);
    total += c.size();
    blocks.push_back(std::move(c));
  }
  return blocks;
}

void BM_JoinBlocks(benchmark::State& state) {
  auto blocks = Batch();
  std::string out(1 << 20, '\0');
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string_view> views(blocks.begin(), blocks.end());
    pusher::v2::SnappyConcatReader r(std::move(views));
    size_t n = 0;
    while (true) {
      auto k = r.Read(out.data() + n, 16384);  // the HTTP client's read size
      if (!k.Ok() || *k == 0) break;
      n += *k;
    }
    benchmark::DoNotOptimize(out.data());
    bytes += n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["blocks"] = static_cast<double>(blocks.size());
}
BENCHMARK(BM_JoinBlocks);

void BM_DecompressRecompress(benchmark::State& state) {
  auto blocks = Batch();
  size_t bytes = 0;
  std::string plain, piece, out;
  for (auto _ : state) {
    plain.clear();
    for (const auto& b : blocks) {
      snappy::Uncompress(b.data(), b.size(), &piece);
      plain += piece;
    }
    snappy::Compress(plain.data(), plain.size(), &out);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecompressRecompress);

}  // namespace

BENCHMARK_MAIN();
