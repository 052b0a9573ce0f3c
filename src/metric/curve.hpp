#pragma once
// The curve computations behind "auc" and "aucpr": one ROC or precision-recall
// curve over a strided view of predictions and labels. A label counts as
// positive when it is greater than 0.5 (f32, strict); every other label, NaN
// included, is negative.

#include <cstddef>
#include <optional>
#include <span>

namespace tarnvelde::metric {

// Element j of the view is values[start + j * stride]. A whole slice is the
// view (start 0, stride 1); column c of a row-major rows x k block is the view
// (start c, stride k).
struct ColumnView {
  std::span<const float> values;
  std::size_t start = 0;
  std::size_t stride = 1;

  // ceil((len - start) / stride), 0 when start >= len.
  std::size_t count() const noexcept {
    if (start >= values.size() || stride == 0) return 0;
    return (values.size() - start - 1) / stride + 1;
  }
  float operator[](std::size_t j) const noexcept { return values[start + j * stride]; }
};

// Area under the ROC curve with average ranks for tied predictions; the
// element count is the labels view's (the predictions view must hold at least
// as many). 0.5 when either class is absent.
double roc_auc(ColumnView predictions, ColumnView labels);

// Area under the precision-recall curve (trapezoids over the groups of equal
// predictions, highest first); weights, when given, are indexed by position
// in the view. 0 when either class has no positive total.
double pr_auc(ColumnView predictions, ColumnView labels, std::optional<std::span<const float>> weights);

}  // namespace tarnvelde::metric
