#pragma once
// Batch prediction over caller-held dense rows (row-major f32, NaN missing),
// read in place.

#include <optional>
#include <span>

#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::model {

// Margins (`margin`) or values of the rows of `values` (n_features per row)
// over `range`: bit for bit those of the same rows in a dense DMatrix whose
// missing marker is NaN. Errors: "rows (whole rows of the model's features)"
// for a partial row, invalid data for "rows" on an infinity, then the errors
// of the range.
Result<PredictionMatrix> predict_dense_rows(bool margin, const BoostedModel& model, std::span<const float> values,
                                            const std::optional<IterationRange>& range);

}  // namespace tarnvelde::model
