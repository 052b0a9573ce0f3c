/*
 * Checks a flat row-major buffer for its shape and for infinities, then has the model predict
 * margins over it and, unless margins were asked for, transforms them.
 */
#include "model/dense_rows.hpp"

#include <cmath>
#include <utility>

namespace tarnvelde::model {

Result<PredictionMatrix> predict_dense_rows(bool margin, const BoostedModel& model, std::span<const float> values,
                                            const std::optional<IterationRange>& range) {
  const auto cols = static_cast<std::size_t>(model.n_features);
  if (cols == 0 ? !values.empty() : values.size() % cols != 0) {
    // The expected size reported is the next whole multiple: 10 values at 4 columns give 12.
    const std::size_t rounded = cols == 0 ? 0 : (values.size() / cols + 1) * cols;
    return fail(Error::dimension_mismatch("rows (whole rows of the model's features)", rounded, values.size()));
  }
  for (const float v : values) {
    if (std::isinf(v)) return fail(Error::invalid_data("rows", "non-missing feature values must be finite"));
  }
  // With no features the buffer is empty by now, and a width of 1 stands in for 0.
  const data::RowSource rows = data::RowSource::of(data::DenseBlock{values, cols == 0 ? 1 : cols});
  auto margins = model.predict_margins(rows, range);
  if (!margins || margin) return margins;
  return model.transform_margins(std::move(*margins));
}

}  // namespace tarnvelde::model
