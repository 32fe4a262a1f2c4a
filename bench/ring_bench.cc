// Ring rebuild and lookup of the clustering kit. A rebuild feeds one digest
// incrementally, one byte per token; the baseline hashes the whole growing
// input again for every token, as a naive reading of the token rule would.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <random>
#include <string>
#include <vector>

#include "dravel/chash/chash.h"
#include "dravel/shard/shard.h"

namespace {

std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("agent-" + std::to_string(i) + ".probe.example");
  return out;
}

// The ring outlives the iterations, so each pass times SetNodes on an existing ring rather than
// its construction. Items are tokens: 30 names give 30 * 512 = 15360 per iteration, the same count
// as the baseline, which keeps the two rates comparable.
void BM_RebuildIncremental(benchmark::State& state) {
  auto names = Names(static_cast<int>(state.range(0)));
  dravel::chash::RingHash ring(512);
  for (auto _ : state) ring.SetNodes(names);
  state.SetItemsProcessed(state.iterations() * names.size() * 512);
}

void BM_RebuildRehashBaseline(benchmark::State& state) {
  auto names = Names(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::pair<uint64_t, const std::string*>> tokens;
    tokens.reserve(names.size() * 512);
    for (const auto& name : names) {
      // Input keeps growing across the 512 tokens, so a 21-byte name such as agent-0.probe.example
      // costs 512 * 21 + 131328 = 142080 hashed bytes.
      std::string input = name;
      for (int i = 0; i < 512; ++i) {
        // The byte wraps at 256, but tokens 0 and 256 still hash different inputs because the
        // earlier bytes remain.
        input.push_back(static_cast<char>(i % 256));
        tokens.emplace_back(XXH64(input.data(), input.size(), 0), &name);
      }
    }
    // Equal hashes are ordered by name text, not pointer, so the result doesn't depend on
    // addresses.
    std::sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    benchmark::DoNotOptimize(tokens.data());
  }
  state.SetItemsProcessed(state.iterations() * names.size() * 512);
}

void BM_LookupReadWrite(benchmark::State& state) {
  auto sharder = dravel::shard::Ring(512);
  std::vector<dravel::peer::Peer> peers;
  for (const auto& n : Names(static_cast<int>(state.range(0)))) {
    peers.push_back({n, "", false, dravel::peer::State::kParticipant});
  }
  sharder->SetPeers(peers);
  // The fixed seed repeats the same key sequence in every run; drawing a key is part of the timed
  // work.
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto owners = sharder->Lookup(rng(), 1, dravel::shard::Op::kReadWrite);
    benchmark::DoNotOptimize(owners);
  }
}

BENCHMARK(BM_RebuildIncremental)->Arg(3)->Arg(30);
BENCHMARK(BM_RebuildRehashBaseline)->Arg(3)->Arg(30);
BENCHMARK(BM_LookupReadWrite)->Arg(3)->Arg(30);

}  // namespace

BENCHMARK_MAIN();
