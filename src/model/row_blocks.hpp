#pragma once
// Row-block prediction: adds the weighted leaves of a tree range to margins
// the caller has filled with starting values (n_rows x n_outputs, row-major).
// A range with linear leaves folds each row over the RegTrees (serial up to
// 1023 rows or with one worker, else pieces of at least 256 rows); otherwise
// the CompactForest is walked: below 16 rows row by row on the calling
// thread, else in parallel chunks of 16 to 128 rows (fewer the wider the
// rows), one RowBlock per task, one block kernel per tree in tree order.
// Every route adds one f32 product per tree in tree order, so all routes and
// chunkings agree bit for bit.
//
// The routes taking a stop signal poll it before each chunk (or piece) of
// rows; once it is set the remaining rows keep their starting values and the
// caller, which polls again, drops the margins.

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/rows.hpp"
#include "util/stop.hpp"

namespace tarnvelde::tree::compact {
struct CompactForest;
}

namespace tarnvelde::model {

class BoostedModel;

// Rescales margins by a shrink factor: m = f32(f64(m) x factor), skipped
// when the factor is exactly 1.0 (a NaN factor rescales, to NaN).
inline void rescale_margins(std::span<float> margins, double factor) {
  if (factor == 1.0) return;
  for (float& m : margins) m = static_cast<float>(static_cast<double>(m) * factor);
}

// Trees [start, end), each weighted by its tree weight.
void predict_row_blocks(const BoostedModel& model, const data::RowSource& rows,
                        std::span<float> out, std::size_t start, std::size_t end,
                        const util::StopSignal& stop = {});

// Every tree of the first n_trees; a tree whose byte in `dropped` is nonzero
// weighs 0.0 (it is still walked).
void predict_row_blocks_dart(const BoostedModel& model, const data::RowSource& rows,
                             std::span<float> out, std::size_t n_trees,
                             std::span<const std::uint8_t> dropped);

// Rounds [first_round, end_round) of a shrunk model, unweighted: before each
// round's trees every margin m becomes f32(f64(m) x factors[round]) unless
// the factor is exactly 1.0. The caller routes linear-leaf ranges elsewhere.
void predict_row_blocks_shrunk(const BoostedModel& model, const data::RowSource& rows,
                               std::span<float> out, std::size_t first_round,
                               std::size_t end_round, std::span<const double> factors,
                               const util::StopSignal& stop = {});

// How the scalar-leaf trees of a forest built outside a BoostedModel add up:
// tree t serves output (t / trees_per_output) mod n_outputs and is weighted
// by weights[t] (1.0 when `weights` is empty); with `factors`, round r (trees
// [r x R, (r + 1) x R), R = n_outputs x trees_per_output) first rescales the
// margins by factors[r] as predict_row_blocks_shrunk does, unweighted.
struct ForestRounds {
  std::size_t n_outputs = 1;
  std::size_t trees_per_output = 1;
  std::span<const float> weights;    // empty, or one per tree (then no factors)
  std::span<const double> factors;   // empty, or one per round
};

// Every tree of `forest` over every row of `rows`, by the compact walk and
// chunking of predict_row_blocks, added to `out` (n_rows x n_outputs).
void predict_forest_row_blocks(const tree::compact::CompactForest& forest, const ForestRounds& rounds,
                               const data::RowSource& rows, std::span<float> out,
                               const util::StopSignal& stop = {});

// Per-row folds over the RegTrees of [begin, end) for row `row`, whose
// n_outputs margins `out` holds: weighted by tree weight, by tree weight with
// a DART drop mask (dropped: 0.0; trees past the mask weigh normally), or
// unweighted. Linear leaves are evaluated; missing values follow the source's
// rule.
struct FoldContext {
  const BoostedModel* model = nullptr;
  const data::RowSource* rows = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::span<const std::uint8_t> dropped;  // predict_rows_fold_dart only
};
void predict_rows_fold(const FoldContext& context, std::size_t row, std::span<float> out);
void predict_rows_fold_dart(const FoldContext& context, std::size_t row, std::span<float> out);
void predict_rows_fold_unweighted(const FoldContext& context, std::size_t row, std::span<float> out);

}  // namespace tarnvelde::model
