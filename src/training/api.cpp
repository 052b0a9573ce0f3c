/*
 * Takes a training request from parameters and data to a checked model. Trainer::train builds the
 * objective, then enters train_model through the thread pool; there the inputs are validated, run
 * settings derived, and a starting model made either fresh or from an initial model that passes
 * continued_model's checks. The booster kind then selects the training loop, which receives that
 * starting model by move. Failures travel back as Result or Status values, and a failed step ends
 * the run at once.
 */
#include "training/api.hpp"

#include <string>
#include <utility>

#include "data/dmatrix.hpp"
#include "objective/factory.hpp"
#include "pool/sized.hpp"
#include "text/cat.hpp"
#include "training/boulevard/train.hpp"
#include "training/ebm/train.hpp"
#include "training/gblinear.hpp"
#include "training/prepare.hpp"
#include "training/refresh.hpp"
#include "training/round.hpp"
#include "training/validate.hpp"
#include "util/block_cache.hpp"

namespace tarnvelde::training {

namespace {

using config::BoosterKind;
using config::TrainingParams;

// The failure's own message for a model-format error, its full text otherwise.
std::string inner_text(const Error& e) {
  if (const auto* f = e.get_if<Error::ModelFormat>()) return f->message;
  return e.to_string();
}

// The checks of continued training, in order, then the copy of the initial
// model the run extends.
Result<model::BoostedModel> continued_model(const Trainer& trainer, const objective::Objective& objective) {
  const TrainingParams& params = trainer.params;
  const data::DMatrix& dtrain = trainer.dtrain;
  const model::BoostedModel& init = *trainer.init_model;
  const BoosterKind booster = params.booster.kind();

  // Comes first because the later checks read the model's fields and its first tree, and rely on
  // them being consistent.
  if (auto valid = init.validate(); !valid)
    return fail(Error::model_format(text::cat("invalid init model: ", inner_text(valid.error()))));
  if (init.shrinkage)
    return fail(Error::incompatible_model(
        "init_model", "a model trained with model shrinkage cannot be trained further"));
  if (params.posterior_sampling || params.model_shrink)
    return fail(Error::invalid_parameter(
        "model_shrink_rate", "model shrinkage is not supported with continued training"));
  // Tested from both sides, as for EBMs below: either the run's booster or the stored model can
  // rule out continuation.
  if (booster == BoosterKind::Boulevard || init.boulevard)
    return fail(Error::incompatible_model(
        "init_model",
        "Boulevard models average every round of one run and cannot be trained further, and "
        "`booster = boulevard` cannot continue another model"));
  if (booster == BoosterKind::Ebm || init.ebm)
    return fail(Error::incompatible_model(
        "init_model",
        "EBMs are boosted term by term in one run and cannot be trained further, and `booster = "
        "ebm` cannot continue another model"));
  // Together with the next check this makes the two sides agree: both linear or both not.
  if (booster == BoosterKind::Gblinear && !init.linear)
    return fail(Error::incompatible_model(
        "booster", "a tree model cannot be trained further with booster=gblinear"));
  if (booster != BoosterKind::Gblinear && init.linear)
    return fail(Error::incompatible_model(
        "booster", "a gblinear model can only be trained further with booster=gblinear"));
  if (params.objective.name() != init.objective().stored_name())
    return fail(Error::incompatible_model(
        "objective", text::cat("`", params.objective.name(), "` does not match the model's objective `",
                               init.objective().stored_name(), "`")));
  const std::uint64_t outputs = objective.n_outputs();
  if (outputs != init.n_outputs)
    return fail(Error::incompatible_model(
        "num_class", text::cat("the objective's ", outputs, " outputs do not match the model's ",
                               init.n_outputs, " (num_class ", init.num_class, ")")));
  if (dtrain.n_cols() != init.n_features)
    return fail(Error::dimension_mismatch("continued-training feature count",
                                          static_cast<std::size_t>(init.n_features), dtrain.n_cols()));
  if (dtrain.n_targets() != init.n_targets)
    return fail(Error::dimension_mismatch("continued-training label targets",
                                          static_cast<std::size_t>(init.n_targets), dtrain.n_targets()));
  // A model without trees has no tree layout to match, and front() below needs at least one tree.
  if (!init.linear && !init.trees().empty()) {
    if (params.num_parallel_tree != init.num_parallel_tree)
      return fail(Error::incompatible_model(
          "num_parallel_tree", text::cat(params.num_parallel_tree,
                                         " does not match the model's num_parallel_tree ",
                                         init.num_parallel_tree)));
    // The first tree speaks for the whole model; a leaf vector longer than 1 marks vector leaves.
    const bool model_vector = init.trees().front().size_leaf_vector > 1;
    // The multi-output strategy counts only from two outputs on; with one output the run is
    // treated as scalar and can extend a scalar model.
    const bool run_vector =
        params.multi_strategy == config::MultiStrategy::MultiOutputTree && outputs >= 2;
    if (model_vector && !run_vector)
      return fail(Error::incompatible_model(
          "multi_strategy",
          "a vector-leaf model can only be trained further with `multi_strategy=multi_output_tree`"));
    if (!model_vector && run_vector)
      return fail(Error::incompatible_model(
          "multi_strategy",
          "a one-output-per-tree model cannot be trained further with "
          "`multi_strategy=multi_output_tree`"));
  }
  if (params.process_type.is_update()) {
    if (auto ok = validate_refresh(init, params, trainer.num_boost_round); !ok)
      return fail(std::move(ok.error()));
  }

  model::BoostedModel model = init;
  // The copied value belongs to the earlier run and says nothing about the rounds to come.
  model.best_iteration.reset();
  model.set_objective(params.objective.for_model(), resolved_max_delta_step(params));
  model.num_parallel_tree = params.num_parallel_tree;
  // A model without weights gets 1.0 for each tree it already has, so 30 trees start with 30
  // entries.
  if (!model.tree_weights && !model.trees().empty())
    model.tree_weights.emplace(model.trees().size(), 1.0f);
  // Only an explicit base_score replaces the intercepts; otherwise those copied from the initial
  // model stay.
  if (params.base_score) {
    auto intercepts = estimate_intercept(params, objective, dtrain.info_view(), outputs);
    if (!intercepts) return fail(std::move(intercepts.error()));
    model.base_score = std::move(*intercepts);
  }
  return model;
}

}  // namespace

// An explicit value wins, and Unbounded is expressed as 0.0. Only an unset parameter lets the
// objective decide: count:poisson then gets 0.7, while the same objective with Unbounded still
// gets 0.0.
double resolved_max_delta_step(const TrainingParams& params) {
  switch (params.max_delta_step.state) {
    case config::MaxDeltaStep::State::Value:
      return params.max_delta_step.value;
    case config::MaxDeltaStep::State::Unbounded:
      return 0.0;
    case config::MaxDeltaStep::State::Unset:
      break;
  }
  return params.objective.name() == "count:poisson" ? 0.7 : 0.0;
}

Status check_trained_model(const model::BoostedModel& model) {
  if (auto valid = model.validate(); !valid)
    return fail(Error::model_format(
        text::cat("training produced an invalid model: ", inner_text(valid.error()))));
  return {};
}

// Takes the trainer by value because its hook, evaluation sets and custom metric are moved
// onwards. `params` and `dtrain` are references obtained from it and stay in use until the end, so
// those two members must not be moved out.
Result<TrainResult> train_model(Trainer trainer, const objective::ObjectivePtr& objective) {
  const TrainingParams& params = trainer.params;
  const data::DMatrix& dtrain = trainer.dtrain;
  if (auto valid = validate_training(params, dtrain, trainer.evals, trainer.early_stopping_rounds,
                                     *objective);
      !valid)
    return fail(std::move(valid.error()));
  const data::InfoView info = dtrain.info_view();
  const std::size_t n_outputs = objective->n_outputs();

  const BoosterKind booster = params.booster.kind();

  // A failure here stops every booster kind, gblinear included, although that path is handed none
  // of these settings.
  auto settings = derive_run_settings(params, dtrain);
  if (!settings) return fail(std::move(settings.error()));

  std::optional<model::BoostedModel> model;
  if (trainer.init_model != nullptr) {
    auto continued = continued_model(trainer, *objective);
    if (!continued) return fail(std::move(continued.error()));
    model.emplace(std::move(*continued));
  } else {
    if (params.process_type.is_update())
      return fail(Error::invalid_parameter(
          "process_type", "`update` refreshes an existing model; use Trainer::init_model"));
    auto intercepts = estimate_intercept(params, *objective, info, n_outputs);
    if (!intercepts) return fail(std::move(intercepts.error()));
    model.emplace(model::BoostedModel::for_training(params, *objective, dtrain.n_targets(),
                                                    dtrain.n_cols(), std::move(*intercepts)));
  }

  // Returns before the context is built, so the hook moved here is not needed again by EvalState
  // below.
  if (booster == BoosterKind::Gblinear)
    return train_gblinear(params, dtrain, trainer.evals, trainer.early_stopping_rounds,
                          trainer.num_boost_round, std::move(trainer.round_hook), *objective,
                          std::move(*model));

  // The entries are positional and must follow the order TrainContext expects. Missing labels
  // become an empty span.
  TrainContext context{
      params,
      dtrain,
      info,
      objective,
      dtrain.labels().value_or(std::span<const float>()),
      count_positive_labels(params, dtrain),
      dtrain.group_ptr(),
      settings->sglb,
      std::move(trainer.evals),
      trainer.early_stopping_rounds,
      std::move(trainer.custom_metric),
      trainer.num_boost_round,
      settings->shrink,
      trainer.stop,
  };
  EvalState eval_state(std::move(trainer.round_hook));
  if (booster == BoosterKind::Boulevard)
    return boulevard::train_boulevard(context, std::move(*model), std::move(eval_state));
  if (booster == BoosterKind::Ebm) return ebm::train_ebm(context, std::move(*model), std::move(eval_state));
  return boost_gbtree(std::move(*model), context, std::move(eval_state));
}

Result<TrainResult> Trainer::train(Trainer trainer) {
  const TrainingParams& params = trainer.params;
  const objective::ObjectiveSettings settings =
      objective::settings_from_params(params, trainer.dtrain.n_targets());
  auto objective = objective::build_objective(params.objective, settings);
  if (!objective) return fail(std::move(objective.error()));
  const objective::ObjectivePtr shared = std::move(*objective);
  // The row lists the run drops are kept for its later trees, and unmapped
  // when it (and every run beside it) ends.
  const util::BlockCacheScope block_cache;
  // nthread is read before the callable runs. The callable moves `trainer` away, so it must run at
  // most once, and neither `trainer` nor `params` may be relied on after this call.
  auto result = pool::run_with_nthread(static_cast<std::size_t>(params.nthread), [&]() {
    return train_model(std::move(trainer), shared);
  });
  if (!result) return result;
  // A failed run has already been returned as it is; this check covers successful ones, so no
  // model that fails validate() is handed back as a result.
  if (auto valid = check_trained_model(result->model); !valid) return fail(std::move(valid.error()));
  return result;
}

// Builds the objective and applies the same parameter checks as a training run, without training.
// Evaluation sets and early stopping are passed as absent, and an initial model is not looked at,
// so problems with those surface only in train.
Status Trainer::validate(const TrainingParams& params, const data::DMatrix& dtrain) {
  const objective::ObjectiveSettings settings =
      objective::settings_from_params(params, dtrain.n_targets());
  auto objective = objective::build_objective(params.objective, settings);
  if (!objective) return fail(std::move(objective.error()));
  return validate_training(params, dtrain, {}, std::nullopt, **objective);
}

}  // namespace tarnvelde::training
