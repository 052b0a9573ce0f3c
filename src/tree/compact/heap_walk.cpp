/*
 * Chooses the form of the heap walk at run time, by a processor test on each call, and holds the
 * scalar form.
 */
#include "tree/compact/heap_walk.hpp"

#include "simd/mod.hpp"

namespace tarnvelde::tree::compact {

void detail::heap_walk_scalar(const HeapTree& tree, const std::uint32_t* lanes, std::size_t words,
                              std::size_t groups, const HeapOutput& out) noexcept {
  std::uint32_t root[kLanes];
  // Heap slots count from 1: two steps from 1 end in slots 4 to 7. The walk only reads these
  // starts, so one array serves every group.
  for (std::size_t lane = 0; lane < kLanes; ++lane) root[lane] = 1;
  const HeapSink sink(tree, out);
  const std::uint64_t* slots = tree.slots.data();
  for (std::size_t g = 0; g < groups; ++g) heap_steps(slots, lanes + g * words, root, tree.depth, sink, g);
}

void heap_walk(const HeapTree& tree, const std::uint32_t* lanes, std::size_t words, std::size_t groups,
               const HeapOutput& out) noexcept {
  if (simd::cpu_has_avx2_fma()) return detail::heap_walk_avx2(tree, lanes, words, groups, out);
  detail::heap_walk_scalar(tree, lanes, words, groups, out);
}

}  // namespace tarnvelde::tree::compact
