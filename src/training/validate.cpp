/*
 * Decides before training starts whether the parameters, the data sets and the objective fit
 * together. validate_training runs the checks one after another and returns the first failure, so
 * their order decides which message a user sees when several things are wrong. The training matrix
 * and the objective set the expected shape, and the evaluation sets are measured against it.
 * Booster rules are reached through validate_booster_options, and the averaging rules of
 * validate_boulevard_options serve two settings. The checks read their inputs and change nothing.
 */
#include "training/validate.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "config/enums.hpp"
#include "data/dmatrix.hpp"
#include "error/in_dataset.hpp"
#include "text/cat.hpp"

namespace tarnvelde::training {

namespace {

// The most rows a data set of a run may hold: rows are indexed with u32.
constexpr std::uint64_t kMaxTrainingRows = std::numeric_limits<std::uint32_t>::max();

// Returns true when a * b does not fit; `product` is then the wrapped value and must not be used
// as a length.
bool multiply_overflows(std::size_t a, std::size_t b, std::size_t& product) noexcept {
  return __builtin_mul_overflow(a, b, &product);
}

// The query-group offsets of query bagging: starting at 0, ending at the row
// count, strictly increasing (no empty group).
bool groups_cover_rows(std::span<const std::uint64_t> offsets, std::size_t n_rows) noexcept {
  // Emptiness is tested first because front() and back() need an element. For 5 rows, 0, 3, 5
  // passes, while 0, 3, 3, 5 fails in the loop on its empty second group.
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != n_rows) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] <= offsets[i - 1]) return false;
  }
  return true;
}

}  // namespace

// Missing groups and malformed groups get separate messages under the same field name.
Status check_query_groups(std::optional<std::span<const std::uint64_t>> groups, std::size_t n_rows) {
  if (!groups) {
    return fail(Error::invalid_data(
        "group_sizes", "`bagging_by_query` requires query group sizes on the training dataset"));
  }
  if (!groups_cover_rows(*groups, n_rows)) {
    return fail(Error::invalid_data(
        "group_sizes", "`bagging_by_query` requires non-empty query groups covering all training rows"));
  }
  return {};
}

namespace {

Status check_balanced_bagging(const data::DMatrix& dtrain) {
  // The loop below reads the labels as one flat list with one class per row, which holds only for
  // a single column.
  if (dtrain.n_targets() != 1) {
    return fail(Error::invalid_data("labels", "balanced bagging requires exactly one label column"));
  }
  const auto labels = dtrain.labels();
  if (!labels) return fail(Error::empty_dataset("train: balanced bagging requires binary labels"));
  for (const float y : *labels) {
    // NaN fails both comparisons and is refused with the other values.
    if (!(y == 0.0f || y == 1.0f)) {
      return fail(Error::invalid_data("labels", "balanced bagging requires labels exactly 0 or 1"));
    }
  }
  return {};
}

// Applies only when vector-leaf trees are asked for; gblinear passes because it grows no trees.
// The tree method is checked whatever the output count, but the device only from two outputs up,
// so a single-output run on another device is accepted here.
Status check_multi_output_tree(const config::TrainingParams& params, std::size_t n_outputs) {
  if (params.multi_strategy != config::MultiStrategy::MultiOutputTree ||
      params.booster.kind() == config::BoosterKind::Gblinear) {
    return {};
  }
  if (params.tree_method == config::TreeMethod::Exact ||
      params.tree_method == config::TreeMethod::Approx) {
    return fail(Error::invalid_parameter(
        "multi_strategy", "`multi_output_tree` requires `tree_method=hist` (or `auto`)"));
  }
  if (n_outputs >= 2 && params.device != config::Device::Cpu) {
    // The enum's numeric value indexes the name table, so the table must list the devices in the
    // order of their values.
    const std::string_view device =
        config::enum_names<config::Device>()[static_cast<std::size_t>(params.device)];
    return fail(Error::invalid_parameter(
        "device", text::cat("`", device,
                            "` does not support `multi_strategy = multi_output_tree` (the "
                            "vector-leaf builder has its own histogram loop)")));
  }
  return {};
}

// The "`booster = ebm`: {}" frame of the EBM messages.
std::string ebm_message(std::string_view inner) { return text::cat("`booster = ebm`: ", inner); }

// The settings pointer may be null. The two checks tied to the booster's own early stopping and
// the averaging step are then skipped, while the label, objective, margin and feature-weight rules
// still apply.
Status check_ebm_options(const config::TrainingParams& params, const data::DMatrix& dtrain,
                         std::span<const EvalSet> evals,
                         std::optional<std::uint64_t> early_stopping_rounds,
                         const objective::Objective& objective) {
  const config::EbmSettings* ebm = params.booster.ebm_settings();
  const bool ebm_stopping = ebm != nullptr && ebm->ebm_early_stopping.has_value();
  // Either stopping rule alone passes this test; only the pair is refused.
  if (early_stopping_rounds && ebm_stopping) {
    return fail(Error::invalid_parameter(
        "early_stopping_rounds",
        ebm_message("cannot be combined with `ebm_early_stopping_rounds`: the two stopping rules "
                    "would pick different models")));
  }
  if (dtrain.n_targets() != 1) {
    return fail(Error::invalid_data(
        "labels", ebm_message(text::cat("needs one label column, got ", dtrain.n_targets()))));
  }
  if (objective.n_outputs() > 1) {
    return fail(Error::invalid_parameter(
        "objective",
        ebm_message(text::cat("needs a single-output objective, got `", objective.name(), "`"))));
  }
  if (dtrain.base_margin()) {
    return fail(Error::invalid_data(
        "base_margin", ebm_message("base margins are not supported: the terms and their "
                                   "centering assume the intercept alone")));
  }
  // Query groups are refused only together with the booster's own early stopping; without it they
  // pass.
  if (ebm_stopping && dtrain.group_ptr()) {
    return fail(Error::invalid_parameter(
        "ebm_early_stopping_rounds",
        ebm_message("early stopping scores each bag's held-out rows, which split the query "
                    "groups; not supported with query groups")));
  }
  if (dtrain.feature_weights()) {
    return fail(Error::invalid_data("feature_weights", "`booster = ebm` does not sample columns"));
  }
  // The averaging variant must meet the stricter rules as well, among them no early stopping
  // rounds and unit row weights. The label makes the messages name this option and not the
  // booster.
  if (ebm != nullptr && ebm->ebm_boulevard) {
    return validate_boulevard_options(params, dtrain, evals, early_stopping_rounds, objective,
                                      "ebm_boulevard");
  }
  return {};
}

}  // namespace

Status check_row_count(std::uint64_t rows, std::string_view name) {
  // The limit itself is allowed: 4294967295 rows pass and 4294967296 fail. The count is taken as
  // u64 so that it can exceed the limit and be compared without narrowing.
  if (rows <= kMaxTrainingRows) return {};
  std::string detail =
      text::cat(rows, " rows exceed the ", kMaxTrainingRows, " rows a training set may hold");
  if (name == "dtrain") return fail(Error::invalid_data("dtrain", std::move(detail)));
  return fail(Error::invalid_data_in("evaluation set", std::string(name), std::move(detail)));
}

// Parameters are validated on their own first, then row counts, and only then the rules that
// combine parameters with data. Steps that scan labels or weights come after the cheap tests of
// size and presence.
Status validate_training(const config::TrainingParams& params, const data::DMatrix& dtrain,
                         std::span<const EvalSet> evals,
                         std::optional<std::uint64_t> early_stopping_rounds,
                         const objective::Objective& objective) {
  if (auto ok = params.validate(); !ok) return ok;
  if (auto ok = check_row_count(dtrain.n_rows(), "dtrain"); !ok) return ok;
  for (const EvalSet& e : evals) {
    if (auto ok = check_row_count(e.matrix->n_rows(), e.name); !ok) return ok;
  }

  const std::size_t n_outputs = objective.n_outputs();
  if (auto ok = check_multi_output_tree(params, n_outputs); !ok) return ok;

  if (early_stopping_rounds && evals.empty()) {
    return fail(Error::invalid_parameter("early_stopping_rounds",
                                         "requires at least one evaluation dataset"));
  }
  // Group offsets are checked only when bagging by query is on; other runs do not have them tested
  // here.
  if (params.bagging_by_query) {
    if (auto ok = check_query_groups(dtrain.group_ptr(), dtrain.n_rows()); !ok) return ok;
  }
  // validate_labels_and_margins would refuse missing labels too, but testing here first gives the
  // training set its own error, ahead of the balanced bagging check.
  if (objective.needs_labels() && !dtrain.labels()) {
    return fail(Error::empty_dataset("train: dtrain has no labels"));
  }
  if (params.balanced_bagging) {
    if (auto ok = check_balanced_bagging(dtrain); !ok) return ok;
  }

  // Targets and columns come from the training matrix and outputs from the objective. An
  // evaluation set with 9 columns against 10 in training is therefore refused, whatever its own
  // labels look like.
  const TrainingShape shape{dtrain.n_targets(), dtrain.n_cols(), n_outputs};
  if (auto ok = validate_labels_and_margins(objective, dtrain, shape, "dtrain"); !ok) return ok;
  for (const EvalSet& e : evals) {
    if (auto ok = validate_labels_and_margins(objective, *e.matrix, shape, e.name); !ok) return ok;
  }

  if (auto ok = validate_constraints(params, dtrain.n_cols()); !ok) return ok;
  if (auto ok = validate_booster_options(params, dtrain, evals, early_stopping_rounds, objective); !ok)
    return ok;
  // The shrinkage rule looks at base margins again, after their lengths have been accepted above;
  // a margin of the right length can still be refused here.
  if (auto ok = validate_shrinkage_margins(params, dtrain, evals); !ok) return ok;
  return check_trees_per_iteration(params.num_parallel_tree, n_outputs);
}

// Lengths are settled before contents: label count, feature count and margin count first, the
// objective's own label rules last. The target count is that of training and not the data set's
// own.
Status validate_labels_and_margins(const objective::Objective& objective, const data::DMatrix& data,
                                   const TrainingShape& shape, std::string_view name) {
  const std::size_t rows = data.n_rows();
  if (const auto labels = data.labels()) {
    std::size_t expected = 0;
    // With 100 rows and 3 training targets exactly 300 labels are needed. The product is checked
    // for overflow because a wrapped value could match a short list by chance.
    if (multiply_overflows(rows, shape.n_targets, expected)) {
      return fail(Error::invalid_data("labels", "expected length overflows usize"));
    }
    if (labels->size() != expected) {
      return fail(Error::dimension_mismatch("labels length (n_rows * training n_targets)", expected,
                                            labels->size()));
    }
  } else if (objective.needs_labels()) {
    return fail(Error::invalid_data_in("labels", std::string(name), "missing; the objective needs labels"));
  }

  if (data.n_cols() != shape.n_cols) {
    return fail(Error::dimension_mismatch("dataset feature count", shape.n_cols, data.n_cols()));
  }

  // For 100 rows and 3 outputs, 100 or 300 margins pass and 200 fail. With one output both
  // accepted lengths are the same.
  if (const auto margins = data.base_margin()) {
    std::size_t expected = 0;
    if (multiply_overflows(rows, shape.n_outputs, expected)) {
      return fail(Error::invalid_data("base_margin", "expected length overflows usize"));
    }
    // One margin per row is repeated over the outputs; otherwise one per output.
    if (margins->size() != rows && margins->size() != expected) {
      return fail(Error::dimension_mismatch("base_margin length", expected, margins->size()));
    }
  }

  // By now the label length, if labels are present, matches the rows, so the objective judges the
  // values. Its error is wrapped with the data set's name, since the objective is not told which
  // set it was given.
  if (auto ok = objective.check_labels(data.info_view()); !ok) {
    return fail(error::in_dataset(std::move(ok.error()), std::string(name)));
  }
  return {};
}

// The shape is taken from the matrix itself, so the feature count cannot mismatch; what remains
// are the label, margin and objective rules.
Status check_dtrain_labels(const objective::Objective& objective, const data::DMatrix& dtrain) {
  const TrainingShape shape{dtrain.n_targets(), dtrain.n_cols(), objective.n_outputs()};
  return validate_labels_and_margins(objective, dtrain, shape, "dtrain");
}

Status validate_constraints(const config::TrainingParams& params, std::size_t n_features) {
  // A list shorter than the feature count is accepted; only surplus entries are refused.
  if (params.monotone_constraints.size() > n_features) {
    return fail(Error::invalid_parameter(
        "monotone_constraints", "contains more entries than the training matrix has features"));
  }
  for (const auto& group : params.interaction_constraints) {
    if (group.empty()) {
      return fail(Error::invalid_parameter("interaction_constraints",
                                           "constraint groups cannot be empty"));
    }
    for (const std::uint32_t f : group) {
      // Indices start at 0: with 10 features, 9 is the last valid one and 10 is refused.
      if (f >= n_features) return fail(Error::feature_out_of_bounds(f, n_features));
    }
  }
  return {};
}

Status validate_booster_options(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                std::span<const EvalSet> evals,
                                std::optional<std::uint64_t> early_stopping_rounds,
                                const objective::Objective& objective) {
  // Feature weights are refused outright where columns are not sampled, so that they are not
  // silently ignored. That test comes before the switch, and the EBM branch makes its own.
  const config::BoosterKind kind = params.booster.kind();
  const bool feature_weights = dtrain.feature_weights().has_value();
  if (kind == config::BoosterKind::Gblinear && feature_weights) {
    return fail(Error::invalid_data("feature_weights", "gblinear does not sample columns"));
  }
  if (params.process_type.is_update() && feature_weights) {
    return fail(Error::invalid_data("feature_weights", "`process_type=update` does not sample columns"));
  }
  switch (kind) {
    case config::BoosterKind::Boulevard:
      return validate_boulevard_options(params, dtrain, evals, early_stopping_rounds, objective,
                                        "booster = boulevard");
    case config::BoosterKind::Ebm:
      return check_ebm_options(params, dtrain, evals, early_stopping_rounds, objective);
    // Other boosters have no further options to check here.
    default:
      return {};
  }
}

// `label` is the setting that led here, the booster itself or the EBM option, and it opens the
// messages built by the lambda below.
Status validate_boulevard_options(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  std::span<const EvalSet> evals,
                                  std::optional<std::uint64_t> early_stopping_rounds,
                                  const objective::Objective& objective, std::string_view label) {
  (void)params;
  const auto message = [label](std::string_view inner) { return text::cat("`", label, "`: ", inner); };
  if (early_stopping_rounds) {
    return fail(Error::invalid_parameter(
        "early_stopping_rounds",
        message("the model averages every round, so it cannot stop at a best iteration")));
  }
  if (objective.name() != "reg:squarederror") {
    return fail(Error::invalid_parameter(
        "objective",
        message(text::cat("supports reg:squarederror only, got `", objective.name(), "`"))));
  }
  if (dtrain.n_targets() != 1) {
    return fail(Error::invalid_data(
        "labels", message(text::cat("needs one label column, got ", dtrain.n_targets()))));
  }
  if (const auto weights = dtrain.weights()) {
    for (const float w : *weights) {
      // NaN compares unequal to 1 and is refused too. A list of ones passes, since it weighs the
      // rows as no list would.
      if (w != 1.0f) {
        return fail(Error::invalid_data("weights", message("row weights other than 1 are not supported")));
      }
    }
  }
  if (dtrain.base_margin()) {
    return fail(Error::invalid_data_in("base_margin", "dtrain", message("base margins are not supported")));
  }
  // Evaluation sets are tested for base margins only; their row weights are not looked at.
  for (const EvalSet& e : evals) {
    if (e.matrix->base_margin()) {
      return fail(Error::invalid_data_in("base_margin", e.name, message("base margins are not supported")));
    }
  }
  return {};
}

Status validate_shrinkage_margins(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  std::span<const EvalSet> evals) {
  // Posterior sampling counts as shrinkage here even when `model_shrink` is off, so either setting
  // rules out base margins on the training set and on the evaluation sets.
  if (!params.posterior_sampling && !params.model_shrink) return {};
  constexpr std::string_view kDetail =
      "model shrinkage (`model_shrink_rate`) is not supported with a `base_margin`";
  if (dtrain.base_margin()) {
    return fail(Error::invalid_data_in("base_margin", "dtrain", std::string(kDetail)));
  }
  for (const EvalSet& e : evals) {
    if (e.matrix->base_margin()) {
      return fail(Error::invalid_data_in("base_margin", e.name, std::string(kDetail)));
    }
  }
  return {};
}

// Only the overflow matters and the product is thrown away: 4 parallel trees for 3 outputs give 12
// and pass, while 2^63 for 2 outputs no longer fits in u64 and fails.
Status check_trees_per_iteration(std::uint64_t num_parallel_tree, std::uint64_t n_outputs) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(num_parallel_tree, n_outputs, &product)) {
    return fail(Error::invalid_parameter(
        "num_parallel_tree", text::cat(num_parallel_tree, " parallel trees for ", n_outputs,
                                       " outputs overflow the trees per iteration")));
  }
  return {};
}

}  // namespace tarnvelde::training
