// AVX2 kernel of the dense binning; only called when the processor has AVX2.

#include "data/bin_rows_avx2.hpp"

#include <algorithm>
#include <cstdint>

#include "data/ghist.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnvelde::data {

#if defined(__x86_64__)

// POPCNT is tested along with AVX2 because the kernels are compiled for both.
bool bin_rows_avx2_supported() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}

namespace {

// The number of c[0..16) that are <= x (none when x is NaN): the set lanes
// of two eight-lane compares, counted.
__attribute__((target("avx2,popcnt"), always_inline)) inline std::uint64_t count_le16(const float* c,
                                                                                      __m256 x) {
  // The ordered compare is false in each lane when x is NaN, so a NaN counts no cuts and lands in
  // local bin 0.
  const unsigned lo = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(c), x, _CMP_LE_OQ)));
  const unsigned hi =
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(c + 8), x, _CMP_LE_OQ)));
  // Moving the second mask to bits 8 to 15 lets one population count serve both halves. With cuts
  // 1 to 16 and x = 10.5, the masks are 0xFF and 0x03, which join to 0x3FF and count 10.
  return static_cast<std::uint64_t>(_mm_popcnt_u32(lo | (hi << 8)));
}

// x's bin within the feature (the count of its cuts below or at x, capped
// at the last bin): whole blocks of sixteen cuts first, then one padded
// group from where they end.
__attribute__((target("avx2,popcnt"), always_inline)) inline std::uint64_t local_bin(
    const FeatureSearch& s, const float* blocks, const float* padded, __m256 x) noexcept {
  // Needs at least one cut: with n_cuts at 0 this would wrap to the largest integer and the cap
  // would be lost.
  const std::uint64_t last = s.n_cuts - 1;
  std::uint64_t a = 0;
  // Each step loads sixteen floats, so the block index must be readable up to block_len rounded up
  // to a multiple of 16.
  for (std::uint64_t i = 0; i < s.block_len; i += 16) a += count_le16(blocks + i, x);
  // Each block entry at or below x skips sixteen cuts. Three such entries give g = 48, and five
  // cuts at or below x in the group from there give bin 53, if last is no smaller.
  const std::uint64_t g = 16 * a;
  // Past the final group there is nothing to load, so x takes the last bin. Since g is a multiple
  // of 16, the load below stays in bounds when padded_len is one too.
  if (g >= s.padded_len) return last;
  return std::min(g + count_le16(padded + g, x), last);
}

// Writes out_base + local but returns the maximum of first_bin + local, so the result is a global
// bin whichever form is stored. With first_bin 300 and local bin 7, a base of 300 stores 307 and a
// base of 0 stores 7; both report 307. The cast to T drops high bits, so the caller must choose a
// T wide enough for the stored bins.
template <class T>
__attribute__((target("avx2,popcnt"), always_inline)) inline std::uint32_t bin_rows(
    const float* in, std::uint64_t rows, std::uint64_t stride, const FeatureSearch& s,
    const float* blocks, const float* padded, T* out, std::uint64_t out_base) noexcept {
  const std::uint64_t first = s.first_bin;
  std::uint32_t m = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const __m256 x = _mm256_set1_ps(in[r * stride]);
    const std::uint64_t local = local_bin(s, blocks, padded, x);
    const std::uint32_t id = static_cast<std::uint32_t>(first + local);
    out[r * stride] = static_cast<T>(out_base + local);
    m = std::max(m, id);
  }
  return m;
}

// The missing rule is a template parameter, so it is settled once outside the row loop. Missing
// cells go through the search as well, and their result is discarded by the selects below rather
// than by skipping the row.
template <bool kNaNMarker>
__attribute__((target("avx2,popcnt"), always_inline)) inline std::uint32_t bin_cells(
    const float* in, std::uint64_t rows, std::uint64_t in_stride, const FeatureSearch& s,
    const float* blocks, const float* padded, float missing, std::uint16_t* out,
    std::uint64_t out_stride) noexcept {
  const std::uint64_t first = s.first_bin;
  std::uint32_t m = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float v = in[r * in_stride];
    // v == v fails only for NaN. With a finite marker, a NaN cell counts as present and gets local
    // bin 0, and a marker of 0 also matches -0.
    const bool present = kNaNMarker ? v == v : !(v == missing);
    const __m256 x = _mm256_set1_ps(v);
    const std::uint64_t local = local_bin(s, blocks, padded, x);
    // 0xFFFF is reserved for missing, so a present value's local bin has to stay below it.
    out[r * out_stride] = present ? static_cast<std::uint16_t>(local) : std::uint16_t{0xFFFF};
    const std::uint32_t id = static_cast<std::uint32_t>(first + local);
    m = present ? std::max(m, id) : m;
  }
  return m;
}

}  // namespace

__attribute__((target("avx2,popcnt"))) std::uint32_t bin_feature_cells_avx2(
    const float* in, std::uint64_t rows, std::uint64_t in_stride, const FeatureSearch& search,
    const float* blocks, const float* padded, float missing, std::uint16_t* out,
    std::uint64_t out_stride) noexcept {
  // Only NaN differs from itself; comparing cells with a NaN marker by == would never find one
  // missing.
  if (missing != missing) {
    return bin_cells<true>(in, rows, in_stride, search, blocks, padded, missing, out, out_stride);
  }
  return bin_cells<false>(in, rows, in_stride, search, blocks, padded, missing, out, out_stride);
}

// The target attribute must match the helpers', since an always_inline function cannot be inlined
// into a caller that lacks its instruction sets.
__attribute__((target("avx2,popcnt"))) std::uint32_t bin_feature_rows_avx2(
    const float* in, std::uint64_t rows, std::uint64_t stride, const FeatureSearch& search,
    const float* blocks, const float* padded, std::uint16_t* out) noexcept {
  return bin_rows(in, rows, stride, search, blocks, padded, out, search.first_bin);
}

__attribute__((target("avx2,popcnt"))) std::uint32_t bin_feature_rows_avx2(
    const float* in, std::uint64_t rows, std::uint64_t stride, const FeatureSearch& search,
    const float* blocks, const float* padded, std::uint32_t* out) noexcept {
  return bin_rows(in, rows, stride, search, blocks, padded, out, search.first_bin);
}

// A base of 0 stores local bins, which fit the byte only while they stay at or below 255.
__attribute__((target("avx2,popcnt"))) std::uint32_t bin_feature_rows_avx2(
    const float* in, std::uint64_t rows, std::uint64_t stride, const FeatureSearch& search,
    const float* blocks, const float* padded, std::uint8_t* out) noexcept {
  return bin_rows(in, rows, stride, search, blocks, padded, out, 0);
}

#else

// Other processors report no support, so a caller that asks first never reaches the stubs below,
// which satisfy the same declarations and leave out unwritten.
bool bin_rows_avx2_supported() noexcept { return false; }

std::uint32_t bin_feature_rows_avx2(const float*, std::uint64_t, std::uint64_t, const FeatureSearch&,
                                    const float*, const float*, std::uint16_t*) noexcept {
  return 0;
}
std::uint32_t bin_feature_rows_avx2(const float*, std::uint64_t, std::uint64_t, const FeatureSearch&,
                                    const float*, const float*, std::uint32_t*) noexcept {
  return 0;
}
std::uint32_t bin_feature_rows_avx2(const float*, std::uint64_t, std::uint64_t, const FeatureSearch&,
                                    const float*, const float*, std::uint8_t*) noexcept {
  return 0;
}

std::uint32_t bin_feature_cells_avx2(const float*, std::uint64_t, std::uint64_t, const FeatureSearch&,
                                     const float*, const float*, float, std::uint16_t*,
                                     std::uint64_t) noexcept {
  return 0;
}

#endif

}  // namespace tarnvelde::data
