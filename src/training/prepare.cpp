/*
 * Settles what a run starts from: one finite margin per output, and an empty model holding those
 * margins with the settings the trees depend on. The margins come from the user's base score or,
 * without one, from the objective's own estimate. They are then moved into the new model as its
 * `base_score`, so a failed estimate has to be handled before the model is built.
 */
#include "training/prepare.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "model/model.hpp"
#include "objective/factory.hpp"
#include "text/cat.hpp"

namespace tarnvelde::training {

Result<std::vector<float>> estimate_intercept(const config::TrainingParams& params,
                                              const objective::Objective& objective,
                                              const data::InfoView& info, std::size_t n_outputs) {
  std::vector<float> intercepts;
  if (params.base_score) {
    const double b = *params.base_score;
    if (auto ok = objective.check_base_score(b); !ok) return fail(std::move(ok.error()));
    // The user's value lives in output space: repeated per output, then
    // turned into margins by the objective.
    intercepts.assign(n_outputs, static_cast<float>(b));
    // Converts in place, so from here on both branches hold margins.
    objective.base_score_to_margin(intercepts);
  } else {
    intercepts = objective.initial_margins(info);
    // The estimate's length is the objective's choice, so it is compared with the caller's count
    // before anything indexes it per output.
    if (intercepts.size() != n_outputs) {
      return fail(Error::dimension_mismatch("objective base_margins length", n_outputs,
                                            intercepts.size()));
    }
  }
  // Runs for both branches, since the conversion to margins can also yield an infinity or NaN.
  for (const float v : intercepts) {
    if (!std::isfinite(v)) {
      return fail(Error::invalid_data(
          "labels", text::cat("estimated intercept is not finite (", model::float_list(intercepts),
                              "); check the labels")));
    }
  }
  return intercepts;
}

}  // namespace tarnvelde::training

namespace tarnvelde::model {

BoostedModel BoostedModel::for_training(const config::TrainingParams& params,
                                        const objective::Objective& objective,
                                        std::uint64_t n_targets, std::uint64_t n_features,
                                        std::vector<float> intercepts) {
  // A custom objective is kept by its name only; every other choice is copied.
  objective::ObjectiveSpec spec = params.objective.id() == objective::ObjectiveId::Custom
                                      ? objective::ObjectiveSpec::stored(std::string(objective.name()))
                                      : params.objective;
  // Read from the settings resolved for the objective and target count, not from the raw
  // parameter, which can be unset.
  const double max_delta_step =
      objective::settings_from_params(params, static_cast<std::size_t>(n_targets)).max_delta_step;
  BoostedModel model(std::move(spec), max_delta_step);
  const objective::ObjectiveId id = params.objective.id();
  model.n_outputs = objective.n_outputs();
  // Stays 0 for every objective but the two softmax ones, even when several outputs are trained.
  model.num_class = id == objective::ObjectiveId::MultiSoftmax || id == objective::ObjectiveId::MultiSoftprob
                        ? params.objective.num_class().value_or(0)
                        : 0;
  model.n_targets = n_targets;
  model.n_features = n_features;
  model.num_parallel_tree = params.num_parallel_tree;
  model.base_score = std::move(intercepts);
  return model;
}

}  // namespace tarnvelde::model
