#pragma once
// Info views over test-owned label, weight and query-group vectors. The
// vectors must outlive the view.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/meta.hpp"

namespace tarnvelde::testing {

// One label per row, optional weights.
inline data::InfoView view_of(const std::vector<float>& labels, const std::vector<float>* weights = nullptr) {
  data::InfoView v;
  v.labels = std::span<const float>(labels);
  v.n_rows = labels.size();
  if (weights) v.weights = std::span<const float>(*weights);
  return v;
}

// `labels` row-major with `n_targets` columns, optional weights (one per row).
inline data::InfoView view_of(const std::vector<float>& labels, std::size_t n_targets,
                              const std::vector<float>* weights = nullptr) {
  data::InfoView v;
  v.labels = std::span<const float>(labels);
  v.n_targets = n_targets;
  v.n_rows = labels.size() / n_targets;
  if (weights) v.weights = std::span<const float>(*weights);
  return v;
}

// One label per row, optional query-group offsets and weights.
inline data::InfoView grouped_view(const std::vector<float>& labels, const std::vector<std::uint64_t>* groups,
                                   const std::vector<float>* weights = nullptr) {
  data::InfoView v = view_of(labels, weights);
  if (groups) v.group_ptr = std::span<const std::uint64_t>(*groups);
  return v;
}

}  // namespace tarnvelde::testing
