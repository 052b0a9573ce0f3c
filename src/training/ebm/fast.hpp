#pragma once
// Pair screening for explainable boosting machines: every unordered feature
// pair is scored by the best gain of one two-cut split of its 2-D gradient
// histogram into four quadrants, and the best-scoring pairs become terms.

#include <cstdint>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "objective/gradient.hpp"

namespace tarnvelde::training::ebm {

// One screened pair: its score (best quadrant gain minus the unsplit gain)
// and its index in the lexicographic pair list.
struct PairScore {
  double score = 0.0;
  std::uint64_t pair = 0;
};

// The features' local-bin columns a screening reads: per feature one entry
// per row, the bin within the feature or kMissingLocal.
inline constexpr std::uint32_t kMissingLocal = 0xFFFFFFFFu;

// The up to `max_pairs` best pairs [i, j] (i < j), best first, ties by
// lexicographic order. `binned` may be null: the cuts and index are then
// built from `data` with `max_bin`. The records held at once grow with
// `max_pairs`, not with the pair count.
std::vector<std::vector<std::uint32_t>> fast_pair_screen(const config::TrainingParams& params,
                                                         const data::DMatrix& data,
                                                         const data::BinnedIndex* binned,
                                                         std::span<const objective::GradientPair> gradients,
                                                         std::uint64_t max_pairs);

// Every pair's score, in pair order (for tests and the benchmark).
std::vector<PairScore> fast_pair_scores(const config::TrainingParams& params, const data::DMatrix& data,
                                        const data::BinnedIndex* binned,
                                        std::span<const objective::GradientPair> gradients);

// The first `k` records in descending score order (IEEE total order), equal
// scores by ascending pair index; the same order a full sort gives.
void select_best_pairs(std::vector<PairScore>& records, std::uint64_t k);

}  // namespace tarnvelde::training::ebm
