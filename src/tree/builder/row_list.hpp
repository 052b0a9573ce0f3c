#pragma once
// A node's row indices. Its allocator leaves new elements uninitialised, so
// that a partition sizing its output lists does not zero megabytes on one
// thread before the workers write them, and takes long lists from the shared
// block cache, so that the lists the workers make and drop node after node
// are reused rather than left in every worker's malloc arena.

#include <cstdint>
#include <vector>

#include "objective/gradient.hpp"
#include "util/block_cache.hpp"

namespace tarnvelde::tree::builder {

using RowList = std::vector<std::uint32_t, util::CachedBlockAllocator<std::uint32_t>>;

// The gradient pairs of a node's rows in list order (entry i belongs to row
// i of the list), so that the node's histogram reads them in sequence
// rather than one scattered pair per row.
using RowGradients =
    std::vector<objective::GradientPair, util::CachedBlockAllocator<objective::GradientPair>>;

}  // namespace tarnvelde::tree::builder
