/*
 * Checks a Boulevard record against the model it belongs to. The record's own numbers come first,
 * then the kind of model, and the first failing check is returned as a model-format error.
 */
#include "model/boulevard.hpp"

#include <cmath>
#include <string_view>

#include "model/model.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {

namespace {

Status refuse(std::string_view why) { return fail(Error::model_format(text::cat("invalid Boulevard record: ", why))); }

}  // namespace

Status BoulevardInfo::validate(const BoostedModel& model) const {
  if (!(std::isfinite(dropout) && dropout >= 0.0 && dropout < 1.0)) return refuse("dropout must be in [0, 1)");
  // Written as a negated range so that NaN, for which every comparison is false, is refused. The
  // upper bound already excludes infinity, so no isfinite call is needed.
  if (!(learning_rate > 0.0 && learning_rate <= 1.0)) return refuse("learning_rate must be in (0, 1]");
  if (!(subsample > 0.0 && subsample <= 1.0)) return refuse("subsample must be in (0, 1]");
  if (!(std::isfinite(reg_lambda) && reg_lambda >= 0.0)) return refuse("reg_lambda must be finite and >= 0");
  if (truncation && !(std::isfinite(*truncation) && *truncation > 0.0))
    return refuse("truncation must be finite and > 0");
  if (model.num_parallel_tree > 1 && !(dropout == 0.0 && learning_rate == 1.0))
    return refuse("BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1");

  const objective::ObjectiveSpec& spec = model.objective();
  // Squared error with a scale_pos_weight other than 1 is turned away like any other objective.
  const bool squared_error =
      spec.id() == objective::ObjectiveId::SquaredError && spec.scale_pos_weight() == 1.0;
  if (!squared_error || model.n_outputs != 1 || model.has_vector_leaves() || model.has_tree_weights() ||
      model.any_linear_leaves(0, model.trees().size())) {
    return refuse("only single-output reg:squarederror tree ensembles are Boulevard fits");
  }
  return {};
}

}  // namespace tarnvelde::model
