#pragma once
// The vector-leaf round of `multi_strategy=multi_output_tree`: one tree per
// parallel index whose leaves hold a value for every output. The split
// search reads the objective's reduced split gradient when it offers one
// (the leaves then come from the exact gradients), else the exact
// gradients; trees grow one after another, and every draw comes from the
// round stream on the calling thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "objective/gradient.hpp"
#include "objective/objective.hpp"
#include "training/context.hpp"
#include "training/margins.hpp"
#include "tree/builder/tree_updater.hpp"

namespace tarnvelde::training {

// The split gradient's shape against `n_rows` and the run's parameters: a
// length of rows x its targets (at least one target), and no monotone
// constraint.
Status check_split_gradient(const objective::SplitGradient& split, std::size_t n_rows,
                            const config::TrainingParams& params);

// The leaf pairs of a gradient-sampled tree under a split gradient: rows x
// n_outputs zeros, then for each kept row (in `rows` order, as many as both
// lists hold) its exact pairs, divided by the row's ratio (multiplied by the
// f32 reciprocal) when the ratio is below 1.
std::vector<objective::GradientPair> sampled_leaf_gradients(
    std::span<const objective::GradientPair> exact, std::size_t n_outputs,
    std::span<const std::uint32_t> rows, std::span<const float> ratios);

// The buffers of the run a vector-leaf round reads and writes.
struct VectorRoundBuffers {
  std::span<objective::GradientPair> gradients;  // rows x n_outputs, rewritten here
  std::span<const std::uint32_t> all_rows;       // 0 .. rows - 1
  std::vector<objective::GradientPair>& noisy;   // Langevin copy of the search pairs
};

// One round of vector-leaf trees with the histogram updater: gradients,
// split-gradient checks, row samples, then per parallel tree its sample,
// column sampler, growth, Langevin leaves, leaf scaling, margin update and
// push; DART normalisation when trees were dropped.
Status vector_leaf_round(TrainContext& context, model::BoostedModel& model,
                         const tree::builder::TreeUpdater& updater, TrainingMargins& margins,
                         const VectorRoundBuffers& buffers, std::uint64_t t);

}  // namespace tarnvelde::training
