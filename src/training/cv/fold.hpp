#pragma once
// Fold makers for cross-validation: shuffled k-fold splits, forward-chaining
// splits of time-ordered rows with a gap before each test block, and purged
// forward splits of rows whose labels span time. Pure functions of their
// arguments; each returns the whole fold list or one InvalidParameter.

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace tarnvelde::training::cv {

// One fold: the training row indices and the held-out row indices.
struct Fold {
  std::vector<std::uint64_t> train;
  std::vector<std::uint64_t> test;
  friend bool operator==(const Fold&, const Fold&) = default;
};

using FoldList = std::vector<Fold>;

// The most row indices (training and test lists of all folds together) one
// call of k_fold, forward_chaining or purged_forward builds. Larger requests
// are refused before anything is allocated.
inline constexpr std::uint64_t kMaxFoldIndices = 4294967295ULL;

// Shuffled k-fold splits of n_rows rows.
Result<FoldList> k_fold(std::uint64_t n_rows, std::uint64_t nfold, std::uint64_t seed);

// Expanding-window splits of n_rows time-ordered rows into n_splits test
// blocks, leaving `gap` rows out before each test block.
Result<FoldList> forward_chaining(std::uint64_t n_rows, std::uint64_t n_splits, std::uint64_t gap);

// Forward splits over timestamped rows: the last `validation_fraction` of the
// distinct decision times is cut into `blocks` test blocks; each block trains
// on the earlier rows whose labels are known by the block's start.
Result<FoldList> purged_forward(std::span<const std::int64_t> decision_at,
                                std::span<const std::int64_t> label_end, double validation_fraction,
                                std::uint64_t blocks, std::uint64_t min_train);

}  // namespace tarnvelde::training::cv
