#pragma once
// The outputs of EBM term trees on the training rows, read from the binned
// training data's feature-major copy instead of walking every row's values
// through the tree. A term tree splits on one or two features, so a row's
// leaf follows from its bins of those features through a small per-tree
// table.
//
// Reading a split from a bin gives the value walk's side only when every
// value in the bin falls on one side of it. That is checked once per run,
// feature by feature, against the training values themselves: a numeric
// feature qualifies when every present value lies inside its bin's interval
// (at or above the cut below, below the cut above, the last bin included,
// no NaN or -inf) and every absent one is marked absent in the copy; a
// categorical feature when every present value equals its bin's cut value.
// Per tree, a numeric threshold must then fall on a bin boundary. A tree
// that fails any check (or has linear or vector leaves) is left to
// RegTree::predict_rows, so the outputs are always the value walk's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "training/ebm/term_outputs_avx2.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training::ebm {

// One tree's outputs on the training rows, from their bins.
class TermTreeReader {
 public:
  // out[i] = the tree's output on training row lo + i, for rows [lo, hi).
  void predict(std::size_t lo, std::size_t hi, float* out) const;
  // margins[i] = base[i] + the tree's output on row lo + i, for rows
  // [lo, hi); `base` may be `margins` itself.
  void add(std::size_t lo, std::size_t hi, const float* base, float* margins) const;

 private:
  friend class TermOutputs;
  struct Split {
    std::uint32_t slot = 0;       // index into columns_
    std::int32_t left = -1;       // node ids
    std::int32_t right = -1;
    std::uint32_t table = 0;      // first entry of this split's sides in goes_left_
  };
  template <class Emit>
  void each(std::size_t lo, std::size_t hi, Emit&& emit) const;
  // The vector kernel of a tree on one feature of one-byte cells; false
  // when it does not apply.
  bool byte_table(std::size_t lo, std::size_t hi, float* out, const float* base) const;
  // The runs of slots the one-byte kernel of runs reads, when the tree's
  // columns and table fit it.
  void build_byte_runs();

  struct Column {
    const void* cells = nullptr;  // the feature's column of the copy
    std::uint32_t width = 1;      // bytes per cell
    std::uint32_t first = 0;      // cell value of the feature's first bin
    std::uint32_t len = 0;        // the feature's bins; slot len holds absent cells
    bool with_missing = false;
    std::uint32_t marker = 0;
  };
  std::vector<Column> columns_;
  // One feature: the output per local bin, then absent cells.
  std::vector<float> values_;
  // Two or more: per node, its split or -1 for a leaf; per split, whether
  // each bin (then absent cells) goes left.
  std::vector<std::int32_t> split_of_;
  std::vector<Split> splits_;
  std::vector<std::uint8_t> goes_left_;
  // With two or more features and few splits: per feature and bin (then
  // absent cells), the splits it goes left at as bits, from code_first_ on;
  // values_ then holds the output of every combination of bits.
  bool masked_ = false;
  std::vector<std::uint32_t> codes_;
  std::vector<std::uint32_t> code_first_;
  std::optional<detail::ByteRunsRun> runs_;
  const tree::RegTree* tree_ = nullptr;
};

class TermOutputs {
 public:
  // The per-feature checks over `dtrain` and its binned data; a matrix that
  // is not dense, or binned data without the feature-major copy, qualifies
  // no feature.
  static TermOutputs build(const data::DMatrix& dtrain, const data::BinnedIndex* binned);

  // The same checks for `binned`, whose rows are those of this one's binned
  // data in another order (each row's cells as they were).
  TermOutputs reordered(const data::BinnedIndex* binned) const;

  // The reader of `tree`, or nothing when it must be walked by value.
  std::optional<TermTreeReader> reader(const tree::RegTree& tree) const;

  // Whether feature f qualified.
  bool usable(std::uint32_t f) const noexcept { return f < usable_.size() && usable_[f] != 0; }

 private:
  const data::BinnedIndex* binned_ = nullptr;
  std::vector<std::uint8_t> usable_;
};

// The tree's output on every training row (`out` holds one per row): read
// from the bins when `outputs` has a reader for it, else walked by value.
void term_tree_outputs(const TermOutputs* outputs, const tree::RegTree& tree,
                       const data::DMatrix& dtrain, std::span<float> out);

// margins[i] += the tree's output on training row i, for every row.
void add_term_tree_outputs(const TermOutputs* outputs, const tree::RegTree& tree,
                           const data::DMatrix& dtrain, std::span<float> margins);
// margins[i] = base[i] + the tree's output on training row i, for every row
// (the same f32 sums as adding in place); both hold one value per row.
void add_term_tree_outputs(const TermOutputs* outputs, const tree::RegTree& tree,
                           const data::DMatrix& dtrain, std::span<const float> base, std::span<float> margins);
// The same over training rows `rows` in their order, row i of `outputs`'
// binned data being training row rows[i]: margins[i] = base[i] + the tree's
// output on row rows[i], for every i.
void add_term_tree_outputs(const TermOutputs* outputs, const tree::RegTree& tree, const data::DMatrix& dtrain,
                           std::span<const std::uint32_t> rows, std::span<const float> base,
                           std::span<float> margins);

}  // namespace tarnvelde::training::ebm
