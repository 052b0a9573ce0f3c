#pragma once
// Feature storage of a DMatrix and the missing-value rule.
//
// The buffers are shared by reference count between a matrix and its copies
// and freed when the last holder goes. Readers see them as spans; only
// DMatrix::values_mut hands out a mutable view (copy-on-write).

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace tarnvelde::data {

// Feature type bytes.
inline constexpr std::uint8_t kNumericFeature = 0;
inline constexpr std::uint8_t kCategoricalFeature = 1;

// Dense row-major f32 values: the entry of row r, column c is at r * n_cols + c.
struct DenseStorage {
  std::shared_ptr<float[]> data;  // may alias an adopted std::vector<float>
  std::size_t len = 0;

  std::span<const float> values() const noexcept { return {data.get(), len}; }
};

// Compressed sparse rows. Row r holds the entries indptr[r] .. indptr[r + 1];
// columns are distinct within a row, in any order; every stored value is
// finite (a CSR matrix always has the marker NaN, so every stored entry is
// present and every absent cell is missing). The three buffers are shared
// separately, so a derived matrix may keep the offsets and columns of its
// source with new values.
struct CsrStorage {
  std::shared_ptr<const std::vector<std::uint64_t>> indptr_buf;
  std::shared_ptr<const std::vector<std::uint32_t>> indices_buf;
  std::shared_ptr<const std::vector<float>> values_buf;

  std::span<const std::uint64_t> indptr() const noexcept { return *indptr_buf; }
  std::span<const std::uint32_t> indices() const noexcept { return *indices_buf; }
  std::span<const float> values() const noexcept { return *values_buf; }
  std::size_t n_rows() const noexcept { return indptr_buf->size() - 1; }
  std::size_t nnz() const noexcept { return indices_buf->size(); }

  // Columns and values of row r.
  std::span<const std::uint32_t> row_indices(std::size_t r) const noexcept {
    const auto& p = *indptr_buf;
    return std::span<const std::uint32_t>(*indices_buf).subspan(p[r], p[r + 1] - p[r]);
  }
  std::span<const float> row_values(std::size_t r) const noexcept {
    const auto& p = *indptr_buf;
    return std::span<const float>(*values_buf).subspan(p[r], p[r + 1] - p[r]);
  }
};

using FeatureStorage = std::variant<DenseStorage, CsrStorage>;

// The missing rule: v is missing when it equals the marker, or, when the
// marker is NaN, when v is any NaN.
struct MissingRule {
  float marker;

  bool is_missing(float v) const noexcept {
    return v == marker || (std::isnan(marker) && std::isnan(v));
  }
  bool is_present(float v) const noexcept { return !is_missing(v); }
};

}  // namespace tarnvelde::data
