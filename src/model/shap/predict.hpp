#pragma once
// The SHAP prediction kinds: contributions (rows, K?, F + 1) and
// interactions (rows, K?, F + 1, F + 1), the K axis present when the model
// has more than one output.

#include <cstddef>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "model/model.hpp"
#include "util/stop.hpp"

namespace tarnvelde::model::shap {

struct ShapPrediction {
  std::vector<float> values;      // row-major over `shape`
  std::vector<std::size_t> shape;
};

// The output buffer is checked (overflow included) and allocated at its
// final size before any row is explained; one that cannot be allocated
// throws std::bad_alloc. stopped_error() once `stop` is set (polled before
// each chunk of rows).
Result<ShapPrediction> predict_contributions(const BoostedModel& model, const data::DMatrix& data,
                                             const std::optional<IterationRange>& range,
                                             const util::StopSignal& stop = {});
Result<ShapPrediction> predict_interactions(const BoostedModel& model, const data::DMatrix& data,
                                            const std::optional<IterationRange>& range,
                                            const util::StopSignal& stop = {});

}  // namespace tarnvelde::model::shap
