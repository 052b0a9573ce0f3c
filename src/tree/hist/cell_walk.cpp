#include "tree/hist/cell_walk.hpp"

#include "simd/mod.hpp"
#include "tree/hist/walk.hpp"

namespace tarnvelde::tree::hist::detail {

CellScratch& cell_scratch() {
  thread_local CellScratch s;
  return s;
}

template <class Bin>
void add_cells_generic(const CellPass<Bin>& p) noexcept {
  for (std::size_t i = 0; i < p.m; ++i) {
    if (i + kCellPrefetchAhead < p.m) {
      const std::uint16_t* q = p.cells + std::size_t{p.rows[i + kCellPrefetchAhead]} * p.stride;
      __builtin_prefetch(q);
      __builtin_prefetch(q + p.lanes - 1);
    }
    const std::uint16_t* c = p.cells + std::size_t{p.rows[i]} * p.stride;
    const Bin v = p.values[i];
    for (std::size_t k = 0; k < p.lanes; k += kCellLanes) {
      for (std::size_t j = 0; j < kCellLanes; ++j) {
        const std::uint64_t x = c[k + j];
        const std::uintptr_t a =
            x < p.limit[k + j] ? p.base[k + j] + x * sizeof(Bin) : p.trash[k + j];
        add_into(*reinterpret_cast<Bin*>(a), v);
      }
    }
  }
}

template <class Bin>
void add_cells(const CellPass<Bin>& pass) noexcept {
#if defined(__x86_64__)
  if (simd::cpu_has_avx2_fma()) {
    add_cells_avx2(pass);
    return;
  }
#endif
  add_cells_generic(pass);
}

template void add_cells<HistogramBin>(const CellPass<HistogramBin>&) noexcept;
template void add_cells<std::int32_t>(const CellPass<std::int32_t>&) noexcept;
template void add_cells<std::int64_t>(const CellPass<std::int64_t>&) noexcept;
template void add_cells<i128>(const CellPass<i128>&) noexcept;
template void add_cells_generic<HistogramBin>(const CellPass<HistogramBin>&) noexcept;
template void add_cells_generic<std::int32_t>(const CellPass<std::int32_t>&) noexcept;
template void add_cells_generic<std::int64_t>(const CellPass<std::int64_t>&) noexcept;
template void add_cells_generic<i128>(const CellPass<i128>&) noexcept;

}  // namespace tarnvelde::tree::hist::detail
