/*
 * Turns a model's raw margins into one distribution per row, checking the objective, then the
 * output count, then the matrix, so that no margins are computed for a request that is refused.
 */
#include "model/distributions.hpp"

#include <utility>

#include "data/dmatrix.hpp"
#include "objective/distributional/dist.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {

Result<std::vector<objective::family::Distribution>> predict_distributions(
    const BoostedModel& model, const data::DMatrix& data, const std::optional<IterationRange>& range) {
  const auto family = model.objective().family();
  if (!family) {
    return fail(Error::incompatible_model(
        "objective",
        text::cat("`", model.objective().name(), "` does not predict distributions; train with a `dist:*` objective")));
  }
  // Poisson reads one margin per row, any other family two, so three rows need 3 or 6 margins.
  const std::size_t params = family->code() == objective::DistFamily::Poisson ? 1 : 2;
  const auto k = static_cast<std::size_t>(model.n_outputs);
  if (k != params) {
    // Validation refuses such a model; reading k margins per row as `params`
    // parameters would shift every row after the first.
    return fail(Error::incompatible_model(
        "objective", text::cat("`", model.objective().name(), "` reads ", params, " margins per row, but the model has ",
                               k, " outputs")));
  }
  if (auto ok = model.check_prediction_matrix(data); !ok) return fail(std::move(ok.error()));
  auto margins = model.predict_margins(data::RowSource::of(data), range);
  if (!margins) return fail(std::move(margins.error()));
  // The margins go in untransformed: the family's links are applied in this call, and applying
  // them earlier would do so twice.
  return objective::distributions_from_margins(*family, margins->values);
}

}  // namespace tarnvelde::model
