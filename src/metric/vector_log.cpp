/*
 * Picks a logarithm kernel from the processor's features and runs it over an array, with std::log
 * as the portable fallback.
 */
#include "metric/vector_log.hpp"

#include <cmath>

#include "metric/logloss_kernels.hpp"
#include "simd/mod.hpp"

namespace tarnvelde::metric {

LogKernel best_log_kernel() noexcept {
  return simd::cpu_has_avx512()    ? LogKernel::Avx512
         : simd::cpu_has_avx2_fma() ? LogKernel::Avx2
                                    : LogKernel::Scalar;
}

bool log_kernel_available(LogKernel kernel) noexcept {
  // Relies on LogKernel listing its values from narrowest to widest: when the best is Avx512 (2),
  // Avx2 (1) and Scalar (0) pass too.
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
