#pragma once
// The inner loops of the vector-leaf histogram fill, shared by the baseline
// and the AVX2 translation units. N is the compile-time output count (0:
// the run-time count n). Every entry receives its rows in row-list order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/internal.hpp"
#include "objective/gradient.hpp"
#include "text/cat.hpp"
#include "data/ghist.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::builder::multi::kernels {

using hist::HistogramBin;
using objective::GradientPair;

#define TARNVELDE_MULTI_INLINE [[gnu::always_inline]] inline

// Adds n pairs into n entries; unrolled for the common widths.
template <std::size_t N>
TARNVELDE_MULTI_INLINE void add_pairs_fixed(HistogramBin* h, const GradientPair* p) noexcept {
  for (std::size_t k = 0; k < N; ++k) {
    h[k].grad_sum += static_cast<double>(p[k].grad);
    h[k].hess_sum += static_cast<double>(p[k].hess);
  }
}

TARNVELDE_MULTI_INLINE void add_pairs_any(HistogramBin* h, const GradientPair* p, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    h[k].grad_sum += static_cast<double>(p[k].grad);
    h[k].hess_sum += static_cast<double>(p[k].hess);
  }
}

// Row-major walk: each row's stored bins in storage order.
template <std::size_t N, class Bin>
TARNVELDE_MULTI_INLINE void fill_serial(const Bin* bins, data::RowExtents offsets, std::uint64_t total_bins,
                 std::span<const std::uint32_t> rows, const GradientPair* pairs, std::size_t n,
                 HistogramBin* out) {
  for (const std::uint32_t r : rows) {
    const GradientPair* p = pairs + static_cast<std::size_t>(r) * n;
    const std::uint64_t begin = offsets.begin(r);
    const std::uint64_t end = offsets.end(r);
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint64_t b = bins[i];
      if (b >= total_bins) [[unlikely]]
        error::index_out_of_bounds(b, total_bins);
      HistogramBin* h = out + b * n;
      if constexpr (N == 0) {
        add_pairs_any(h, p, n);
      } else {
        add_pairs_fixed<N>(h, p);
      }
    }
  }
}

struct FeatureSlice {
  std::uint64_t first_bin = 0;
  std::uint64_t n_bins = 0;
  HistogramBin* entries = nullptr;
};

// Rows per block of the feature-major walk: their pairs are widened to
// f64 once into a buffer that stays in L1 while the group's features read it.
inline constexpr std::size_t kBlockRows = 256;

// Feature-major walk of a group of features: block by block of the row
// list, every feature of the group adds the block's rows, in order, into
// its own slice. Each entry still receives its rows in row-list order.
template <std::size_t N, class Bin>
TARNVELDE_MULTI_INLINE void fill_group(const Bin* columns, std::uint64_t n_rows, std::uint64_t first_feature,
                std::span<const FeatureSlice> slices, bool skip_marker, Bin marker,
                std::span<const std::uint32_t> rows, const GradientPair* pairs, std::size_t n) {
  const std::size_t g = slices.size();
  const std::size_t width = N == 0 ? n : N;
  std::vector<HistogramBin> widened(kBlockRows * width);
  for (std::size_t lo = 0; lo < rows.size(); lo += kBlockRows) {
    const std::size_t hi = std::min(rows.size(), lo + kBlockRows);
    HistogramBin* w = widened.data();
    for (std::size_t i = lo; i < hi; ++i) {
      const GradientPair* p = pairs + static_cast<std::size_t>(rows[i]) * width;
      HistogramBin* o = w + (i - lo) * width;
      for (std::size_t k = 0; k < width; ++k) {
        o[k].grad_sum = static_cast<double>(p[k].grad);
        o[k].hess_sum = static_cast<double>(p[k].hess);
      }
    }
    for (std::size_t j = 0; j < g; ++j) {
      const FeatureSlice& s = slices[j];
      const Bin* column = columns + (first_feature + j) * n_rows;
      for (std::size_t i = lo; i < hi; ++i) {
        const Bin u = column[rows[i]];
        if (skip_marker && u == marker) continue;
        const std::uint64_t local = static_cast<std::uint64_t>(u) - s.first_bin;
        if (local >= s.n_bins) [[unlikely]]
          error::internal_failure(text::cat("bin ", static_cast<std::uint64_t>(u),
                                            " lies outside its feature's slice"));
        HistogramBin* h = s.entries + local * width;
        const HistogramBin* o = w + (i - lo) * width;
        for (std::size_t k = 0; k < width; ++k) {
          h[k].grad_sum += o[k].grad_sum;
          h[k].hess_sum += o[k].hess_sum;
        }
      }
    }
  }
}

// Calls f with the compile-time width for the common n (0: any).
template <class F>
TARNVELDE_MULTI_INLINE void with_width(std::size_t n, F&& f) {
  switch (n) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    case 4: f.template operator()<4>(); break;
    case 5: f.template operator()<5>(); break;
    case 6: f.template operator()<6>(); break;
    case 8: f.template operator()<8>(); break;
    default: f.template operator()<0>(); break;
  }
}

// Entry points of the AVX2 unit (only called when the processor has it).
void fill_serial_avx2(const data::BinIds& bins, data::RowExtents offsets,
                      std::uint64_t total_bins, std::span<const std::uint32_t> rows,
                      const GradientPair* pairs, std::size_t n, HistogramBin* out);
// `slices` give each feature's first bin in the copy's cells
// (FeatureColumns::cell_first).
void fill_group_avx2(const data::FeatureColumns& columns, std::uint64_t n_rows, std::uint64_t first_feature,
                     std::span<const FeatureSlice> slices, bool skip_marker,
                     std::span<const std::uint32_t> rows, const GradientPair* pairs, std::size_t n);

}  // namespace tarnvelde::tree::builder::multi::kernels
