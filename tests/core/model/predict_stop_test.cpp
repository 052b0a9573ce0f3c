// The stop signal of the batch predictions and of what is built on them
// (split-conformal calibration, the honest refit): set before the call or
// part way through its chunks of rows (on the pool's workers), the call ends
// with the stopped error; polled but never set, it changes no bit.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conformal/calibrate.hpp"
#include "data/rows.hpp"
#include "inference/refit.hpp"
#include "model/compact/compact_model.hpp"
#include "model/model.hpp"
#include "model/predict_values.hpp"
#include "model/shap/predict.hpp"
#include "pool/sized.hpp"
#include "support/stop_cases.hpp"
#include "support/test_support.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::model {
namespace {

using tarnvelde::testing::bytes_of;
using tarnvelde::testing::bytes_or_error;
using training::testing::model_bytes;
using training::testing::regression_set;
using training::testing::train_with;

// The model is returned behind a shared pointer because the case closures hold on to it and
// calibration takes it in that form.
std::shared_ptr<const BoostedModel> stop_test_model(std::vector<config::ParamPair> pairs, const data::DMatrix& d,
                                            std::uint64_t rounds) {
  auto r = train_with(std::move(pairs), d, rounds, 8);
  EXPECT_TRUE(r.has_value()) << tarnvelde::testing::error_text(r);
  return std::make_shared<const BoostedModel>(std::move(r->model));
}

using tarnvelde::testing::StopCase;

// Rows for many chunks of every driver: 256-row chunks for values and
// leaves, 8-row chunks for contributions, single rows for interactions.
std::vector<StopCase> prediction_cases() {
  // The fixtures are static for two reasons: both tests call this function but train the models
  // once, and the returned closures use them after it has returned. 3000 rows make twelve chunks
  // of 256, the last one partly filled.
  static const data::DMatrix rows = regression_set(3000, 6, 7);
  // Twelve rows give the interactions driver twelve chunks, one row each.
  static const data::DMatrix few = *rows.select_rows(std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // 120 rows give the contributions driver fifteen chunks of 8 rows, enough for a signal to arrive
  // part way through.
  static const data::DMatrix some = *rows.select_rows([] {
    std::vector<std::uint64_t> r(120);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = i;
    return r;
  }());
  static const auto plain = stop_test_model({{"max_depth", 4}}, rows, 12);
  static const auto shrunk = stop_test_model({{"max_depth", 4}, {"model_shrink_rate", 0.1}}, rows, 12);
  static const auto linear = stop_test_model({{"max_depth", 3}, {"linear_tree", true}}, rows, 6);
  // This model and the EBM below serve only the honest refit cases; the other cases use the plain,
  // shrunk and linear models.
  static const auto boulevard =
      stop_test_model({{"booster", "boulevard"}, {"max_depth", 3}, {"eta", 0.8}, {"subsample", 0.8}}, rows, 12);
  static const auto ebm = stop_test_model({{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", 1},
                                   {"max_depth", 2}, {"eta", 0.5}, {"subsample", 0.7}},
                                  rows, 4);
  // Packed from the plain model, so the compact case predicts with the same trees as the plain
  // cases.
  static const compact::CompactModel packed = *compact::CompactModel::from_model(*plain);
  // Makes one closure per model. The shared pointer is captured by value, since the parameter is
  // gone by the time the case runs.
  auto margins = [](const std::shared_ptr<const BoostedModel>& m) {
    return [m](const util::StopSignal& s) {
      return bytes_or_error(m->predict_margins(data::RowSource::of(rows), IterationRange::all(), s),
                     [](const PredictionMatrix& p) { return bytes_of(p.values); });
    };
  };
  // A local, unlike the static fixtures, so the two cases that use it must copy it in with [=];
  // the closures with empty brackets name only statics.
  auto shap = [](const shap::ShapPrediction& p) { return bytes_of(p.values); };
  auto refit = [](const std::shared_ptr<const BoostedModel>& m) {
    return [m](const util::StopSignal& s) {
      // The result of a refit is a whole model, so its bytes are compared instead of a vector of
      // predictions.
      return bytes_or_error(inference::honest_refit(*m, rows, s), [](const BoostedModel& r) { return model_bytes(r); });
    };
  };
  return {
      {"predict_margins", margins(plain)},
      {"predict_margins, model shrinkage", margins(shrunk)},
      {"predict_margins, linear leaves", margins(linear)},
      {"predict_values",
       [](const util::StopSignal& s) {
         return bytes_or_error(predict_values(*plain, rows, s), [](const PredictionMatrix& p) { return bytes_of(p.values); });
       }},
      {"predict_contributions",
       [=](const util::StopSignal& s) {
         return bytes_or_error(shap::predict_contributions(*plain, some, IterationRange::all(), s), shap);
       }},
      {"predict_interactions",
       [=](const util::StopSignal& s) {
         return bytes_or_error(shap::predict_interactions(*plain, few, IterationRange::all(), s), shap);
       }},
      {"predict_leaf_ids",
       [](const util::StopSignal& s) {
         return bytes_or_error(predict_leaf_ids(*plain, rows, IterationRange::all(), s),
                        [](const LeafIds& l) { return bytes_of(l.ids); });
       }},
      {"CompactModel::predict",
       [](const util::StopSignal& s) {
         return bytes_or_error(packed.predict(rows, s), [](const compact::CompactPredictions& p) { return bytes_of(p.values); });
       }},
      {"SplitConformal::calibrate",
       [](const util::StopSignal& s) {
         // Calibration yields one number here, the half width. It is wrapped in a one-element
         // vector so that the same byte comparison serves it, and a change in its last bit would
         // show.
         return bytes_or_error(conformal::SplitConformal::calibrate(plain, rows, 0.1, s),
                        [](const conformal::SplitConformal& c) { return bytes_of(std::vector<double>{c.half_width()}); });
       }},
      {"honest_refit", refit(boulevard)},
      {"honest_refit, EBM", refit(ebm)},
  };
}

// The case list is built again for each test, but from the same static models and rows, so both
// tests exercise identical calls.
TEST(PredictionStop, SetBeforeOrDuringTheCallEndsItStopped) { tarnvelde::testing::expect_set_signal_stops(prediction_cases()); }

TEST(PredictionStop, PolledButNeverSetChangesNoBit) { tarnvelde::testing::expect_unset_signal_changes_no_bit(prediction_cases()); }

}  // namespace
}  // namespace tarnvelde::model
