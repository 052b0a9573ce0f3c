// Called only when the processor has AVX2; its own target attribute keeps
// the rest of the library on the baseline instruction set.

#include "training/ebm/held_gather_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

namespace tarnvelde::training::ebm::detail {

// Eight rows a step, each value loaded on its own and inserted into one of
// two 4-lane registers: on the processors measured this beats the vector
// gather, whose one instruction costs more than the eight loads.
__attribute__((target("avx2"))) void gather_rows_avx2(const float* values, const std::uint32_t* rows, std::size_t n,
                                                      float* out) noexcept {
  std::size_t h = 0;
  for (; h + 8 <= n; h += 8) {
    const std::uint32_t* r = rows + h;
    __m128 lo = _mm_load_ss(values + r[0]);
    lo = _mm_insert_ps(lo, _mm_load_ss(values + r[1]), 0x10);
    lo = _mm_insert_ps(lo, _mm_load_ss(values + r[2]), 0x20);
    lo = _mm_insert_ps(lo, _mm_load_ss(values + r[3]), 0x30);
    __m128 hi = _mm_load_ss(values + r[4]);
    hi = _mm_insert_ps(hi, _mm_load_ss(values + r[5]), 0x10);
    hi = _mm_insert_ps(hi, _mm_load_ss(values + r[6]), 0x20);
    hi = _mm_insert_ps(hi, _mm_load_ss(values + r[7]), 0x30);
    _mm_storeu_ps(out + h, lo);
    _mm_storeu_ps(out + h + 4, hi);
  }
  for (; h < n; ++h) out[h] = values[rows[h]];
}

}  // namespace tarnvelde::training::ebm::detail

#endif
