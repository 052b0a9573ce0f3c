#pragma once
// Linear leaves: per-node linear models riding beside a tree's nodes, and
// their evaluation for one row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/internal.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::tree {

struct RegTree;

// Node i's terms are [offsets[i], offsets[i + 1]); split nodes have empty runs.
struct LinearLeaves {
  std::vector<std::uint32_t> offsets;  // one more entry than nodes, from 0, non-decreasing
  std::vector<double> intercepts;      // one per node
  std::vector<std::uint32_t> features;  // feature of each term
  std::vector<double> coeffs;           // coefficient of each term

  // The output of leaf `leaf` for a row whose value of feature f is
  // `value_of(f)` (nothing when missing): intercept plus the terms in f64, one
  // multiplication and one addition per term, rounded to f32; `leaf_value`
  // as soon as a term's feature is missing.
  template <class ValueOf>
  float evaluate(std::size_t leaf, float leaf_value, ValueOf&& value_of) const {
    error::check_index(leaf + 1, offsets.size());
    error::check_index(leaf, intercepts.size());
    const std::size_t begin = offsets[leaf];
    const std::size_t end = offsets[leaf + 1];
    TARNVELDE_ASSERT(begin <= end && end <= features.size() && end <= coeffs.size(),
                     "linear leaf terms outside their arrays");
    double r = intercepts[leaf];
    for (std::size_t k = begin; k < end; ++k) {
      const std::optional<float> v = value_of(features[k]);
      if (!v) return leaf_value;
      const double term = coeffs[k] * static_cast<double>(*v);
      r = r + term;
    }
    return static_cast<float>(r);
  }
};

// Adds the linear-leaf output of DMatrix row `row`, which reached leaf
// `leaf`, to margin[base + position]. The tree must carry linear leaves.
void linear_leaf_value(std::span<float> margin, std::size_t position, std::uint32_t row,
                       std::uint32_t leaf, const data::DMatrix& matrix, std::size_t base,
                       const RegTree& tree, const LinearLeaves& linear);

}  // namespace tarnvelde::tree
