// Margins to predictions through the model's cached output transform: in
// place on a whole prediction, or from a caller's margins into a caller's
// output with shape checks.

#include <algorithm>

#include "model/model.hpp"

namespace tarnvelde::model {

// Transforms the values in place, then trims the matrix: apply returns the new row width, which
// may be smaller than before. The minimum keeps the resize from growing the buffer.
PredictionMatrix BoostedModel::transform_margins(PredictionMatrix margins) const {
  const objective::OutputTransform& transform = output_transform();
  const std::size_t width = transform.apply(margins.values, margins.width);
  const std::size_t keep = std::min(margins.n_rows * width, margins.values.size());
  margins.values.resize(keep);
  margins.width = width;
  return margins;
}

Status BoostedModel::transform_margins_into(std::span<const float> margins, std::span<float> out) const {
  const std::size_t n = static_cast<std::size_t>(n_outputs);
  if (n == 0 || margins.size() % n != 0) {
    // The size reported as expected is the next whole number of rows: 7 margins for 3 outputs
    // report 9.
    const std::size_t rounded = n == 0 ? margins.size() : (margins.size() / n + 1) * n;
    return fail(Error::dimension_mismatch("margins (whole rows of the model's outputs)", rounded, margins.size()));
  }
  const objective::OutputTransform& transform = output_transform();
  const bool argmax = transform.kind() == objective::OutputTransform::Kind::Argmax;
  const std::size_t rows = margins.size() / n;
  const std::size_t expected = rows * (argmax ? 1 : n);
  if (out.size() != expected) {
    return fail(Error::dimension_mismatch("transformed predictions", expected, out.size()));
  }
  // out has one slot per row here, too few to hold the margins for an in-place transform, so the
  // class is picked straight from the input.
  if (argmax) {
    for (std::size_t i = 0; i < rows; ++i) {
      const float* row = margins.data() + i * n;
      std::size_t best = 0;
      for (std::size_t j = 1; j < n; ++j) {
        // A tie keeps the lower index. A NaN in a later column never wins, and one in column 0 is
        // never displaced.
        if (row[j] > row[best]) best = j;
      }
      out[i] = static_cast<float>(best);
    }
    return {};
  }
  std::copy(margins.begin(), margins.end(), out.begin());
  transform.apply(out, n);
  return {};
}

}  // namespace tarnvelde::model
