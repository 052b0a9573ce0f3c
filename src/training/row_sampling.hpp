#pragma once
// Row sampling of a boosting round: the rows each tree of the round learns
// from. Uniform Bernoulli sampling (`subsample`), class-balanced bagging
// (`pos_bagging_fraction` / `neg_bagging_fraction`) and query bagging
// (`bagging_by_query`, whole queries kept or dropped).
//
// Nothing here keeps state between calls: all randomness comes from the Rng
// the caller passes (in a boosting round, the round stream), advanced in
// place on the caller's thread, so a fixed seed reproduces the sample
// whatever the thread count.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "rng/rng.hpp"

namespace tarnvelde::training {

struct TrainContext;

// Row indices in ascending order.
using RowList = std::vector<std::uint32_t>;

// What row sampling reads of a training run besides its parameters.
struct RowSamplingInputs {
  std::span<const float> labels;       // one per training row (empty without labels)
  std::uint64_t positive_labels = 0;   // labels exactly 1.0; read with balanced bagging
  std::optional<std::span<const std::uint64_t>> groups;  // query-group offsets
};

// The row-sampling inputs of a run's context (borrowed from it).
RowSamplingInputs row_sampling_inputs(const TrainContext& ctx);

// One Bernoulli row sample of rows 0..n_rows-1: uniform with `subsample`, or
// class-balanced when bagging fractions are set. One uniform draw per row;
// when no row passes, one row picked by a bounded draw. All rows (no draw)
// under gradient-based sampling, or with `subsample` >= 1 and no bagging.
// Never empty when n_rows > 0.
RowList draw_row_sample(std::uint32_t n_rows, const config::TrainingParams& params,
                        std::span<const float> labels, std::uint64_t positive_labels,
                        rng::Rng& rng);

// Whether draw_row_sample returns all rows without a draw under `params`.
bool draws_every_row(const config::TrainingParams& params) noexcept;

// The row lists of one round: nothing when every tree uses all rows
// (gradient-based sampling, or nothing to sample), otherwise one list when
// `single`, else `num_parallel_tree` lists drawn one after the other from
// `rng`. With query bagging each list holds whole queries.
std::optional<std::vector<RowList>> sample_rows_for_round(const config::TrainingParams& params,
                                                          bool single,
                                                          const RowSamplingInputs& inputs,
                                                          std::uint64_t n_rows, rng::Rng& rng);

}  // namespace tarnvelde::training
