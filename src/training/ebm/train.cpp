/*
 * Trains a boosted model in two stages, one term per feature and then chosen feature pairs, and
 * writes the result into the model. The stages share one context and one evaluator, whose round
 * counter and stop flag carry over from the first stage to the second. The main stage's margins
 * give the gradients that choose the pairs, so it must finish before screening starts. The trees
 * collected from both stages then go through a single cut at the best round before the term record
 * is built from what is left.
 */
#include "training/ebm/train.hpp"

#include <algorithm>
#include <utility>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "text/cat.hpp"
#include "training/boulevard/ebm_rounds.hpp"
#include "training/ebm/classic.hpp"
#include "training/ebm/fast.hpp"
#include "training/margins.hpp"
#include "tree/builder/tree_updater.hpp"

namespace tarnvelde::training::ebm {

namespace {

// Gives the terms consecutive ids from `first_id`: two terms with `first_id` 3 become 3 and 4.
// Main terms start at 0 and pairs at the feature count, which matches the order in which
// finish_ebm_record joins the two lists.
std::vector<StageTerm> stage_terms(const std::vector<std::vector<std::uint32_t>>& terms, std::uint32_t first_id) {
  std::vector<StageTerm> out;
  out.reserve(terms.size());
  for (std::size_t k = 0; k < terms.size(); ++k)
    out.push_back(StageTerm{static_cast<std::uint32_t>(first_id + k), terms[k]});
  return out;
}

// The sort is stable, so trees of the same round keep the order they were collected in and the
// model's tree order is reproducible.
void sort_by_round(std::vector<TermTree>& trees) {
  std::stable_sort(trees.begin(), trees.end(),
                   [](const TermTree& a, const TermTree& b) { return a.round < b.round; });
}

// Returns the histogram updater's own bins, borrowed from the updater, or null when it is of
// another kind. The pointer is good only while the updater lives.
const data::BinnedIndex* updater_bins(const tree::builder::TreeUpdater& updater) {
  if (const auto* h = std::get_if<tree::builder::TreeUpdater::Hist>(&updater.variant())) return &h->binned;
  return nullptr;
}

}  // namespace

// Takes `build` by value because it empties it into the model. The trees must come with rounds
// ascending, since the cut is a binary search.
void finish_ebm_record(EbmBuild build, model::BoostedModel& model, const data::DMatrix& dtrain,
                       std::optional<std::uint64_t> best_round) {
  std::vector<TermTree>& trees = build.trees;
  if (best_round) {
    // Finds the first tree past the best round, so the best round's own trees all stay: rounds 0,
    // 0, 1, 1, 2 with best round 1 keep four trees.
    const auto cut = std::upper_bound(trees.begin(), trees.end(), *best_round,
                                      [](std::uint64_t b, const TermTree& t) { return b < t.round; });
    trees.erase(cut, trees.end());
    // A best round before the pair stage leaves no pair tree, so the pair terms go too. With pairs
    // starting at round 40, best round 39 drops them and 40 keeps them.
    if (*best_round < build.first_pair_round) build.pair_terms.clear();
  }
  tarnvelde::ebm::EbmInfo info;
  info.terms = std::move(build.main_terms);
  for (auto& p : build.pair_terms) info.terms.push_back(std::move(p));
  info.tree_terms.reserve(trees.size());
  // Each tree's term id is recorded in the same step as the tree is pushed, which keeps the two
  // lists in the same order.
  for (TermTree& t : trees) {
    info.tree_terms.push_back(t.term);
    model.push_tree(std::move(t.tree), 1.0f);
  }
  info.boulevard = build.boulevard;
  // The means are computed from the model's trees, so this has to come after the loop that pushes
  // them.
  auto means = info.compute_term_means(model.trees(), dtrain);
  TARNVELDE_ASSERT(means.has_value(), "term means of a trained EBM failed");
  info.term_means = std::move(*means);
  model.ebm = std::move(info);
}

Result<TrainResult> train_ebm(TrainContext& context, model::BoostedModel model, EvalState eval_state) {
  const config::TrainingParams& params = context.params;
  const data::DMatrix& dtrain = context.dtrain;
  const config::EbmSettings* settings = params.booster.ebm_settings();
  TARNVELDE_ASSERT(settings != nullptr, "train_ebm without `booster = ebm`");

  auto updater = tree::builder::TreeUpdater::create(params, dtrain, *context.objective);
  if (!updater) return fail(std::move(updater.error()));
  TrainingMargins margins = init_model_margins(model, dtrain, context.evals);
  auto setup = setup_evaluation(context);
  if (!setup) return fail(std::move(setup.error()));
  // Taken before the setup is moved into `eval_state` below; the shared pointer keeps the metric
  // alive for the classic stages' stopping rule.
  std::shared_ptr<const metric::Metric> last_metric = setup->metrics.empty() ? nullptr : setup->metrics.back();
  eval_state.init(std::move(*setup), context.early_stopping_rounds.value_or(0), 0);

  RoundEvaluator evaluator;
  evaluator.eval_sets = context.evals;
  // The callback holds `eval_state` by reference, so the state must stay in place until the last
  // stage has run.
  evaluator.callback = [&eval_state](std::uint64_t round, std::span<const std::vector<float>> m) {
    return eval_state.after_round(round, m);
  };
  evaluator.eval_margins = std::move(margins.evals);

  const std::uint64_t features = dtrain.n_cols();
  // Counts unordered pairs of distinct features: 10 features have 45, so asking for 46 is an error
  // rather than a shorter list.
  const std::uint64_t pair_count = features < 2 ? 0 : features * (features - 1) / 2;
  if (settings->ebm_interactions > pair_count)
    return fail(Error::invalid_parameter(
        "ebm_interactions",
        text::cat(features, " features have ", pair_count, " pairs, got ", settings->ebm_interactions)));

  EbmBuild build;
  build.main_terms.reserve(features);
  // A main term's position equals its feature index, so main term ids and feature indices are the
  // same numbers.
  for (std::uint64_t f = 0; f < features; ++f) build.main_terms.push_back({static_cast<std::uint32_t>(f)});
  TARNVELDE_ASSERT(!model.base_score.empty(), "a model without an intercept");
  const double c = static_cast<double>(model.base_score[0]);
  // `ctx` keeps the address of these outputs and refers to the updater, so both must outlive every
  // stage call.
  const TermOutputs outputs = TermOutputs::build(dtrain, updater_bins(*updater));
  const ClassicContext ctx{params, dtrain, context.info, *context.objective, context.labels,
                           context.positive_labels, *updater, &outputs};
  const std::vector<StageTerm> main_terms = stage_terms(build.main_terms, 0);
  const std::uint64_t rounds = context.num_boost_round;
  const std::uint64_t wanted = settings->ebm_interactions;

  if (!settings->ebm_boulevard) {
    std::vector<EbmBag> bags;
    bags.reserve(settings->ebm_outer_bags);
    for (std::uint64_t b = 0; b < settings->ebm_outer_bags; ++b) {
      auto bag = train_classic_ebm(ctx, c, b);
      if (!bag) return fail(std::move(bag.error()));
      bags.push_back(std::move(*bag));
    }
    std::optional<EbmEarlyStop> rule;
    if (settings->ebm_early_stopping && last_metric)
      rule = EbmEarlyStop{last_metric, last_metric->higher_is_better() ? -1.0 : 1.0};
    std::vector<std::vector<float>> start_margins;
    // Saved only when both a stopping rule and a pair stage are in play, because the main stage
    // moves the evaluator's margins on.
    if (rule && wanted > 0) start_margins = evaluator.eval_margins;
    const EbmEarlyStop* rule_ptr = rule ? &*rule : nullptr;

    // The main stage's margins feed pair screening and the pair stage; the
    // last stage's are never read.
    run_classic_ebm_terms(ctx, bags, main_terms, 0, rounds, rule_ptr, evaluator, wanted > 0);
    // The counter now stands at the pair stage's first round, which finish_ebm_record compares
    // with the best round.
    build.first_pair_round = evaluator.counter;
    if (wanted > 0 && !evaluator.stopped) {
      if (rule) {
        // Under a stopping rule the evaluation margins are rebuilt from the saved start and the
        // trees the bags hold now, so the pair stage is scored on top of exactly those trees.
        evaluator.eval_margins = start_margins;
        std::vector<const TermTree*> kept;
        for (const EbmBag& bag : bags)
          for (const TermTree& t : bag.trees) kept.push_back(&t);
        // Float sums depend on their order, so the trees are added by round, and within a round in
        // bag order.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const TermTree* a, const TermTree* b) { return a->round < b->round; });
        for (const TermTree* t : kept)
          for (std::size_t l = 0; l < std::min(evaluator.eval_margins.size(), context.evals.size()); ++l)
            update_margins(t->tree, *context.evals[l].matrix, evaluator.eval_margins[l], 1, false, 0);
      }
      const std::size_t n = dtrain.n_rows();
      std::vector<float> screen(n);
      const double inv = 1.0 / static_cast<double>(settings->ebm_outer_bags);
      std::vector<std::vector<float>> bag_margins;
      bag_margins.reserve(bags.size());
      // Put in row order first, so that index i means the same row in every bag when they are
      // averaged.
      for (const EbmBag& bag : bags) bag_margins.push_back(row_order_margins(bag));
      for (std::size_t i = 0; i < n; ++i) {
        // Averages the bags' offsets from the intercept. With c = 0.5 and margins 0.7 and 0.9 the
        // offsets sum to 0.6, half of that is 0.3, and the screen value is 0.8. Minus zero is the
        // exact neutral start of a sum, as it leaves even a negative zero unchanged.
        double s = -0.0;
        for (const std::vector<float>& m : bag_margins) s += static_cast<double>(m[i]) - c;
        screen[i] = static_cast<float>(c + s * inv);
      }
      const std::vector<objective::GradientPair> gradients = term_gradients(ctx, screen, rounds);
      build.pair_terms = fast_pair_screen(params, dtrain, updater_bins(*updater), gradients, wanted);
      const std::vector<StageTerm> pairs = stage_terms(build.pair_terms, static_cast<std::uint32_t>(features));
      run_classic_ebm_terms(ctx, bags, pairs, 1, rounds, rule_ptr, evaluator, false);
    }
    build.trees = collect_bag_trees(bags);
    // Puts the rounds in ascending order across bags and stages, as the cut at the best round
    // needs.
    sort_by_round(build.trees);
  } else {
    // This branch carries its margins in double, each row starting at the intercept.
    std::vector<double> base(dtrain.n_rows(), c);
    std::vector<std::vector<double>> eval_base;
    for (const EvalSet& e : context.evals) eval_base.emplace_back(e.matrix->n_rows(), c);
    boulevard::BoulevardEbmStageResult main =
        boulevard::boulevard_ebm_rounds(ctx, main_terms, base, eval_base, 0, rounds, evaluator);
    build.first_pair_round = evaluator.counter;
    build.trees = std::move(main.trees);
    if (wanted > 0 && !evaluator.stopped) {
      // Narrowed to float for the gradients alone; the pair stage below continues from the double
      // margins.
      std::vector<float> screen(main.train_margins.size());
      for (std::size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<float>(main.train_margins[i]);
      const std::vector<objective::GradientPair> gradients = term_gradients(ctx, screen, rounds);
      build.pair_terms = fast_pair_screen(params, dtrain, updater_bins(*updater), gradients, wanted);
      const std::vector<StageTerm> pairs = stage_terms(build.pair_terms, static_cast<std::uint32_t>(features));
      boulevard::BoulevardEbmStageResult pair_stage = boulevard::boulevard_ebm_rounds(
          ctx, pairs, main.train_margins, main.eval_margins, 1, rounds, evaluator);
      // The lists are joined without a sort, so the order relies on each stage returning its trees
      // by round, pairs after mains.
      for (TermTree& t : pair_stage.trees) build.trees.push_back(std::move(t));
    }
    build.boulevard = tarnvelde::ebm::EbmBoulevard{params.eta, params.subsample, params.lambda};
  }

  // Best round and finish.
  std::optional<double> best_score;
  std::optional<std::uint64_t> best_round;
  const EvalHistory& history = eval_state.history;
  // The best round counts only if its scores were recorded. The check against `first_round` comes
  // before the subtraction, which is unsigned and would wrap.
  if (eval_state.mode != StopMode::Off && history.per_round() > 0 &&
      eval_state.best_round >= history.first_round &&
      eval_state.best_round - history.first_round < history.recorded_rounds()) {
    // Picks the round's last score, the one early stopping watches: with 4 scores per round and
    // the best round 5 past the first, 5 * 4 + 4 - 1 = 23.
    const std::size_t at = (eval_state.best_round - history.first_round) * history.per_round() +
                           history.per_round() - 1;
    best_score = history.scores[at];
    best_round = eval_state.best_round;
  }
  finish_ebm_record(std::move(build), model, dtrain, best_round);
  // Set after the cut, as it is the index of the last tree kept and not a round number.
  if (best_round && !model.trees().empty()) model.best_iteration = model.trees().size() - 1;
  return TrainResult{std::move(model), best_score, std::move(eval_state.history)};
}

}  // namespace tarnvelde::training::ebm
