/*
 * Builds small boosted models by hand and gathers them, with the names they are reported by, in
 * one list. The builders start from a base model and then set trees, widths and optional records
 * that must agree with one another. They share no state: the two that draw random trees seed their
 * own generator, so editing one model leaves the others unchanged.
 */
#pragma once
// Valid models that together use every kind of native section: a linear
// booster, categorical splits, vector leaves, linear leaves, shrinkage,
// Boulevard and EBM records, a distributional objective and count:poisson.
// Free of gtest, so the fuzz seeds are made from them too.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "model/model_fixtures.hpp"
#include "objective/choice.hpp"
#include "rng/rng.hpp"
#include "support/model_fixtures.hpp"
#include "support/named_model.hpp"

namespace tarnvelde::testing {

inline model::BoostedModel categorical_root_model() {
  model::BoostedModel m = scalar_model(0);
  m.set_trees({categorical_stump(1), stump(2.0f, 0)});
  // One weight per tree, in tree order.
  m.tree_weights = std::vector<float>{1.0f, 0.5f};
  m.best_iteration = 0;
  return m;
}

inline model::BoostedModel vector_leaf_model() {
  model::BoostedModel m = scalar_model(0, 2);
  // Must cover the default n_features of TreeShape, 8, since random_tree draws split features
  // below it.
  m.n_features = 8;
  rng::Rng g = rng::Rng::seed_from_u64(11);
  TreeShape shape;
  shape.depth = 3;
  // Matches the two outputs; reference_margins reads n_outputs values from a leaf vector.
  shape.vector_size = 2;
  shape.categorical = 0.3;
  m.set_trees({random_tree(g, shape), random_tree(g, shape)});
  return m;
}

inline model::BoostedModel linear_leaf_model() {
  model::BoostedModel m = scalar_model(0);
  m.n_features = 8;
  rng::Rng g = rng::Rng::seed_from_u64(12);
  TreeShape shape;
  shape.depth = 3;
  shape.linear = true;
  // Drawn before the other two though stored between them, so moving this line changes all three
  // trees. It carries no linear leaves, which makes the model mix both kinds.
  tree::RegTree plain = random_tree(g, TreeShape{.depth = 2});
  m.set_trees({random_tree(g, shape), std::move(plain), random_tree(g, shape)});
  return m;
}

inline model::BoostedModel shrunk_model() {
  model::BoostedModel m = scalar_model(3);
  m.shrinkage = model::Shrinkage{{1.0, 0.5, 0.25}, {0.75f}};
  // By the folding record_models works out, a tree's weight is the product of the later factors:
  // 0.5 * 0.25 = 0.125, then 0.25, then 1. The intercept 0.75 becomes 0.09375.
  const model::Shrinkage::Folded f = m.shrinkage->effective_weights(3, 1);
  m.tree_weights = f.weights;
  m.base_score = f.intercepts;
  return m;
}

inline model::BoostedModel boulevard_model() {
  model::BoostedModel m = scalar_model(2);
  m.boulevard = model::BoulevardInfo{0.1, 0.5, 0.8, 1.5, std::nullopt, 42, true};
  return m;
}

inline model::BoostedModel ebm_model() {
  model::BoostedModel m(squared_error(), 0.0);
  m.n_features = 3;
  m.base_score = {0.5f};
  tree::RegTree pair = stump(3.0f, 0);
  // Splits a child of the feature 0 root on feature 2, so the tree uses just the features of its
  // term {0, 2}.
  pair.expand_node(1, tree::SplitRule::numeric(2, 0.5f, true), 1.0f, 1.0f, 2.0f, 1.0f);
  m.set_trees({stump(1.0f, 0), stump(2.0f, 1), std::move(pair)});
  // The second list gives the term of each tree, the third holds one value per term.
  m.ebm = ebm::EbmInfo{{{0}, {1}, {0, 2}}, {0, 1, 2}, {0.25, -0.5, 0.0}, ebm::EbmBoulevard{0.5, 0.9, 2.0}};
  return m;
}

inline model::BoostedModel gamma_model() {
  model::BoostedModel m(objective::ObjectiveSpec::distributional(objective::DistFamily::Gamma,
                                                                 config::DistGradient::Natural, std::nullopt),
                        0.0);
  m.n_features = 2;
  m.n_outputs = 2;
  m.base_score = {0.25f, -1.0f};
  // Two rounds of one tree per output.
  m.set_trees({stump(1.0f), stump(-2.0f, 1), stump(0.5f), stump(4.0f, 1)});
  return m;
}

inline model::BoostedModel poisson_model() {
  // The 0.7 is max_delta_step, stored beside the objective.
  model::BoostedModel m(objective::ObjectiveSpec::plain(objective::ObjectiveId::CountPoisson), 0.7);
  m.n_features = 2;
  m.base_score = {0.1f};
  m.set_trees({stump(0.25f)});
  return m;
}

inline std::vector<NamedModel> native_fixture_models() {
  std::vector<NamedModel> out;
  out.push_back({"gblinear", linear_model()});
  out.push_back({"categorical root", categorical_root_model()});
  out.push_back({"vector leaves", vector_leaf_model()});
  out.push_back({"linear leaves", linear_leaf_model()});
  out.push_back({"shrinkage", shrunk_model()});
  out.push_back({"boulevard", boulevard_model()});
  out.push_back({"ebm", ebm_model()});
  out.push_back({"dist:gamma", gamma_model()});
  out.push_back({"count:poisson", poisson_model()});
  return out;
}

}  // namespace tarnvelde::testing
