/*
 * Decides whether the fields of a model fit together, and reports the first rule that is broken.
 * The checks run in a fixed order because later ones build on earlier ones: the output layout
 * gives the trees per round, which gives the round count that the best iteration and shrinkage
 * checks use. Each tree is also measured and added to running totals, to see whether the whole
 * forest fits the compact layout. The shrinkage check comes last and recomputes the folded weights
 * and intercepts to compare them with the stored ones.
 */
#include <bit>
#include <cmath>
#include <limits>

#include "model/compact_limits.hpp"
#include "model/model.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "tree/compact/layout.hpp"

namespace tarnvelde::model {

namespace detail {

namespace {

// Clamps at the largest value instead of wrapping. A wrapped sum could look small and slip under a
// limit, while a clamped one still exceeds it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace

// Gathers in one pass over the nodes what CompactLimits::add needs of a tree. The two maxima stay
// empty when no split, or no categorical split, exists, which keeps them apart from a maximum of
// 0.
CompactExtent CompactExtent::of(const tree::RegTree& tree) noexcept {
  CompactExtent e;
  e.categories = tree.categories.size();
  e.size_leaf_vector = tree.size_leaf_vector;
  for (const tree::Node& nd : tree.nodes) {
    if (nd.is_leaf()) {
      ++e.leaves;
      continue;
    }
    if (!e.max_split_feature || nd.split_feature > *e.max_split_feature) e.max_split_feature = nd.split_feature;
    if (nd.is_categorical && (!e.max_category_end || nd.cat_end > *e.max_category_end))
      e.max_category_end = nd.cat_end;
  }
  return e;
}

// Returns the reason a tree does not fit, or nothing if it does. Must be called in tree order,
// since a tree's positions depend on the totals of those before it. The totals grow only after all
// tests pass, so a refused tree leaves them unchanged.
std::optional<std::string> CompactLimits::add(std::size_t index, const CompactExtent& tree) {
  if (tree.max_split_feature && *tree.max_split_feature >= tree::compact::kMaxFeature) {
    return text::cat("tree ", index, " splits on feature ", *tree.max_split_feature, ", beyond the ",
                     tree::compact::kMaxFeature, " features of the compact split encoding");
  }
  // The layout appends each tree's categories whole and shifts its runs by
  // the count before it.
  if (tree.max_category_end &&
      saturating_add(categories_, *tree.max_category_end) >= tree::compact::kMaxCategoryEnd) {
    return text::cat("categorical splits of tree ", index, " reach past the ",
                     tree::compact::kMaxCategoryEnd, " categories of the compact encoding");
  }
  // Every leaf of a vector-leaf tree appends its values; the last leaf's run
  // starts (leaves - 1) runs after the tree's first.
  std::uint64_t leaf_values = 0;
  // Scalar trees (size 0 or 1) add no leaf vectors, and the test for leaves keeps leaves - 1 from
  // wrapping. With 10 values before it, a tree of 3 leaves of size 4 has its last run at 10 + 2 *
  // 4 = 18 and brings the total to 22.
  if (tree.size_leaf_vector >= 2 && tree.leaves > 0) {
    const std::uint64_t last_offset =
        saturating_add(leaf_values_, saturating_mul(tree.leaves - 1, tree.size_leaf_vector));
    // Only the start of a run has to fit in 32 bits, as that is what a leaf node stores; the run's
    // end may lie beyond.
    if (last_offset > std::numeric_limits<std::uint32_t>::max()) {
      return text::cat("leaf vectors of tree ", index, " exceed the ",
                       std::numeric_limits<std::uint32_t>::max(), " values of the compact encoding");
    }
    leaf_values = saturating_mul(tree.leaves, tree.size_leaf_vector);
  }
  categories_ = saturating_add(categories_, tree.categories);
  leaf_values_ = saturating_add(leaf_values_, leaf_values);
  return std::nullopt;
}

}  // namespace detail

namespace {

Error format_error(std::string message) { return Error::model_format(std::move(message)); }

bool all_finite(std::span<const float> values) noexcept { return !any_non_finite(values, {}); }

// Stricter than ==: 0.0 and -0.0 differ here.
bool same_bits(float a, float b) noexcept {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

Status BoostedModel::validate() const {
  // 1. Features.
  if (n_features == 0) return fail(format_error("model has an invalid feature count"));

  // 2. Output layout.
  const std::uint64_t n_trees = trees_.size();
  // A vector-leaf tree serves all outputs at once, so a round has num_parallel_tree trees; scalar
  // trees need that many per output. With 3 outputs and 2 parallel trees that is 2 against 6.
  const bool vector = has_vector_leaves();
  std::uint64_t per_round = 0;
  bool layout_ok = n_outputs != 0 && num_parallel_tree != 0 && n_targets != 0;
  if (layout_ok) {
    if (vector) {
      per_round = num_parallel_tree;
    } else if (__builtin_mul_overflow(n_outputs, num_parallel_tree, &per_round)) {
      layout_ok = false;
    }
  }
  // A num_class of 0 or 1 puts no demand on the outputs.
  if (layout_ok && num_class > 1 && num_class != n_outputs) layout_ok = false;
  // layout_ok guarantees a per_round above 0 here, so the remainder is defined. It refuses a last
  // round that is cut short.
  if (layout_ok && n_trees % per_round != 0) layout_ok = false;
  if (layout_ok) {
    for (std::size_t t = 0; t < trees_.size() && layout_ok; ++t) {
      const std::uint64_t s = trees_[t].size_leaf_vector;
      // Trees of the two kinds cannot be mixed: either each has one value per output, or each is
      // scalar.
      layout_ok = vector ? (s > 1 && s == n_outputs) : s <= 1;
    }
  }
  if (!layout_ok) {
    return fail(format_error(text::cat("invalid output layout: ", n_outputs, " outputs, num_class ", num_class,
                                       ", num_parallel_tree ", num_parallel_tree, ", ", n_trees, " trees")));
  }
  const std::uint64_t rounds = n_trees / per_round;

  // 3. max_delta_step (either zero passes).
  if (!(std::isfinite(max_delta_step_) && max_delta_step_ >= 0.0)) {
    return fail(format_error(text::cat("invalid objective parameters: max_delta_step ",
                                       text::format_f64(max_delta_step_), " is not finite and >= 0")));
  }

  // 4. The objective against the outputs; its errors pass through.
  if (auto fits = objective_.model_outputs(max_delta_step_, num_class, static_cast<std::size_t>(n_targets),
                                           static_cast<std::size_t>(n_outputs));
      !fits) {
    return fits;
  }

  // 5. Best iteration.
  if (best_iteration) {
    if (linear) {
      return fail(format_error(
          text::cat("gblinear models have no boosting iterations, but best_iteration is ", *best_iteration)));
    }
    // A model without trees has 0 rounds, so it cannot name a best iteration at all.
    if (*best_iteration >= rounds) {
      return fail(format_error(
          text::cat("best_iteration ", *best_iteration, " is out of range for ", rounds, " iterations")));
    }
  }

  // 6. Intercepts.
  if (base_score.size() != n_outputs || !all_finite(base_score)) {
    return fail(format_error(text::cat("base_score must hold one finite value per output (", n_outputs,
                                       " outputs, got ", float_list(base_score), ")")));
  }

  // 7. Tree weights.
  if (tree_weights) {
    if (tree_weights->size() != n_trees) return fail(format_error("tree_weights length does not match trees"));
    if (!all_finite(*tree_weights)) return fail(format_error("tree weights must be finite"));
  }

  // 8. Trees, then what the compact layout can encode of them.
  for (std::size_t t = 0; t < trees_.size(); ++t) {
    if (!trees_[t].validate(static_cast<std::size_t>(n_features)))
      return fail(format_error(text::cat("tree ", t, " contains invalid nodes")));
  }
  // One object spans the loop because the category and leaf-value limits apply to the whole
  // forest, not to a single tree.
  detail::CompactLimits limits;
  for (std::size_t t = 0; t < trees_.size(); ++t) {
    if (auto broken = limits.add(t, detail::CompactExtent::of(trees_[t]))) return fail(format_error(std::move(*broken)));
  }

  // 9. Linear booster.
  if (linear) {
    if (n_trees != 0) {
      return fail(format_error(text::cat("a gblinear model carries no trees, but this one has ", n_trees, " trees")));
    }
    std::uint64_t n_weights = 0;
    // The overflow test comes before the size comparison, so a wrapped product is never taken for
    // the expected weight count.
    if (linear->bias.size() != n_outputs || __builtin_mul_overflow(n_outputs, n_features, &n_weights) ||
        linear->weights.size() != n_weights) {
      return fail(format_error("linear model dimensions are invalid"));
    }
    if (any_non_finite(linear->weights, linear->bias)) return fail(format_error("linear model parameters must be finite"));
  }

  // 10, 11. Training-mode records.
  if (boulevard) {
    if (auto ok = boulevard->validate(*this); !ok) return ok;
  }
  if (ebm) {
    if (auto ok = ebm->validate(*this); !ok) return ok;
  }

  // 12. Model shrinkage.
  return validate_shrinkage();
}

// Checks that the stored weights and intercepts are exactly what the record folds to. Relies on
// validate having passed the layout, which makes the trees per round nonzero.
Status BoostedModel::validate_shrinkage() const {
  if (!shrinkage) return {};
  if (linear) return fail(format_error("gblinear models cannot carry a shrinkage record"));
  const std::uint64_t rounds = this->rounds();
  // Must pass before the folding below, which asserts that there are enough factors for the
  // rounds.
  if (auto ok = shrinkage->validate(static_cast<std::size_t>(rounds), static_cast<std::size_t>(n_outputs)); !ok)
    return ok;
  // The test for 0 rounds keeps rounds - 1 from wrapping. With 3 rounds only a best iteration of 2
  // is accepted.
  if (best_iteration && (rounds == 0 || *best_iteration != rounds - 1))
    return fail(format_error("a shrunk model's best_iteration must be its last iteration"));

  // For factors 1, 0.5 and 0.8 and one tree per round, the weights are 0.4, 0.8 and 1, and each
  // intercept is scaled by 0.4.
  const Shrinkage::Folded folded =
      shrinkage->effective_weights(static_cast<std::size_t>(rounds), static_cast<std::size_t>(trees_per_round()));
  bool same = true;
  if (tree_weights) {
    same = tree_weights->size() == folded.weights.size();
    for (std::size_t i = 0; same && i < folded.weights.size(); ++i) same = same_bits((*tree_weights)[i], folded.weights[i]);
  } else {
    // A missing weight list counts as all ones, so it passes only if every folded weight is
    // exactly 1.
    for (std::size_t i = 0; same && i < folded.weights.size(); ++i) same = same_bits(folded.weights[i], 1.0f);
  }
  same = same && base_score.size() == folded.intercepts.size();
  for (std::size_t i = 0; same && i < base_score.size(); ++i) same = same_bits(base_score[i], folded.intercepts[i]);
  if (!same) return fail(format_error("the tree weights and intercepts do not match the shrinkage record"));
  return {};
}

}  // namespace tarnvelde::model
