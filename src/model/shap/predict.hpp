#pragma once
// The SHAP prediction kinds: contributions (rows, K?, F + 1) and
// interactions (rows, K?, F + 1, F + 1), the K axis present when the model
// has more than one output.

#include <cstddef>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::model::shap {

struct ShapPrediction {
  std::vector<float> values;      // row-major over `shape`
  std::vector<std::size_t> shape;
};

// The output buffer is checked (overflow included) and allocated at its
// final size before any row is explained; one that cannot be allocated
// throws std::bad_alloc.
Result<ShapPrediction> predict_contributions(const BoostedModel& model, const data::DMatrix& data,
                                             const std::optional<IterationRange>& range);
Result<ShapPrediction> predict_interactions(const BoostedModel& model, const data::DMatrix& data,
                                            const std::optional<IterationRange>& range);

}  // namespace tarnvelde::model::shap
