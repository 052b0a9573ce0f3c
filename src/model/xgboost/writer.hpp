#pragma once
// Pieces of the XGBoost model document that BoostedModel::to_xgboost
// assembles (model/model.hpp declares to_xgboost itself).

#include <cstdint>
#include <span>
#include <string>

#include "json/value.hpp"
#include "objective/objective.hpp"

namespace tarnvelde::model {
class BoostedModel;
}

namespace tarnvelde::model::xgboost {

// The `learner_model_param.base_score` text: the intercepts in output space
// (margins unchanged for multi:softmax and multi:softprob) as "[v0,v1,...]",
// each the shortest positional f32 text ("NaN", "inf", "-inf" when not
// finite).
std::string write_xgboost_base_score(std::span<const float> intercepts, const objective::Objective& objective);

// The weights of trees [first, end) as JSON floats widened from f32 (null
// when not finite; 1 for every tree of a model without a weight list).
json::Value write_xgboost_weight_drop(const BoostedModel& model, std::uint64_t first, std::uint64_t end);

}  // namespace tarnvelde::model::xgboost
