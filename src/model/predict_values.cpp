/*
 * Chains the matrix check, the margins over all rounds and the output transform; a failed check or
 * margin step returns its error before the next step begins.
 */
#include "model/predict_values.hpp"

#include <utility>

namespace tarnvelde::model {

Result<PredictionMatrix> predict_values(const BoostedModel& model, const data::DMatrix& data,
                                        const util::StopSignal& stop) {
  if (auto ok = model.check_prediction_matrix(data); !ok) return fail(std::move(ok.error()));
  auto margins = model.predict_margins(data::RowSource::of(data), IterationRange::all(), stop);
  if (!margins) return margins;
  return model.transform_margins(std::move(*margins));
}

}  // namespace tarnvelde::model
