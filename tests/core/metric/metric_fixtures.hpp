#pragma once
// Small builders shared by the metric tests.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "data/meta.hpp"
#include "metric/metric.hpp"

namespace tarnvelde::metric::test {

// A view over caller-owned labels (row-major, `n_targets` columns) and
// optional row weights; n_rows is given explicitly so tests can make it
// disagree with the labels.
inline data::InfoView view_of(const std::vector<float>* labels, std::size_t n_rows, std::size_t n_targets = 1,
                              const std::vector<float>* weights = nullptr) {
  data::InfoView v;
  if (labels) v.labels = std::span<const float>(*labels);
  v.n_targets = n_targets;
  v.n_rows = n_rows;
  if (weights) v.weights = std::span<const float>(*weights);
  return v;
}

inline Weights weights_of(const std::optional<std::vector<float>>& w) {
  if (!w) return std::nullopt;
  return std::span<const float>(*w);
}

}  // namespace tarnvelde::metric::test
