#pragma once
// An online model: a trained gbtree model kept with its parameters and
// training data so that later updates can add and delete training rows in
// place, either by retraining (exact mode) or by changing the trees from
// cached statistics (approximate mode). Which settings, data and models
// admit that is decided here.

#include <optional>
#include <string_view>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "training/online/cache.hpp"
#include "util/stop.hpp"

namespace tarnvelde::training::online {

// The update mode: exact, or approximate with a tolerance in (0, 1] (the
// fraction of candidate splits allowed to beat a split that is kept).
struct OnlineParams {
  bool approximate = false;
  double tolerance = 1.0;

  static OnlineParams exact() { return {}; }
  static OnlineParams approx(double tolerance) { return {true, tolerance}; }
};

struct OnlineModel {
  config::TrainingParams params;
  bool approximate = false;
  double tolerance = 1.0;
  model::BoostedModel model;
  data::DMatrix data;
  std::optional<OnlineCache> cache;  // exactly in the approximate mode
  // The values buffer of the data an update replaced, when nothing else
  // shared it: the next update writes its copy of the data there instead of
  // into fresh memory. Never shared outside the state, never read.
  data::DenseStorage spare_values;

  // The checks of check_update_settings, the objective and metric names, the
  // eligibility of `model`, then (approximate mode) the cache, built in the
  // pool of the parameters' nthread, polling `stop` (OnlineCache::build).
  static Result<OnlineModel> from_model(model::BoostedModel model,
                                        const config::TrainingParams& params,
                                        const data::DMatrix& data, bool approximate,
                                        double tolerance, const util::StopSignal& stop = {});
};

// Whether parameters and training data admit in-place updates; the first
// failure in a fixed order.
Status check_update_settings(const config::TrainingParams& params, const data::DMatrix& data,
                             bool approximate);

// One label per row and no other metadata; `name` is the matrix's role in
// messages ("data" or "additions").
Status check_update_data(const data::DMatrix& data, std::string_view name);

// The model an approximate update commits: `trees` in place of the old ones,
// the counts, objective and base scores kept, the records dropped.
model::BoostedModel clone_model_with_trees(const model::BoostedModel& model,
                                           std::vector<tree::RegTree> trees);

}  // namespace tarnvelde::training::online
