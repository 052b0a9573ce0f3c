/*
 * Grows one tree per round until the round cap, a stalled loss, weak trees or a non-finite loss
 * ends the run. After the checks, the data is binned once, and margins, losses and gradients live
 * in buffers that are reused throughout. A round computes gradients from the margins, grows a tree
 * towards a gain target, moves the margins by its outputs and measures the new mean loss. That
 * loss feeds the next target and the stopping counters. The tree builder reads losses and margins
 * through views, so the two must describe the same state whenever a tree is grown.
 */
#include "training/budget/train.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "data/rows.hpp"
#include "objective/factory.hpp"
#include "pool/sized.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "training/api.hpp"
#include "training/budget/losses.hpp"
#include "training/prepare.hpp"
#include "training/tasks.hpp"
#include "training/validate.hpp"
#include "tree/builder/budget/builder.hpp"

namespace tarnvelde::training::budget {

namespace {

namespace tb = tree::builder::budget;

// The loss functions' averaged quality applies to the losses whose fold
// ratios are comparable across trees.
bool averages_quality(std::string_view objective) {
  return objective == "reg:squarederror" || objective == "reg:pseudohubererror";
}

// After a tree failed to grow: the weights' refusal when they alone make the
// root's sums overflow, that is when the root check fails on the weighted
// gradients and passes on the same rows unweighted. Only the failure path
// computes anything.
std::optional<Error> weights_overflow(const objective::Objective& objective, std::span<const float> margins,
                                      const data::InfoView& info,
                                      std::span<const objective::GradientPair> weighted,
                                      const tb::BudgetTreeSettings& settings) {
  // Without weights, or with finite weighted sums, the weights are not to blame and the caller
  // reports the builder's own error.
  if (!info.weights || tb::root_totals(weighted, settings).finite()) return std::nullopt;
  // Only the copy of the view loses its weights. The margins are still those the failed tree was
  // grown on, so the two sets of gradients differ by the weights alone.
  data::InfoView unweighted = info;
  unweighted.weights.reset();
  std::vector<objective::GradientPair> plain(weighted.size(), objective::GradientPair{0.0f, 0.0f});
  objective.gradient_info(margins, unweighted, plain);
  if (!tb::root_totals(plain, settings).finite()) return std::nullopt;
  float largest = 0.0f;
  for (const float w : *info.weights) largest = std::max(largest, std::abs(w));
  return Error::invalid_data(
      "weights", text::cat("the root's Hessian sum or leaf value is not a finite f32: the weighted gradient sums "
                           "overflow (largest weight ",
                           text::format_f32(largest), "); scale the weights down"));
}

}  // namespace

// Compares against default parameters into which the permitted fields are copied. A parameter that
// budget mode should accept therefore has to be copied here, or any non-default value is refused.
Status check_budget_params(const config::TrainingParams& params) {
  config::TrainingParams reference;
  reference.objective = params.objective;
  reference.base_score = params.base_score;
  reference.max_bin = params.max_bin;
  reference.nthread = params.nthread;
  if (params.objective.name() == "count:poisson") reference.max_delta_step = params.max_delta_step;
  return config::TrainingParams::require_same(
      params, reference, "budget", "budget mode derives the learning rate, tree shape, and round count itself");
}

Result<BudgetTrainResult> train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                            const BudgetSettings& settings, const BudgetRoundObserver& observer) {
  // The whole run happens inside the pool call; a training error is returned as it is, and only a
  // successful result has its model checked.
  auto result = pool::run_with_nthread(static_cast<std::size_t>(params.nthread),
                                       [&]() { return run_budget_training(params, dtrain, settings, observer); });
  if (!result) return result;
  if (auto valid = check_trained_model(result->model); !valid) return fail(std::move(valid.error()));
  return result;
}

Result<BudgetTrainResult> run_budget_training(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                              const BudgetSettings& settings, const BudgetRoundObserver& observer) {
  // The budget is checked first because every derived setting below is computed from it.
  if (auto ok = settings.validate(); !ok) return fail(std::move(ok.error()));
  if (auto ok = params.validate(); !ok) return fail(std::move(ok.error()));
  if (dtrain.feature_weights())
    return fail(Error::invalid_data("feature_weights", "budget mode does not sample columns"));

  const double max_delta_step = resolved_max_delta_step(params);
  objective::ObjectiveSettings obj_settings = objective::settings_from_params(params, dtrain.n_targets());
  // The objective and the tree builder must work with the same resolved step limit, so this value
  // is also given to tree_settings.
  obj_settings.max_delta_step = max_delta_step;
  auto built = objective::build_objective(params.objective, obj_settings);
  if (!built) return fail(std::move(built.error()));
  const objective::ObjectivePtr objective = std::move(*built);
  // The loss is requested only for single-output objectives, so the one test below covers both
  // reasons for refusal.
  std::optional<objective::PointwiseLoss> loss =
      objective->n_outputs() == 1 ? objective->pointwise_loss() : std::nullopt;
  if (!loss)
    return fail(Error::invalid_parameter(
        "objective", text::cat("`", objective->name(),
                               "` is not supported by budget mode (it needs a single-output objective with a "
                               "pointwise loss)")));
  if (auto ok = check_budget_params(params); !ok) return fail(std::move(ok.error()));
  // The labels are dereferenced without a further test once this has passed.
  if (!dtrain.labels()) return fail(Error::empty_dataset("train_with_budget: dtrain has no labels"));
  if (auto ok = check_dtrain_labels(*objective, dtrain); !ok) return fail(std::move(ok.error()));

  // Preparation.
  const data::InfoView info = dtrain.info_view();
  auto intercept = estimate_intercept(params, *objective, info, 1);
  if (!intercept) return fail(std::move(intercept.error()));
  model::BoostedModel model =
      model::BoostedModel::for_training(params, *objective, dtrain.n_targets(), dtrain.n_cols(), *intercept);
  // The cuts are built once and every round grows its tree on the same binned index.
  auto cuts = data::QuantileCuts::build(dtrain, params.max_bin);
  if (!cuts) return fail(std::move(cuts.error()));
  const data::BinnedIndex binned = data::BinnedIndex::build(dtrain, std::move(*cuts));

  const std::size_t n = dtrain.n_rows();
  const std::span<const float> labels = *dtrain.labels();
  const std::optional<std::span<const float>> weights = dtrain.weights();
  std::vector<float> margins = data::initial_margins(*intercept, dtrain);
  std::vector<double> losses(n);
  weighted_row_losses_into(weights, labels, margins, *loss, losses);
  std::vector<objective::GradientPair> gradients(n);

  // Derived settings.
  const double budget = settings.budget;
  const double eta = budget_learning_rate(budget);
  const std::uint64_t patience = budget_patience(settings);
  // Adding 1 to the largest u64 would wrap to 0 and drop the gain target almost at once.
  const std::uint64_t patience_plus =
      patience == std::numeric_limits<std::uint64_t>::max() ? patience : patience + 1;
  const std::uint64_t cap = settings.round_cap();
  const double initial = mean_loss(losses);
  double current = initial;
  double best = initial;
  const bool averaged = averages_quality(objective->name());

  tb::BudgetTreeSettings tree_settings;
  tree_settings.max_delta_step = max_delta_step;
  tree_settings.learning_rate = static_cast<float>(eta);
  // Holds views of `losses` and `margins` and a pointer to `loss`, not copies. Each round
  // overwrites the buffers in place, so the builder sees current values without resetting this
  // field; resizing either vector would leave the views dangling.
  tree_settings.row_gain = RowLossGain{losses, weights, labels, margins, &*loss};

  // `weak` counts over the whole run and is never reset, while `stale` and `since_target` restart
  // at 0 after a round with a better loss or a met target.
  std::uint64_t weak = 0;
  std::uint64_t stale = 0;
  std::uint64_t since_target = 0;
  std::uint64_t t = 0;
  BudgetStop stop = BudgetStop::RoundCap;
  for (;;) {
    if (t >= cap) {
      stop = BudgetStop::RoundCap;
      break;
    }
    // The target is dropped after too many rounds in a row have missed it. With a patience of 3 it
    // is still set at since_target = 4 and absent from 5 on.
    tree_settings.gain_target =
        since_target <= patience_plus ? std::optional<double>(budget_round_scale(budget, initial, current))
                                      : std::nullopt;
    std::fill(gradients.begin(), gradients.end(), objective::GradientPair{0.0f, 0.0f});
    objective->gradient_info(margins, info, gradients);
    if (auto ok = reject_split_gradients(*objective, t, gradients); !ok) return fail(std::move(ok.error()));

    auto grown = tb::build_budget_tree(binned, gradients, tree_settings);
    if (!grown) {
      // Replaces the builder's error only if the same rows would have passed the root check
      // unweighted.
      if (auto blame = weights_overflow(*objective, margins, info, gradients, tree_settings))
        return fail(std::move(*blame));
      return fail(std::move(grown.error()));
    }
    tb::BudgetTree& tree = *grown;
    // Moves the margins only once the tree is complete, as the row gains during growth are
    // measured from the margins before it. The losses are out of step until they are recomputed
    // below.
    tree.add_leaf_outputs(margins);
    ++t;
    const double quality = budget_tree_quality(tree.children, averaged);
    const bool on_target = tree.stop == tb::BudgetTreeStop::GainTarget;
    since_target = on_target ? 0 : since_target + 1;
    const std::size_t nodes = tree.tree.nodes.size();
    // A tree that met its target is not weak, however small. Fewer than 5 nodes means at most one
    // split when each split adds two nodes.
    const bool is_weak = nodes < 5 && quality < 0.99 && !on_target;
    if (is_weak) ++weak;

    weighted_row_losses_into(weights, labels, margins, *loss, losses);
    const double mean = mean_loss(losses);
    const bool finite = std::isfinite(mean);
    // Compares with the best loss of earlier rounds, so `best` may be updated only afterwards. An
    // equal loss counts as stale: best 0.5 and mean 0.5 add 1.
    if (finite) stale = best > mean ? 0 : stale + 1;
    // Called before any stop test, so the observer also sees the final round, including one whose
    // tree is about to be dropped. t has already advanced, hence t - 1.
    if (observer)
      observer(BudgetRoundRecord{t - 1, nodes, tree.stop, tree_settings.gain_target, tree.realized_gain, quality,
                                 since_target, weak, stale, is_weak, mean});
    // Leaves before push_tree, so the model keeps only trees whose round ended with a finite mean
    // loss. The margins already include the dropped tree but are not used again.
    if (!finite) {
      stop = BudgetStop::NonFiniteLoss;
      break;
    }
    current = mean;
    // Precedes the remaining stop tests, so the tree of a round that ends the run there stays in
    // the model.
    model.push_tree(std::move(tree.tree), 1.0f);
    // A weak single leaf ends the run at once, whatever the patience.
    if (is_weak && nodes == 1) {
      stop = BudgetStop::WeakStump;
      break;
    }
    // Tested before `stale`, so WeakRounds is reported when both counters reach the patience in
    // the same round.
    if (weak >= patience) {
      stop = BudgetStop::WeakRounds;
      break;
    }
    if (stale >= patience) {
      stop = BudgetStop::NoImprovement;
      break;
    }
    if (mean < best) best = mean;
  }
  return BudgetTrainResult{std::move(model), eta, stop};
}

}  // namespace tarnvelde::training::budget
