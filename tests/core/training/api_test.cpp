/*
 * Trains small models through the training entry point and checks what comes back, either the
 * finished model or the text of the refusal. Parameter pairs and a generated data set go in
 * through `train_with`, or through a `Trainer` when a test needs a round hook. Error texts are
 * compared whole, so rewording a message or reordering the checks behind it fails here. Models are
 * mostly compared by their bytes, so equality across worker counts and across split runs is exact.
 * The continued-training tests train a base model first and pass a pointer to it into the second
 * run, so the base has to stay alive until that run returns.
 */
#include "training/api.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "data/dmatrix.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training {
namespace {

using config::ParamPair;
using testing::error_of;
using testing::params_of;
using testing::regression_set;
using testing::train_with;

// Labels 0, 1, 2 for a three-class objective.
data::DMatrix three_class_set(std::size_t n) {
  // Only the features of the regression set survive; its labels are replaced below.
  data::DMatrix d = regression_set(n, 3, 17);
  std::vector<float> labels(n);
  // Cycling through the classes keeps them balanced: 150 rows give 50 of each.
  for (std::size_t r = 0; r < n; ++r) labels[r] = static_cast<float>(r % 3);
  auto m = data::DMatrix::set_labels(std::move(d), labels, 1);
  // A function that returns a value cannot use ASSERT_TRUE, so a failure here is recorded and does
  // not end the test.
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// One label target means one output, so `multi_output_tree` must fall back to scalar leaves: one
// tree per round, and a leaf vector size of 0.
TEST(TrainingEntryRefusals, OneOutputRunsTheScalarRoundUnderMultiOutputTree) {
  const data::DMatrix d = regression_set(80, 3, 2);
  auto r = train_with({{"multi_strategy", "multi_output_tree"}, {"tree_method", "hist"}, {"max_depth", 2}}, d, 2, 1);
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(r->model.trees().size(), 2u);
  EXPECT_EQ(r->model.trees()[0].size_leaf_vector, 0u);
}

// Three rounds of three classes give 3 * 3 = 9 trees, and the bytes must not depend on whether 1
// or 8 workers built them.
TEST(TrainingEntryRun, MultiClassOneTreePerOutput) {
  const data::DMatrix d = three_class_set(150);
  const std::vector<ParamPair> pairs{{"objective", "multi:softprob"}, {"num_class", 3}, {"max_depth", 2}};
  auto one = train_with(pairs, d, 3, 1);
  auto eight = train_with(pairs, d, 3, 8);
  ASSERT_TRUE(one.has_value() && eight.has_value()) << error_of(one);
  EXPECT_EQ(one->model.trees().size(), 9u);
  EXPECT_EQ(testing::model_bytes(one->model), testing::model_bytes(eight->model));
}

TEST(TrainingEntryRun, UpdateWithoutInitModelIsRefused) {
  const data::DMatrix d = regression_set(40, 2, 3);
  EXPECT_EQ(error_of(train_with({{"process_type", "update"}}, d, 1, 1)),
            Error::invalid_parameter("process_type",
                                     "`update` refreshes an existing model; use Trainer::init_model")
                .to_string());
}

// `validate` reports the same kind of result as training but builds no model, so a good setup
// reads `<ok>`.
TEST(TrainingEntryRun, ValidateChecksWithoutTraining) {
  const data::DMatrix d = regression_set(40, 2, 3);
  EXPECT_EQ(error_of(Trainer::validate(params_of({}), d)), "<ok>");
  // Eight values as 4 rows of 2 columns, with NaN marking missing cells; no labels are ever
  // attached.
  auto unlabelled = data::DMatrix::from_dense(std::vector<float>(8, 1.0f), 4, 2, std::nanf(""));
  ASSERT_TRUE(unlabelled.has_value());
  EXPECT_EQ(error_of(Trainer::validate(params_of({}), *unlabelled)),
            Error::empty_dataset("train: dtrain has no labels").to_string());
}

// Poisson has its own default of 0.7, which applies only when the parameter was not given. An
// explicit 0.0 must stay 0.0, so the resolver has to tell "unset" from "zero".
TEST(TrainingEntryRun, MaxDeltaStepResolution) {
  EXPECT_EQ(resolved_max_delta_step(params_of({{"objective", "count:poisson"}})), 0.7);
  EXPECT_EQ(resolved_max_delta_step(params_of({{"objective", "count:poisson"}, {"max_delta_step", 0.0}})), 0.0);
  EXPECT_EQ(resolved_max_delta_step(params_of({})), 0.0);
  EXPECT_EQ(resolved_max_delta_step(params_of({{"max_delta_step", 2.5}})), 2.5);
}

// Continues a three-round model for two more rounds and checks round numbers, tree weights,
// intercept and the caller's copy.
TEST(TrainingEntryContinued, FillsWeightsAndNumbersRoundsFromTheModel) {
  const data::DMatrix d = regression_set(120, 3, 4);
  auto base = train_with({{"max_depth", 2}}, d, 3, 1);
  ASSERT_TRUE(base.has_value()) << error_of(base);
  model::BoostedModel init = base->model;
  // Without stored weights the continued run must supply 1.0 for the three old trees as well as
  // for the two new ones.
  init.tree_weights.reset();
  // Copied after the reset, so the later comparison is with exactly what was handed to the
  // trainer.
  const model::BoostedModel before = init;

  const config::TrainingParams params = params_of({{"max_depth", 2}, {"nthread", 1}});
  std::vector<std::uint64_t> rounds;
  Trainer t = Trainer::on_round(testing::trainer_of(params, d, 2),
                                [&rounds](std::span<const double>, std::uint64_t round, const EvalHistory*) {
                                  rounds.push_back(round);
                                  // Returning false lets training go on.
                                  return false;
                                });
  // Only the address is stored, so `init` must outlive the call to `train`.
  t.init_model = &init;
  auto r = Trainer::train(std::move(t));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  // Numbering goes on from the model: it already holds rounds 0 to 2, so the hook sees 3 and 4.
  EXPECT_EQ(rounds, (std::vector<std::uint64_t>{3, 4}));
  ASSERT_EQ(r->model.trees().size(), 5u);
  ASSERT_TRUE(r->model.tree_weights.has_value());
  EXPECT_EQ(*r->model.tree_weights, std::vector<float>(5, 1.0f));
  EXPECT_EQ(r->model.base_score, init.base_score);  // no base_score given: kept
  EXPECT_EQ(testing::model_bytes(init), testing::model_bytes(before));  // caller's model untouched
  // The new rounds continue from the old margins: the fit improves.
  EXPECT_LT(testing::margin_rmse(r->model, d, true), testing::margin_rmse(base->model, d, true));
}

TEST(TrainingEntryContinued, MismatchesInOrder) {
  const data::DMatrix d = regression_set(80, 3, 5);
  const data::DMatrix wider = regression_set(80, 4, 5);
  auto base = train_with({{"max_depth", 2}}, d, 2, 1);
  ASSERT_TRUE(base.has_value()) << error_of(base);
  auto shrunk = train_with({{"max_depth", 2}, {"model_shrink_rate", 0.1}}, d, 2, 1);
  ASSERT_TRUE(shrunk.has_value()) << error_of(shrunk);

  // The data and model members are references, so the sets and base models above must outlive the
  // table.
  struct Case {
    const char* name;
    std::vector<ParamPair> pairs;
    const data::DMatrix& data;
    const model::BoostedModel& init;
    std::string want;
  };
  // Each row breaks one rule. The first two are mirror images: a model that was trained with
  // shrinkage under default parameters, then an ordinary model with shrinkage requested for the
  // new run. In the feature count row, 3 is the model's count and 4 the data's.
  const Case cases[] = {
      {"shrunk model", {}, d, shrunk->model,
       Error::incompatible_model("init_model", "a model trained with model shrinkage cannot be trained further")
           .to_string()},
      {"shrinkage requested", {{"model_shrink_rate", 0.1}}, d, base->model,
       Error::invalid_parameter("model_shrink_rate", "model shrinkage is not supported with continued training")
           .to_string()},
      {"gblinear on trees", {{"booster", "gblinear"}}, d, base->model,
       Error::incompatible_model("booster", "a tree model cannot be trained further with booster=gblinear")
           .to_string()},
      {"objective", {{"objective", "reg:pseudohubererror"}}, d, base->model,
       Error::incompatible_model("objective",
                                 "`reg:pseudohubererror` does not match the model's objective `reg:squarederror`")
           .to_string()},
      {"feature count", {}, wider, base->model,
       Error::dimension_mismatch("continued-training feature count", 3, 4).to_string()},
      {"parallel trees", {{"num_parallel_tree", 2}}, d, base->model,
       Error::incompatible_model("num_parallel_tree", "2 does not match the model's num_parallel_tree 1")
           .to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(train_with(c.pairs, c.data, 1, 1, &c.init)), c.want);
  }
}

// With approx, a constant hessian and gradient-based sampling the continued
// run bins the data as round 0 of a fresh run did, so splitting a run in
// two gives the same trees.
TEST(TrainingEntryContinued, SplitRunEqualsOneRun) {
  const data::DMatrix d = regression_set(300, 3, 9);
  const std::vector<ParamPair> pairs{{"tree_method", "approx"},
                                     {"sampling_method", "gradient_based"},
                                     {"subsample", 0.5},
                                     {"max_depth", 3}};
  auto whole = train_with(pairs, d, 3, 1);
  auto first = train_with(pairs, d, 1, 1);
  ASSERT_TRUE(whole.has_value() && first.has_value()) << error_of(whole);
  // One round plus two more on top of it; the result holds the first run's tree too, so it can be
  // compared with the three-round model as a whole.
  auto rest = train_with(pairs, d, 2, 1, &first->model);
  ASSERT_TRUE(rest.has_value()) << error_of(rest);
  EXPECT_EQ(testing::model_bytes(rest->model), testing::model_bytes(whole->model));
}

// A model of zero rounds has no trees that could conflict with the new setting, so
// `num_parallel_tree` 2 is taken over here, while the same change is refused for a model that has
// trees.
TEST(TrainingEntryContinued, EmptyModelTakesAnyParallelTreeCount) {
  const data::DMatrix d = regression_set(80, 3, 5);
  auto empty = train_with({}, d, 0, 1);
  ASSERT_TRUE(empty.has_value()) << error_of(empty);
  auto r = train_with({{"num_parallel_tree", 2}, {"max_depth", 2}}, d, 1, 1, &empty->model);
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(r->model.trees().size(), 2u);
  EXPECT_EQ(r->model.num_parallel_tree, 2u);
}

TEST(TrainingEntryCheck, InvalidModelIsWrapped) {
  const data::DMatrix d = regression_set(40, 2, 6);
  auto r = train_with({{"max_depth", 2}}, d, 1, 1);
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(error_of(check_trained_model(r->model)), "<ok>");
  // Damage a copy, so that the model that just passed the check stays intact.
  model::BoostedModel broken = r->model;
  broken.trees_mut()[0].nodes[0].left = 99;  // a child outside the tree
  const auto inner = broken.validate();
  // The error may only be read once validation is known to have failed.
  ASSERT_FALSE(inner.has_value());
  const auto* format = inner.error().get_if<Error::ModelFormat>();
  // A model format error contributes its bare message, because the wrapper is itself a model
  // format error and would otherwise repeat the prefix. Other kinds contribute their full text.
  const std::string inner_text = format ? format->message : inner.error().to_string();
  EXPECT_EQ(error_of(check_trained_model(broken)),
            Error::model_format("training produced an invalid model: " + inner_text).to_string());
}

}  // namespace
}  // namespace tarnvelde::training
