#pragma once
// A stage of a Boulevard EBM as one Boulevard run: every round fits one
// centred tree per term against the running average, and the stage's trees
// are finally scaled by (1 + lambda) / rounds.

#include <cstdint>
#include <span>
#include <vector>

#include "training/ebm/classic.hpp"
#include "training/ebm/records.hpp"

namespace tarnvelde::training::boulevard {

// Stream constant of Boulevard EBM stages (XOR the stage index).
inline constexpr std::uint64_t kEbmStream = 0xEBB007E7;

struct BoulevardEbmStageResult {
  std::vector<ebm::TermTree> trees;         // round by round, term order within a round
  std::vector<double> train_margins;        // one per training row
  std::vector<std::vector<double>> eval_margins;  // per evaluation set
};

// Runs up to `rounds` rounds of stage `stage` over `terms` from the base
// margins (training rows, then per evaluation set).
BoulevardEbmStageResult boulevard_ebm_rounds(const ebm::ClassicContext& ctx, std::span<const ebm::StageTerm> terms,
                                             std::span<const double> base,
                                             std::span<const std::vector<double>> eval_base, std::uint64_t stage,
                                             std::uint64_t rounds, ebm::RoundEvaluator& evaluator);

}  // namespace tarnvelde::training::boulevard
