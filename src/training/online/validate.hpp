#pragma once
// The checks of an update request (rows to delete, rows to add), the
// training data an update trains on, and the small results the update
// driver reports.

#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "training/online/cache.hpp"
#include "training/online/state.hpp"

namespace tarnvelde::training::online {

// One byte per current training row, 1 for the rows to delete.
using DeletionMask = std::vector<std::uint8_t>;

Result<DeletionMask> validate_update(const OnlineModel& state, const data::DMatrix* additions,
                                     std::span<const std::uint64_t> deletions);

// Every present added value must fall inside the cache's fixed bins.
Status check_added_rows_in_bins(const OnlineCache& cache, const data::DMatrix& additions);

// The kept rows of `old` in order, then the added rows: CSR when `old` is,
// else dense with NaN for missing (written into `reuse`'s buffer when it is
// large enough: see DMatrix::from_written); one label per row.
Result<data::DMatrix> updated_training_data(const data::DMatrix& old, std::span<const std::uint8_t> mask,
                                            const data::DMatrix* additions, const data::DenseStorage& reuse = {});

// Node positions of tree positions present in both models whose split
// feature, left child, threshold and default direction agree.
std::uint64_t count_unchanged_splits(const model::BoostedModel& old_model,
                                     const model::BoostedModel& new_model);

Error update_interrupted_error();

}  // namespace tarnvelde::training::online
