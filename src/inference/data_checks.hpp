#pragma once
// The sources of the noise variance of leaf-kernel inference and the checks
// every dataset handed to inference (or to a refit) passes first. `what`
// names the dataset's role in every message ("train", "holdout", "data",
// "values") and must outlive the error (a literal).

#include <string_view>
#include <variant>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::inference {

struct NoiseVariance {
  // Labelled rows that took no part in training (their storage is shared).
  struct Holdout {
    data::DMatrix rows;
  };
  // The model's residuals on the training rows.
  struct Residuals {};
  // A given value.
  struct Known {
    double value = 0.0;
  };
  std::variant<Holdout, Residuals, Known> source;
};

// In order: rows, the model's feature count, labels (one column) when
// `needs_labels`, weights all exactly 1, no base margins.
Status check_inference_data(const model::BoostedModel& model, const data::DMatrix& data, std::string_view what,
                            bool needs_labels);

// The mean of (label - prediction)^2 over the labels, summed in row order
// from -0.0 and divided by the label count (NaN without labels).
Result<double> mean_squared_residual(const model::BoostedModel& model, const data::DMatrix& data);

// The checks of `train` (and of the holdout rows), then the source's value,
// which must be finite and above 0.
Result<double> estimate_noise_variance(const model::BoostedModel& model, const data::DMatrix& train,
                                       const NoiseVariance& noise);

}  // namespace tarnvelde::inference
