#pragma once
// DMatrix: the immutable dataset. A table of n_rows x n_cols f32 feature
// values (dense row-major or CSR, shared by reference count) with one
// missing-value marker and optional per-row and per-column metadata.
//
// Built once and validated completely (dmatrix.cpp), then only read: every
// present value is finite, n_rows and n_cols are at least 1, and n_rows fits
// the 32-bit row ids of ColumnIndex and training. Copies share the feature
// storage; the metadata setters (meta.cpp) take a matrix by value and give it
// back changed or give one Error and drop it; row selection and access are in
// rows.cpp.
//
// Allocation failures are not errors of the input: they surface as
// std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/meta.hpp"
#include "data/rows.hpp"
#include "data/storage.hpp"
#include "error/error.hpp"

namespace tarnvelde::data {

// Whole-matrix scans and copies run in parallel above this many values (and
// with more than one worker), in chunks of kScanChunk values.
inline constexpr std::size_t kParallelValues = 4'194'304;
inline constexpr std::size_t kScanChunk = 262'144;
// The finite scan tests blocks of this many values, stopping after the first
// block that holds an offending value.
inline constexpr std::size_t kScanBlock = 256;

// Largest row count of a matrix: row ids are u32.
inline constexpr std::uint64_t kMaxRows = 0xffffffffULL;

// InvalidData "dataset" when n_rows exceeds kMaxRows.
Status check_row_count(std::uint64_t n_rows);

// True when some value is present under `missing` and not finite.
bool has_nonfinite_present(std::span<const float> values, float missing);

// One binding-side CSR column index (i64) to u32: InvalidData "csr indices"
// "negative entry {value}" or "column {value} does not fit in 32 bits".
Result<std::uint32_t> check_csr_index(std::int64_t index);
// All of them in order; the first error ends the conversion.
Result<std::vector<std::uint32_t>> check_csr_indices(std::span<const std::int64_t> indices);

class DMatrix {
 public:
  // ---- construction (dmatrix.cpp) ----

  // Copies a borrowed row-major block, with check_dense's checks and
  // errors; the finite scan runs as the values are copied.
  static Result<DMatrix> from_dense(std::span<const float> data, std::size_t n_rows,
                                    std::size_t n_cols, float missing);

  // The dense checks, in order: zero rows or columns, n_rows * n_cols
  // overflow, the row limit, the length, the finite scan. On success: whether
  // the copy is to run in parallel.
  static Result<bool> check_dense(std::span<const float> data, std::size_t n_rows,
                                  std::size_t n_cols, float missing);

  // Takes the vector over without copying; the marker is NaN.
  static Result<DMatrix> from_vec(std::vector<float> values, std::size_t n_rows,
                                  std::size_t n_cols);

  // A dense matrix (marker NaN) of the values `write` puts into an
  // uninitialised row-major buffer of n_rows * n_cols floats, every one of
  // them (so that it may touch the buffer first in parallel), followed by
  // from_vec's checks. The size checks come before the buffer is made.
  static Result<DMatrix> from_written(std::size_t n_rows, std::size_t n_cols,
                                      const std::function<void(std::span<float>)>& write);
  // The same, written into the buffer of `reuse` (then shared with it) when
  // that holds at least n_rows * n_cols floats; the caller sees that no one
  // reads it meanwhile.
  static Result<DMatrix> from_written(std::size_t n_rows, std::size_t n_cols,
                                      const std::function<void(std::span<float>)>& write,
                                      const DenseStorage& reuse);
  // from_written into `reuse` for values that are each NaN or a copy of a
  // present cell of another matrix: those cells passed the finite check
  // when their matrix was made, so the scan for non-finite values is left
  // out (the size checks stay).
  static Result<DMatrix> from_copied_cells(std::size_t n_rows, std::size_t n_cols,
                                           const std::function<void(std::span<float>)>& write,
                                           const DenseStorage& reuse);

  // Takes the three vectors over without copying after the CSR checks.
  static Result<DMatrix> from_csr(std::vector<std::uint64_t> indptr,
                                  std::vector<std::uint32_t> indices, std::vector<float> values,
                                  std::size_t n_cols);

  // Wraps CSR storage whose invariants the caller guarantees (offsets from 0
  // to nnz, non-decreasing, at least one row and at most kMaxRows, columns
  // below n_cols and distinct per row, values finite): no checks; feature
  // types 0, no metadata, one target, marker NaN.
  static DMatrix assemble_csr(CsrStorage storage, std::size_t n_cols);

  // ---- metadata setters (meta.cpp) ----

  static Result<DMatrix> set_feature_types(DMatrix m, std::span<const std::uint8_t> types);
  static Result<DMatrix> set_labels(DMatrix m, std::span<const float> labels,
                                    std::size_t n_targets);
  static Result<DMatrix> set_group_sizes(DMatrix m, std::span<const std::uint64_t> sizes);
  static Result<DMatrix> set_weights(DMatrix m, std::span<const float> weights);
  static Result<DMatrix> set_group_weights(DMatrix m, std::span<const float> weights);
  static Result<DMatrix> set_base_margin(DMatrix m, std::span<const float> margins);
  static Result<DMatrix> set_label_bounds(DMatrix m, std::span<const float> lower,
                                          std::span<const float> upper);
  static Result<DMatrix> set_feature_weights(DMatrix m, std::span<const float> weights);

  // Applies the present items in order: categorical columns, labels, group
  // sizes, weights (per group or per row), base margins, label bounds,
  // feature weights. The first error is returned and the matrix dropped.
  static Result<DMatrix> with_info(DMatrix m, const DMatrixInfo& info);

  InfoView info_view() const;

  // ---- row selection and access (rows.cpp) ----

  // A new matrix of rows[i] of this one, in order (repeats allowed), with its
  // metadata; the result has its own storage and the marker NaN.
  Result<DMatrix> select_rows(std::span<const std::uint64_t> rows) const;

  // Without groups: accepted with no sizes. With groups: the list must take
  // whole groups, each from its first row, contiguous and in row order
  // (groups in any order, repeats allowed); gives the sizes in list order, or
  // the refusal text "split query group {g} (rows {s}..{e}), ...".
  std::expected<std::vector<std::uint64_t>, std::string> select_groups(
      std::span<const std::uint64_t> rows) const;

  // values[r * width .. (r + 1) * width] for each listed row r, in order.
  static std::vector<float> gather_dense_rows(std::span<const std::uint64_t> rows,
                                              std::span<const float> values, std::size_t width);

  // The cell's value when it is present; nothing when it is missing or the
  // row or column is out of range. CSR rows are scanned linearly; a dense
  // cell is read here, without a call.
  std::optional<float> is_present(std::size_t row, std::size_t col) const noexcept {
    if (const DenseStorage* d = dense(); d && row < n_rows_ && col < n_cols_) {
      const float v = d->data[row * n_cols_ + col];
      if (is_missing(v)) return std::nullopt;
      return v;
    }
    return stored_cell(row, col);
  }

  ColumnIndex column_index() const;

  // is_present for a CSR cell or one out of range.
  std::optional<float> stored_cell(std::size_t row, std::size_t col) const noexcept;

  // ---- copies ----

  // Copies the metadata, shares the feature storage.
  DMatrix clone() const { return *this; }
  DMatrix(const DMatrix&) = default;
  DMatrix& operator=(const DMatrix&) = default;
  DMatrix(DMatrix&&) noexcept = default;
  DMatrix& operator=(DMatrix&&) noexcept = default;
  ~DMatrix() = default;

  // Dense: the value buffer, first copied when another matrix shares it.
  // CSR: nothing.
  std::optional<std::span<float>> values_mut();

  // ---- read access ----

  std::size_t n_rows() const noexcept { return n_rows_; }
  std::size_t n_cols() const noexcept { return n_cols_; }
  std::size_t n_targets() const noexcept { return n_targets_; }
  float missing() const noexcept { return missing_; }
  MissingRule missing_rule() const noexcept { return MissingRule{missing_}; }
  bool is_missing(float v) const noexcept { return missing_rule().is_missing(v); }

  std::span<const std::uint8_t> feature_types() const noexcept { return feature_types_; }
  bool is_categorical(std::size_t col) const noexcept {
    return feature_types_[col] == kCategoricalFeature;
  }

  std::optional<std::span<const float>> labels() const noexcept { return view(labels_); }
  std::optional<std::span<const float>> label_lower_bound() const noexcept {
    return view(label_lower_bound_);
  }
  std::optional<std::span<const float>> label_upper_bound() const noexcept {
    return view(label_upper_bound_);
  }
  std::optional<std::span<const float>> weights() const noexcept { return view(weights_); }
  std::optional<std::span<const float>> base_margin() const noexcept {
    return view(base_margin_);
  }
  std::optional<std::span<const std::uint64_t>> group_ptr() const noexcept {
    return view(group_ptr_);
  }
  std::optional<std::span<const float>> feature_weights() const noexcept {
    return view(feature_weights_);
  }

  const FeatureStorage& storage() const noexcept { return storage_; }
  bool is_dense() const noexcept { return std::holds_alternative<DenseStorage>(storage_); }
  const DenseStorage* dense() const noexcept { return std::get_if<DenseStorage>(&storage_); }
  const CsrStorage* csr() const noexcept { return std::get_if<CsrStorage>(&storage_); }
  // The dense values (empty for CSR).
  std::span<const float> dense_values() const noexcept {
    const DenseStorage* d = dense();
    return d ? d->values() : std::span<const float>();
  }

 private:
  DMatrix(FeatureStorage storage, std::size_t n_rows, std::size_t n_cols, float missing);

  template <class T>
  static std::optional<std::span<const T>> view(const std::optional<std::vector<T>>& v) noexcept {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
  }

  std::vector<std::uint8_t> feature_types_;
  std::optional<std::vector<float>> labels_;
  std::optional<std::vector<float>> label_lower_bound_;
  std::optional<std::vector<float>> label_upper_bound_;
  std::optional<std::vector<float>> weights_;
  std::optional<std::vector<float>> base_margin_;
  std::optional<std::vector<std::uint64_t>> group_ptr_;
  std::optional<std::vector<float>> feature_weights_;
  std::size_t n_targets_ = 1;
  std::size_t n_rows_ = 0;
  std::size_t n_cols_ = 0;
  FeatureStorage storage_;
  float missing_ = 0.0f;
};

// The work behind the binding's DMatrix.csr: converts the offsets (i64 to
// u64; "csr indptr" "negative entry {value}") and the column indices
// (check_csr_indices), copies the values, then from_csr and with_info.
Result<DMatrix> csr_dmatrix_job(std::span<const std::int64_t> indptr,
                                std::span<const std::int64_t> indices,
                                std::span<const float> values, std::size_t n_cols,
                                const DMatrixInfo& info);

}  // namespace tarnvelde::data
