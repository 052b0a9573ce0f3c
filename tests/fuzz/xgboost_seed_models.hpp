#pragma once
// Models whose XGBoost documents seed the XGBoost JSON and UBJSON fuzz
// targets: scalar stumps with several outputs and parallel trees, a
// categorical split, random deeper trees, and a binary-logistic and a
// multi-class objective.

#include <cstdint>
#include <vector>

#include "model/model.hpp"
#include "model/model_fixtures.hpp"
#include "objective/choice.hpp"
#include "rng/rng.hpp"
#include "support/model_fixtures.hpp"

namespace tarnvelde::fuzz {

inline std::vector<model::BoostedModel> xgboost_seed_models() {
  std::vector<model::BoostedModel> out;
  out.push_back(testing::scalar_model(1));
  out.push_back(testing::scalar_model(4, 2));
  out.push_back(testing::scalar_model(4, 1, 2));

  model::BoostedModel categorical = testing::scalar_model(2);
  categorical.set_trees({testing::stump(1.0f), testing::categorical_stump(1)});
  out.push_back(std::move(categorical));

  rng::Rng g = rng::Rng::seed_from_u64(7);
  testing::TreeShape shape;
  shape.depth = 4;
  shape.categorical = 0.3;
  model::BoostedModel deep = testing::scalar_model(0);
  deep.n_features = shape.n_features;
  std::vector<tree::RegTree> trees;
  for (int k = 0; k < 3; ++k) trees.push_back(testing::random_tree(g, shape));
  deep.set_trees(std::move(trees));
  out.push_back(std::move(deep));

  model::BoostedModel logistic = testing::scalar_model(2);
  logistic.set_objective(
      objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::BinaryLogistic, 1.0), 0.0);
  out.push_back(std::move(logistic));

  model::BoostedModel softprob = testing::scalar_model(3, 3);
  softprob.n_targets = 1;
  softprob.set_objective(objective::ObjectiveSpec::multiclass(objective::ObjectiveId::MultiSoftprob, 3), 0.0);
  out.push_back(std::move(softprob));

  model::BoostedModel weighted = testing::scalar_model(3);
  weighted.tree_weights = std::vector<float>{1.0f, 0.5f, 0.25f};
  out.push_back(std::move(weighted));
  return out;
}

}  // namespace tarnvelde::fuzz
