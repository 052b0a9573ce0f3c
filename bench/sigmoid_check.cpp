// Checks the vector logistic function (simd::sigmoid_in_place_avx2) against
// the scalar formula, bit for bit, on every float bit pattern (NaN and the
// infinities included). Prints the count, the mismatches and the first
// mismatching argument, and the time taken.
//
//   sigmoid_check [--threads N]

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "simd/mod.hpp"
#include "simd/scalar.hpp"
#include "simd/sigmoid.hpp"

// Worker threads claim batches of consecutive bit patterns from a shared counter, run the vector
// function over a batch in place, then rebuild each argument from its index to get the scalar
// result. Mismatch counts stay local to a worker until it finishes, while the lowest mismatching
// pattern is kept in a shared atomic. The exit status is 1 after a mismatch, and 0 when there is
// none or the processor cannot run the vector code.
int main(int argc, char** argv) {
  using namespace tarnvelde;
  unsigned threads = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = static_cast<unsigned>(std::stoul(argv[++i]));
  }
  if (!simd::cpu_has_avx2_fma()) {
    std::printf("no AVX2/FMA on this processor: nothing to check\n");
    return 0;
  }
  constexpr std::uint64_t kBatch = 4096;
  // Two to the 32 needs a 64-bit counter. It is a multiple of 4096, so the last batch ends exactly
  // at 0xFFFFFFFF.
  constexpr std::uint64_t kEnd = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> first{~std::uint64_t{0}};
  const auto t0 = std::chrono::steady_clock::now();
  auto work = [&] {
    std::vector<float> x(kBatch);
    std::uint64_t bad = 0;
    for (;;) {
      const std::uint64_t lo = next.fetch_add(kBatch);
      if (lo >= kEnd) break;
      for (std::uint64_t i = 0; i < kBatch; ++i) x[i] = std::bit_cast<float>(static_cast<std::uint32_t>(lo + i));
      simd::sigmoid_in_place_avx2(x);
      for (std::uint64_t i = 0; i < kBatch; ++i) {
        const float want = simd::sigmoid_scalar(std::bit_cast<float>(static_cast<std::uint32_t>(lo + i)));
        // Compared as integers because a NaN never equals itself and 0.0 == -0.0 would hide a
        // wrong sign.
        if (std::bit_cast<std::uint32_t>(x[i]) != std::bit_cast<std::uint32_t>(want)) {
          ++bad;
          std::uint64_t seen = first.load();
          // A failed exchange reloads seen, so the loop ends once a lower pattern is stored.
          while (lo + i < seen && !first.compare_exchange_weak(seen, lo + i)) {
          }
        }
      }
    }
    mismatches += bad;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu arguments  %llu mismatches", static_cast<unsigned long long>(kEnd),
              static_cast<unsigned long long>(mismatches.load()));
  if (mismatches.load() != 0) std::printf("  (first at bits 0x%08llx)", static_cast<unsigned long long>(first.load()));
  std::printf("  %.1f s\n", s);
  return mismatches.load() == 0 ? 0 : 1;
}
