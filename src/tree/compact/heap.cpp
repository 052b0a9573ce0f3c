// The heap form of a compact tree (layout.hpp): every root-to-leaf path laid
// out at the slots its decisions spell, leaves above the last level stretched
// down to it by pass-through splits.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error/internal.hpp"
#include "tree/compact/layout.hpp"

namespace tarnvelde::tree::compact {

std::optional<HeapTree> detail::heap_tree(std::span<const CompactNode> nodes, const CompactTree& tree) {
  if (tree.has_categorical || tree.depth > kHeapMaxDepth) return std::nullopt;
  const std::uint32_t depth = tree.depth;
  const std::size_t bottom = std::size_t{1} << depth;
  HeapTree h;
  h.depth = depth;
  h.slots.assign(2 * bottom, 0);
  const std::uint64_t pass = kHeapPassU;

  // (compact node, heap slot); a slot's level is its bit width less one.
  std::vector<std::pair<std::uint32_t, std::size_t>> open{{tree.root, 1}};
  std::size_t leaves = 0;
  while (!open.empty()) {
    const auto [n, s] = open.back();
    open.pop_back();
    error::check_index(n, nodes.size());
    const CompactNode& c = nodes[n];
    const unsigned level = static_cast<unsigned>(std::bit_width(s)) - 1;
    if (c.z == n) {
      ++leaves;
      // Pass-through splits under the leaf; every bottom slot below it names
      // the leaf, though a walk only reaches the last.
      for (std::size_t t = s; t < bottom; t = 2 * t + 1) h.slots[t] = pass;
      const std::size_t first = s << (depth - level);
      const std::size_t count = std::size_t{1} << (depth - level);
      for (std::size_t i = first; i < first + count; ++i) h.slots[i] = (std::uint64_t{n} << 32) | c.w;
      continue;
    }
    if (c.is_categorical()) return std::nullopt;
    TARNVELDE_ASSERT(s < bottom, "compact tree deeper than its recorded depth");
    error::check_index(std::size_t{c.z} + 1, nodes.size());
    // Thresholds stay below the key of +inf, so y + 1 does not wrap.
    TARNVELDE_ASSERT(c.y < kLeafKey, "heap threshold key out of range");
    h.slots[s] = (std::uint64_t{c.x} << 32) | (c.y + 1);
    open.emplace_back(c.z + 1, 2 * s);
    open.emplace_back(c.z, 2 * s + 1);
  }
  if (depth > kHeapAnyDepth && bottom > kHeapSparsity * leaves) return std::nullopt;
  return h;
}

}  // namespace tarnvelde::tree::compact
