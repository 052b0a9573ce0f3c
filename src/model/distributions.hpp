#pragma once
// Predictive distributions of a `dist:*` model, one per row.

#include <optional>
#include <vector>

#include "error/error.hpp"
#include "model/model.hpp"
#include "objective/distributional/family.hpp"

namespace tarnvelde::model {

// One distribution per row from the margins over `range`: the family's
// natural parameters through its links (margins clamped to [-30, 30] before
// an exp). Refuses a model whose objective is not `dist:*`, or whose output
// count is not its family's parameter count (rows would misalign), and the
// matrix errors of batch prediction.
Result<std::vector<objective::family::Distribution>> predict_distributions(
    const BoostedModel& model, const data::DMatrix& data, const std::optional<IterationRange>& range);

}  // namespace tarnvelde::model
