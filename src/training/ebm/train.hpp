#pragma once
// Training of an explainable boosting machine: a main stage with one term
// per feature, pair screening on the main stage's gradients, then a pair
// stage; each stage classic (outer bags) or Boulevard.

#include <cstdint>
#include <optional>
#include <vector>

#include "ebm/record.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "training/context.hpp"
#include "training/ebm/records.hpp"
#include "training/eval.hpp"

namespace tarnvelde::training::ebm {

// What the stages hand the record writer.
struct EbmBuild {
  std::optional<tarnvelde::ebm::EbmBoulevard> boulevard;
  std::vector<TermTree> trees;  // model order, rounds ascending
  std::vector<std::vector<std::uint32_t>> pair_terms;
  std::uint64_t first_pair_round = 0;
  std::vector<std::vector<std::uint32_t>> main_terms;
};

Result<TrainResult> train_ebm(TrainContext& context, model::BoostedModel model, EvalState eval_state);

// Writes the trees (cut after `best_round` when given) and the EBM record.
void finish_ebm_record(EbmBuild build, model::BoostedModel& model, const data::DMatrix& dtrain,
                       std::optional<std::uint64_t> best_round);

}  // namespace tarnvelde::training::ebm
