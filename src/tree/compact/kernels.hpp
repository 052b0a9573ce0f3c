#pragma once
// Block kernels: one tree of a CompactForest over every row of a loaded
// RowBlock. Full 16-row groups take the level path (trees with an oblivious
// record), the heap path (trees with a heap form: heap_walk.hpp), the
// lockstep path (depth <= 16, no categorical split: exactly `depth`
// branch-free steps) or the per-lane path; tail rows take the row
// path and Wide blocks the wide path. Every path reaches the leaf a node-by-
// node walk reaches, so results equal a row-by-row walk bit for bit.
//
// Emitting a leaf for row i: margins cell i*stride += round(value * weight)
// (two roundings, never fused); vectors cells i*k + j += round(leaf_vectors
// [payload + j] * weight); leaves cell i*stride = node_ids[leaf].
//
// Preconditions are asserted (internal failures): "assertion failed: rows ==
// 0 || out.len() > (rows - 1) * stride", "assertion failed: k <= stride &&
// out.len() >= block.rows * stride", "row block holds fewer rows than
// requested", "row has {} features but the tree splits on feature {}",
// "split slot addresses a full lane run", index failures.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/compact/layout.hpp"
#include "tree/compact/row_block.hpp"

namespace tarnvelde::tree::compact {

void predict_block_margins(const CompactForest& forest, const RowBlock& block, std::size_t tree,
                           std::size_t rows, float weight, std::span<float> out, std::size_t stride);

void predict_block_vectors(const CompactForest& forest, const RowBlock& block, std::size_t tree,
                           std::size_t rows, float weight, std::span<float> out, std::size_t k);

void predict_block_leaves(const CompactForest& forest, const RowBlock& block, std::size_t tree,
                          std::size_t rows, std::span<std::uint32_t> out, std::size_t stride);

// node_ids of the leaves row i of the block's last load reaches in trees
// [0, count): cell t for tree t; `out` holds exactly count cells. Sixteen
// trees at a time in lockstep where they allow (walk_row_trees); Wide blocks
// walk each tree alone. "assertion failed: trees.end <= self.trees.len()"
// when count exceeds the forest.
void predict_row_leaves(const CompactForest& forest, const RowBlock& block, std::size_t i,
                        std::span<std::uint32_t> out, std::size_t count);

}  // namespace tarnvelde::tree::compact
