#pragma once
// Histograms of one run of rows from a feature-major copy with missing
// markers. The run is cut into the chunks of the row-chunked build (one
// chunk below kParallelRows rows), and every bin's sum is formed exactly as
// that build forms it: each chunk's sum in row order from zero, the chunks'
// sums added in chunk order. The order does not depend on how features are
// spread over tasks, so the result matches the serial walk (one chunk) or
// the row-chunked build bit for bit at any worker count.
//
// A feature's column is walked into a small local histogram with spare
// slots: an absent cell (the all-ones marker) lands in a spare slot, so the
// inner loop has no branch. Every cell is checked to be the marker or an id
// of its feature before it is added.

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/ghist.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::hist {

// Whether `build_histogram` can take rows [start, start + n) from the copy.
bool has_missing_copy(const data::BinnedIndex& binned) noexcept;

// Features per task of the column walk: about four tasks per worker, at
// least 1, at most 16, then evened out so that the tasks fill whole rounds
// of the workers where the features allow.
std::size_t column_features_per_task(std::uint64_t n_features, std::size_t threads);

// Overwrites `out` with the sums of rows [start, start + n), chunked as the
// build of n rows with `threads` workers chunks them; tasks of
// column_features_per_task features on the pool.
void build_run_from_columns(const data::BinnedIndex& binned, std::uint32_t start, std::size_t n,
                            std::span<const GradientPair> gradients, std::span<HistogramBin> out,
                            std::size_t threads);

// A listed node of at least 1/kColumnListDensity of the rows reads the copy
// too: its cells are gathered feature by feature, so the bins being added
// into stay in L1, where the row walk's grouped bins miss it. On 160,000 x
// 500 at 10 % missing (two-byte cells) half the rows took 0.74-0.99 of the
// row walk's time and a quarter 1.09-1.14: below about a third the gathers
// read more of the copy than the row walk reads of the row-major ids.
inline constexpr std::size_t kColumnListDensity = 3;
// The same for an index with two-byte row cells, whose row walk reads half
// the bytes: on the same set with six workers the row-chunked cell walk
// took 0.65 of the gathers' time at a fifth of the rows, 0.77 at a third
// and 0.95-1.0 from a half.
inline constexpr std::size_t kCellListDensity = 2;

// Whether `build_histogram` takes a list of n rows (n >= kParallelRows) from
// the copy.
bool list_from_columns_pays(const data::BinnedIndex& binned, std::size_t n) noexcept;

// Overwrites `out` with the sums of the listed rows, chunked as the
// row-chunked build of rows.size() rows with `threads` workers chunks them,
// each chunk's sums formed in list order: the same bits as that build.
// `ordered`, when not empty, holds the rows' pairs in list order.
void build_list_from_columns(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                             std::span<const GradientPair> gradients,
                             std::span<const GradientPair> ordered, std::span<HistogramBin> out,
                             std::size_t threads);

}  // namespace tarnvelde::tree::hist
