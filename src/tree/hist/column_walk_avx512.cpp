// The column walk's slot offsets with AVX-512F: cells widened to 32 bits,
// checked and turned into byte offsets sixteen at a time. Called only when
// the processor has AVX-512F; its own target attribute keeps the rest of
// the library on the baseline instruction set.

#include "tree/hist/column_walk_avx512.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

// GCC 12 takes the deliberately undefined passthrough registers inside the
// widening intrinsics for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tarnvelde::tree::hist::detail {

namespace {

template <class Id>
__attribute__((target("avx512f"))) inline __m512i widened_cells(const Id* col) noexcept {
  if constexpr (sizeof(Id) == 1) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(col)));
  } else if constexpr (sizeof(Id) == 2) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(col)));
  } else {
    return _mm512_loadu_si512(col);
  }
}

template <class Id>
__attribute__((target("avx512f"))) bool slot_offsets_of(const Id* col, std::size_t n,
                                                        std::uint32_t first, std::uint32_t len,
                                                        std::uint32_t marker,
                                                        std::uint32_t* offs) noexcept {
  const __m512i vfirst = _mm512_set1_epi32(static_cast<int>(first));
  const __m512i vlen = _mm512_set1_epi32(static_cast<int>(len));
  const __m512i vmarker = _mm512_set1_epi32(static_cast<int>(marker));
  const __m512i spare =
      _mm512_add_epi32(vlen, _mm512_set_epi32(3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0));
  __mmask16 bad = 0;
  for (std::size_t j = 0; j < n; j += 16) {
    const __m512i v = widened_cells(col + j);
    const __m512i local = _mm512_sub_epi32(v, vfirst);
    const __mmask16 over = _mm512_cmpge_epu32_mask(local, vlen);
    bad = static_cast<__mmask16>(bad | _mm512_mask_cmpneq_epu32_mask(over, v, vmarker));
    const __m512i slot = _mm512_mask_mov_epi32(local, over, spare);
    _mm512_storeu_si512(offs + j, _mm512_slli_epi32(slot, 4));
  }
  return bad == 0;
}

}  // namespace

bool cell_offsets_avx512(const std::uint8_t* col, std::size_t n, std::uint32_t first,
                         std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept {
  return slot_offsets_of(col, n, first, len, marker, offs);
}
bool cell_offsets_avx512(const std::uint16_t* col, std::size_t n, std::uint32_t first,
                         std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept {
  return slot_offsets_of(col, n, first, len, marker, offs);
}
bool cell_offsets_avx512(const std::uint32_t* col, std::size_t n, std::uint32_t first,
                         std::uint32_t len, std::uint32_t marker, std::uint32_t* offs) noexcept {
  return slot_offsets_of(col, n, first, len, marker, offs);
}

}  // namespace tarnvelde::tree::hist::detail

#pragma GCC diagnostic pop

#endif
