#pragma once
// The stored form of a model as the model documents decode it, before
// BoostedModel::from_unchecked completes the objective and validates it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ebm/record.hpp"
#include "json/reader.hpp"
#include "model/boulevard.hpp"
#include "model/model.hpp"
#include "model/shrinkage.hpp"
#include "objective/factory.hpp"
#include "tree/linear.hpp"
#include "tree/node.hpp"

namespace tarnvelde::model {

struct UncheckedRegTree {
  std::vector<tree::Node> nodes;
  std::vector<std::uint32_t> categories;
  std::optional<std::uint64_t> size_leaf_vector;  // absent: a scalar tree
  std::vector<float> leaf_vectors;
  std::optional<tree::LinearLeaves> linear;
};

struct UncheckedBoostedModel {
  std::vector<UncheckedRegTree> trees;
  std::vector<float> base_score;
  std::string objective;
  objective::PartialStoredObjectiveParams objective_params;
  std::uint64_t num_class = 0;
  std::uint64_t n_outputs = 1;
  std::uint64_t n_targets = 1;
  std::uint64_t n_features = 0;
  std::optional<std::uint64_t> best_iteration;
  std::vector<float> tree_weights;  // empty: no weight list
  std::uint64_t num_parallel_tree = 1;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<BoulevardInfo> boulevard;
  std::optional<ebm::EbmInfo> ebm;

  // Reads one own-JSON document (object or array form) where the reader
  // stands; no model checks (model/json/).
  static json::JsonResult<UncheckedBoostedModel> deserialize(json::Reader& reader);
};

}  // namespace tarnvelde::model
