/*
 * Builds a new model from a selection of another model's boosting rounds. Models whose rounds
 * cannot stand alone are refused first, then the range is resolved and must not be empty. A shrunk
 * model goes to Shrinkage::slice, which handles prefixes; otherwise whole rounds of trees are
 * copied together with their weights, and the source model is left unchanged.
 */
#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "model/model.hpp"
#include "model/prefix_texts.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {

Result<BoostedModel> BoostedModel::slice(std::uint64_t begin, std::uint64_t end, std::uint64_t step) const {
  if (linear) return fail(Error::incompatible_model("slice", "gblinear models have no boosting iterations to slice"));
  if (step == 0) return fail(Error::invalid_parameter("slice", "step must be at least 1"));
  // The rounds of these records are not models on their own.
  if (ebm) return fail(Error::incompatible_model("slice", std::string(detail::kEbmNoPrefix)));
  if (boulevard) return fail(Error::incompatible_model("slice", std::string(detail::kBoulevardNoPrefix)));

  auto range = resolve_iteration_range(IterationRange::rounds(begin, end), "slice");
  if (!range) return fail(std::move(range.error()));
  // The round count below subtracts 1 from the length of the range, which would wrap for an empty
  // one.
  if (range->begin == range->end) {
    return fail(Error::invalid_parameter("slice", text::cat("empty slice ", begin, "..", end, " is not allowed")));
  }

  if (shrinkage) {
    if (range->begin != 0 || step != 1) {
      return fail(Error::incompatible_model(
          "slice", "a model trained with model shrinkage slices to prefixes only (`..k`, step 1)"));
    }
    return Shrinkage::slice(*this, static_cast<std::size_t>(range->end));
  }

  // Rounds begin, begin + step, ... below end. Counting them first keeps the
  // round number from overflowing for a step near the u64 limit.
  const std::uint64_t n_rounds = (range->end - range->begin - 1) / step + 1;
  // For 2..9 with step 3 the count is (9 - 2 - 1) / 3 + 1 = 3: rounds 2, 5 and 8.
  const std::size_t per_round = static_cast<std::size_t>(trees_per_round());
  const std::size_t n_trees = data::detail::alloc_product(static_cast<std::size_t>(n_rounds), per_round);

  std::vector<tree::RegTree> trees;
  trees.reserve(n_trees);
  // Stays empty when the source has no weight list, so the slice has none either.
  std::optional<std::vector<float>> weights;
  if (tree_weights) weights.emplace().reserve(n_trees);
  for (std::uint64_t i = 0; i < n_rounds; ++i) {
    // With 4 trees per round, rounds 2, 5 and 8 start at trees 8, 20 and 32.
    const std::size_t first = static_cast<std::size_t>(range->begin + i * step) * per_round;
    for (std::size_t t = first; t < first + per_round; ++t) {
      error::check_index(t, trees_.size());
      trees.push_back(trees_[t]);
      if (weights) weights->push_back(tree_weight(t));
    }
  }

  BoostedModel out = with_trees(std::move(trees));
  out.tree_weights = std::move(weights);
  return out;
}

}  // namespace tarnvelde::model
