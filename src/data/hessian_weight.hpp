#pragma once
// Hessian weighting of the per-tree sketches of the approximate tree method:
// a present value of row r weighs hessian(r) times the row weight of r (in
// f32), or hessian(r) alone when the dataset has no row weights.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/sketch.hpp"
#include "data/sort.hpp"
#include "error/internal.hpp"
#include "objective/gradient.hpp"
#include "training/sketch_entries.hpp"

namespace tarnvelde::data {

using objective::GradientPair;

// The weight of row `row`: its hessian, times its row weight when the dataset
// has weights. A row beyond either list is an index assertion. The rules
// live with the boosting driver's entry feeders; these forward to them.
inline float hessian_weight(std::span<const GradientPair> gradients,
                            std::optional<std::span<const float>> weights, std::uint64_t row) {
  return training::SketchEntryWeights{gradients, weights}.weight(row);
}

// Batch mode: appends (x, h) to the column's pairs, also when h is 0.
inline void collect_hessian_weighted_pair(std::vector<ValueWeight>& pairs, float x,
                                          std::uint64_t row,
                                          std::span<const GradientPair> gradients,
                                          std::optional<std::span<const float>> weights) {
  training::push_weighted_entry(pairs, row, x, training::SketchEntryWeights{gradients, weights});
}

// Streaming mode: drops the value when h is 0 (either sign), else folds
// (x, h) into the sketch's buffer (a NaN h goes in).
inline void push_hessian_weighted(WeightedSketch& sketch, float x, std::uint64_t row,
                                  std::span<const GradientPair> gradients,
                                  std::optional<std::span<const float>> weights) {
  training::stream_weighted_entry(sketch, row, x, training::SketchEntryWeights{gradients, weights});
}

}  // namespace tarnvelde::data
