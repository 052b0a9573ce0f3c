#pragma once
// One pass over the training rows between two term steps of a classic EBM
// bag: the step's tree added to the bag's margins, the next step's
// gradients at the new margins, the next term's root histogram over the
// next step's sample and the bag's held-out margins, block by block in row
// order. Each result equals the one its own pass would give:
// - margins: the tree reader's f32 sums, row by row;
// - gradients: Objective::gradient_rows over blocks whose bounds are
//   multiples of its alignment;
// - the root: the bins of the term's features summed in list order from
//   zero, as build_feature_histograms sums a list that
//   hist::sums_in_list_order accepts, and the totals in list order; this
//   needs the sample in ascending row order. While the sums so far are
//   certified exact in any order (tree/hist/exact_order.hpp), a root of
//   one-byte local cells with a heavy feature is formed out of order, with
//   the same result.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "data/ghist.hpp"
#include "data/meta.hpp"
#include "objective/gradient.hpp"
#include "objective/objective.hpp"
#include "training/ebm/term_outputs.hpp"
#include "tree/hist/exact_order.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::training::ebm {

// The next term's root histogram, formed by the pass.
struct PassRoot {
  std::span<const std::uint32_t> rows;      // the next step's sample, ascending
  std::span<const std::uint32_t> features;  // the next term's features, ascending
  std::span<tree::hist::HistogramBin> hist;  // one bin per global bin id
  tree::hist::HistogramBin totals;          // out: the rows' pairs summed in list order
  // The caller vouches that `rows` ascend and lie below the row count: the
  // pass then finds each block's rows by a search instead of checking every
  // row against the block's bounds.
  bool rows_ascending = false;
  // The caller vouches that `rows` is every row below the row count, in
  // order: a root of one or two one-byte local columns then walks each
  // block's rows in full, without the list, each column's cells read eight
  // rows at a time (the same sums in the same order).
  bool rows_are_all = false;
  // The caller vouches that `rows` is the same list, in the same buffer, at
  // every pass with this scratch (a bag's own rows): a root of one or two
  // one-byte local columns then reads their cells from copies in list
  // order, kept in the scratch, eight rows at a time.
  bool rows_are_fixed = false;
  // The caller vouches that `rows` is the rows 0, 1, ... in order (a bag's
  // rows laid out before its held-out rows): a root of one or two one-byte
  // local columns then walks each block's rows below their count in full,
  // as with `rows_are_all`.
  bool rows_are_leading = false;
};

struct TermPass {
  const TermTreeReader& tree;                     // the step's tree (leaves as added)
  std::span<const float> base;                    // margins before the step
  std::span<float> margins;                       // out: base + the tree's outputs
  const objective::Objective& objective;          // with gradient_rows
  const data::InfoView& info;
  std::uint64_t round = 0;                        // the next step's gradient round
  std::span<objective::GradientPair> gradients;   // out: one pair per row
  const data::BinnedIndex& binned;                // with the feature-major copy
  PassRoot& root;
  std::span<const std::uint32_t> held_rows;       // ascending; may be empty
  std::span<float> held_margins;                  // out: the new margins of held_rows
  // Only the pairs of rows below this count are read after the pass: the
  // gradients are formed up to it, rounded up to the gradients' alignment
  // (those past it are left as they are). At least the sample's last row
  // plus one.
  std::size_t gradient_rows = std::numeric_limits<std::size_t>::max();
  // The caller vouches that held_rows are the last rows, in order: their
  // margins are copied as one range.
  bool held_are_last = false;
};

// What a bag's passes keep from one to the next: room for the features'
// local bins, and which columns of one-byte local cells were found within
// their features' bins (such a column is read without a check per row), and
// of those, which have a cell value on a quarter of the rows or more.
struct TermPassScratch {
  std::vector<tree::hist::HistogramBin> bins;
  const void* checked_cells = nullptr;  // the cells `checked` describes
  std::vector<std::uint8_t> checked;   // per feature: 0 unchecked, 1 within, 2 within and heavy
  std::vector<std::uint32_t> blocks;   // the blocks' states while idle workers share a pass
  // Per block, the first held-out row at or past its start (then their
  // count): a bag's held-out rows stay the same from pass to pass.
  std::vector<std::uint32_t> held_bounds;
  std::vector<tree::hist::PairRange> ranges;  // per block, of its pairs
  // Per feature, its one-byte local cells of the fixed rows in list order
  // (empty until a root needs them), for the cells and rows they were
  // taken from.
  const void* listed_cells = nullptr;
  const std::uint32_t* listed_rows = nullptr;
  std::size_t listed_count = 0;
  std::vector<std::vector<std::uint8_t>> listed;
};

// Runs the pass. Rows of the sample at or past the row count, or out of
// order, and cells outside their feature's bins, are an internal failure
// (rows the caller vouches for are not checked).
void run_term_pass(const TermPass& pass, TermPassScratch& scratch);

}  // namespace tarnvelde::training::ebm
