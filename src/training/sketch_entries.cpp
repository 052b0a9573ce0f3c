/*
 * Feeds a column's entries into quantile sketching, weighted by hessian times row weight. Both
 * feeders take the weight from one function; the collecting one appends unconditionally, while the
 * streaming one merges and compresses so that the buffer stays bounded.
 */
#include "training/sketch_entries.hpp"

#include <limits>

#include "error/internal.hpp"

namespace tarnvelde::training {

float SketchEntryWeights::weight(std::uint64_t row) const {
  error::check_index(row, gradients.size());
  const float h = gradients[row].hess;
  if (!weights) return h;
  error::check_index(row, weights->size());
  return h * (*weights)[row];
}

void push_weighted_entry(std::vector<data::ValueWeight>& collector, std::uint64_t row, float value,
                         const SketchEntryWeights& source) {
  collector.push_back(data::ValueWeight{value, source.weight(row)});
}

void stream_weighted_entry(data::WeightedSketch& sketch, std::uint64_t row, float value,
                           const SketchEntryWeights& source) {
  const float w = source.weight(row);
  if (w == 0.0f) return;
  // The entry counts as received even when a full buffer drops it below: the
  // count sizes the final summary by what the column offered.
  sketch.count_entry();
  std::vector<data::ValueWeight>* buf = &sketch.open_buffer();
  // Equal values merge when they arrive back to back: with room left, 1, 1, 2 takes two slots but
  // 1, 2, 1 takes three.
  if (!buf->empty() && buf->back().value == value) {
    buf->back().weight += w;
    return;
  }
  const std::uint64_t limit = sketch.limit();
  // Doubling saturates rather than wraps, since a wrapped capacity could be tiny and make the
  // buffer look full.
  const std::uint64_t cap = limit > std::numeric_limits<std::uint64_t>::max() / 2
                                ? std::numeric_limits<std::uint64_t>::max()
                                : 2 * limit;
  if (buf->size() >= cap) {
    sketch.sort_and_compress();
    buf = &sketch.open_buffer();
    if (!buf->empty() && buf->back().value == value) {
      buf->back().weight += w;
      return;
    }
    if (buf->size() >= cap) return;
  }
  buf->push_back(data::ValueWeight{value, w});
}

}  // namespace tarnvelde::training
