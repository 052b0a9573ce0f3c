#pragma once
// Pieces of the node split step (HistTreeBuilder::split_node): the children's
// float histograms by the smaller-child technique, and a child's
// interaction-constraint state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/records.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist/quantized.hpp"

namespace tarnvelde::tree::builder {

// The two child searches of a split step run as a fork-join pair from this
// many parent rows (with two or more workers). A search walks every bin of
// its node whatever its rows, so a pair of a thousand rows is worth it.
inline constexpr std::size_t kParallelChildSearchRows = 1024;

// (left, right) float histograms: the child with fewer rows (the left one on
// a tie) built from its rows, the other as parent minus it, in the parent's
// buffer. The built child's buffer comes from `pool` when one is given.
// `left_pairs` / `right_pairs`, when not empty, are the sides' gradient
// pairs in list order, which the build may read instead of gathering them.
std::pair<hist::Histogram, hist::Histogram> build_child_histogram(
    const hist::HistogramBackend& backend, const data::BinnedIndex& binned,
    std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> left_rows,
    std::span<const std::uint32_t> right_rows, hist::Histogram parent,
    HistogramPool* pool = nullptr, std::span<const objective::GradientPair> left_pairs = {},
    std::span<const objective::GradientPair> right_pairs = {});

// The sibling of `child` in the parent's buffer: parent minus child, bin by
// bin. A parent narrower than the child is first widened to the child's
// width; the result keeps the parent's (possibly widened) width.
hist::QuantizedHistogram subtract_quantized_sibling(hist::QuantizedHistogram parent,
                                                    const hist::QuantizedHistogram& child);

// The state of a child of a node with state `parent` (null: none) split on
// `feature`; none without interaction sets.
std::optional<InteractionState> child_interaction_state(
    const std::optional<std::vector<std::vector<std::uint32_t>>>& sets,
    const InteractionState* parent, std::uint32_t feature);

}  // namespace tarnvelde::tree::builder
