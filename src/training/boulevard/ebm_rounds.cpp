/*
 * Runs one stage of boosting in which the prediction is an average over the rounds so far, not a
 * growing sum. Each pass turns the running chain sum into fitting offsets, fits the round's trees
 * against them, adds their output to the sum and refreshes the evaluator's margins, after which
 * the evaluator may end the loop. Leaves stay unscaled while rounds run, because their common
 * factor depends on the final round count; trees and returned margins receive it at the end.
 */
#include "training/boulevard/ebm_rounds.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "training/boulevard/state.hpp"
#include "training/boulevard/train.hpp"
#include "training/ebm/boulevard.hpp"
#include "tree/builder/records.hpp"

namespace tarnvelde::training::boulevard {

BoulevardEbmStageResult boulevard_ebm_rounds(const ebm::ClassicContext& ctx, std::span<const ebm::StageTerm> terms,
                                             std::span<const double> base,
                                             std::span<const std::vector<double>> eval_base, std::uint64_t stage,
                                             std::uint64_t rounds, ebm::RoundEvaluator& evaluator) {
  const config::TrainingParams& params = ctx.params;
  const std::uint64_t n_rows = ctx.dtrain.n_rows();
  // One chain, no truncation and zero dropout: the offsets come from the chain sum alone and take
  // no draws from the round's generator.
  BoulevardState state = BoulevardState::create(std::nullopt, 0.0, params.eta, 1, params.seed,
                                                kEbmStream ^ stage, n_rows);
  BoulevardEbmStageResult result;
  result.trees.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(terms.size() * rounds, 1u << 20)));
  std::vector<double> train_sum(n_rows, 0.0);
  std::vector<std::vector<double>> eval_sums;
  for (const std::vector<double>& b : eval_base) eval_sums.emplace_back(b.size(), 0.0);
  const std::size_t n_sets = std::min(evaluator.eval_sets.size(), eval_sums.size());
  std::vector<std::shared_ptr<tree::builder::HistogramPool>> hist_pools(terms.size());
  // Filling the vector with one shared pointer would make all terms use the same pool, so each
  // slot gets its own.
  for (auto& p : hist_pools) p = std::make_shared<tree::builder::HistogramPool>();
  const ebm::BoulevardEbmRound round_ctx{ctx,         base,      terms, evaluator.eval_sets.first(n_sets),
                                         eval_sums,   result.trees, train_sum, 0, 0, hist_pools};
  const double a = 1.0 + params.eta;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    const std::uint64_t m = state.rounds;
    rng::Rng stream = state.round_rng();
    const std::vector<double> offsets = apply_boulevard_dropout(state, stream);
    ebm::BoulevardEbmRound round = round_ctx;
    round.counter = evaluator.counter;
    // Numbers rounds across stages: with `rounds` 100, round 5 of stage 2 becomes 205.
    round.gradient_round = i + stage * rounds;
    const std::vector<float> out = ebm::fit_boulevard_ebm_stage(round, offsets, stream);
    std::vector<double>& s = state.chain_sums[0];
    for (std::size_t j = 0; j < std::min(s.size(), out.size()); ++j) s[j] += static_cast<double>(out[j]);
    // Raised only after the generator and offsets were taken for round m, and before the factor
    // below, which must count this round.
    state.rounds = m + 1;
    const double f = a / static_cast<double>(std::max<std::uint64_t>(state.rounds, 1));
    const std::size_t n_eval = std::min({evaluator.eval_margins.size(), eval_base.size(), eval_sums.size()});
    for (std::size_t l = 0; l < n_eval; ++l) {
      std::vector<float>& em = evaluator.eval_margins[l];
      const std::size_t n = std::min({em.size(), eval_base[l].size(), eval_sums[l].size()});
      // Rebuilt from the base each round, since the factor on older trees shrinks as well: with
      // eta 0.5 it is 1.5 after one round and 0.5 after three.
      for (std::size_t j = 0; j < n; ++j) em[j] = static_cast<float>(eval_base[l][j] + f * eval_sums[l][j]);
    }
    if (evaluator.report()) break;
  }
  // A stop keeps the round just fitted, so it counts here too. With zero rounds the sums are zero
  // and the margins equal the base.
  const double f = a / static_cast<double>(std::max<std::uint64_t>(state.rounds, 1));
  for (ebm::TermTree& t : result.trees) t.tree.scale_leaves(static_cast<float>(f));
  const std::size_t n = std::min(base.size(), train_sum.size());
  result.train_margins.resize(n);
  for (std::size_t j = 0; j < n; ++j) result.train_margins[j] = base[j] + f * train_sum[j];
  for (std::size_t l = 0; l < std::min(eval_base.size(), eval_sums.size()); ++l) {
    const std::size_t k = std::min(eval_base[l].size(), eval_sums[l].size());
    std::vector<double> em(k);
    for (std::size_t j = 0; j < k; ++j) em[j] = eval_base[l][j] + f * eval_sums[l][j];
    result.eval_margins.push_back(std::move(em));
  }
  return result;
}

}  // namespace tarnvelde::training::boulevard
