#pragma once
// Canonical form of a list of feature values (categories): ascending, each
// value once.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnvelde::tree::builder {

// A new list holding the values of `values` in ascending order with repeats
// kept once; `values` itself is left as it is.
inline std::vector<std::uint32_t> sorted_feature_list(std::span<const std::uint32_t> values) {
  std::vector<std::uint32_t> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tarnvelde::tree::builder
