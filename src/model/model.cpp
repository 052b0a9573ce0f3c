/*
 * Keeps a boosted model's tree list, tree weights and objective in step with two lazily built
 * caches, and derives tree counts from them. The mutators change the stored data and empty the
 * cache computed from it; compact_forest and output_transform fill it again on the next call.
 * Counts rest on trees_per_round, which turns rounds into positions in the tree list. The two free
 * functions at the end serve the checks and texts of messages.
 */
#include "model/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "text/number.hpp"

namespace tarnvelde::model {

// ---- mutators ----------------------------------------------------------------

namespace {

// Room for one more element with geometric growth (a bare reserve(n + 1)
// would reallocate on every append).
template <class T>
void reserve_one_more(std::vector<T>& v) {
  // With size and capacity both 4 this reserves max(5, 8) = 8; from an empty vector the first
  // argument wins and reserves 1, since doubling 0 would give no room.
  if (v.size() < v.capacity()) return;
  v.reserve(std::max<std::size_t>(v.size() + 1, 2 * v.capacity()));
}

}  // namespace

void BoostedModel::push_tree(tree::RegTree tree, float weight) {
  const std::size_t n = trees_.size();
  // Both lists get their room first, so that a failed allocation leaves the
  // model as it was; nothing below allocates.
  reserve_one_more(trees_);
  if (tree_weights) {
    std::vector<float>& w = *tree_weights;
    // A list shorter than the tree count needs room for the padding as well as the new entry,
    // which reserve_one_more alone does not promise. With 5 trees and 2 weights, this reserves 6.
    if (w.size() < n) w.reserve(n + 1);
    reserve_one_more(w);
    // Sets the length to exactly n before appending, so the new weight lands at index n, the index
    // its tree gets below.
    w.resize(n, 1.0f);
    w.push_back(weight);
  } else {
    std::vector<float> w(n + 1, 1.0f);
    w[n] = weight;
    tree_weights = std::move(w);
  }
  trees_.push_back(std::move(tree));
  forest_cache_.reset();
}

// The cache is emptied once, at the call. Changes made through a kept reference after
// compact_forest() has run again would not reach the cached layout, so fetch the reference anew
// for each round of edits.
std::vector<tree::RegTree>& BoostedModel::trees_mut() {
  forest_cache_.reset();
  return trees_;
}

// Leaves tree_weights and best_iteration untouched; a caller that changes the number of trees has
// to bring them in line itself.
void BoostedModel::set_trees(std::vector<tree::RegTree> trees) {
  trees_ = std::move(trees);
  forest_cache_.reset();
}

void BoostedModel::set_objective(objective::ObjectiveSpec objective, double max_delta_step) {
  objective_ = std::move(objective);
  max_delta_step_ = max_delta_step;
  transform_cache_.reset();
}

// ---- derived counts ------------------------------------------------------------

bool BoostedModel::has_vector_leaves() const noexcept {
  // Only the first tree is looked at, so the answer holds for the whole model only when its trees
  // agree on the leaf kind.
  return !trees_.empty() && trees_.front().size_leaf_vector > 1;
}

std::uint64_t BoostedModel::trees_per_round() const noexcept {
  // A validated model never overflows here (the layout check refuses it).
  return has_vector_leaves() ? num_parallel_tree : num_parallel_tree * n_outputs;
}

// With 7 trees and 3 per round the result is {2, 1}: two whole rounds and one leftover tree.
std::pair<std::uint64_t, std::uint64_t> BoostedModel::num_boosted_rounds() const {
  const std::uint64_t per_round = trees_per_round();
  TARNVELDE_ASSERT(per_round != 0, "a model with zero trees per round has no round count");
  const std::uint64_t n = trees_.size();
  return {n / per_round, n % per_round};
}

std::uint64_t BoostedModel::trees_to_best_iteration() const {
  const std::uint64_t n = trees_.size();
  // best_iteration is a zero-based round index, hence the + 1 below: index 4 with 3 trees per
  // round gives 15 trees, cut to 12 if the model holds only 12.
  if (!best_iteration) return n;
  std::uint64_t rounds = 0;
  std::uint64_t limit = 0;
  // A bound that overflows lies beyond every tree.
  if (__builtin_add_overflow(*best_iteration, std::uint64_t{1}, &rounds)) return n;
  if (__builtin_mul_overflow(rounds, trees_per_round(), &limit)) return n;
  return std::min(n, limit);
}

bool BoostedModel::has_tree_weights() const noexcept {
  if (trees_.empty() || !tree_weights) return false;
  return weights_differ_in(0, trees_.size());
}

bool BoostedModel::weights_differ_in(std::size_t i, std::size_t j) const noexcept {
  if (!tree_weights) return false;
  const std::vector<float>& w = *tree_weights;
  // Clamping to the list's length keeps the loop in bounds when j runs past it; entries that are
  // absent count as 1.0.
  const std::size_t end = std::min(j, w.size());
  for (std::size_t t = i; t < end; ++t) {
    if (w[t] != 1.0f) return true;  // NaN differs as well
  }
  return false;
}

float BoostedModel::tree_weight(std::size_t t) const {
  if (!tree_weights) return 1.0f;
  error::check_index(t, tree_weights->size());
  return (*tree_weights)[t];
}

bool BoostedModel::any_linear_leaves(std::size_t t0, std::size_t t1) const noexcept {
  const std::size_t end = std::min(t1, trees_.size());
  for (std::size_t t = t0; t < end; ++t) {
    if (trees_[t].linear) return true;
  }
  return false;
}

// ---- caches ------------------------------------------------------------------

const tree::compact::CompactForest& BoostedModel::compact_forest() const {
  return forest_cache_.get_or_init([&] { return tree::compact::CompactForest::build(trees_); });
}

const objective::OutputTransform& BoostedModel::output_transform() const {
  return transform_cache_.get_or_init([&] {
    // The build reads n_targets, a public field whose assignment does not empty this cache, so set
    // it before the first call.
    return objective::OutputTransform::build(objective_, static_cast<std::size_t>(n_targets),
                                             max_delta_step_);
  });
}

// ---- message helpers -----------------------------------------------------------

bool any_non_finite(std::span<const float> first, std::span<const float> second) noexcept {
  const auto bad = [](float v) { return !std::isfinite(v); };
  return std::any_of(first.begin(), first.end(), bad) ||
         std::any_of(second.begin(), second.end(), bad);
}

std::string float_list(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(text::format_f32_debug(values[i]));
  }
  out.push_back(']');
  return out;
}

BoostedModel BoostedModel::with_trees(std::vector<tree::RegTree> trees) const {
  BoostedModel out(objective_, max_delta_step_);
  out.set_trees(std::move(trees));
  out.base_score = base_score;
  out.num_class = num_class;
  out.n_outputs = n_outputs;
  out.n_targets = n_targets;
  out.n_features = n_features;
  out.num_parallel_tree = num_parallel_tree;
  // The built transform stays valid for the copy because its inputs, the objective, n_targets and
  // max_delta_step, are equal in both models.
  out.share_output_transform(*this);
  return out;
}

}  // namespace tarnvelde::model
