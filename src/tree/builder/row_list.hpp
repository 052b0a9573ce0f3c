#pragma once
// A node's row indices. Its allocator leaves new elements uninitialised, so
// that a partition sizing its output lists does not zero megabytes on one
// thread before the workers write them.

#include <cstdint>
#include <vector>

#include "data/ghist.hpp"

namespace tarnvelde::tree::builder {

using RowList = std::vector<std::uint32_t, data::DefaultInitAllocator<std::uint32_t>>;

}  // namespace tarnvelde::tree::builder
