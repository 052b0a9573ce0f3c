#pragma once
// Row partition: the rows of one node divided between its children by one
// split evaluated on the binned training matrix. Its decision agrees with
// Node::goes_left on the raw values: a numeric bin threshold sends a row left
// when its bin is at or below the threshold bin, a categorical split when its
// category is in the set, and a missing value follows default_left. Both
// lists keep the input order and together hold every input row once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.hpp"
#include "tree/builder/leaf_sides.hpp"
#include "tree/builder/row_list.hpp"
#include "tree/builder/split.hpp"

namespace tarnvelde::tree::builder {

struct RowPartition {
  RowList left_rows;
  RowList right_rows;
  friend bool operator==(const RowPartition&, const RowPartition&) = default;
};

// The gradient pairs a partition carries into its sides: each side's pairs
// in the order of its rows. The side with more rows (the right one on a
// tie) is left empty when it holds at least `larger_kept_below` rows.
struct GradientCarry {
  std::span<const objective::GradientPair> parent;  // parent[i] is rows[i]'s; empty: by_row
  std::span<const objective::GradientPair> by_row;  // indexed by row id
  RowGradients* left = nullptr;
  RowGradients* right = nullptr;
  std::size_t larger_kept_below = static_cast<std::size_t>(-1);
};

// Lists of fewer rows (or pools of one worker) are partitioned on the
// calling thread; longer ones in chunks of kPartitionChunkRows on the pool.
// Either way a list longer than a few thousand rows is partitioned chunk by
// chunk and gathered in chunk order into lists of their exact lengths.
inline constexpr std::size_t kPartitionParallelRows = 32'768;
inline constexpr std::size_t kPartitionChunkRows = 16'384;

// For each bin of categorical `feature`, 1 when its category is among
// `categories` (the rows in it go left under that set), else 0.
std::vector<std::uint8_t> category_bins_left(const data::QuantileCuts& cuts, std::uint32_t feature,
                                             std::span<const std::uint32_t> categories);

// `rule` is a bin threshold, missing-only or category set rule of `feature`.
RowPartition partition_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                            const SplitRule& rule, std::uint32_t feature,
                            std::uint8_t default_left);

// The same, also filling *carry.left and *carry.right.
RowPartition partition_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                            const SplitRule& rule, std::uint32_t feature, std::uint8_t default_left,
                            const GradientCarry& carry);

RowPartition partition_by_categories(const data::BinnedIndex& binned,
                                     std::span<const std::uint32_t> rows, std::uint32_t feature,
                                     std::uint8_t default_left,
                                     std::span<const std::uint32_t> categories);

// The side test partition_rows would apply to `rule` over the binned
// matrix's feature-major copy, for reading the sides without partitioning;
// none without a feature-major copy (or where partition_rows would fail).
std::optional<LeafSides> side_test(const data::BinnedIndex& binned, const SplitRule& rule,
                                    std::uint32_t feature, std::uint8_t default_left);

namespace detail {

// The kernels a call may use: the fastest the CPU offers, the eight-lane
// AVX2 ones (where the CPU has AVX2, else the portable ones; the fastest on
// a CPU without AVX-512), or the portable ones only. All give the same
// lists; tests compare them.
enum class PartitionKernels : std::uint8_t { Fastest, Avx2, Portable };

RowPartition partition_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                            const SplitRule& rule, std::uint32_t feature,
                            std::uint8_t default_left, PartitionKernels kernels,
                            const GradientCarry* carry = nullptr);

RowPartition partition_by_categories(const data::BinnedIndex& binned,
                                     std::span<const std::uint32_t> rows, std::uint32_t feature,
                                     std::uint8_t default_left,
                                     std::span<const std::uint32_t> categories,
                                     PartitionKernels kernels, const GradientCarry* carry = nullptr);

}  // namespace detail

}  // namespace tarnvelde::tree::builder
