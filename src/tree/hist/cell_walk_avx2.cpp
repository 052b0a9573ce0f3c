// The cell walk's kernel with AVX2: eight cells at a time are widened to
// 64 bits and turned into bin addresses, or trash addresses for cells
// outside their features' bins, then added into one by one. Called only when the
// processor has AVX2; its own target attribute keeps the rest of the
// library on the baseline instruction set.

#include "tree/hist/cell_walk.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist::detail {

namespace {

template <class Bin>
constexpr int bin_shift() {
  static_assert(sizeof(Bin) == 4 || sizeof(Bin) == 8 || sizeof(Bin) == 16);
  return sizeof(Bin) == 4 ? 2 : sizeof(Bin) == 8 ? 3 : 4;
}

template <class Bin>
__attribute__((target("avx2"))) void add_cells_avx2_impl(const CellPass<Bin>& p) noexcept {
  static_assert(kCellLanes == 8);
  constexpr int kShift = bin_shift<Bin>();
  alignas(32) std::uint64_t addr[kCellLanes];
  for (std::size_t i = 0; i < p.m; ++i) {
    if (i + kCellPrefetchAhead < p.m) {
      const std::uint16_t* q = p.cells + std::size_t{p.rows[i + kCellPrefetchAhead]} * p.stride;
      _mm_prefetch(reinterpret_cast<const char*>(q), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(q + p.lanes - 1), _MM_HINT_T0);
    }
    const std::uint16_t* c = p.cells + std::size_t{p.rows[i]} * p.stride;
    const Bin v = p.values[i];
    for (std::size_t k = 0; k < p.lanes; k += kCellLanes) {
      const auto* lo_cells = reinterpret_cast<const __m128i*>(c + k);
      const auto* hi_cells = reinterpret_cast<const __m128i*>(c + k + 4);
      const __m256i x_lo = _mm256_cvtepu16_epi64(_mm_loadl_epi64(lo_cells));
      const __m256i x_hi = _mm256_cvtepu16_epi64(_mm_loadl_epi64(hi_cells));
      const auto* lim = reinterpret_cast<const __m256i*>(p.limit + k);
      const auto* base = reinterpret_cast<const __m256i*>(p.base + k);
      const auto* trash = reinterpret_cast<const double*>(p.trash + k);
      // Cell minus limit is negative exactly for a cell inside the
      // feature's bins: its sign picks the bin address over the trash.
      const __m256i in_lo = _mm256_sub_epi64(x_lo, _mm256_loadu_si256(lim));
      const __m256i in_hi = _mm256_sub_epi64(x_hi, _mm256_loadu_si256(lim + 1));
      const __m256i a_lo =
          _mm256_add_epi64(_mm256_loadu_si256(base), _mm256_slli_epi64(x_lo, kShift));
      const __m256i a_hi =
          _mm256_add_epi64(_mm256_loadu_si256(base + 1), _mm256_slli_epi64(x_hi, kShift));
      const __m256d pick_lo = _mm256_blendv_pd(_mm256_loadu_pd(trash), _mm256_castsi256_pd(a_lo),
                                               _mm256_castsi256_pd(in_lo));
      const __m256d pick_hi = _mm256_blendv_pd(_mm256_loadu_pd(trash + 4),
                                               _mm256_castsi256_pd(a_hi),
                                               _mm256_castsi256_pd(in_hi));
      _mm256_store_si256(reinterpret_cast<__m256i*>(addr), _mm256_castpd_si256(pick_lo));
      _mm256_store_si256(reinterpret_cast<__m256i*>(addr + 4), _mm256_castpd_si256(pick_hi));
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kCellLanes; ++j) add_into(*reinterpret_cast<Bin*>(addr[j]), v);
    }
  }
}

}  // namespace

// The header's declaration carries no target attribute: the kernel is
// called through it.
template <class Bin>
void add_cells_avx2(const CellPass<Bin>& p) noexcept {
  add_cells_avx2_impl(p);
}

template void add_cells_avx2<HistogramBin>(const CellPass<HistogramBin>&) noexcept;
template void add_cells_avx2<std::int32_t>(const CellPass<std::int32_t>&) noexcept;
template void add_cells_avx2<std::int64_t>(const CellPass<std::int64_t>&) noexcept;
template void add_cells_avx2<i128>(const CellPass<i128>&) noexcept;

}  // namespace tarnvelde::tree::hist::detail

#endif
