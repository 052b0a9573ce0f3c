// The column walk's slot offsets with AVX2: cells widened to 32 bits,
// checked and turned into byte offsets eight at a time. Called only when the
// processor has AVX2; its own target attribute keeps the rest of the library
// on the baseline instruction set.

#include "tree/hist/column_walk_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

namespace tarnvelde::tree::hist::detail {

namespace {

template <class Id>
__attribute__((target("avx2"), always_inline)) inline __m256i widened_cells(const Id* col) noexcept {
  if constexpr (sizeof(Id) == 1) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(col)));
  } else if constexpr (sizeof(Id) == 2) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col)));
  } else {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col));
  }
}

template <class Id>
__attribute__((target("avx2"))) bool slot_offsets_of(const Id* col, std::size_t n,
                                                      std::uint32_t first, std::uint32_t len,
                                                      std::uint32_t marker,
                                                      std::uint32_t* offs) noexcept {
  const __m256i vfirst = _mm256_set1_epi32(static_cast<int>(first));
  const __m256i vlen = _mm256_set1_epi32(static_cast<int>(len));
  const __m256i vmarker = _mm256_set1_epi32(static_cast<int>(marker));
  const __m256i spare = _mm256_add_epi32(vlen, _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3));
  __m256i bad = _mm256_setzero_si256();
  for (std::size_t j = 0; j < n; j += 8) {
    const __m256i v = widened_cells(col + j);
    const __m256i local = _mm256_sub_epi32(v, vfirst);
    // Unsigned local >= len: max(local, len) == local.
    const __m256i over = _mm256_cmpeq_epi32(_mm256_max_epu32(local, vlen), local);
    bad = _mm256_or_si256(bad, _mm256_andnot_si256(_mm256_cmpeq_epi32(v, vmarker), over));
    const __m256i slot = _mm256_blendv_epi8(local, spare, over);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(offs + j), _mm256_slli_epi32(slot, 4));
  }
  return _mm256_testz_si256(bad, bad) != 0;
}

}  // namespace

bool cell_offsets_avx2(const std::uint8_t* col, std::size_t n, std::uint32_t first,
                       std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept {
  return slot_offsets_of(col, n, first, len, marker, offs);
}
bool cell_offsets_avx2(const std::uint16_t* col, std::size_t n, std::uint32_t first,
                       std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept {
  return slot_offsets_of(col, n, first, len, marker, offs);
}
bool cell_offsets_avx2(const std::uint32_t* col, std::size_t n, std::uint32_t first,
                       std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept {
  return slot_offsets_of(col, n, first, len, marker, offs);
}

}  // namespace tarnvelde::tree::hist::detail

#endif
