#pragma once
// The statistics of a tree's nodes replayed from the rows reaching them:
// the rows are divided level by level down the tree, and each node sums its
// rows' gradient pairs, and at a split adds them to its histogram, in row
// order, nodes of a level side by side.

#include <cstdint>
#include <span>

#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/online/stats.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::tree::builder::online {

// What a replay reads: row i (0 .. n_rows - 1) of the replay is row i of
// `binned` with pair gradients[i], and row data_rows[i] of `data` (row i
// itself when data_rows is empty).
struct ReplayRows {
  const data::DMatrix* data = nullptr;
  std::span<const std::uint32_t> data_rows;
  const data::BinnedIndex* binned = nullptr;
  std::span<const objective::GradientPair> gradients;
  std::uint64_t n_rows = 0;
};

// Sets stats[id] for every node id of the subtree of `tree` under `root`
// from all replay rows reaching `root` (each node's statistics replaced);
// `margins`, when not empty, receives each row's leaf value (margins[i] for
// replay row i).
void replay_subtree(const RegTree& tree, std::uint32_t root, const ReplayRows& rows, std::span<NodeStats> stats,
                    std::span<float> margins = {});

}  // namespace tarnvelde::tree::builder::online
