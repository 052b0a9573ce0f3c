/*
 * Trains a boosted model whose trees are multiplied by one common factor only after the last
 * round. Set-up creates the tree updater, the evaluation state and a BoulevardState, which carries
 * the per-chain output sums and the round count between rounds. Each round turns those sums into
 * offsets, has fit_boulevard_round fit trees against them, adds the new outputs back and then
 * advances the count. Evaluation margins are rebuilt from raw sums with boulevard_scale, which
 * also gives the final leaf factor, so both follow the same formula.
 */
#include "training/boulevard/train.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "training/boulevard/round.hpp"
#include "training/boulevard/state.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/tree_updater.hpp"

namespace tarnvelde::training::boulevard {

// With a rate of 0.1, dropout 0.5, one chain and 10 rounds, a is 1.05 and the result 0.105. Zero
// rounds divide by 1 instead of 0.
double boulevard_scale(double learning_rate, double dropout, std::uint64_t chains, std::uint64_t rounds) noexcept {
  const double a = chains > 1 ? 1.0 : 1.0 + learning_rate * (1.0 - dropout);
  return a / static_cast<double>(std::max<std::uint64_t>(rounds, 1));
}

namespace {

// Adds a tree's raw outputs (f32 widened) to an f64 sum.
void add_outputs(std::vector<double>& sum, const std::vector<float>& out) {
  // One index runs over both vectors, so a shorter `out` would be read past its end.
  TARNVELDE_ASSERT(sum.size() == out.size(), "outputs of another row count");
  // The chunks cover disjoint rows, so workers can write to `sum` without locking.
  pool::for_each_chunk(0, sum.size(), kOffsetChunkRows, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) sum[i] += static_cast<double>(out[i]);
  });
}

}  // namespace

Result<TrainResult> train_boulevard(TrainContext& context, model::BoostedModel model, EvalState eval_state) {
  const config::TrainingParams& params = context.params;
  const data::DMatrix& dtrain = context.dtrain;
  const config::BoulevardSettings* settings = params.booster.boulevard_settings();
  TARNVELDE_ASSERT(settings != nullptr, "train_boulevard without `booster = boulevard`");

  // Set-up.
  auto updater = tree::builder::TreeUpdater::create(params, dtrain, *context.objective);
  if (!updater) return fail(std::move(updater.error()));
  std::optional<tree::builder::ReuseState> reuse = tree::builder::ReuseState::from_trees(
      params.toad_penalty_feature, params.toad_penalty_threshold, dtrain.n_cols(), model.trees());
  auto setup = setup_evaluation(context);
  if (!setup) return fail(std::move(setup.error()));
  eval_state.init(std::move(*setup), context.early_stopping_rounds.value_or(0), 0);
  TARNVELDE_ASSERT(!model.base_score.empty(), "a model without an intercept");
  const float intercept = model.base_score[0];

  const std::uint64_t chains = params.num_parallel_tree;
  const std::uint64_t rows = dtrain.n_rows();
  BoulevardState state = BoulevardState::create(settings->boulevard_truncation, settings->boulevard_dropout,
                                                params.eta, chains, params.seed, kTrainingStream, rows);
  // Raw f64 sums are kept apart from the f32 margins because the factor changes with the round
  // count; margins scaled in one round cannot simply be added to in the next.
  std::vector<std::vector<double>> eval_sums;
  std::vector<std::vector<float>> eval_margins;
  for (const EvalSet& e : context.evals) {
    eval_sums.push_back(data::detail::alloc_vector<double>(e.matrix->n_rows(), 0.0));
    eval_margins.emplace_back(e.matrix->n_rows(), intercept);
  }

  BoulevardRoundBuffers buffers;
  // The fit gets eval_sums through this context; the loop below only reads them, after each fit.
  const BoulevardRoundContext round_context{intercept,
                                            params,
                                            dtrain,
                                            context.info,
                                            *context.objective,
                                            context.labels,
                                            context.positive_labels,
                                            *updater,
                                            reuse ? &*reuse : nullptr,
                                            eval_sums,
                                            context.evals,
                                            model,
                                            &buffers};
  // Storing every round's outputs costs one f32 per row and round, so it is done only for a single
  // chain with dropout.
  const bool keep_rounds = state.dropout > 0.0 && chains == 1;
  std::vector<std::vector<double>> offsets(1);

  for (std::uint64_t r = 0; r < context.num_boost_round; ++r) {
    const std::uint64_t m = state.rounds;
    rng::Rng stream = state.round_rng();
    if (chains == 1) {
      offsets.resize(1);
      offsets[0] = apply_boulevard_dropout(state, stream);
      std::vector<std::vector<float>> out = fit_boulevard_round(round_context, {offsets, stream, r, 0});
      // The outputs must be added before the next line moves them away.
      add_outputs(state.chain_sums[0], out[0]);
      if (keep_rounds) state.stored_rounds.push_back(std::move(out[0]));
    } else if (m > 0) {
      offsets.resize(chains);
      // m counts the finished rounds, so the sums become averages: after 4 rounds the scale is
      // 0.25. The branch condition m > 0 keeps this from dividing by zero.
      const double scale = 1.0 / static_cast<double>(m);
      // The offsets of all chains are computed before any chain sum changes, so every chain is
      // fitted against the same earlier rounds.
      for (std::uint64_t j = 0; j < chains; ++j) {
        offsets[j].resize(rows);
        update_boulevard_rows(offsets[j], state.chain_sums, j, state.truncation, scale);
      }
      std::vector<std::vector<float>> out = fit_boulevard_round(round_context, {offsets, stream, r, 0});
      for (std::uint64_t j = 0; j < chains; ++j) add_outputs(state.chain_sums[j], out[j]);
    } else {
      // The first round: each chain's tree is fitted after the one before it.
      std::vector<double> acc = data::detail::alloc_vector<double>(rows, 0.0);
      offsets.resize(1);
      // No average exists yet, so `acc` collects the unscaled outputs of the chains fitted so far
      // in this round. Chain 0 starts from zeros, chain 2 from the clamped sum of chains 0 and 1.
      // Each output also goes to the chain's own sum, which later rounds average.
      for (std::uint64_t j = 0; j < chains; ++j) {
        offsets[0].resize(rows);
        pool::for_each_chunk(0, rows, kOffsetChunkRows, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) offsets[0][i] = clamp_offset(acc[i], state.truncation);
        });
        std::vector<std::vector<float>> out = fit_boulevard_round(round_context, {offsets, stream, r, j});
        add_outputs(acc, out[0]);
        add_outputs(state.chain_sums[j], out[0]);
      }
    }
    // Advanced before the scale is computed, so the divisor includes the round just fitted.
    state.rounds = m + 1;

    const double f = boulevard_scale(state.learning_rate, state.dropout, chains, state.rounds);
    const double base = static_cast<double>(intercept);
    // Margins are recomputed in full each round: a raw sum of 6 with f = 0.25 and intercept 0.5
    // gives 2.0.
    for (std::size_t l = 0; l < eval_sums.size(); ++l) {
      for (std::size_t i = 0; i < eval_sums[l].size(); ++i)
        eval_margins[l][i] = static_cast<float>(eval_sums[l][i] * f + base);
    }
    // Must follow the margin update, since the stopping decision is made on these margins.
    if (eval_state.after_round(r, eval_margins)) break;
  }

  // Finish: the raw leaves scaled into the average.
  const float factor = static_cast<float>(boulevard_scale(state.learning_rate, state.dropout, chains, state.rounds));
  // Runs once, after the loop. The factor uses the rounds actually done, so a run stopped early is
  // divided by its own count and not by num_boost_round.
  for (tree::RegTree& t : model.trees_mut()) t.scale_leaves(factor);
  model::BoulevardInfo info;
  info.dropout = settings->boulevard_dropout;
  info.learning_rate = params.eta;
  info.subsample = params.subsample;
  info.reg_lambda = params.lambda;
  info.truncation = settings->boulevard_truncation;
  info.seed = params.seed;
  info.intercept_from_labels = !params.base_score.has_value();
  model.boulevard = info;
  return finish_training(std::move(eval_state), std::move(model));
}

}  // namespace tarnvelde::training::boulevard
