/*
 * Handles the parts of a boosting round that depend on dropping trees. A round seeds its own
 * random stream, draws the drops from it, and computes gradients from margins that leave the
 * dropped trees out. The drops and the advanced stream go back to the caller, and the drops are
 * later passed in again to rescale the dropped trees and rebuild the margins. The order of the
 * draws matters, because it decides what the rest of the round reads from the stream.
 */
#include "training/dart.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "config/enums.hpp"
#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "error/internal.hpp"
#include "model/model.hpp"
#include "model/row_blocks.hpp"

namespace tarnvelde::training {

namespace {

// The DART drops of one round, drawn from the round stream in a fixed order:
// the skip draw, one draw per tree, and the bounded draw of `one_drop`.
// Nothing when no tree is dropped.
std::optional<DartDrops> draw_drops(const config::DartSettings& dart, std::size_t n_trees,
                                    rng::Rng& stream) {
  // A zero skip_drop consumes no draw, so turning it on shifts every later draw of the round.
  if (dart.skip_drop > 0.0) {
    const double u = stream.next_f64();
    if (dart.skip_drop > u) return std::nullopt;
  }
  DartDrops drops;
  drops.dropped.assign(n_trees, 0);
  // Every tree consumes one draw, dropped or not, so the stream position afterwards does not
  // depend on the outcomes.
  for (std::size_t i = 0; i < n_trees; ++i) {
    const double u = stream.next_f64();
    if (dart.rate_drop > u) {
      drops.dropped[i] = 1;
      ++drops.k;
    }
  }
  if (drops.k == 0) {
    if (!dart.one_drop) return std::nullopt;
    // The bounded draw needs at least one tree; round_gradients calls this only when the model has
    // some.
    const auto i = static_cast<std::size_t>(stream.below(static_cast<std::uint64_t>(n_trees)));
    drops.dropped[i] = 1;
    drops.k = 1;
  }
  return drops;
}

}  // namespace

bool dart_active(const config::TrainingParams& params) noexcept {
  const config::DartSettings* dart = params.booster.dart_settings();
  if (dart == nullptr) return false;
  // `!= 0.0` is true for NaN, which counts as set.
  return dart->rate_drop != 0.0 || dart->skip_drop != 0.0 || dart->one_drop;
}

// Round 0 without DART gives back the plain seed. The unsigned product may wrap, which is well
// defined and harmless for a seed.
std::uint64_t round_stream_seed(std::uint64_t seed, std::uint64_t round, bool dart) noexcept {
  return seed ^ (round * kRoundSeedMultiplier) ^ (dart ? kDartSeedTag : 0);
}

// Gives the stream at its start, before any drop is drawn; round_gradients returns one that is
// already past those draws.
rng::Rng round_stream(const config::TrainingParams& params, std::uint64_t round) {
  return rng::Rng::seed_from_u64(round_stream_seed(params.seed, round, dart_active(params)));
}

RoundGradients round_gradients(const TrainContext& context, const model::BoostedModel& model,
                               std::uint64_t round, std::span<const float> train_margins,
                               std::span<objective::GradientPair> gradients) {
  TARNVELDE_ASSERT(context.objective != nullptr, "a training run without an objective");
  const bool active = dart_active(context.params);
  RoundGradients out{rng::Rng::seed_from_u64(round_stream_seed(context.params.seed, round, active)),
                     std::nullopt};
  const std::size_t n_trees = model.trees().size();
  // A model without trees draws nothing, not even the skip draw.
  if (active && n_trees > 0) {
    out.drops = draw_drops(*context.params.booster.dart_settings(), n_trees, out.stream);
  }
  if (out.drops) {
    // The margins of the model without its dropped trees, every kept tree
    // with its weight.
    std::vector<float> kept = data::initial_margins(model.base_score, context.dtrain);
    // The caller's train_margins include the dropped trees, so the margins are built anew from the
    // base score in this branch and train_margins goes unused.
    model::predict_row_blocks_dart(model, data::RowSource::of(context.dtrain), kept, n_trees,
                                   out.drops->dropped);
    context.objective->gradient_at_round(kept, context.info, gradients, round);
    return out;
  }
  context.objective->gradient_at_round(train_margins, context.info, gradients, round);
  return out;
}

// With eta 0.3 and 2 dropped trees this is 1 / 2.3, about 0.43, while dart_normalize scales each
// dropped tree by 2 / 2.3, about 0.87.
float dart_new_tree_weight(double eta, std::size_t k) noexcept {
  return 1.0f / (static_cast<float>(eta) + static_cast<float>(k));
}

void dart_normalize(model::BoostedModel& model, double eta, const DartDrops& drops,
                    TrainingMargins& margins) {
  const float kf = static_cast<float>(drops.k);
  const float factor = kf / (static_cast<float>(eta) + kf);
  if (model.tree_weights) {
    std::vector<float>& weights = *model.tree_weights;
    // The mask has one entry per tree present when the drops were drawn, so trees added since then
    // keep their weight.
    const std::size_t n = std::min(drops.dropped.size(), weights.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (drops.dropped[i] != 0) weights[i] = weights[i] * factor;
    }
  }
  TARNVELDE_ASSERT(margins.dtrain != nullptr, "training margins without a training set");
  const std::size_t n_trees = model.trees().size();
  // Rescaling changes what old trees add to every row, so the margins are summed again over all
  // trees. This has to follow the weight update, or the old weights would be used.
  margins.train = model.accumulate_margins(data::RowSource::of(*margins.dtrain), 0, n_trees);
  const std::size_t n_evals = std::min(margins.evals.size(), margins.eval_sets.size());
  for (std::size_t j = 0; j < n_evals; ++j) {
    margins.evals[j] =
        model.accumulate_margins(data::RowSource::of(*margins.eval_sets[j].matrix), 0, n_trees);
  }
}

}  // namespace tarnvelde::training
