#pragma once
// Valid models that together carry every record a model can hold: scalar,
// vector and linear leaves, categorical splits, per-tree (DART) weights, a
// best iteration, the linear booster, shrinkage, Boulevard and EBM records,
// and objectives with every kind of stored parameter. Used by the model
// document tests and as fuzz seeds.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/enums.hpp"
#include "model/model.hpp"
#include "model/model_fixtures.hpp"
#include "objective/choice.hpp"
#include "rng/rng.hpp"
#include "support/model_fixtures.hpp"
#include "support/named_model.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::testing {

inline model::BoostedModel model_with(objective::ObjectiveSpec spec, double max_delta_step, std::uint64_t n_outputs,
                                      std::uint64_t n_features) {
  model::BoostedModel m(std::move(spec), max_delta_step);
  m.n_outputs = n_outputs;
  m.n_targets = 1;
  m.n_features = n_features;
  m.base_score.assign(n_outputs, 0.25f);
  return m;
}

inline std::vector<NamedModel> record_models() {
  using objective::ObjectiveId;
  using objective::ObjectiveSpec;
  std::vector<NamedModel> out;
  rng::Rng g = rng::Rng::seed_from_u64(20240611);

  {  // Three outputs, two parallel trees, categorical splits, DART weights.
    model::BoostedModel m = model_with(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 0.0, 3, 8);
    m.num_class = 3;
    m.base_score = {0.1f, -0.2f, 1e-7f};
    TreeShape s;
    s.depth = 4;
    s.categorical = 0.4;
    std::vector<tree::RegTree> trees;
    std::vector<float> weights;
    for (int i = 0; i < 12; ++i) {
      trees.push_back(random_tree(g, s));
      weights.push_back(static_cast<float>(g.next_f64()));
    }
    m.set_trees(std::move(trees));
    m.num_parallel_tree = 2;
    m.tree_weights = std::move(weights);
    m.best_iteration = 1;
    out.push_back({"dart categorical multiclass", std::move(m)});
  }
  {  // Vector leaves of three values.
    model::BoostedModel m = model_with(ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 3), 0.0, 3, 5);
    m.num_class = 3;
    TreeShape s;
    s.depth = 3;
    s.n_features = 5;
    s.vector_size = 3;
    std::vector<tree::RegTree> trees;
    for (int i = 0; i < 4; ++i) trees.push_back(random_tree(g, s));
    m.set_trees(std::move(trees));
    out.push_back({"vector leaves", std::move(m)});
  }
  {  // Linear leaves under a quantile objective.
    model::BoostedModel m = model_with(ObjectiveSpec::with_alphas(ObjectiveId::QuantileError, {0.5}), 0.0, 1, 6);
    TreeShape s;
    s.depth = 3;
    s.n_features = 6;
    s.linear = true;
    std::vector<tree::RegTree> trees;
    for (int i = 0; i < 3; ++i) trees.push_back(random_tree(g, s));
    m.set_trees(std::move(trees));
    out.push_back({"linear leaves", std::move(m)});
  }
  {  // The linear booster.
    model::BoostedModel m = linear_model();
    m.linear->weights = {0.1f, -3.4028235e38f};
    out.push_back({"gblinear", std::move(m)});
  }
  {  // Shrinkage: factors 1, 0.5, 0.5 fold into weights 0.25, 0.5, 1.
    model::BoostedModel m = scalar_model(3);
    m.shrinkage = model::Shrinkage{{1.0, 0.5, 0.5}, {2.0f}};
    m.tree_weights = std::vector<float>{0.25f, 0.5f, 1.0f};
    m.base_score = {0.5f};
    m.best_iteration = 2;
    out.push_back({"shrinkage", std::move(m)});
  }
  {  // Boulevard with a bound.
    model::BoostedModel m = scalar_model(4);
    model::BoulevardInfo b;
    b.dropout = 0.1;
    b.learning_rate = 0.8;
    b.subsample = 0.5;
    b.reg_lambda = 1e-6;
    b.truncation = 2.5;
    b.seed = 18446744073709551615ull;
    b.intercept_from_labels = true;
    m.boulevard = b;
    out.push_back({"boulevard", std::move(m)});
  }
  {  // Boulevard without a bound.
    model::BoostedModel m = scalar_model(2);
    m.boulevard = model::BoulevardInfo{};
    out.push_back({"boulevard unbounded", std::move(m)});
  }
  {  // A classic EBM with a pair term.
    model::BoostedModel m = model_with(squared_error(), 0.0, 1, 3);
    tree::RegTree pair = stump(3.0f, 0);
    pair.expand_node(1, tree::SplitRule::numeric(2, 0.5f, true), 1.0f, 1.0f, 2.0f, 1.0f);
    m.set_trees({stump(1.0f, 0), categorical_stump(1), std::move(pair)});
    m.ebm = ebm::EbmInfo{{{0}, {1}, {0, 2}}, {0, 1, 2}, {0.25, -0.5, 0.0}, std::nullopt};
    out.push_back({"ebm", std::move(m)});
  }
  {  // A Boulevard EBM: two rounds of its two main terms.
    model::BoostedModel m = model_with(squared_error(), 0.0, 1, 2);
    m.set_trees({stump(1.0f, 0), stump(2.0f, 1), stump(3.0f, 0), stump(4.0f, 1)});
    m.ebm = ebm::EbmInfo{{{0}, {1}}, {0, 1, 0, 1}, {0.5, 1e16}, ebm::EbmBoulevard{0.5, 0.75, 2.0}};
    out.push_back({"boulevard ebm", std::move(m)});
  }
  // Objectives with each kind of stored parameter.
  const auto objective_model = [&](const char* name, ObjectiveSpec spec, double max_delta_step,
                                   std::uint64_t n_outputs = 1) {
    model::BoostedModel m = model_with(std::move(spec), max_delta_step, n_outputs, 2);
    std::vector<tree::RegTree> trees;
    for (std::uint64_t k = 0; k < n_outputs; ++k) trees.push_back(stump(0.125f * static_cast<float>(k + 1)));
    m.set_trees(std::move(trees));
    out.push_back({name, std::move(m)});
  };
  objective_model("aft", ObjectiveSpec::aft(1.5, config::AftDistribution::Logistic), 0.0);
  objective_model("poisson", ObjectiveSpec::plain(ObjectiveId::CountPoisson), 0.7);
  objective_model("tweedie", ObjectiveSpec::tweedie(1.2), 0.0);
  objective_model("huber", ObjectiveSpec::pseudo_huber(0.3), 0.0);
  objective_model("ndcg", ObjectiveSpec::ranking(ObjectiveId::RankNdcg, 8), 0.0);
  objective_model("logistic spw", ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 2.5), 0.0);
  objective_model("expectile", ObjectiveSpec::with_alphas(ObjectiveId::ExpectileError, {0.1, 0.9}), 0.0, 2);
  objective_model("stored name", ObjectiveSpec::stored("my:objective \"x\"\n"), 0.0);
  objective_model("dist gamma",
                  ObjectiveSpec::distributional(objective::DistFamily::Gamma, config::DistGradient::Hessian,
                                                config::DistSplitDirection::Cyclic),
                  0.0, 2);
  {  // No trees at all.
    model::BoostedModel m = model_with(squared_error(), 0.0, 1, 1);
    out.push_back({"no trees", std::move(m)});
  }
  return out;
}

}  // namespace tarnvelde::testing
