// The sibling subtraction with AVX2: four sums (two bins) per instruction.
// Called only when the processor has AVX2; its own target attribute keeps
// the rest of the library on the baseline instruction set.

#include "tree/hist/subtract_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

namespace tarnvelde::tree::hist::detail {

__attribute__((target("avx2"))) void subtract_bins_avx2(HistogramBin* parent,
                                                        const HistogramBin* child,
                                                        std::size_t n) noexcept {
  if (n == 0) return;  // an empty span may carry a null pointer
  double* p = &parent[0].grad_sum;
  const double* c = &child[0].grad_sum;
  const std::size_t len = 2 * n;
  std::size_t k = 0;
  for (; k + 8 <= len; k += 8) {
    const __m256d a = _mm256_sub_pd(_mm256_loadu_pd(p + k), _mm256_loadu_pd(c + k));
    const __m256d b = _mm256_sub_pd(_mm256_loadu_pd(p + k + 4), _mm256_loadu_pd(c + k + 4));
    _mm256_storeu_pd(p + k, a);
    _mm256_storeu_pd(p + k + 4, b);
  }
  for (; k < len; ++k) p[k] -= c[k];
}

}  // namespace tarnvelde::tree::hist::detail

#endif
