#pragma once
// Entry feeders of hessian-weighted sketching (the approximate tree method):
// every present (row, value) entry of a column enters the column's sketch
// with weight hessian(row) * weight(row) in f32, or hessian(row) alone when
// the dataset has no row weights.
//
// - push_weighted_entry: collecting mode; every entry is kept, zero weights
//   included, to be sorted and summarised afterwards.
// - stream_weighted_entry: streaming mode; entries fold into the sketch's
//   bounded buffer as they come.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/sketch.hpp"
#include "data/sort.hpp"
#include "objective/gradient.hpp"

namespace tarnvelde::training {

// Where entry weights come from: the tree's gradient pairs (one per row; only
// the hessian is read) and the dataset's optional row weights.
struct SketchEntryWeights {
  std::span<const objective::GradientPair> gradients;
  std::optional<std::span<const float>> weights;

  // hessian[row] * weight[row] in f32, or hessian[row] without weights. A row
  // beyond either list is an index assertion.
  float weight(std::uint64_t row) const;
};

// Appends (value, w) to `collector`, also when w is 0.
void push_weighted_entry(std::vector<data::ValueWeight>& collector, std::uint64_t row, float value,
                         const SketchEntryWeights& source);

// Folds (value, w) into the sketch's buffer of capacity 2L (L = its limit):
// drops w = 0 (either sign; a NaN weight goes on) without counting it; counts
// the entry; adds w to the last entry when it holds the same value; when the
// buffer is full, compresses it and retries the merge with the last entry,
// dropping the entry if the buffer is still full; otherwise appends.
void stream_weighted_entry(data::WeightedSketch& sketch, std::uint64_t row, float value,
                           const SketchEntryWeights& source);

}  // namespace tarnvelde::training
