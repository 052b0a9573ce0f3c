#pragma once
// The checks a training request passes before any work: the parameters
// against each other, every data set against the objective and the training
// shape, the constraints against the feature count, and the options of the
// chosen booster. Each check returns the first failure and changes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/params.hpp"
#include "error/error.hpp"
#include "objective/objective.hpp"
#include "training/context.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::training {

// What every data set of a run must match: dtrain's label targets and
// columns, and the objective's outputs.
struct TrainingShape {
  std::size_t n_targets = 1;
  std::size_t n_cols = 0;
  std::size_t n_outputs = 1;
};

// Row lists, leaf rows and tree tasks index rows with u32: a data set named
// `name` ("dtrain" or an evaluation set's name) of more than 4294967295 rows
// is refused with Error::InvalidData.
Status check_row_count(std::uint64_t rows, std::string_view name);

// The query groups `bagging_by_query` samples: dtrain's group offsets must
// be present, start at 0, end at `n_rows` and hold no empty group.
Status check_query_groups(std::optional<std::span<const std::uint64_t>> offsets, std::size_t n_rows);

// The whole request, checks in order; the first failure is returned.
Status validate_training(const config::TrainingParams& params, const data::DMatrix& dtrain,
                         std::span<const EvalSet> evals,
                         std::optional<std::uint64_t> early_stopping_rounds,
                         const objective::Objective& objective);

// Labels, columns and base margins of one data set against the training
// shape, then the objective's label check; InvalidData errors name `name`
// where the data set is named.
Status validate_labels_and_margins(const objective::Objective& objective, const data::DMatrix& data,
                                   const TrainingShape& shape, std::string_view name);

// validate_labels_and_margins of dtrain against its own targets and columns
// and the objective's outputs, named "dtrain".
Status check_dtrain_labels(const objective::Objective& objective, const data::DMatrix& dtrain);

// `monotone_constraints` length and `interaction_constraints` groups against
// the feature count.
Status validate_constraints(const config::TrainingParams& params, std::size_t n_features);

// Feature weights under gblinear and `process_type=update`, then the options
// of booster boulevard and ebm.
Status validate_booster_options(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                std::span<const EvalSet> evals,
                                std::optional<std::uint64_t> early_stopping_rounds,
                                const objective::Objective& objective);

// The checks of boosters that average every round; `label` ("booster =
// boulevard" or "ebm_boulevard") heads every message.
Status validate_boulevard_options(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  std::span<const EvalSet> evals,
                                  std::optional<std::uint64_t> early_stopping_rounds,
                                  const objective::Objective& objective, std::string_view label);

// Model shrinkage (or posterior sampling) refuses base margins on dtrain and
// on every evaluation set.
Status validate_shrinkage_margins(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                  std::span<const EvalSet> evals);

// num_parallel_tree x outputs must fit in u64.
Status check_trees_per_iteration(std::uint64_t num_parallel_tree, std::uint64_t n_outputs);

}  // namespace tarnvelde::training
