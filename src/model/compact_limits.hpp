#pragma once
// The limits of the compact prediction layout, checked on the trees of a
// model before any layout is built: split features below 2^27, categorical
// runs (counted over the category arrays of every tree before) ending below
// 2^30, and leaf-vector offsets within the u32 range over the whole forest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tree/regtree.hpp"

namespace tarnvelde::model::detail {

// What the limits read of one tree.
struct CompactExtent {
  std::optional<std::uint32_t> max_split_feature;  // none without splits
  std::optional<std::uint64_t> max_category_end;   // largest run end of a categorical split
  std::uint64_t categories = 0;                    // length of the tree's category array
  std::uint64_t leaves = 0;
  std::uint64_t size_leaf_vector = 0;              // below 2: scalar leaves

  static CompactExtent of(const tree::RegTree& tree) noexcept;
};

// Walks the trees in model order, keeping the running category and
// leaf-vector totals (saturating, so that no sum wraps around).
class CompactLimits {
 public:
  // The message of the first limit tree `index` breaks, or none; then counts
  // the tree in.
  std::optional<std::string> add(std::size_t index, const CompactExtent& tree);

 private:
  std::uint64_t categories_ = 0;
  std::uint64_t leaf_values_ = 0;
};

}  // namespace tarnvelde::model::detail
