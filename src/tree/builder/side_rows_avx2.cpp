// The eight-lane steps of smaller_side_rows. Every function here carries
// the avx2 target itself, so this unit builds with the default flags.

#include "tree/builder/side_rows_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cstring>

#define TARNVELDE_SIDE_AVX2 __attribute__((target("avx2")))
#define TARNVELDE_SIDE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace tarnvelde::tree::builder::detail {

namespace {

// For each mask of eight bits, the lanes whose bit is set, in order, as
// four bits per destination lane.
constexpr std::array<std::uint32_t, 256> make_front_lanes() {
  std::array<std::uint32_t, 256> words{};
  for (std::uint32_t m = 0; m < 256; ++m) {
    std::uint32_t w = 0;
    std::uint32_t k = 0;
    for (std::uint32_t lane = 0; lane < 8; ++lane)
      if (((m >> lane) & 1u) != 0) w |= lane << (4 * k++);
    words[m] = w;
  }
  return words;
}

constexpr auto kFrontLanes = make_front_lanes();
static_assert(kFrontLanes[0b10100110] == (1u | 2u << 4 | 5u << 8 | 7u << 12));

// The eight cells of the rows in `r` (last lane r7), or false when a row
// lies at or past n_rows. One 16-byte load and a byte shuffle when every
// row lies in the window [r7 - 15, r7] (an out-of-order lane wraps past
// it), and r7 is below n_rows; else the rows one by one.
TARNVELDE_SIDE_AVX2_INLINE bool cells_of(const std::uint8_t* column, __m256i r, std::uint32_t r7, std::size_t n_rows,
                                         __m256i& out) noexcept {
  if (r7 >= 15 && r7 < n_rows) {
    const std::uint32_t base = r7 - 15;
    const __m256i d = _mm256_sub_epi32(r, _mm256_set1_epi32(static_cast<int>(base)));
    const __m256i fifteen = _mm256_set1_epi32(15);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_min_epu32(d, fifteen), d)) == -1) {
      const __m256i window =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + base)));
      // Byte 0 of each lane picks its cell; bytes 1 to 3 (high bit set) become zero.
      out = _mm256_shuffle_epi8(window, _mm256_or_si256(d, _mm256_set1_epi32(static_cast<int>(0x80808000u))));
      return true;
    }
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), r);
  alignas(32) std::uint32_t cells[8];
  for (int k = 0; k < 8; ++k) {
    if (lanes[k] >= n_rows) return false;
    cells[k] = column[lanes[k]];
  }
  out = _mm256_load_si256(reinterpret_cast<const __m256i*>(cells));
  return true;
}

}  // namespace

TARNVELDE_SIDE_AVX2 std::size_t mark_sides_u8_avx2(const std::uint8_t* column, const SideTest& test,
                                                   const std::uint32_t* rows, std::size_t n, std::size_t n_rows,
                                                   std::uint8_t* sides, bool& bad) noexcept {
  // Cells are below 256, so the threshold (at most 256) and the marker
  // compare as signed lanes.
  const __m256i threshold = _mm256_set1_epi32(static_cast<int>(test.threshold));
  const __m256i marker = _mm256_set1_epi32(static_cast<int>(test.marker));
  const __m256i missing_left = _mm256_set1_epi32(test.default_left ? -1 : 0);
  std::size_t left = 0;
  for (std::size_t g = 0; g < n / 8; ++g) {
    const std::uint32_t* r8 = rows + 8 * g;
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r8));
    __m256i v;
    if (!cells_of(column, r, r8[7], n_rows, v)) [[unlikely]] {
      bad = true;
      return left;
    }
    const __m256i goes = _mm256_or_si256(_mm256_cmpgt_epi32(threshold, v),
                                         _mm256_and_si256(_mm256_cmpeq_epi32(v, marker), missing_left));
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(goes)));
    sides[g] = static_cast<std::uint8_t>(m);
    left += static_cast<std::size_t>(__builtin_popcount(m));
  }
  return left;
}

TARNVELDE_SIDE_AVX2 std::size_t gather_side_avx2(const std::uint32_t* rows, std::size_t n,
                                                 const std::uint8_t* sides, bool left, std::uint32_t* out) noexcept {
  const unsigned flip = left ? 0u : 0xFFu;
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i seven = _mm256_set1_epi32(7);
  std::size_t k = 0;
  for (std::size_t g = 0; g < n / 8; ++g) {
    const unsigned m = (sides[g] ^ flip) & 0xFFu;
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 8 * g));
    const __m256i idx = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kFrontLanes[m])), shifts), seven);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_permutevar8x32_epi32(r, idx));
    k += static_cast<std::size_t>(__builtin_popcount(m));
  }
  return k;
}

TARNVELDE_SIDE_AVX2 std::size_t list_side_u8_avx2(const std::uint8_t* column, const SideTest& test,
                                                  const std::uint32_t* rows, std::size_t n, std::size_t n_rows,
                                                  bool left, std::size_t room, std::uint32_t* out,
                                                  std::size_t& went_left, bool& bad) noexcept {
  const __m256i threshold = _mm256_set1_epi32(static_cast<int>(test.threshold));
  const __m256i marker = _mm256_set1_epi32(static_cast<int>(test.marker));
  const __m256i missing_left = _mm256_set1_epi32(test.default_left ? -1 : 0);
  const unsigned flip = left ? 0u : 0xFFu;
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i seven = _mm256_set1_epi32(7);
  std::size_t k = 0;
  std::size_t lefts = 0;
  for (std::size_t g = 0; g < n / 8; ++g) {
    const std::uint32_t* r8 = rows + 8 * g;
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r8));
    __m256i v;
    // A store writes eight entries from k: it must start within the room.
    if (k > room || !cells_of(column, r, r8[7], n_rows, v)) [[unlikely]] {
      bad = true;
      break;
    }
    const __m256i goes = _mm256_or_si256(_mm256_cmpgt_epi32(threshold, v),
                                         _mm256_and_si256(_mm256_cmpeq_epi32(v, marker), missing_left));
    const unsigned going_left = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(goes)));
    const unsigned m = (going_left ^ flip) & 0xFFu;
    const __m256i idx = _mm256_and_si256(
        _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(kFrontLanes[m])), shifts), seven);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_permutevar8x32_epi32(r, idx));
    k += static_cast<std::size_t>(__builtin_popcount(m));
    lefts += static_cast<std::size_t>(__builtin_popcount(going_left));
  }
  went_left = lefts;
  return k;
}

}  // namespace tarnvelde::tree::builder::detail

#undef TARNVELDE_SIDE_AVX2
#undef TARNVELDE_SIDE_AVX2_INLINE

#endif
