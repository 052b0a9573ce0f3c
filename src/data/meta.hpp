#pragma once
// Metadata of a DMatrix: the bundle that DMatrix::with_info applies, the
// read-only view objectives and metrics get, and the query-group helpers.
//
// The setters themselves are static members of DMatrix (data/dmatrix.hpp):
// they take the matrix by value and give it back changed, or give one Error
// and drop it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnvelde::data {

// Labels of a bundle: n_rows x n_targets values, row-major.
struct LabelsInfo {
  std::span<const float> values;
  std::size_t n_targets = 1;
};

// Label bounds (of a bundle or of a matrix): both or neither.
struct LabelBoundsInfo {
  std::span<const float> lower;
  std::span<const float> upper;
};

// The metadata bundle applied by DMatrix::with_info. Every item is optional
// and borrows the caller's data (the binding fills it from NumPy arrays); the
// setters store copies.
struct DMatrixInfo {
  std::optional<LabelsInfo> labels;                         // `label`
  std::optional<std::span<const float>> weights;            // `weight`: per row or per group
  std::optional<std::span<const float>> base_margin;        // `base_margin`
  std::optional<std::span<const std::uint64_t>> group_sizes;  // `group`: one size per group
  std::optional<LabelBoundsInfo> label_bounds;  // `label_lower_bound`, `label_upper_bound`
  std::optional<std::span<const float>> feature_weights;    // `feature_weights`
  std::optional<std::span<const std::uint64_t>> categorical;  // `categorical`: column indices
};

// Borrowed read-only metadata of one matrix, for objectives and metrics. It
// holds no base margins and no feature values; it lives no longer than the
// matrix it was taken from.
struct InfoView {
  std::optional<std::span<const float>> labels;  // n_rows x n_targets, row-major
  std::size_t n_targets = 1;
  std::size_t n_rows = 0;
  std::optional<std::span<const float>> weights;  // one per row
  std::optional<LabelBoundsInfo> label_bounds;    // lower and upper, one per row each
  std::optional<std::span<const std::uint64_t>> group_ptr;  // group offsets, 0 .. n_rows
};

// Offsets from sizes: 0 followed by the running sums, each sum saturating at
// the largest u64.
std::vector<std::uint64_t> offsets_from_sizes(std::span<const std::uint64_t> sizes);

// Whether two consecutive group offsets are equal, that is whether some query
// group is empty. The ranking objectives use it, with first offset 0, last
// offset n_rows and non-decreasing offsets, to decide whether groups are usable.
bool has_empty_group(std::span<const std::uint64_t> group_ptr) noexcept;

}  // namespace tarnvelde::data
