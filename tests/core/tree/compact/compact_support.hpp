#pragma once
// Helpers of the compact layout and walk tests: small tree builders, random
// trees and rows, and the text of an internal failure.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "error/internal.hpp"
#include "tree/regtree.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::compact::testing {

// These helpers extend the common ones: `testing::x` names either kind from
// anywhere in the enclosing namespaces.
using namespace ::tarnvelde::testing;

using ::tarnvelde::testing::kNaN;

// The text of the InternalError `f` raises, or "<no failure>".
template <class F>
std::string internal_text(F&& f) {
  try {
    f();
  } catch (const error::InternalError& e) {
    return e.message();
  }
  return "<no failure>";
}

inline RegTree leaf_tree(float value) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.nodes[0].leaf_value = value;
  return t;
}

// Root split on `feature` at `threshold`, leaves -1 (left) and 2 (right).
inline RegTree stump(std::uint32_t feature, float threshold, bool default_left) {
  RegTree t = RegTree::single_leaf(1.0f);
  t.expand_node(0, SplitRule::numeric(feature, threshold, default_left), -1.0f, 1, 2.0f, 1);
  return t;
}

struct RandomTreeShape {
  std::uint32_t n_features = 8;
  std::uint32_t max_depth = 6;
  double split_probability = 0.7;  // below the top two levels, which always split
  double categorical_probability = 0.0;
};

// Thresholds and values from a small grid, so that rows meet thresholds
// exactly, plus signed zeros and NaN.
inline float grid_value(std::mt19937& rng) {
  static constexpr float kGrid[] = {-2.0f, -1.0f, -0.5f, -0.0f, 0.0f, 0.25f, 0.5f, 1.0f,
                                    1.5f,  2.0f,  3.0f,  7.0f,  -1.4e-45f, 1.4e-45f};
  return kGrid[std::uniform_int_distribution<std::size_t>(0, std::size(kGrid) - 1)(rng)];
}

inline RegTree random_tree(std::mt19937& rng, const RandomTreeShape& shape) {
  RegTree t = RegTree::single_leaf(1.0f);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<std::uint32_t> feature(0, shape.n_features - 1);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  t.nodes[0].leaf_value = value(rng);
  struct Open {
    std::size_t node;
    std::uint32_t depth;
  };
  std::vector<Open> open{{0, 0}};
  while (!open.empty()) {
    const Open o = open.back();
    open.pop_back();
    if (o.depth >= shape.max_depth) continue;
    if (o.depth >= 2 && u(rng) >= shape.split_probability) continue;
    const bool default_left = u(rng) < 0.5;
    const std::uint32_t f = feature(rng);
    SplitRule rule = SplitRule::numeric(f, grid_value(rng), default_left);
    if (u(rng) < shape.categorical_probability) {
      std::vector<std::uint32_t> cats;
      for (std::uint32_t c = 0; c < 8; ++c)
        if (u(rng) < 0.4) cats.push_back(c);
      rule = SplitRule::categorical(f, cats, default_left);
    }
    const auto [l, r] = t.expand_node(o.node, rule, value(rng), 1, value(rng), 1);
    open.push_back({l, o.depth + 1});
    open.push_back({r, o.depth + 1});
  }
  return t;
}

// A chain of `splits` splits on feature 0, alternating thresholds and
// default directions; the chain goes on under the left child of every third
// split and under the right child of the others.
inline RegTree chain_tree(std::size_t splits, std::uint32_t feature = 0) {
  RegTree t = RegTree::single_leaf(1.0f);
  std::size_t at = 0;
  for (std::size_t s = 0; s < splits; ++s) {
    const auto [l, r] = t.expand_node(
        at, SplitRule::numeric(feature, static_cast<float>(s) * 0.5f - 2.0f, s % 2 == 0),
        static_cast<float>(s), 1, static_cast<float>(s) + 0.5f, 1);
    at = (s % 3 == 0) ? l : r;
  }
  return t;
}

inline std::vector<float> random_row(std::mt19937& rng, std::size_t n) {
  std::vector<float> row(n);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (float& v : row) {
    const double p = u(rng);
    if (p < 0.1)
      v = kNaN;
    else if (p < 0.6)
      v = grid_value(rng);
    else
      v = static_cast<float>(std::uniform_int_distribution<int>(0, 9)(rng)) +
          (p < 0.8 ? 0.0f : 0.3f);
  }
  return row;
}

}  // namespace tarnvelde::tree::compact::testing
