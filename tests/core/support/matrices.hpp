#pragma once
// DMatrix fixtures from row-major values in which NaN marks a missing cell.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::testing {

// Dense storage; with a marker other than NaN the NaN cells hold the marker.
inline data::DMatrix dense_matrix(std::vector<float> values, std::size_t n_cols, float missing) {
  if (!std::isnan(missing)) {
    for (float& v : values) {
      if (std::isnan(v)) v = missing;
    }
  }
  auto m = data::DMatrix::from_dense(values, values.size() / n_cols, n_cols, missing);
  EXPECT_TRUE(m.has_value()) << error_text(m);
  return std::move(*m);
}

// CSR storage with the NaN cells absent. Rows store their columns in
// descending order (or odd rows only, with `alternate`), so that no reader can
// rely on sorted columns.
inline data::DMatrix csr_matrix(const std::vector<float>& values, std::size_t n_cols, bool alternate = false) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> stored;
  const std::size_t n_rows = values.size() / n_cols;
  for (std::size_t r = 0; r < n_rows; ++r) {
    const bool descending = !alternate || r % 2 == 1;
    for (std::size_t j = 0; j < n_cols; ++j) {
      const std::size_t c = descending ? n_cols - 1 - j : j;
      const float v = values[r * n_cols + c];
      if (std::isnan(v)) continue;
      indices.push_back(static_cast<std::uint32_t>(c));
      stored.push_back(v);
    }
    indptr.push_back(indices.size());
  }
  auto m = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(stored), n_cols);
  EXPECT_TRUE(m.has_value()) << error_text(m);
  return std::move(*m);
}

// CSR copy of a matrix's present cells, in column order (no metadata).
inline data::DMatrix csr_copy(const data::DMatrix& d) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < d.n_rows(); ++r) {
    for (std::size_t c = 0; c < d.n_cols(); ++c) {
      if (const std::optional<float> v = d.is_present(r, c)) {
        indices.push_back(static_cast<std::uint32_t>(c));
        values.push_back(*v);
      }
    }
    indptr.push_back(indices.size());
  }
  auto m = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), d.n_cols());
  EXPECT_TRUE(m.has_value()) << error_text(m);
  return std::move(*m);
}

}  // namespace tarnvelde::testing
