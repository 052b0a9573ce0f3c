// Called only when the processor has AVX2; its own target attribute keeps
// the rest of the library on the baseline instruction set.

#include "training/ebm/held_gather_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

namespace tarnvelde::training::ebm::detail {

__attribute__((target("avx2"))) void gather_rows_avx2(const float* values, const std::uint32_t* rows, std::size_t n,
                                                      float* out) noexcept {
  std::size_t h = 0;
  for (; h + 8 <= n; h += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + h));
    _mm256_storeu_ps(out + h, _mm256_i32gather_ps(values, idx, 4));
  }
  for (; h < n; ++h) out[h] = values[rows[h]];
}

}  // namespace tarnvelde::training::ebm::detail

#endif
