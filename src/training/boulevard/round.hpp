#pragma once
// The fitting of one Boulevard round: per tree, margins from its offsets and
// the intercept, the objective's gradients, a row sample and a column
// sampler (all draws from the round stream, in that order, before any tree
// grows), the trees grown in parallel where allowed, then in tree order the
// raw outputs on the fitting rows, the evaluation sums and the model.

#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/meta.hpp"
#include "model/model.hpp"
#include "objective/gradient.hpp"
#include "objective/objective.hpp"
#include "rng/rng.hpp"
#include "training/context.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/tree_updater.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::training::boulevard {

// Buffers a run may keep across its rounds so that each round does not
// allocate (and fault in) its per-tree gradients again.
struct BoulevardRoundBuffers {
  std::vector<std::vector<objective::GradientPair>> gradients;  // per tree of a round
  std::vector<float> margins;
};

// What a round reads of its run. Borrowed for the round; the evaluation sums
// and the model are changed.
struct BoulevardRoundContext {
  float intercept = 0.0f;
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;             // the fitting rows
  data::InfoView info;                     // dtrain's metadata view
  const objective::Objective& objective;
  std::span<const float> labels;           // for row sampling (class fractions)
  std::uint64_t positive_labels = 0;
  const tree::builder::TreeUpdater& updater;
  tree::builder::ReuseState* reuse = nullptr;  // none without reuse penalties
  std::span<std::vector<double>> eval_sums;    // one per evaluation set
  std::span<const EvalSet> eval_sets;
  model::BoostedModel& model;
  BoulevardRoundBuffers* buffers = nullptr;  // none: the round allocates its own
};

// The per-call input of a round: one offset vector per tree to fit.
struct BoulevardRoundSpec {
  std::span<const std::vector<double>> offsets;  // k vectors of dtrain's rows
  rng::Rng& rng;                                 // the round stream
  std::uint64_t round = 0;                       // places trees for refits
  std::uint64_t first_tree = 0;                  // first tree's index within the round
};

// What one tree grows from.
struct BoulevardTreeInputs {
  std::span<const std::vector<objective::GradientPair>> gradients;  // per tree
  std::span<const std::vector<std::uint32_t>> rows;                 // per tree
};

// Fits the round's trees and appends them to the model (weight 1.0); returns
// each tree's raw outputs on dtrain, in tree order.
std::vector<std::vector<float>> fit_boulevard_round(const BoulevardRoundContext& context,
                                                    const BoulevardRoundSpec& spec);

// Tree t grown by the run's updater from its pairs and rows (raw leaves).
// With `leaf_rows` the builder's per-leaf row lists are handed back there
// (empty from the approx updater), else dropped.
tree::RegTree fit_boulevard_tree(const BoulevardRoundContext& context, const BoulevardTreeInputs& inputs,
                                 std::size_t t, tree::ColumnSampler& sampler, tree::builder::ReuseState* reuse,
                                 std::vector<tree::builder::LeafRows>* leaf_rows = nullptr);

// The raw output of `tree` on every row of `matrix`: the rows of `leaf_rows`
// (the tree's leaves, rows the builder sent there) take their leaf's value,
// every other row walks the tree. Equal to RegTree::predict_rows.
std::vector<float> raw_tree_outputs(const tree::RegTree& tree, const data::DMatrix& matrix,
                                    std::span<const tree::builder::LeafRows> leaf_rows);

}  // namespace tarnvelde::training::boulevard
