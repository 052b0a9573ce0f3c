#pragma once
// The model's own predictions of a matrix over all of its trees: the feature
// count and base-margin checks, the margins, then the output transform.

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "util/stop.hpp"

namespace tarnvelde::model {

// stopped_error() once `stop` is set (polled before each chunk of rows).
Result<PredictionMatrix> predict_values(const BoostedModel& model, const data::DMatrix& data,
                                        const util::StopSignal& stop = {});

}  // namespace tarnvelde::model
