#pragma once
// Definitions of the templates declared in walk.hpp (included at its end).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "error/internal.hpp"
#include "text/cat.hpp"
#include "tree/compact/layout.hpp"

namespace tarnvelde::tree::compact {

namespace walk_detail {

// key() of the f32 with bits b, in integer operations only and without a
// branch: -0.0 is taken as +0.0 and a NaN gives 0.
inline std::uint32_t key_of_bits(std::uint32_t b) noexcept {
  b &= 0u - static_cast<std::uint32_t>(b != 0x80000000u);
  const std::uint32_t k = b ^ ((0u - (b >> 31)) | 0x80000000u);
  return k & (0u - static_cast<std::uint32_t>((b & 0x7fffffffu) <= 0x7f800000u));
}

// key(v) when bit 4 of x is clear, key(-v) when it is set (x a node's x word).
inline std::uint32_t slot_key(std::uint32_t value_bits, std::uint32_t x) noexcept {
  return key_of_bits(value_bits ^ ((x & kNegateBit) << 27));  // bit 4 -> sign bit
}

[[noreturn, gnu::noinline, gnu::cold]] inline void row_too_short(std::size_t n, std::uint32_t feature) {
  error::internal_failure(
      text::cat("row has ", n, " features but the tree splits on feature ", feature));
}

// The lockstep block of trees [t, t + 16): whether all of them may be walked
// together, and the largest depth among them.
inline bool lockstep_block(std::span<const CompactTree> trees, std::size_t t,
                           std::uint32_t& depth) noexcept {
  bool ok = true;
  std::uint32_t d = 0;
  for (std::size_t k = 0; k < kLockstepTrees; ++k) {
    const CompactTree& tr = trees[t + k];
    ok &= tr.depth <= kLockstepDepth && !tr.has_categorical;
    d = tr.depth > d ? tr.depth : d;
  }
  depth = d;
  return ok;
}

}  // namespace walk_detail

template <class ValueOf>
std::uint32_t walk_tree(const CompactForest& forest, std::size_t t, ValueOf&& value_of) {
  error::check_index(t, forest.trees.size());
  const CompactNode* nodes = forest.nodes.data();
  const std::size_t n_nodes = forest.nodes.size();
  const std::span<const std::uint32_t> categories(forest.categories);
  std::uint32_t id = forest.trees[t].root;
  error::check_index(id, n_nodes);
  // A built layout is acyclic; the bound only stops a walk over a broken one.
  for (std::size_t steps = 0;; ++steps) {
    const CompactNode& nd = nodes[id];
    if (nd.z == id) return id;
    TARNVELDE_ASSERT(steps < n_nodes, "compact walk does not reach a leaf");
    const float v = value_of(nd.feature());
    const std::uint32_t next =
        !nd.is_categorical()
            ? nd.z + static_cast<std::uint32_t>(
                         walk_detail::slot_key(std::bit_cast<std::uint32_t>(v), nd.x) > nd.y)
            : next_node(categories, nd, v);
    error::check_index(next, n_nodes);
    id = next;
  }
}

template <class Emit>
void walk_row_trees(const CompactForest& forest, std::span<const float> row, std::size_t t0,
                    std::size_t t1, Emit&& emit) {
  TARNVELDE_ASSERT(t1 <= forest.trees.size(), "assertion failed: trees.end <= self.trees.len()");
  if (t0 >= t1) return;

  const std::span<const CompactTree> trees(forest.trees);
  const CompactNode* nodes = forest.nodes.data();
  const float* values = row.data();
  const std::size_t n = row.size();
  const bool use_table = n <= kKeyTableFeatures;

  // key(v_f) at 2f, key(-v_f) at 2f + 1, filled at the first lockstep block;
  // zeros from 2n up to the power of two `table_mask` + 1, so that a lookup
  // masked by table_mask reads a filled entry whatever the node's x.
  std::array<std::uint32_t, 2 * kKeyTableFeatures> table;
  std::uint32_t table_mask = 0;
  bool table_ready = false;

  auto row_value = [&](std::uint32_t f) {
    error::check_index(f, n);
    return values[f];
  };
  auto walk_one = [&](std::size_t t) { emit(t, walk_tree(forest, t, row_value)); };

  std::size_t t = t0;
  for (; t1 - t >= kLockstepTrees; t += kLockstepTrees) {
    std::uint32_t depth = 0;
    if (!walk_detail::lockstep_block(trees, t, depth)) {
      for (std::size_t k = 0; k < kLockstepTrees; ++k) walk_one(t + k);
      continue;
    }
    std::array<std::uint32_t, kLockstepTrees> at;
    for (std::size_t k = 0; k < kLockstepTrees; ++k) {
      const CompactTree& tr = trees[t + k];
      if (tr.max_feature >= n) [[unlikely]]
        walk_detail::row_too_short(n, tr.max_feature);
      error::check_index(tr.root, forest.nodes.size());
      at[k] = tr.root;
    }
    // Leaves are fixed points of a step (x 0, y the largest key, z their own
    // index), so every walk takes exactly `depth` steps with no leaf test.
    if (use_table) {
      if (!table_ready) {
        for (std::size_t f = 0; f < n; ++f) {
          const std::uint32_t b = std::bit_cast<std::uint32_t>(values[f]);
          table[2 * f] = walk_detail::key_of_bits(b);
          table[2 * f + 1] = walk_detail::key_of_bits(b ^ 0x80000000u);
        }
        const std::size_t cap = 2 * std::bit_ceil(n);  // n >= 1: max_feature < n
        for (std::size_t j = 2 * n; j < cap; ++j) table[j] = 0;
        table_mask = static_cast<std::uint32_t>(cap - 1);
        table_ready = true;
      }
      const std::uint32_t* keys = table.data();
      for (std::uint32_t s = 0; s < depth; ++s) {
#pragma GCC unroll 16
        for (std::size_t k = 0; k < kLockstepTrees; ++k) {
          const CompactNode& nd = nodes[at[k]];
          at[k] = nd.z + static_cast<std::uint32_t>(keys[(nd.x >> 4) & table_mask] > nd.y);
        }
      }
    } else {
      for (std::uint32_t s = 0; s < depth; ++s) {
#pragma GCC unroll 16
        for (std::size_t k = 0; k < kLockstepTrees; ++k) {
          const CompactNode& nd = nodes[at[k]];
          const std::uint32_t kv =
              walk_detail::slot_key(std::bit_cast<std::uint32_t>(values[nd.x >> 5]), nd.x);
          at[k] = nd.z + static_cast<std::uint32_t>(kv > nd.y);
        }
      }
    }
    for (std::size_t k = 0; k < kLockstepTrees; ++k) emit(t + k, at[k]);
  }
  for (; t < t1; ++t) walk_one(t);
}

}  // namespace tarnvelde::tree::compact
