#pragma once
// The running margins of a boosting run: f32, rows x n_outputs, row-major,
// for the training set and every evaluation set. They start as the model's
// starting margins plus every tree it already holds, and each new tree adds
// its output right after it is built: one f32 addition per element per tree,
// so the values never depend on chunking or the thread count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "training/context.hpp"
#include "tree/builder/records.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::data {
class DMatrix;
}
namespace tarnvelde::model {
class BoostedModel;
}

namespace tarnvelde::training {

// Leaf-row update: serial below this many training rows (or with one
// thread), else in chunks of kLeafRowChunkRows rows or more: at most about
// kLeafRowChunksPerThread chunks per worker.
inline constexpr std::size_t kLeafRowSerialRows = 16384;
inline constexpr std::size_t kLeafRowChunkRows = 8192;
inline constexpr std::size_t kLeafRowChunksPerThread = 4;
// Within a chunk the rows are updated in blocks of this many: every leaf's
// rows inside one block, then the next block, so that a block's margins stay
// in the L1 cache while all leaves add into them.
inline constexpr std::size_t kLeafRowBlockRows = 4096;
// Tree walk: serial below this many rows (or with one thread), else pieces
// of at least kWalkPieceRows rows.
inline constexpr std::size_t kWalkSerialRows = 4096;
inline constexpr std::size_t kWalkPieceRows = 1024;
// scale_margins: serial below this many rows (or with one thread), else
// pieces of at least kScalePieceRows rows.
inline constexpr std::size_t kScaleSerialRows = 4096;
inline constexpr std::size_t kScalePieceRows = 1024;

// The margins a run keeps. Element (r, k) of a vector sits at
// r * n_outputs + k. The matrices are borrowed for the run.
struct TrainingMargins {
  std::vector<float> train;               // dtrain, n_rows x n_outputs
  std::vector<std::vector<float>> evals;  // one per evaluation set, in order
  const data::DMatrix* dtrain = nullptr;
  std::vector<EvalSet> eval_sets;
  std::size_t n_outputs = 1;
};

// Starting margins (base margins or the model's base scores) plus every tree
// of the model, for dtrain and then each evaluation set.
TrainingMargins init_model_margins(const model::BoostedModel& model, const data::DMatrix& dtrain,
                                   std::span<const EvalSet> evals);

// Adds the tree's output to the training margins and to every evaluation
// set's margins. `vector`: the tree's leaf vectors cover all outputs;
// otherwise the tree serves output `group`. A non-empty `leaf_rows` (every
// leaf's training rows, ascending, covering all rows; an entry with sides
// covers two sibling leaves, each row's decided by its test) updates the
// training margins without walking; an empty one walks dtrain.
void add_tree_to_margins(TrainingMargins& margins, const tree::RegTree& tree, bool vector,
                         std::size_t group,
                         std::span<const tree::builder::LeafRows> leaf_rows = {});

// Walks every row of `matrix` down the tree and adds the leaf's output to
// `margins` (n_rows x n_outputs): into output `group`, or the whole leaf
// vector when `vector`.
void update_margins(const tree::RegTree& tree, const data::DMatrix& matrix,
                    std::span<float> margins, std::size_t n_outputs, bool vector,
                    std::size_t group);

// The parallel per-row loop of update_margins (pieces of at least
// kWalkPieceRows rows).
void add_tree_outputs(const tree::RegTree& tree, const data::DMatrix& matrix,
                      std::span<float> margins, std::size_t n_outputs, bool vector,
                      std::size_t group);

// v <- f32(f64(v) * factor) for every value; `width` values per row (a short
// last row counts as a row). A factor of exactly 1.0 changes nothing.
void scale_margins(std::span<float> values, std::size_t width, double factor);

}  // namespace tarnvelde::training
