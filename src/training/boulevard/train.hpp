#pragma once
// Boulevard boosting: the running prediction is an average over rounds.
// Every round fits `num_parallel_tree` trees to the residuals of a scaled
// average of the earlier rounds (with optional dropout of whole rounds and
// truncation of the offsets); when the run ends every leaf is multiplied by
// one factor, so the model predicts intercept + f x (sum of raw outputs).
// Several chains ("BRAT-P") fit each chain against the others' average.

#include "error/error.hpp"
#include "model/model.hpp"
#include "training/context.hpp"
#include "training/eval.hpp"

namespace tarnvelde::training::boulevard {

// The run of `booster = boulevard` on `model` (empty, intercept set), with
// the checks of the training entry already passed.
Result<TrainResult> train_boulevard(TrainContext& context, model::BoostedModel model, EvalState eval_state);

// The final leaf factor's f64 form, a / max(rounds, 1): a = 1 with several
// chains, else 1 + lambda * (1 - dropout).
double boulevard_scale(double learning_rate, double dropout, std::uint64_t chains, std::uint64_t rounds) noexcept;

}  // namespace tarnvelde::training::boulevard
