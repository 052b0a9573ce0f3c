/*
 * Streams a model into one JSON object with a fixed key order, each key followed at once by its
 * value. BoostedModel::to_json supplies the objective's name and saved parameters, and the array
 * and string helpers go through it, so a model has the same fields alone or in a list.
 */
#include "model/json/document.hpp"

#include "model/json/objective_params.hpp"
#include "model/json/records_json.hpp"
#include "model/json/tree_json.hpp"

namespace tarnvelde::model {

void BoostedModel::to_json(::tarnvelde::json::Writer& writer) const {
  // max_delta_step_ has no top-level key of its own; it is handed to the objective's saved
  // parameters.
  json::write_model_document(*this, objective_.stored_name(), objective_.to_saved(max_delta_step_), writer);
}

namespace json {

namespace tj = ::tarnvelde::json;

void write_model_document(const BoostedModel& m, std::string_view objective_name,
                          const objective::StoredObjectiveParams& objective_params, tj::Writer& w) {
  w.begin_object();
  w.key("trees").begin_array();
  for (const tree::RegTree& t : m.trees()) write_tree(t, w);
  w.end_array();
  w.key("base_score").write_f32_array(m.base_score);
  w.key("objective").write_string(objective_name);
  w.key("objective_params");
  write_objective_params(objective_params, w);
  w.key("num_class").write_u64(m.num_class);
  w.key("n_outputs").write_u64(m.n_outputs);
  w.key("n_targets").write_u64(m.n_targets);
  w.key("n_features").write_u64(m.n_features);
  w.key("best_iteration");
  if (m.best_iteration) {
    w.write_u64(*m.best_iteration);
  } else {
    w.write_null();
  }
  w.key("tree_weights");
  if (m.tree_weights) {
    w.write_f32_array(*m.tree_weights);
  } else {
    // Absent weights are written as `[]`, the same text as an empty vector, whereas an absent
    // best_iteration is null.
    w.begin_array().end_array();
  }
  w.key("num_parallel_tree").write_u64(m.num_parallel_tree);
  w.key("linear");
  write_linear_model(m.linear, w);
  w.key("shrinkage");
  write_shrinkage(m.shrinkage, w);
  w.key("boulevard");
  write_boulevard(m.boulevard, w);
  w.key("ebm");
  write_ebm(m.ebm, w);
  w.end_object();
}

// Writes the key as well as the array, so the caller must have an object open.
void write_models_array(std::span<const BoostedModel> models, tj::Writer& w) {
  w.key("models").begin_array();
  for (const BoostedModel& m : models) m.to_json(w);
  w.end_array();
}

// Each pointer is dereferenced without a check, so none may be null.
void write_models_array(std::span<const BoostedModel* const> models, tj::Writer& w) {
  w.key("models").begin_array();
  for (const BoostedModel* m : models) m->to_json(w);
  w.end_array();
}

std::string encode_json_model(const BoostedModel& model) {
  std::string out;
  out.reserve(128);
  tj::Writer w(out, tj::Writer::Layout::Pretty);
  model.to_json(w);
  return out;
}

}  // namespace json
}  // namespace tarnvelde::model
