#pragma once
// Term grids: the cells on which one EBM term's trees are constant. Every
// split value the term's trees use on a feature becomes a cut of that
// feature's axis, so each cell reaches exactly one leaf of every tree; each
// leaf records the rectangles of cells it covers. Also the 2-D prefix sums
// and summed-area tables their consumers share, and TermShape, one term's
// shape function with the lookup of a caller's point.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::ebm {

// The most cells a term grid may hold: a pair of axes of 65,536 values each
// (max_bin 65,535 cuts plus the missing-only threshold) and their two extra
// bins. Larger grids are refused before anything is allocated.
inline constexpr std::uint64_t kMaxTermCells = 65538ull * 65538ull;

// node_leaf entry of an internal node.
inline constexpr std::uint32_t kNoLeaf = 0xffffffffu;

enum class AxisKind : std::uint32_t { Numeric = 0, Categorical = 1 };

// One feature of a term. n values give n + 2 bins: numeric bin k holds the
// values with exactly k cuts <= x, categorical bin k < n the code codes[k],
// bin n every other code; bin n + 1 is the missing bin.
struct TermAxis {
  AxisKind kind = AxisKind::Numeric;
  std::vector<float> cuts;           // numeric: ascending, no two equal
  std::vector<std::uint32_t> codes;  // categorical: ascending, distinct
  std::uint32_t feature = 0;

  std::size_t value_count() const noexcept { return kind == AxisKind::Numeric ? cuts.size() : codes.size(); }
  std::uint64_t bins() const noexcept { return static_cast<std::uint64_t>(value_count()) + 2; }
  // The bin of a present value, or the missing bin for nullopt or NaN.
  std::uint64_t bin_of(std::optional<float> x) const noexcept;

  friend bool operator==(const TermAxis&, const TermAxis&) = default;
};

// Cells [row_begin, row_end) x [col_begin, col_end).
struct CellRect {
  std::uint64_t row_begin = 0;
  std::uint64_t row_end = 0;
  std::uint64_t col_begin = 0;
  std::uint64_t col_end = 0;
  friend bool operator==(const CellRect&, const CellRect&) = default;
};

struct TermLeaf {
  std::vector<CellRect> rects;  // empty when the leaf covers no cell
  std::uint32_t node = 0;       // the leaf's node in its tree
};

// The cells of one term: cell (i, j) is i * cols + j, i the bin on axis 0
// and j on axis 1 (0 for a one-feature term).
struct TermGrid {
  std::vector<TermAxis> axes;               // one per term feature
  std::vector<TermLeaf> leaves;             // trees in order, leaves depth first, left first
  std::vector<std::uint64_t> leaf_offsets;  // trees + 1: tree i's first leaf record
  std::vector<std::uint32_t> node_leaf;     // per node of every tree: its leaf record, or kNoLeaf
  std::vector<std::uint64_t> node_offsets;  // trees + 1: tree i's first entry of node_leaf
  std::uint64_t rows = 0;
  std::uint64_t cols = 1;

  // The grid of a term's trees (trees that split only the term's features,
  // each feature one way). A grid above kMaxTermCells is refused with a
  // model-format error naming the term's features and the grid's size.
  static Result<TermGrid> from_trees(std::span<const tree::RegTree* const> trees,
                                     std::span<const std::uint32_t> features);

  std::uint64_t cells() const noexcept { return rows * cols; }
  // The cell of data row `row`; allocates nothing.
  std::uint64_t cell_of_row(const data::DMatrix& data, std::size_t row) const;
  // Per cell, the sum over the leaves of `leaf_values[k]` (one per leaf
  // record) over the leaf's rectangles; zero values are skipped and a NaN
  // spreads to every later cell.
  std::vector<double> cells_from_leaf_values(std::span<const double> leaf_values) const;
  // The term's value in every cell: cells_from_leaf_values of the leaves'
  // own values. `trees` are the trees the grid was built from.
  std::vector<double> cell_values(std::span<const tree::RegTree* const> trees) const;
};

// The axes a term's trees give (the first step of TermGrid::from_trees).
std::vector<TermAxis> term_axes(std::span<const tree::RegTree* const> trees,
                                std::span<const std::uint32_t> features);

// For a grid of these axes above kMaxTermCells, the refusal's text "needs a
// grid of {rows} x {cols} cells, more than the {limit} a term grid may hold".
std::optional<std::string> oversized_grid(std::span<const TermAxis> axes);

// The trees i among the first min(|tree_terms|, |trees|) with tree_terms[i] = t.
std::vector<const tree::RegTree*> trees_of_term(std::span<const std::uint32_t> tree_terms,
                                                std::span<const tree::RegTree> trees, std::uint32_t t);

// Fills `out` with the rows x cols inclusive 2-D prefix sums of the
// difference table `d` (row stride cols + 1).
void pair_prefix_sums(std::uint64_t rows, std::uint64_t cols, std::span<const double> d, std::vector<double>& out);

// The (rows + 1) x (cols + 1) summed-area table of row-major cell values,
// row 0 and column 0 zero.
std::vector<double> summed_area_table(std::uint64_t rows, std::uint64_t cols, std::span<const double> values);

// One term's shape function: a value per cell, row-major, the missing bin
// last along each axis.
struct TermShape {
  std::vector<std::uint32_t> features;
  std::vector<TermAxis> axes;
  std::vector<double> values;

  // The cell of one value per term feature (NaN is missing), or a
  // dimension mismatch "term feature values".
  Result<std::uint64_t> cell_of(std::span<const float> x) const;
};

}  // namespace tarnvelde::ebm
