#pragma once
// One finished tree of a boosting round for one output group and one of its
// parallel trees: grown by the run's TreeUpdater, its leaves replaced by
// Langevin values when the run has them, linear leaves fitted from the
// second round on when `linear_tree` is on, and its output multiplied by
// f32(eta) / f32(num_parallel_tree). Several calls of one round may run at
// once; they share the updater and the matrix read-only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "objective/gradient.hpp"
#include "training/sglb.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/tree_updater.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace tarnvelde::tree::builder {

// What every tree of a round shares.
struct GroupRound {
  const config::TrainingParams& params;
  const data::DMatrix& matrix;
  const training::SglbSettings* sglb = nullptr;  // none: no Langevin leaves
  const TreeUpdater& updater;
  // The round's gradients before any Langevin noise, rows x n_outputs, row-major.
  std::span<const objective::GradientPair> gradients;
  std::size_t n_outputs = 1;
  std::uint64_t round = 0;  // 0 for the first round of a fresh model
};

// Which tree of the round.
struct GroupTask {
  std::size_t group = 0;
  std::size_t parallel_index = 0;
  bool keep_leaf_rows = false;
  // The leaf rows serve only the training margins' update (see
  // TreeInputs::leaf_sides): never set with SGLB or linear leaves, which
  // read the leaves' own lists.
  bool leaf_rows_to_margins = false;
};

// Grows and finishes the task's tree; the leaf rows are those the updater
// returned (empty unless `keep_leaf_rows`).
std::pair<RegTree, std::vector<LeafRows>> fit_group_tree(const GroupRound& round,
                                                         const GroupTask& task,
                                                         const TreeInputs& inputs,
                                                         ColumnSampler& sampler,
                                                         std::uint64_t rounding_seed,
                                                         ReuseState* reuse);

}  // namespace tarnvelde::tree::builder
