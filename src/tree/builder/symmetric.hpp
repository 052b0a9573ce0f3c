#pragma once
// Symmetric (oblivious) tree growth: every level of the tree split by one
// common rule, chosen by summing over the level's nodes what the rule gains.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "objective/gradient.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/settings.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"

namespace tarnvelde::tree::builder {

// The symmetric branch of HistTreeBuilder::grow.
std::pair<RegTree, std::vector<LeafRows>> grow_symmetric(
    const HistTreeBuilder& builder, const data::BinnedIndex& binned,
    std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> rows,
    ColumnSampler& sampler, bool keep_leaf_rows);

}  // namespace tarnvelde::tree::builder
