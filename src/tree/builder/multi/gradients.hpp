#pragma once
// The gradient view of one vector-leaf tree: the pairs the split search
// reads and, optionally, the pairs the leaf vectors are computed from.

#include <cstdint>
#include <optional>
#include <span>

#include "objective/gradient.hpp"

namespace tarnvelde::tree::builder::multi {

struct MultiGradients {
  // rows x split_width pairs, row-major: row r owns r * split_width ..
  // r * split_width + split_width - 1.
  std::span<const objective::GradientPair> split_pairs;
  std::uint64_t split_width = 0;
  // rows x leaf_width pairs, row-major; present when the objective searches
  // splits on a reduced gradient and the leaves take the full one.
  std::optional<std::span<const objective::GradientPair>> leaf_pairs;
  // Values per leaf vector (the tree's leaf-vector size), at least 2; equal
  // to split_width when there are no leaf pairs.
  std::uint64_t leaf_width = 0;
};

}  // namespace tarnvelde::tree::builder::multi
