#include "metric/vector_log.hpp"

#include <cmath>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "metric/logloss_kernels.hpp"
#include "simd/mod.hpp"

namespace tarnvelde::metric {

namespace {

bool detect_avx512_log() noexcept {
#if defined(__x86_64__)
  if (!simd::cpu_has_avx2_fma()) return false;
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512dq")) return false;
  // The operating system must save the opmask and ZMM state too: XCR0 bits
  // 5, 6 and 7 beside SSE and AVX.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0xE6u) == 0xE6u;
#else
  return false;
#endif
}

}  // namespace

LogKernel best_log_kernel() noexcept {
  static const LogKernel best = detect_avx512_log()       ? LogKernel::Avx512
                                : simd::cpu_has_avx2_fma() ? LogKernel::Avx2
                                                           : LogKernel::Scalar;
  return best;
}

bool log_kernel_available(LogKernel kernel) noexcept {
  return static_cast<unsigned>(kernel) <= static_cast<unsigned>(best_log_kernel());
}

std::size_t vector_log(LogKernel kernel, const double* x, std::size_t n, double* out) noexcept {
  switch (kernel) {
    case LogKernel::Avx512:
      return log_avx512(x, n, out);
    case LogKernel::Avx2:
      return log_avx2(x, n, out);
    case LogKernel::Scalar:
      break;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log(x[i]);
  return n;
}

}  // namespace tarnvelde::metric
