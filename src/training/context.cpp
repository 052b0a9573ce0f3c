/*
 * Settles the values a run takes from its parameters and its training matrix together. Posterior
 * sampling is decided first and returns early, so the separate shrinkage and Langevin parameters
 * are read only without it. The label count does not depend on those settings.
 */
#include "training/context.hpp"

#include <cstddef>
#include <cstdint>

#include "data/dmatrix.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::training {

Result<RunSettings> derive_run_settings(const config::TrainingParams& params,
                                        const data::DMatrix& dtrain) {
  RunSettings settings;
  if (params.posterior_sampling) {
    // Posterior sampling fixes both records from the row count, whatever the
    // Langevin and shrinkage parameters say.
    const std::size_t rows = dtrain.n_rows();
    // The rate below divides by the row count, so an empty matrix has to be refused first.
    if (rows == 0) {
      return fail(Error::invalid_parameter(
          "posterior_sampling", "needs training rows to derive its temperature and shrink rate from"));
    }
    const double n = static_cast<double>(rows);
    const double rate = 1.0 / (2.0 * n);
    // With 100 rows the rate is 0.005, and eta 0.3 leaves a coefficient of 1 - 0.0015 = 0.9985.
    // With 1 row the rate is 0.5, so eta 2 gives exactly 0 and is refused.
    if (params.eta * rate >= 1.0) {
      return fail(Error::invalid_parameter(
          "posterior_sampling",
          text::cat("the shrink coefficient 1 - eta / (2 * rows) must stay positive, got eta ",
                    text::format_f64(params.eta), " for ", rows, " rows")));
    }
    settings.sglb = SglbSettings::from_params(params, n);
    settings.shrink = ModelShrinkSettings{rate, params.eta, config::ShrinkMode::Constant};
    return settings;
  }
  // Shrinkage and Langevin are independent here: either, both or neither may be set, and an unset
  // one stays nullopt.
  if (params.model_shrink) {
    settings.shrink = ModelShrinkSettings{params.model_shrink->rate, params.eta, params.model_shrink->mode};
  }
  if (params.langevin) {
    const double temperature =
        params.langevin->diffusion_temperature.value_or(config::DEFAULT_DIFFUSION_TEMPERATURE);
    settings.sglb = SglbSettings::from_params(params, temperature);
  }
  return settings;
}

std::uint64_t count_positive_labels(const config::TrainingParams& params,
                                    const data::DMatrix& dtrain) {
  if (!params.balanced_bagging) return 0;
  const auto labels = dtrain.labels();
  if (!labels) return 0;
  std::uint64_t count = 0;
  for (const float y : *labels) count += y == 1.0f ? 1 : 0;
  return count;
}

}  // namespace tarnvelde::training
