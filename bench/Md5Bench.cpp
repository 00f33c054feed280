// Throughput of md5_append against OpenSSL's MD5 on the same buffers.
//
// Runs the Google Benchmark cases as usual (its flags work), then prints one
// summary line per buffer size that bench/run reads:
//   "md5 <bytes>: ours <B/s> openssl <B/s> ratio <ours/openssl>"
// and the clock rate measured among them, for cycles per byte:
//   "clock: <cycles/s>"
// With --benchmark_repetitions the medians are compared.
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "upgradeFile/Md5.h"

namespace {

std::vector<unsigned char> TestBytes(std::size_t size) {
  // A fixed pseudo-random pattern: MD5's speed does not depend on the data,
  // but a constant buffer could invite the compiler to fold work away.
  std::vector<unsigned char> bytes(size);
  std::uint32_t x = 0x9E3779B9u;
  for (unsigned char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return bytes;
}

void BM_Md5Append(benchmark::State& state) {
  const std::vector<unsigned char> bytes =
      TestBytes(static_cast<std::size_t>(state.range(0)));
  const int count = static_cast<int>(bytes.size());
  vemo::upgradeFile::Md5State md5;
  md5_init(&md5);
  for (auto _ : state) {
    md5_append(&md5, bytes.data(), count);
    benchmark::DoNotOptimize(md5.chain);
    benchmark::ClobberMemory();
  }
  unsigned char digest[16];
  md5_finish(&md5, digest);
  benchmark::DoNotOptimize(digest);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslMd5Update(benchmark::State& state) {
  const std::vector<unsigned char> bytes =
      TestBytes(static_cast<std::size_t>(state.range(0)));
  MD5_CTX md5;
  MD5_Init(&md5);
  for (auto _ : state) {
    MD5_Update(&md5, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(md5.A);
    benchmark::ClobberMemory();
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &md5);
  benchmark::DoNotOptimize(digest);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The core clock, from a chain of dependent additions: each waits for the
// one before, and an addition takes one cycle on every core this runs on,
// so additions per second are cycles per second. Timed among the MD5 cases
// (with random interleaving, between them), it sees the clock they saw,
// turbo and throttling included.
void BM_AddChain(benchmark::State& state) {
  constexpr int kAdds = 1 << 20;
  std::uint64_t x = 0;
  for (auto _ : state) {
    // Eight to a loop step, so that the loop's own branch, not the chain,
    // cannot be what limits the rate.
    for (int i = 0; i < kAdds; i += 8) {
      for (int k = 0; k < 8; ++k) {
        x += 1;
        // Keeps the compiler from folding the chain into one addition.
        asm volatile("" : "+r"(x));
      }
    }
  }
  benchmark::DoNotOptimize(x);
  state.SetBytesProcessed(state.iterations() * kAdds);
}

BENCHMARK(BM_Md5Append)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_AddChain);
BENCHMARK(BM_OpenSslMd5Update)->Arg(1024)->Arg(64 * 1024);

// Prints the usual console table and keeps bytes per second of each case:
// the median when repetitions ran, the single run otherwise.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      const bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // A median, once seen, wins over the single repetitions.
      std::string key = run.run_name.function_name + "/" + run.run_name.args;
      if (median || medians_.count(key) == 0) rates_[key] = rate->second.value;
      if (median) medians_[key] = true;
    }
  }

  // Bytes per second of function/args, or 0 when it did not run.
  double Rate(const std::string& key) const {
    auto it = rates_.find(key);
    return it == rates_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* size : {"1024", "65536"}) {
    const double ours = reporter.Rate(std::string("BM_Md5Append/") + size);
    const double openssl =
        reporter.Rate(std::string("BM_OpenSslMd5Update/") + size);
    if (ours <= 0.0 || openssl <= 0.0) continue;
    std::printf("md5 %s: ours %.0f openssl %.0f ratio %.3f\n", size, ours,
                openssl, ours / openssl);
  }
  const double clock = reporter.Rate("BM_AddChain/");
  if (clock > 0.0) std::printf("clock: %.0f\n", clock);
  return 0;
}
