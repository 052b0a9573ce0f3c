/*
 * Checks the intervals that BoulevardInference puts around the predictions of a tree ensemble. fit
 * takes a model that carries a Boulevard record, its training rows and a source for the noise
 * variance: a known number, the training residuals or holdout rows. The fitted object then turns
 * new rows into variance factors and these into confidence, prediction or reproduction intervals;
 * calibrated intervals also need the holdout rows. The helpers train small squared-error models
 * and attach the record by hand, so its constants can be chosen freely.
 */
#include "inference/boulevard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "model/predict_values.hpp"
#include "support/stop_after.hpp"
#include "support/test_support.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::inference {
namespace {

using tarnvelde::testing::bytes_of;
using tarnvelde::testing::error_text;
using training::testing::regression_set;
using training::testing::train_with;
using ModelRef = BoulevardInference::ModelRef;

// A squared-error ensemble over every row (covers equal the row counts)
// carrying a Boulevard record.
ModelRef boulevard_like(const data::DMatrix& d, std::uint64_t rounds, model::BoulevardInfo info,
                        std::uint64_t npt = 1) {
  auto r = train_with({{"max_depth", json::Value(std::uint64_t{3})}, {"num_parallel_tree", json::Value(npt)}}, d,
                      rounds, 2);
  EXPECT_TRUE(r.has_value()) << error_text(r);
  // The record is set after training. Its dropout and learning rate therefore leave the trees
  // unchanged and matter only to the inference built on them.
  r->model.boulevard = info;
  // The model is moved into a shared constant object, which lets several fits use it without a
  // copy.
  return std::make_shared<const model::BoostedModel>(std::move(r->model));
}

model::BoulevardInfo info(double dropout = 0.0, double lr = 1.0, bool from_labels = true) {
  model::BoulevardInfo b;
  b.dropout = dropout;
  b.learning_rate = lr;
  b.subsample = 0.5;
  b.reg_lambda = 1.0;
  b.intercept_from_labels = from_labels;
  return b;
}

NoiseVariance known(double v) { return NoiseVariance{NoiseVariance::Known{v}}; }

// Rebuilds the matrix from its feature values alone, so labels are not carried over. NaN marks
// missing values again.
data::DMatrix unlabelled(const data::DMatrix& d) {
  return *data::DMatrix::from_dense(d.dense_values(), d.n_rows(), d.n_cols(), std::nanf(""));
}

TEST(BoulevardInferenceFit, StopsInsideTheSolverBuild) {
  const data::DMatrix d = regression_set(200, 3, 4);
  const ModelRef m = boulevard_like(d, 4, info());
  // 0 landmarks selects the exact solver and 30 the approximate one; both must notice the stop
  // request.
  for (const std::uint64_t landmarks : {0, 30}) {
    // The stop counter is created anew in each pass, so the second solver does not start with a
    // used-up one.
    tarnvelde::testing::StopAfter stop(5);
    EXPECT_EQ(error_text(BoulevardInference::fit(m, d, known(1.0), landmarks, 0, stop.signal())),
              tarnvelde::testing::stopped_text());
  }
}

// Several calls break two rules at once, and the text shows which is checked first. The noise of
// -1 is invalid too, yet the model's faults are reported.
TEST(BoulevardInferenceFit, RefusalsInOrder) {
  const data::DMatrix d = regression_set(60, 3, 1);
  auto gb = train_with({}, d, 2, 2);
  const ModelRef gbtree = std::make_shared<const model::BoostedModel>(std::move(gb->model));
  EXPECT_EQ(error_text(BoulevardInference::fit(gbtree, d, known(-1.0), 0, 0)),
            "incompatible model for `model`: not a Boulevard fit: train it with `booster = boulevard`");
  const ModelRef empty = boulevard_like(d, 0, info());
  EXPECT_EQ(error_text(BoulevardInference::fit(empty, d, known(-1.0), 0, 0)),
            "incompatible model for `model`: has no trees (trained for 0 rounds), so its leaf kernel has no rows");
  const ModelRef m = boulevard_like(d, 3, info());
  EXPECT_EQ(error_text(BoulevardInference::fit(m, d, known(0.0), 0, 0)),
            "invalid parameter `noise`: the noise variance must be finite and > 0, got 0");
  // 5e-324 is the smallest positive double, so the bound is strictly above zero, with no hidden
  // minimum.
  EXPECT_TRUE(BoulevardInference::fit(m, d, known(5e-324), 0, 0).has_value());
  EXPECT_EQ(error_text(BoulevardInference::fit(m, unlabelled(d), NoiseVariance{NoiseVariance::Residuals{}}, 0, 0)),
            "invalid train: needs labels");
  // With a known variance the labels are not needed; only the residual source above asks for them.
  EXPECT_TRUE(BoulevardInference::fit(m, unlabelled(d), known(1.0), 0, 0).has_value());
  const data::DMatrix narrow = regression_set(20, 2, 2);
  EXPECT_EQ(error_text(BoulevardInference::fit(m, d, NoiseVariance{NoiseVariance::Holdout{narrow}}, 0, 0)),
            "dimension mismatch: holdout (expected 3, got 2)");
  std::vector<float> w(60, 1.0f);
  // Weights that are all 1 are accepted as equal to no weights, and one other value among the 60
  // is enough for a refusal.
  EXPECT_TRUE(BoulevardInference::fit(m, *data::DMatrix::set_weights(d, w), known(1.0), 0, 0).has_value());
  w[5] = 0.5f;
  EXPECT_EQ(error_text(BoulevardInference::fit(m, *data::DMatrix::set_weights(d, w), known(1.0), 0, 0)),
            "invalid train: row weights other than 1 are not supported: Boulevard inference assumes equal noise "
            "per row");
  // With 30 of the 60 rows, fewer rows reach a leaf than its stored cover says, which reveals that
  // these are not the training rows.
  const data::DMatrix fewer = regression_set(30, 3, 1);
  const std::string partial = error_text(BoulevardInference::fit(m, fewer, known(1.0), 0, 0));
  // The leaf and its counts depend on the trained trees, so just the fixed start and end of the
  // message are compared.
  EXPECT_TRUE(partial.starts_with("invalid train: leaf ") &&
              partial.ends_with(" of these rows reach it: pass the rows the model was trained on (or refit on)"))
      << partial;
}

TEST(BoulevardInferenceFit, ConstantsFromTheRecord) {
  const data::DMatrix d = regression_set(40, 3, 3);
  auto chains = BoulevardInference::fit(boulevard_like(d, 2, info(), 4), d, known(1.0), 0, 0);
  ASSERT_TRUE(chains.has_value()) << error_text(chains);
  // With 4 parallel trees the ridge is 1 / (4 - 1) and the scale 4 / (4 - 1).
  EXPECT_DOUBLE_EQ(chains->ridge(), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(chains->scale(), 4.0 / 3.0);
  auto drop = BoulevardInference::fit(boulevard_like(d, 2, info(0.5, 0.8)), d, known(1.0), 0, 0);
  ASSERT_TRUE(drop.has_value());
  // With dropout 0.5 and learning rate 0.8 the ridge is 1 / (0.8 * 0.5) = 2.5. The scale is again
  // one more than the ridge.
  EXPECT_DOUBLE_EQ(drop->ridge(), 2.5);
  EXPECT_DOUBLE_EQ(drop->scale(), 3.5);
  EXPECT_EQ(drop->leaf_offset(), 2.0);  // reg_lambda 1 / subsample 0.5
}

TEST(BoulevardInferenceFit, NoiseFromResidualsAndHoldout) {
  const data::DMatrix d = regression_set(50, 3, 4);
  const ModelRef m = boulevard_like(d, 3, info());
  const data::DMatrix hold = regression_set(25, 3, 5);
  auto p = model::predict_values(*m, hold);
  double s = -0.0;
  for (std::size_t i = 0; i < 25; ++i) {
    // Both numbers are widened before the subtraction, so the error is not rounded to float first.
    const double e = static_cast<double>((*hold.labels())[i]) - static_cast<double>(p->values[i]);
    s += e * e;
  }
  auto fit = BoulevardInference::fit(m, d, NoiseVariance{NoiseVariance::Holdout{hold}}, 0, 0);
  ASSERT_TRUE(fit.has_value());
  // The variance is the squared error divided by all 25 rows, with no correction for degrees of
  // freedom. The test sums in row order to allow exact equality.
  EXPECT_EQ(fit->noise_variance(), s / 25.0);
}

// Keeps the training rows and the model next to the inference fitted on them, so a test can also
// predict with the same model.
struct Fitted {
  data::DMatrix train;
  ModelRef model;
  BoulevardInference inference;
};
// Training and holdout rows come from different seeds. 0 landmarks gives the exact solver, another
// number the approximate one.
Fitted fitted(std::size_t n = 80, std::uint64_t landmarks = 0) {
  data::DMatrix d = regression_set(n, 3, 6);
  ModelRef m = boulevard_like(d, 4, info(0.2, 0.9));
  const data::DMatrix hold = regression_set(40, 3, 7);
  auto f = BoulevardInference::fit(m, d, NoiseVariance{NoiseVariance::Holdout{hold}}, landmarks, 1);
  EXPECT_TRUE(f.has_value()) << error_text(f);
  return {std::move(d), std::move(m), std::move(*f)};
}

TEST(BoulevardIntervals, CentredOnThePredictionWithTheirMargins) {
  const Fitted f = fitted();
  const data::DMatrix q = regression_set(33, 3, 8);
  auto p = model::predict_values(*f.model, q);
  auto conf = f.inference.confidence_intervals(q, 0.1);
  auto pred = f.inference.prediction_intervals(q, 0.1);
  auto repro = f.inference.reproduction_intervals(q, 0.1);
  ASSERT_TRUE(conf && pred && repro);
  // This is the 0.95 quantile of the standard normal distribution, which leaves 0.05 on each side
  // for alpha 0.1.
  const double z = 1.6448536269514722;
  for (std::size_t i = 0; i < 33; ++i) {
    const double c = p->values[i];
    for (const IntervalPairs* iv : {&*conf, &*pred, &*repro})
      EXPECT_NEAR(0.5 * (iv->bounds[2 * i] + iv->bounds[2 * i + 1]), c, 1e-12 * (1 + std::abs(c)));
    const double mc = conf->bounds[2 * i + 1] - c, mr = repro->bounds[2 * i + 1] - c;
    // The reproduction margin is the confidence margin times the square root of 2, so its variance
    // is twice as large.
    EXPECT_NEAR(mr, std::sqrt(2.0) * mc, 1e-12);
    // A prediction interval includes the noise of a new label, so it can never be narrower than
    // the noise alone. The last factor allows for rounding.
    EXPECT_GE(pred->bounds[2 * i + 1] - c, z * std::sqrt(f.inference.noise_variance()) * (1 - 1e-12));
  }
}

TEST(BoulevardIntervals, FactorsPerRowAreTheChunkedFactors) {
  const Fitted f = fitted();
  const data::DMatrix q = regression_set(133, 3, 9);
  auto all = tarnvelde::testing::expect_same_at_1_and_8([&] { return *f.inference.variance_factors(q); });
  // The first 40 rows are tested one by one and later ones at steps of 9, which reaches far into
  // the batch at less cost.
  for (std::size_t i = 0; i < 133; i += (i < 40 ? 1 : 9)) {
    const std::uint64_t row = i;
    auto one = f.inference.variance_factors(*q.select_rows(std::span<const std::uint64_t>(&row, 1)));
    ASSERT_TRUE(one.has_value());
    // The bytes are compared, so a row's factor must not depend at all on the rows it is computed
    // with.
    EXPECT_EQ(bytes_of(*one), bytes_of(std::vector<double>{all[i]})) << i;
    EXPECT_GE(all[i], 0.0);
  }
}

TEST(BoulevardIntervals, NystromWithEveryRowTracksTheExactFactors) {
  const Fitted exact = fitted(80, 0);
  const Fitted ny = fitted(80, 80);
  const data::DMatrix q = regression_set(20, 3, 10);
  auto a = exact.inference.variance_factors(q);
  auto b = ny.inference.variance_factors(q);
  // With all 80 rows as landmarks the approximation should agree with the exact result up to
  // rounding. The small constant keeps the bound usable for factors near zero.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_NEAR((*b)[i], (*a)[i], 1e-7 * (*a)[i] + 1e-12);
}

TEST(BoulevardIntervals, AlphaAndHoldoutRules) {
  const data::DMatrix d = regression_set(50, 3, 11);
  const ModelRef m = boulevard_like(d, 3, info());
  auto no_holdout = BoulevardInference::fit(m, d, known(1.0), 0, 0);
  ASSERT_TRUE(no_holdout.has_value());
  // The alpha of 7 is invalid as well, but the missing holdout rows are reported first.
  EXPECT_EQ(error_text(no_holdout->calibrated_prediction_intervals(d, 7.0)),
            "invalid parameter `noise`: calibrated intervals need `NoiseVariance::Holdout` rows");
  // Both ends of the range are refused, and so is NaN.
  for (double bad : {0.0, 1.0, std::nan("")}) {
    EXPECT_EQ(error_text(no_holdout->confidence_intervals(d, bad)),
              "invalid parameter `alpha`: must be in (0, 1), got " + std::string(std::isnan(bad) ? "NaN" : bad == 0 ? "0" : "1"));
  }
  // Eight holdout rows at 0.1: too few scores, so every interval is the whole line.
  auto few = BoulevardInference::fit(m, d, NoiseVariance{NoiseVariance::Holdout{regression_set(8, 3, 12)}}, 0, 0);
  ASSERT_TRUE(few.has_value());
  auto iv = few->calibrated_prediction_intervals(d, 0.1);
  ASSERT_TRUE(iv.has_value());
  // The bounds are stored as lower and upper in turn, so these two belong to the first row.
  EXPECT_EQ(iv->bounds[0], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(iv->bounds[1], std::numeric_limits<double>::infinity());
  const Fitted f = fitted();
  auto cal = f.inference.calibrated_prediction_intervals(regression_set(10, 3, 13), 0.2);
  ASSERT_TRUE(cal.has_value());
  for (std::size_t i = 0; i < 10; ++i) EXPECT_LT(cal->bounds[2 * i], cal->bounds[2 * i + 1]);
}

TEST(BoulevardIntervals, StandardErrorsClampNegativeFactors) {
  // A factor can fall slightly below zero through rounding. It gives 0 and not NaN, a NaN factor
  // gives 0 too, and 4 with variance 9 gives sqrt(36) = 6.
  std::vector<double> v = {-1e-18, 4.0, std::nan("")};
  standard_errors_in_place(v, 9.0);
  EXPECT_EQ(v, (std::vector<double>{0.0, 6.0, 0.0}));
  // Adding the two largest doubles first would overflow to infinity, so the midpoint must be
  // formed without that sum.
  EXPECT_EQ(midpoint(1.7976931348623157e308, 1.7976931348623157e308), 1.7976931348623157e308);
  EXPECT_EQ(midpoint(1.0, 3.0), 2.0);
}

}  // namespace
}  // namespace tarnvelde::inference
