/*
 * Turns a decoded model document into a BoostedModel. The objective is rebuilt first because the
 * model is constructed from it; trees and the remaining fields are then moved over, and validation
 * of the assembled model decides whether it is returned. The stored form is taken by value and
 * emptied on the way.
 */
#include "model/unchecked.hpp"

#include "text/cat.hpp"

namespace tarnvelde::model {

Result<BoostedModel> BoostedModel::from_unchecked(UncheckedBoostedModel stored) {
  // A multi-output document must say of every tree whether it has leaf
  // vectors; only a single-output one may leave it out (a scalar tree).
  if (stored.n_outputs > 1) {
    for (std::size_t i = 0; i < stored.trees.size(); ++i) {
      if (!stored.trees[i].size_leaf_vector) {
        return fail(Error::model_format(text::cat("tree ", i, " of a ", stored.n_outputs,
                                                  "-output model does not state size_leaf_vector")));
      }
    }
  }

  // Parameters must be completed before the objective is built from them; max_delta_step is needed
  // again for the constructor.
  const objective::StoredObjectiveParams params = stored.objective_params.complete_for(stored.objective);
  auto spec = objective::ObjectiveSpec::from_saved(stored.objective, params, stored.num_class);
  if (!spec) return fail(std::move(spec.error()));

  std::vector<tree::RegTree> trees;
  trees.reserve(stored.trees.size());
  for (UncheckedRegTree& t : stored.trees) {
    tree::RegTree tree;
    tree.nodes = std::move(t.nodes);
    tree.categories = std::move(t.categories);
    // An absent size becomes 0, which validate accepts as scalar, just like 1.
    tree.size_leaf_vector = static_cast<std::size_t>(t.size_leaf_vector.value_or(0));
    tree.leaf_vectors = std::move(t.leaf_vectors);
    tree.linear = std::move(t.linear);
    trees.push_back(std::move(tree));
  }

  BoostedModel model(std::move(*spec), params.max_delta_step);
  model.set_trees(std::move(trees));
  model.base_score = std::move(stored.base_score);
  model.num_class = stored.num_class;
  model.n_outputs = stored.n_outputs;
  model.n_targets = stored.n_targets;
  model.n_features = stored.n_features;
  model.best_iteration = stored.best_iteration;
  // An empty list means no weights. Storing it as a present list would fail validate, which wants
  // one weight per tree.
  if (!stored.tree_weights.empty()) model.tree_weights = std::move(stored.tree_weights);
  model.num_parallel_tree = stored.num_parallel_tree;
  model.linear = std::move(stored.linear);
  model.shrinkage = std::move(stored.shrinkage);
  model.boulevard = std::move(stored.boulevard);
  model.ebm = std::move(stored.ebm);

  // Runs last because its checks compare the fields with one another.
  if (auto ok = model.validate(); !ok) return fail(std::move(ok.error()));
  return model;
}

}  // namespace tarnvelde::model
