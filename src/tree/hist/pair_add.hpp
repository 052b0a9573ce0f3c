#pragma once
// One gradient pair added into an f64 histogram bin with SSE2: the pair
// widened to (f64, f64), which is exact, as static_cast<double> of each
// half, and both halves added in one instruction, which gives what the two
// scalar additions give.

#include <emmintrin.h>

#include <cstdint>

#include "objective/gradient.hpp"

namespace tarnvelde::tree::hist {

[[gnu::always_inline]] inline __m128d widened_pair(const objective::GradientPair* p) noexcept {
  static_assert(sizeof(objective::GradientPair) == 8);
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Adds v into the bin at byte offset `offset` from `base`.
[[gnu::always_inline]] inline void add_at_offset(char* base, std::uint32_t offset, __m128d v) noexcept {
  double* b = reinterpret_cast<double*>(base + offset);
  _mm_storeu_pd(b, _mm_add_pd(_mm_loadu_pd(b), v));
}

}  // namespace tarnvelde::tree::hist
