#pragma once
// Quantile cuts: the bin boundaries of every feature in one global bin space.
//
// Feature f owns the global bins feature_offsets[f] .. feature_offsets[f+1]-1,
// one per cut value. A numeric feature with cuts c_0 < ... < c_{k-1} puts
// values below c_0 in its local bin 0, [c_{j-1}, c_j) in local bin j, and
// values at or above c_{k-1} in bin k-1; its cuts come from a weighted sketch
// of its present values (at most max_bin of them, the last above every
// present value). A categorical feature's cuts are its sorted distinct
// present categories, one bin each, with no max_bin limit. Missing values
// belong to no bin.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/hessian_weight.hpp"
#include "data/sketch.hpp"
#include "error/error.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {

// Per-feature passes run in parallel above this many rows x features.
inline constexpr std::uint64_t kParallelCells = 65'535;

// Largest total bin count: feature offsets and bin ids are 32-bit.
inline constexpr std::uint64_t kMaxTotalBins = 0xFFFFFFFFull;

// The histogram kernels' feature-group budgets.
inline constexpr std::uint64_t kBinBudgetSmall = 4096;
inline constexpr std::uint64_t kBinBudgetMedium = 8192;
inline constexpr std::uint64_t kBinBudgetLarge = 16'384;

struct QuantileCuts {
  std::vector<std::uint32_t> feature_offsets;  // n_features + 1, first 0
  std::vector<float> cut_values;               // all features' cuts, in feature order
  std::vector<std::uint8_t> categorical;       // 1 categorical, 0 numeric
  std::uint64_t n_features = 0;

  // Cuts of a dataset under its row weights. max_bin >= 2. Fails only when
  // the features need more than kMaxTotalBins bins in all, or with
  // stopped_error() once `stop` is set (polled before each feature).
  static Result<QuantileCuts> build(const DMatrix& dataset, std::uint64_t max_bin,
                                    const util::StopSignal& stop = {});

  std::uint64_t total_bins() const noexcept { return cut_values.size(); }

  std::span<const float> feature_cuts(std::uint64_t f) const noexcept {
    return std::span<const float>(cut_values)
        .subspan(feature_offsets[f], feature_offsets[f + 1] - feature_offsets[f]);
  }

  // The global bin of a present value of feature f. Numeric: start plus the
  // number of cuts <= value, at most the last bin (NaN counts below every
  // cut). Categorical: the category's bin, or the feature's first bin for a
  // category the cuts have not seen.
  std::uint32_t search_bin(std::uint64_t feature, float value) const;

  // For every global bin, its feature.
  std::vector<std::uint32_t> feature_of_bins() const;

  friend bool operator==(const QuantileCuts&, const QuantileCuts&) = default;
};

// InvalidData when a total bin count does not fit the 32-bit offsets.
Status check_total_bins(std::uint64_t total);

// Where a sketch's weights come from.
struct RowWeights {
  std::optional<std::span<const float>> weights;  // 1 per row when absent
};
struct Hessians {
  std::span<const GradientPair> gradients;        // one per row
  std::optional<std::span<const float>> weights;  // multiplied in when present
};
using WeightSource = std::variant<RowWeights, Hessians>;

// Consecutive columns of a dense matrix copied column by column, missing
// values included: column f is values[(f - first_feature) * n_rows ..
// (f - first_feature + 1) * n_rows).
struct ColumnMajorValues {
  std::span<const float> values;
  std::uint64_t n_rows = 0;
  std::uint64_t first_feature = 0;
};
using ColumnSource = std::variant<std::monostate, ColumnMajorValues, const ColumnIndex*>;

struct SketchContext {
  std::span<const std::uint8_t> feature_types;
  ColumnSource column_source;
  float missing = 0.0f;
  std::uint64_t max_bin = 256;
  bool unit_weight_hint = false;
  bool batch = false;
  bool split_merges = true;  // see WeightedSketch::set_split_merges
  WeightSource weights;
};

// Reusable buffers of one serial build or one parallel task.
struct SketchScratch {
  std::vector<float> values;            // a categorical column's present values
  std::vector<float> value_copy;        // radix copy buffer of values
  std::vector<std::uint32_t> counts;    // radix count table
  std::vector<ValueWeight> batch;       // a batch column's (value, weight) pairs
  SketchRadixBuffers radix;             // lent to each sketch
};

// Appends feature f's cut values to `out`.
void sketch_column(const SketchContext& context, std::uint64_t feature, SketchScratch& scratch,
                   std::vector<float>& out);

// Cuts of a dataset under a weight source (QuantileCuts::build and the
// hessian-weighted cuts of BinnedIndex::from_dmatrix).
Result<QuantileCuts> build_cuts(const DMatrix& dataset, std::uint64_t max_bin,
                                WeightSource weights, bool unit_weight_hint, bool batch,
                                const util::StopSignal& stop = {});

// The global bins of row `row`'s present values, in storage order.
std::vector<std::uint32_t> bin_row(const QuantileCuts& cuts, const DMatrix& matrix,
                                   std::uint64_t row);
// bin_row appended to `out`.
void append_row_bins(const QuantileCuts& cuts, const DMatrix& matrix, std::uint64_t row,
                     std::vector<std::uint32_t>& out);

// Consecutive feature ranges [first, end) of at most `budget` bins each
// (unless one feature alone exceeds it). n_features = 0 gives (0, 0).
std::vector<std::pair<std::uint64_t, std::uint64_t>> group_features_by_bins(
    std::span<const std::uint32_t> feature_offsets, std::uint64_t n_features,
    std::uint64_t budget);

// Column-major copy of a row-major n_rows x n_cols matrix, in blocks of 8
// columns (parallel above kParallelCells cells with two or more workers).
template <class T>
std::vector<T> to_column_major(std::span<const T> values, std::uint64_t n_rows,
                               std::uint64_t n_cols);

// The same into out[0 .. n_rows * n_cols), every element written.
template <class T>
void to_column_major_into(const T* values, std::uint64_t n_rows, std::uint64_t n_cols, T* out);

extern template std::vector<float> to_column_major<float>(std::span<const float>, std::uint64_t,
                                                          std::uint64_t);
extern template std::vector<std::uint32_t> to_column_major<std::uint32_t>(
    std::span<const std::uint32_t>, std::uint64_t, std::uint64_t);
extern template std::vector<std::uint16_t> to_column_major<std::uint16_t>(
    std::span<const std::uint16_t>, std::uint64_t, std::uint64_t);
extern template void to_column_major_into<float>(const float*, std::uint64_t, std::uint64_t,
                                                 float*);
extern template void to_column_major_into<std::uint32_t>(const std::uint32_t*, std::uint64_t,
                                                         std::uint64_t, std::uint32_t*);
extern template void to_column_major_into<std::uint16_t>(const std::uint16_t*, std::uint64_t,
                                                         std::uint64_t, std::uint16_t*);

}  // namespace tarnvelde::data
