/*
 * Folds a record of per-round shrink factors into plain tree weights and intercepts, checks such a
 * record, and cuts a shrunk model down to its first rounds. A round's factor scales everything
 * built before it, so weights depend on the number of rounds folded and slice computes them afresh
 * for k.
 */
#include "model/shrinkage.hpp"

#include <cmath>

#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "model/model.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {

// Factors 1, 0.5 and 0.8 over three rounds give weights 0.4, 0.8 and 1, and an intercept of 2
// becomes 0.8. With zero rounds the intercepts stay unscaled.
Shrinkage::Folded Shrinkage::effective_weights(std::size_t rounds, std::size_t trees_per_round) const {
  TARNVELDE_ASSERT(rounds <= factors.size(), "the shrinkage record holds fewer factors than the rounds to fold");
  TARNVELDE_ASSERT(trees_per_round > 0, "shrinkage folding needs at least one tree per round");
  Folded out;
  out.weights = data::detail::alloc_vector<float>(data::detail::alloc_product(rounds, trees_per_round));
  // The running product of the later rounds' factors, from the last round
  // backwards in f64; each round's weight is rounded only when stored.
  double x = 1.0;
  for (std::size_t r = rounds; r-- > 0;) {
    const float w = static_cast<float>(x);
    for (std::size_t j = 0; j < trees_per_round; ++j) out.weights[r * trees_per_round + j] = w;
    // Multiplied in after the round's weight is stored, because a factor does not apply to its own
    // round.
    x = x * factors[r];
  }
  out.intercepts.reserve(base_score.size());
  for (float b : base_score) out.intercepts.push_back(static_cast<float>(static_cast<double>(b) * x));
  return out;
}

Status Shrinkage::validate(std::size_t rounds, std::size_t n_outputs) const {
  if (factors.size() != rounds) {
    return fail(Error::model_format(
        text::cat("the shrinkage record holds ", factors.size(), " coefficients for ", rounds, " iterations")));
  }
  bool factors_ok = factors.empty() || factors.front() == 1.0;
  // The finiteness test also rejects NaN. An empty record passes when zero rounds are expected.
  for (double f : factors) factors_ok = factors_ok && std::isfinite(f) && f > 0.0 && f <= 1.0;
  if (!factors_ok) return fail(Error::model_format("shrinkage coefficients must be in (0, 1], the first one 1"));
  if (base_score.size() != n_outputs || any_non_finite(base_score, {})) {
    return fail(Error::model_format(text::cat("the shrinkage record must hold one finite intercept per output (",
                                              n_outputs, " outputs, got ", float_list(base_score), ")")));
  }
  return {};
}

BoostedModel Shrinkage::slice(const BoostedModel& model, std::size_t k) {
  TARNVELDE_ASSERT(model.shrinkage.has_value(), "only a model with a shrinkage record is sliced by its record");
  const Shrinkage& record = *model.shrinkage;
  const std::size_t per_round = static_cast<std::size_t>(model.trees_per_round());
  // For k = 2 of the factors 1, 0.5 and 0.8 the weights are 0.5 and 1, not the first two of the
  // full model's.
  Folded folded = record.effective_weights(k, per_round);
  const std::size_t n_trees = folded.weights.size();
  TARNVELDE_ASSERT(n_trees <= model.trees().size(), "a shrunk model has fewer rounds than its slice");

  BoostedModel out = model.with_trees(std::vector<tree::RegTree>(
      model.trees().begin(), model.trees().begin() + static_cast<std::ptrdiff_t>(n_trees)));
  out.base_score = std::move(folded.intercepts);
  if (n_trees != 0) out.tree_weights = std::move(folded.weights);
  // The new record keeps the original intercepts, not the folded ones, so slicing the result again
  // does not apply the factors twice.
  out.shrinkage = Shrinkage{std::vector<double>(record.factors.begin(),
                                                record.factors.begin() + static_cast<std::ptrdiff_t>(k)),
                            record.base_score};
  return out;
}

}  // namespace tarnvelde::model
