// The histogram fill loops compiled for AVX2: the same loops as the
// baseline, so the same additions in the same order and the same sums.
// No lambdas here: their bodies would not carry the target attribute.

#include "tree/builder/multi/histogram_kernels.hpp"

namespace tarnvelde::tree::builder::multi::kernels {

#if defined(__x86_64__)
// Compiles the shared fill loops a second time with AVX2 enabled. Control passes through three
// layers: an entry point picks the integer type of the stored bins, a switch turns the output
// count into a template argument, and a thin wrapper inlines the kernel. Each layer carries the
// target attribute, so the always-inline loops are generated with it. The caller must have tested
// the processor before entering. On other architectures the macro is empty and the same functions
// build as plain code.
#define TARNVELDE_MULTI_AVX2 __attribute__((target("avx2")))
#else
#define TARNVELDE_MULTI_AVX2
#endif

namespace {

// Gives the inlined kernel an attributed function to live in. N must be 0 or equal n, since the
// kernel strides by n but adds N outputs when N is not 0.
template <std::size_t N, class Bin>
TARNVELDE_MULTI_AVX2 void serial_n(const Bin* ids, data::RowExtents offsets,
                                   std::uint64_t total_bins, std::span<const std::uint32_t> rows,
                                   const GradientPair* pairs, std::size_t n, HistogramBin* out) {
  fill_serial<N>(ids, offsets, total_bins, rows, pairs, n, out);
}

template <class Bin>
TARNVELDE_MULTI_AVX2 void serial_any(const Bin* ids, data::RowExtents offsets,
                                     std::uint64_t total_bins, std::span<const std::uint32_t> rows,
                                     const GradientPair* pairs, std::size_t n, HistogramBin* out) {
  // Stands in for with_width, which needs a lambda. It lists fewer widths: 1, 5 and 6 fall to the
  // default, which loops over the run-time n and yields the same sums.
  switch (n) {
    case 2: serial_n<2>(ids, offsets, total_bins, rows, pairs, n, out); break;
    case 3: serial_n<3>(ids, offsets, total_bins, rows, pairs, n, out); break;
    case 4: serial_n<4>(ids, offsets, total_bins, rows, pairs, n, out); break;
    case 8: serial_n<8>(ids, offsets, total_bins, rows, pairs, n, out); break;
    default: serial_n<0>(ids, offsets, total_bins, rows, pairs, n, out); break;
  }
}

// Here the kernel strides and adds by N unless N is 0, and only then reads n, so a mismatched pair
// would address the wrong pairs and entries.
template <std::size_t N, class Bin>
TARNVELDE_MULTI_AVX2 void group_n(const Bin* col, std::uint64_t n_rows, std::uint64_t first,
                                  std::span<const FeatureSlice> slices, bool skip_marker,
                                  Bin marker, std::span<const std::uint32_t> rows,
                                  const GradientPair* pairs, std::size_t n) {
  fill_group<N>(col, n_rows, first, slices, skip_marker, marker, rows, pairs, n);
}

// Bin is the type of both the cells and the marker, so a caller has to pass the two in the same
// type.
template <class Bin>
TARNVELDE_MULTI_AVX2 void group_any(const Bin* col, std::uint64_t n_rows, std::uint64_t first,
                                    std::span<const FeatureSlice> slices, bool skip_marker,
                                    Bin marker, std::span<const std::uint32_t> rows,
                                    const GradientPair* pairs, std::size_t n) {
  // The same widths as in the serial switch; a width added to one is not picked up by the other.
  switch (n) {
    case 2: group_n<2>(col, n_rows, first, slices, skip_marker, marker, rows, pairs, n); break;
    case 3: group_n<3>(col, n_rows, first, slices, skip_marker, marker, rows, pairs, n); break;
    case 4: group_n<4>(col, n_rows, first, slices, skip_marker, marker, rows, pairs, n); break;
    case 8: group_n<8>(col, n_rows, first, slices, skip_marker, marker, rows, pairs, n); break;
    default: group_n<0>(col, n_rows, first, slices, skip_marker, marker, rows, pairs, n); break;
  }
}

}  // namespace

TARNVELDE_MULTI_AVX2 void fill_serial_avx2(const data::BinIds& bins, data::RowExtents offsets,
                                           std::uint64_t total_bins,
                                           std::span<const std::uint32_t> rows,
                                           const GradientPair* pairs, std::size_t n,
                                           HistogramBin* out) {
  // Any width other than U16 is read from the 32-bit array. The ids are global bins, and the
  // kernel checks each against total_bins before using it.
  if (bins.width == data::BinWidth::U16)
    serial_any(bins.u16.data(), offsets, total_bins, rows, pairs, n, out);
  else
    serial_any(bins.u32.data(), offsets, total_bins, rows, pairs, n, out);
}

TARNVELDE_MULTI_AVX2 void fill_group_avx2(const data::FeatureColumns& columns, std::uint64_t n_rows,
                                          std::uint64_t first_feature,
                                          std::span<const FeatureSlice> slices, bool skip_marker,
                                          std::span<const std::uint32_t> rows,
                                          const GradientPair* pairs, std::size_t n) {
  // Fetched once as 32 bits and narrowed in the calls below, so that the kernel compares a cell
  // with a marker of the cell's own type.
  const std::uint32_t marker = columns.marker();
  // The 16-bit local case is tested first because local is set for it as well; with the order
  // reversed, such a copy would be read through the 8-bit array. The slices' first bins must be in
  // the same terms as the cells chosen here, as the kernel subtracts one from the other to find
  // the entry.
  if (columns.local && columns.local16)
    group_any<std::uint16_t>(columns.local_ids16.data(), n_rows, first_feature, slices,
                             skip_marker, static_cast<std::uint16_t>(marker), rows, pairs, n);
  else if (columns.local)
    group_any<std::uint8_t>(columns.local_ids.data(), n_rows, first_feature, slices, skip_marker,
                            static_cast<std::uint8_t>(marker), rows, pairs, n);
  else if (columns.ids.width == data::BinWidth::U16)
    group_any<std::uint16_t>(columns.ids.u16.data(), n_rows, first_feature, slices, skip_marker,
                             static_cast<std::uint16_t>(marker), rows, pairs, n);
  else
    group_any<std::uint32_t>(columns.ids.u32.data(), n_rows, first_feature, slices, skip_marker,
                             marker, rows, pairs, n);
}

}  // namespace tarnvelde::tree::builder::multi::kernels
