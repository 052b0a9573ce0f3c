// Checks the vector logarithm of the logloss kernels against std::log, bit
// for bit, on every argument the binary logloss can take: every float p at
// or above 1e-16f widened to double (the floored prediction; infinity and
// NaN included), and 1 - (double)p for every float p below 1 (the
// complement; p >= 1 floors it to (double)1e-16f, a value of the first set).
// Prints, per kernel and set, the count, the mismatches and how many lanes
// the kernel handed to std::log, and the time taken.
//
//   log_check [--threads N] [--unit]
//
// --unit restricts the sets to p in [1e-16f, 1] and p in [0, 1).

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "metric/vector_log.hpp"

namespace {

using namespace tarnvelde;

struct Tally {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> fallbacks{0};
  std::atomic<std::uint64_t> first_mismatch{~std::uint64_t{0}};
};

// Float bit patterns [first, last] (inclusive), mapped to arguments by
// `argument`, checked in batches.
template <class Argument>
void check_range(metric::LogKernel kernel, std::uint32_t first, std::uint32_t last, unsigned threads,
                 Argument argument, Tally& tally) {
  constexpr std::uint32_t kBatch = 4096;
  std::atomic<std::uint64_t> next{first};
  auto work = [&] {
    std::vector<double> x(kBatch), ours(kBatch);
    std::uint64_t count = 0, mismatches = 0, fallbacks = 0;
    for (;;) {
      const std::uint64_t lo = next.fetch_add(kBatch);
      if (lo > last) break;
      const std::uint64_t hi = std::min<std::uint64_t>(last + std::uint64_t{1}, lo + kBatch);
      const std::size_t n = static_cast<std::size_t>(hi - lo);
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = argument(std::bit_cast<float>(static_cast<std::uint32_t>(lo + i)));
      }
      fallbacks += metric::vector_log(kernel, x.data(), n, ours.data());
      for (std::size_t i = 0; i < n; ++i) {
        if (std::bit_cast<std::uint64_t>(ours[i]) != std::bit_cast<std::uint64_t>(std::log(x[i]))) {
          ++mismatches;
          std::uint64_t seen = tally.first_mismatch.load();
          const std::uint64_t bits = std::bit_cast<std::uint64_t>(x[i]);
          while (bits < seen && !tally.first_mismatch.compare_exchange_weak(seen, bits)) {
          }
        }
      }
      count += n;
    }
    tally.count += count;
    tally.mismatches += mismatches;
    tally.fallbacks += fallbacks;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
}

void report(const char* kernel, const char* set, const Tally& t, double seconds) {
  std::printf("%-7s %-34s %11llu arguments  %llu mismatches  %llu to std::log (%.4f %%)  %.1f s\n", kernel, set,
              static_cast<unsigned long long>(t.count.load()), static_cast<unsigned long long>(t.mismatches.load()),
              static_cast<unsigned long long>(t.fallbacks.load()),
              100.0 * static_cast<double>(t.fallbacks.load()) / static_cast<double>(t.count.load()), seconds);
  if (t.mismatches.load() != 0) {
    std::printf("        first mismatch at x = %a\n", std::bit_cast<double>(t.first_mismatch.load()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool unit = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (a == "--unit") {
      unit = true;
    } else {
      std::printf("usage: log_check [--threads N] [--unit]\n");
      return 2;
    }
  }
  const std::uint32_t eps_bits = std::bit_cast<std::uint32_t>(1e-16f);
  const std::uint32_t one_bits = std::bit_cast<std::uint32_t>(1.0f);
  const std::uint32_t below_one = one_bits - 1;
  // Positive floats from the floor up: to 1, or through infinity and every NaN.
  const std::uint32_t floored_last = unit ? one_bits : 0x7FFFFFFFu;
  auto widened = [](float p) { return static_cast<double>(p); };
  auto complement = [](float p) {
    const double c = 1.0 - static_cast<double>(p);
    return c < static_cast<double>(1e-16f) ? static_cast<double>(1e-16f) : c;
  };
  bool failed = false;
  for (const auto kernel : {metric::LogKernel::Avx512, metric::LogKernel::Avx2}) {
    if (!metric::log_kernel_available(kernel)) continue;
    const char* name = kernel == metric::LogKernel::Avx512 ? "avx512" : "avx2";
    const auto t0 = std::chrono::steady_clock::now();
    Tally floored;
    check_range(kernel, eps_bits, floored_last, threads, widened, floored);
    const auto t1 = std::chrono::steady_clock::now();
    report(name, unit ? "p in [1e-16f, 1]" : "p >= 1e-16f (inf, NaN too)", floored,
           std::chrono::duration<double>(t1 - t0).count());
    // 1 - p for p in [0, 1): bit patterns 0 .. below_one; negative p (above
    // 1 - p > 1): the patterns with the sign bit.
    Tally rest;
    check_range(kernel, 0, below_one, threads, complement, rest);
    if (!unit) check_range(kernel, 0x80000000u, 0xFF800000u, threads, complement, rest);
    const auto t2 = std::chrono::steady_clock::now();
    report(name, unit ? "1 - p, p in [0, 1)" : "1 - p, p < 1 (-inf too)", rest,
           std::chrono::duration<double>(t2 - t1).count());
    failed |= floored.mismatches.load() != 0 || rest.mismatches.load() != 0;
  }
  return failed ? 1 : 0;
}
