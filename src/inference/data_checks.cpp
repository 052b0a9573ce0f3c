/*
 * Checks datasets for inference and turns the chosen noise source into one variance. A failing
 * check returns its error at once. The variance path checks the training rows first, then averages
 * squared residuals over the holdout or training rows, or takes the given value as it is; one
 * range test at the end covers all three sources.
 */
#include "inference/data_checks.hpp"

#include <cmath>
#include <utility>

#include "model/predict_values.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::inference {

Status check_inference_data(const model::BoostedModel& model, const data::DMatrix& data, std::string_view what,
                            bool needs_labels) {
  if (data.n_rows() == 0) return fail(Error::empty_dataset(what));
  if (data.n_cols() != model.n_features) {
    return fail(Error::dimension_mismatch(what, static_cast<std::size_t>(model.n_features), data.n_cols()));
  }
  if (needs_labels) {
    if (!data.labels()) return fail(Error::invalid_data(what, "needs labels"));
    if (data.n_targets() != 1) return fail(Error::invalid_data(what, "needs one label column"));
  }
  if (const auto w = data.weights()) {
    for (const float v : *w) {
      // Written as a negated equality so that a NaN weight is refused too; weights of exactly 1
      // pass.
      if (!(v == 1.0f)) {
        return fail(Error::invalid_data(
            what, "row weights other than 1 are not supported: Boulevard inference assumes equal noise per row"));
      }
    }
  }
  if (data.base_margin()) return fail(Error::invalid_data(what, "base margins are not supported by Boulevard inference"));
  return {};
}

Result<double> mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& data) {
  auto p = model::predict_values(model, data);
  if (!p) return fail(std::move(p.error()));
  const auto labels = data.labels();
  // Without labels n is 0 and the division below gives NaN, which estimate_noise_variance refuses.
  const std::size_t n = labels ? labels->size() : 0;
  const std::size_t m = std::min(n, p->values.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double e = static_cast<double>((*labels)[i]) - static_cast<double>(p->values[i]);
    sum += e * e;
  }
  return sum / static_cast<double>(n);
}

Result<double> estimate_noise_variance(const model::BoostedModel& model, const data::DMatrix& train,
                                       const NoiseVariance& noise) {
  // Only the residual source reads the labels of the training rows, so with a holdout or a given
  // value they may be unlabelled.
  const bool residuals = std::holds_alternative<NoiseVariance::Residuals>(noise.source);
  if (auto ok = check_inference_data(model, train, "train", residuals); !ok) return fail(std::move(ok.error()));
  double value = 0.0;
  if (const auto* h = std::get_if<NoiseVariance::Holdout>(&noise.source)) {
    if (auto ok = check_inference_data(model, h->rows, "holdout", true); !ok) return fail(std::move(ok.error()));
    auto v = mean_squared_residual(model, h->rows);
    if (!v) return v;
    value = *v;
  } else if (residuals) {
    auto v = mean_squared_residual(model, train);
    if (!v) return v;
    value = *v;
  } else {
    value = std::get<NoiseVariance::Known>(noise.source).value;
  }
  // Catches what the sources can still yield: NaN, infinity, a negative given value, or 0 from a
  // model that reproduces its labels exactly.
  if (!(std::isfinite(value) && value > 0.0)) {
    return fail(Error::invalid_parameter(
        "noise", text::cat("the noise variance must be finite and > 0, got ", text::format_f64(value))));
  }
  return value;
}

}  // namespace tarnvelde::inference
