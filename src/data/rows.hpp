#pragma once
// Row and column access to a DMatrix beyond its own members: the column-major
// index of the present entries, the starting margins of every row, and the
// walk of a row range down a tree to one leaf.
//
// DMatrix::select_rows, select_groups, gather_dense_rows, is_present and
// column_index are members of DMatrix (data/dmatrix.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/node.hpp"

namespace tarnvelde::data {

class DMatrix;

// Column-major index of a matrix's present entries. The entries of column c
// are positions offsets[c] .. offsets[c + 1]; within a column the rows ascend.
// Row ids are 32-bit: a matrix has at most 4294967295 rows.
struct ColumnIndex {
  std::vector<std::uint64_t> offsets;  // n_cols + 1, starting at 0
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;

  std::span<const std::uint32_t> column_rows(std::size_t c) const noexcept {
    return std::span<const std::uint32_t>(rows).subspan(offsets[c], offsets[c + 1] - offsets[c]);
  }
  std::span<const float> column_values(std::size_t c) const noexcept {
    return std::span<const float>(values).subspan(offsets[c], offsets[c + 1] - offsets[c]);
  }
};

// A plain row-major block of feature values (no base margins); its row count
// is values.size() / n_cols (n_cols >= 1).
struct DenseBlock {
  std::span<const float> values;
  std::size_t n_cols = 1;
};

// Starting margins, n_rows x k row-major, where k = base_score.size():
// a copy of the matrix's base margins when they hold n_rows x k values; each
// row's single margin repeated k times when they hold n_rows values; else
// base_score repeated once per row (a base margin of another length is not an
// error here).
std::vector<float> initial_margins(std::span<const float> base_score, const DMatrix& rows);
std::vector<float> initial_margins(std::span<const float> base_score, DenseBlock rows);

// The rows of a batch prediction, borrowed for one call: a DMatrix (its
// missing rule, optional base margins) or caller-held dense rows (NaN
// missing, no base margins, at least one column).
class RowSource {
 public:
  static RowSource of(const DMatrix& matrix) noexcept { return RowSource(&matrix, {}); }
  static RowSource of(DenseBlock dense) noexcept { return RowSource(nullptr, dense); }

  const DMatrix* matrix() const noexcept { return matrix_; }
  const DenseBlock* dense() const noexcept { return matrix_ ? nullptr : &dense_; }

  std::size_t n_rows() const noexcept;
  std::size_t n_cols() const noexcept;

  // The value of (row, col), nothing when missing: a dense block's NaN; a
  // matrix's missing rule, absent CSR entries, and cells beyond the matrix.
  std::optional<float> value(std::size_t row, std::size_t col) const noexcept;

 private:
  RowSource(const DMatrix* m, DenseBlock d) noexcept : matrix_(m), dense_(d) {}
  const DMatrix* matrix_;
  DenseBlock dense_;
};

// initial_margins of the matrix, or of the dense block (base_score per row).
std::vector<float> initial_margins(std::span<const float> base_score, const RowSource& rows);

// Iterator over the rows in [row, end) of a matrix, ascending, whose walk down
// the tree (`nodes`, root 0, with its category array) ends at node `leaf`.
// The range is clamped to the matrix's rows.
struct LeafRowIter {
  const DMatrix* matrix = nullptr;
  std::span<const tree::Node> nodes;
  std::span<const std::uint32_t> categories;
  std::uint32_t leaf = 0;
  std::size_t row = 0;  // next row to test
  std::size_t end = 0;
};

// The next row of the range that reaches the leaf, or nothing when the range
// is exhausted.
std::optional<std::size_t> leaf_index_iter_next(LeafRowIter& it);

// The leaf reached by row `row` of `m` (used by leaf_index_iter_next).
std::uint32_t leaf_of_row(const DMatrix& m, std::span<const tree::Node> nodes,
                          std::span<const std::uint32_t> categories, std::size_t row);

}  // namespace tarnvelde::data
