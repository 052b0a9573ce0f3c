/*
 * Exercises the two steps that prepare a model before boosting: estimate_intercept, which yields
 * one starting margin per output, and BoostedModel::for_training, which builds a treeless model
 * from the params, the objective and those margins. Most tests script the objective through
 * StubObjective, whose seen_base_scores records the scores it was handed and so tells which path
 * ran. A set base_score is checked, repeated per output and converted; without one, the objective
 * supplies the intercepts. Both paths end by refusing margins that are not finite.
 */
#include "training/prepare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "model/model.hpp"
#include "objective/choice.hpp"
#include "objective/factory.hpp"
#include "support/named_objective.hpp"
#include "training/training_stub.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training {
namespace {

using objective::ObjectiveId;
using objective::ObjectiveSpec;
using testing::StubObjective;

using ::tarnvelde::testing::kInf;
using ::tarnvelde::testing::kNaN;

// A default view is enough here: the stub answers from its own fields, and a set base_score needs
// no labels.
data::InfoView empty_info() { return data::InfoView{}; }

TEST(TrainingPrepareIntercept, BaseScoreRepeatedPerOutputBeforeConversion) {
  config::TrainingParams p;
  p.base_score = 0.1;  // not an f32: rounded once, then converted
  StubObjective obj;
  obj.outputs = 3;
  obj.to_margin = [](std::span<float> v) {
    for (float& x : v) x = x * 2.0f;
  };
  const auto r = estimate_intercept(p, obj, empty_info(), 3);
  ASSERT_TRUE(r.has_value()) << testing::error_text(r);
  // The record holds the scores as they were before to_margin doubled them, which separates the
  // repeat step from the conversion checked next.
  EXPECT_EQ(obj.seen_base_scores, std::vector<float>(3, 0.1f));
  EXPECT_EQ(*r, std::vector<float>(3, 0.1f * 2.0f));
}

TEST(TrainingPrepareIntercept, BaseScoreRefusalUnchanged) {
  config::TrainingParams p;
  p.base_score = 7.0;
  StubObjective obj;
  obj.base_score_error = Error::invalid_parameter("base_score", "must be in (0, 1), got 7");
  const auto r = estimate_intercept(p, obj, empty_info(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), *obj.base_score_error);
  // Nothing was recorded, so a refusal has to stop the work before the objective is handed scores
  // to convert.
  EXPECT_TRUE(obj.seen_base_scores.empty());
}

TEST(TrainingPrepareIntercept, RealObjectiveBaseScore) {
  config::TrainingParams p;
  p.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0);
  auto obj = objective::build_objective_from_params(p, 1);
  ASSERT_TRUE(obj.has_value()) << testing::error_text(obj);
  p.base_score = 0.5;
  const auto ok = estimate_intercept(p, **obj, empty_info(), 1);
  ASSERT_TRUE(ok.has_value()) << testing::error_text(ok);
  EXPECT_EQ(*ok, std::vector<float>{0.0f});  // logit(0.5)
  // The logit exists only between 0 and 1. The expected error comes from the objective's own
  // check, so its wording can change without touching this test.
  p.base_score = 1.5;
  const auto refused = estimate_intercept(p, **obj, empty_info(), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (*obj)->check_base_score(1.5).error());
}

TEST(TrainingPrepareIntercept, EstimatedFromLabels) {
  config::TrainingParams p;
  StubObjective obj;
  obj.outputs = 2;
  obj.intercepts = {0.25f, -1.5f};
  const auto r = estimate_intercept(p, obj, empty_info(), 2);
  ASSERT_TRUE(r.has_value()) << testing::error_text(r);
  EXPECT_EQ(*r, obj.intercepts);
  // Estimated intercepts are margins already: they come back as given and skip the conversion.
  EXPECT_TRUE(obj.seen_base_scores.empty());

  // A single base_score is repeated for each output, but a list from the objective is not padded:
  // one value for two outputs is an error.
  obj.intercepts = {0.25f};
  const auto short_list = estimate_intercept(p, obj, empty_info(), 2);
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().to_string(),
            "dimension mismatch: objective base_margins length (expected 2, got 1)");
}

TEST(TrainingPrepareIntercept, NonFiniteIntercepts) {
  config::TrainingParams p;
  StubObjective obj;
  obj.outputs = 3;
  obj.intercepts = {1.0f, kNaN, -kInf};
  const auto estimated = estimate_intercept(p, obj, empty_info(), 3);
  ASSERT_FALSE(estimated.has_value());
  EXPECT_EQ(estimated.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(estimated.error().to_string(),
            "invalid labels: estimated intercept is not finite ([1.0, NaN, -inf]); check the labels");
  // Rebuilding the text through float_list ties the message to that formatter, while the literal
  // above pins how it prints 1.0, NaN and -inf.
  EXPECT_EQ(estimated.error().to_string(),
            "invalid labels: estimated intercept is not finite (" + model::float_list(obj.intercepts) +
                "); check the labels");

  // The user's value checked after its conversion: a margin of inf fails too.
  p.base_score = 1.0;
  obj.outputs = 2;
  obj.to_margin = [](std::span<float> v) { v[1] = kInf; };
  // The stub still holds intercepts with a NaN, yet the message below lists [1.0, inf]: a set
  // base_score bypasses them.
  const auto converted = estimate_intercept(p, obj, empty_info(), 2);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().to_string(),
            "invalid labels: estimated intercept is not finite ([1.0, inf]); check the labels");
}

TEST(TrainingPrepareEmptyModel, Fields) {
  config::TrainingParams p;
  p.objective = ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3);
  p.num_parallel_tree = 4;
  StubObjective obj;
  obj.outputs = 3;
  const model::BoostedModel m = model::BoostedModel::for_training(p, obj, 1, 7, {0.1f, 0.2f, 0.3f});
  EXPECT_EQ(m.objective(), p.objective);
  EXPECT_EQ(m.max_delta_step(), 0.0);
  EXPECT_EQ(m.num_class, 3u);
  EXPECT_EQ(m.n_outputs, 3u);
  EXPECT_EQ(m.n_targets, 1u);
  EXPECT_EQ(m.n_features, 7u);
  EXPECT_EQ(m.num_parallel_tree, 4u);
  EXPECT_EQ(m.base_score, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_TRUE(m.trees().empty());
  // Optional parts start unset rather than filled with neutral values.
  EXPECT_FALSE(m.tree_weights.has_value());
  EXPECT_FALSE(m.linear.has_value());
  EXPECT_FALSE(m.shrinkage.has_value());
  EXPECT_FALSE(m.boulevard.has_value());
  EXPECT_FALSE(m.ebm.has_value());
  EXPECT_FALSE(m.best_iteration.has_value());
  EXPECT_FALSE(m.output_transform_built());
}

TEST(TrainingPrepareEmptyModel, ObjectiveAndMaxDeltaStep) {
  StubObjective obj;
  config::TrainingParams p;
  // Multi-target squared error: no class count.
  obj.outputs = 2;
  const model::BoostedModel squared = model::BoostedModel::for_training(p, obj, 2, 3, {0.0f, 0.0f});
  // Two outputs come from two targets here, so the class count cannot be derived from n_outputs.
  EXPECT_EQ(squared.num_class, 0u);
  EXPECT_EQ(squared.n_targets, 2u);
  EXPECT_EQ(squared.n_outputs, 2u);

  obj.outputs = 1;
  p.objective = ObjectiveSpec::plain(ObjectiveId::CountPoisson);
  EXPECT_EQ(model::BoostedModel::for_training(p, obj, 1, 3, {0.0f}).max_delta_step(), 0.7);
  p.max_delta_step = config::MaxDeltaStep::unbounded();
  EXPECT_EQ(model::BoostedModel::for_training(p, obj, 1, 3, {0.0f}).max_delta_step(), 0.0);
  p.max_delta_step = config::MaxDeltaStep::bound(0.3);
  EXPECT_EQ(model::BoostedModel::for_training(p, obj, 1, 3, {0.0f}).max_delta_step(), 0.3);
  p.objective = ObjectiveSpec::plain(ObjectiveId::AbsoluteError);
  // The bound of 0.3 would otherwise carry over; once unset, the objective's default applies,
  // which is 0.0 here and 0.7 for CountPoisson.
  p.max_delta_step = config::MaxDeltaStep::unset();
  EXPECT_EQ(model::BoostedModel::for_training(p, obj, 1, 3, {0.0f}).max_delta_step(), 0.0);

  // A custom objective is kept by its own name only.
  auto custom = std::make_shared<testing::NamedObjective>("my_loss");
  p.objective = ObjectiveSpec::custom(custom);
  const model::BoostedModel stored = model::BoostedModel::for_training(p, *custom, 1, 3, {0.0f});
  EXPECT_EQ(stored.objective(), ObjectiveSpec::stored("my_loss"));
  EXPECT_EQ(stored.num_class, 0u);
}

}  // namespace
}  // namespace tarnvelde::training
