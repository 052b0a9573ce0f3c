#pragma once
// The start of every gbtree/DART round: the round stream everything random
// in the round is drawn from, the DART drops, and the round's gradients
// (at the margins without the dropped trees when some were dropped). After
// the round's trees are pushed, dart_normalize re-weights the dropped trees
// and rebuilds every margin from the model.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "objective/gradient.hpp"
#include "rng/rng.hpp"
#include "training/context.hpp"
#include "training/margins.hpp"

namespace tarnvelde::model {
class BoostedModel;
}

namespace tarnvelde::training {

// The round multiplier is the 32-bit constant, multiplied in wrapping u64.
inline constexpr std::uint64_t kRoundSeedMultiplier = 0x9E3779B9ULL;
// Mixed into the round seed while DART is active.
inline constexpr std::uint64_t kDartSeedTag = 0xDA27ULL;

// Booster "dart" with rate_drop != 0, skip_drop != 0 (NaN counts) or one_drop.
bool dart_active(const config::TrainingParams& params) noexcept;

// seed ^ (round * 0x9E3779B9) ^ (dart ? 0xDA27 : 0).
std::uint64_t round_stream_seed(std::uint64_t seed, std::uint64_t round, bool dart) noexcept;

// The round stream of round `round` of a run with these parameters, before
// any draw.
rng::Rng round_stream(const config::TrainingParams& params, std::uint64_t round);

// The trees dropped in one round: one byte per tree the model held when the
// round started (1 dropped) and their count k (>= 1).
struct DartDrops {
  std::vector<std::uint8_t> dropped;
  std::size_t k = 0;
};

// What round_gradients hands back: the round stream after the DART draws
// and the drops, if any tree was dropped.
struct RoundGradients {
  rng::Rng stream;
  std::optional<DartDrops> drops;
};

// Seeds the round stream, draws the DART drops when DART is active and the
// model has trees, and writes every pair of `gradients` through
// Objective::gradient_at_round: at `train_margins`, or, with drops, at the
// starting margins plus every kept tree with its weight.
RoundGradients round_gradients(const TrainContext& context, const model::BoostedModel& model,
                               std::uint64_t round, std::span<const float> train_margins,
                               std::span<objective::GradientPair> gradients);

// The weight of every tree pushed in a round that dropped k trees:
// 1 / (f32(eta) + f32(k)) in f32.
float dart_new_tree_weight(double eta, std::size_t k) noexcept;

// After the round's trees are pushed: every dropped tree's weight is
// multiplied by f32(k) / (f32(eta) + f32(k)), and the training margins and
// each evaluation set's margins are rebuilt from the whole model.
void dart_normalize(model::BoostedModel& model, double eta, const DartDrops& drops,
                    TrainingMargins& margins);

}  // namespace tarnvelde::training
