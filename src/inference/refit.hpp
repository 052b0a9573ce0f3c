#pragma once
// The honest refit: every leaf of a Boulevard fit re-estimated on other
// labelled rows, keeping the trees' structures. The Boulevard rounds are
// replayed over those rows (offsets from the refitted outputs of earlier
// rounds, as in training); each tree's leaves become ridge means of the
// residuals of a row subsample, and the training scale is applied at the end.

#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "rng/rng.hpp"
#include "util/stop.hpp"

namespace tarnvelde::inference {

// Stream constant of the refit's rounds.
inline constexpr std::uint64_t kRefitStream = 0x10E57;

// A new model with refitted leaves, covers and intercept; `model` is not
// changed. stopped_error() once `stop` is set (polled while the leaves are
// read and before each round and each tree's covers).
Result<model::BoostedModel> honest_refit(const model::BoostedModel& model, const data::DMatrix& values,
                                         const util::StopSignal& stop = {});

// One keep flag per row: all without a draw when subsample >= 1; otherwise
// one uniform draw per row (kept when subsample > u), and one bounded draw
// of a single row when none was kept.
std::vector<std::uint8_t> refit_row_mask(std::size_t n, double subsample, rng::Rng& rng);

// sum / (count + lambda) per leaf (0 when that is not above 0), 0 for
// internal nodes.
std::vector<double> refit_leaf_values(std::span<const double> sums, std::span<const std::uint64_t> counts,
                                      std::span<const tree::Node> nodes, double lambda);

// Every node's cover becomes the number of `values` rows below it; once
// `stop` is set the remaining trees keep theirs.
void set_refit_cover(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaf_table,
                     const util::StopSignal& stop = {});

}  // namespace tarnvelde::inference
