#pragma once
// The decoded trees of a compact model unpacked into the fixed-width node
// layout of tree/compact/layout.hpp, so that prediction runs the Booster's
// own block kernels instead of decoding bit fields at every step. Each split
// keeps the packed walk's rule exactly: a present value goes left when it is
// below the threshold (numeric) or its category is in the set (categorical);
// a missing value follows the split's default direction.
//
// The unpacked form is built only while it stays proportionate to the
// input: at most one 16-byte node per stored tree bit plus one per tree,
// plus a small allowance (kExpansionAllowance), counting every slot a heap
// tree has. A model of ordinary dictionaries takes a few tens of bits per
// node; only deep complete trees over one or two thresholds and leaf values
// come near the bound. Otherwise, and when a split column or the category
// lists do not fit the fixed-width words, or when two splits of a preorder
// tree share a child, nothing is built and prediction keeps walking the
// packed bits.

#include <cstddef>
#include <optional>

#include "tree/compact/layout.hpp"

namespace tarnvelde::model::compact {

class CompactModel;

// Nodes the unpacked form may hold beyond one per tree bit and one per tree.
inline constexpr std::size_t kExpansionAllowance = std::size_t{1} << 16;

// The unpacked forest of `m`, tree for tree in model order, or nothing when
// the rules above refuse it. Only nodes, categories, trees and oblivious are
// filled (node_ids stays empty: the margin kernels never read it). Throws
// std::bad_alloc when memory runs out.
std::optional<tree::compact::CompactForest> expand_forest(const CompactModel& m);

}  // namespace tarnvelde::model::compact
