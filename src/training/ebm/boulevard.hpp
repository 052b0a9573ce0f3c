#pragma once
// One round of a Boulevard EBM stage: one tree per term, all fitted to the
// same gradients on their own row samples, each centred to mean zero over
// the training rows before it enters the sums.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rng/rng.hpp"
#include "training/ebm/classic.hpp"
#include "training/ebm/records.hpp"
#include "tree/builder/records.hpp"

namespace tarnvelde::training::ebm {

struct BoulevardEbmRound {
  const ClassicContext& ctx;
  std::span<const double> base;                  // training base margins
  std::span<const StageTerm> terms;
  std::span<const EvalSet> eval_sets;
  std::span<std::vector<double>> eval_sums;      // E_l
  std::vector<TermTree>& trees;                  // the stage's list
  std::vector<double>& train_sum;                // T
  std::uint64_t counter = 0;                     // the evaluator's round number
  std::uint64_t gradient_round = 0;
  // Spare histograms per term (empty: the updater's shared ones), kept from
  // round to round: the terms' trees grow at once.
  std::span<const std::shared_ptr<tree::builder::HistogramPool>> hist_pools;
};

// Fits one round at base + offsets; returns the round output f32(A).
std::vector<float> fit_boulevard_ebm_stage(const BoulevardEbmRound& round, std::span<const double> offsets,
                                           rng::Rng& rng);

}  // namespace tarnvelde::training::ebm
