#pragma once
// Row lists of the tree builder compared with plain vectors by their contents.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tree/builder/row_list.hpp"

namespace tarnvelde::util {

// Found by argument-dependent lookup through the row list's allocator.
inline bool operator==(const tree::builder::RowList& a, const std::vector<std::uint32_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace tarnvelde::util
