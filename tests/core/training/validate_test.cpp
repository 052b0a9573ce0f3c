/*
 * Fixes which training requests are refused, with what wording and in what order. Most cases live
 * in one table: each starts from a valid Request, changes a few settings, and compares the text of
 * validate_training's status with the expected one. Cases with two faults at once pin the order of
 * the checks, since only the first fault is reported. The later tests look at error kinds and call
 * the single checks directly, where limits such as the row count could not be reached with a real
 * matrix.
 */
#include "training/validate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/in_dataset.hpp"
#include "objective/choice.hpp"
#include "training/context.hpp"
#include "training/training_stub.hpp"

namespace tarnvelde::training {
namespace {

using config::BoosterKind;
using config::MonotoneDirection;
using objective::ObjectiveId;
using objective::ObjectiveSpec;
using testing::labelled_matrix;
using testing::plain_matrix;
using testing::status_text;
using testing::StubObjective;

// A training request: 4 rows x 2 columns with one label column, no
// evaluation sets, a stub objective of one output named reg:squarederror.
struct Request {
  config::TrainingParams params;
  // Labels are 0, 1, 0, 1, so the default request also suits objectives that want binary labels.
  data::DMatrix dtrain = labelled_matrix(4, 2);
  std::vector<data::DMatrix> eval_matrices;
  std::vector<std::string> eval_names;
  std::optional<std::uint64_t> early_stopping_rounds;
  StubObjective objective;

  // The two vectors are filled together because evals() pairs them by index.
  void add_eval(data::DMatrix m, std::string name) {
    eval_matrices.push_back(std::move(m));
    eval_names.push_back(std::move(name));
  }
  // The result points into eval_matrices, so it is built only once the setup is complete: a later
  // add_eval could move the matrices and leave the pointers dangling.
  std::vector<EvalSet> evals() const {
    std::vector<EvalSet> out;
    for (std::size_t i = 0; i < eval_matrices.size(); ++i) out.push_back({&eval_matrices[i], eval_names[i]});
    return out;
  }
  Status run() const {
    // Held in a local so that the list lives through the whole call.
    const std::vector<EvalSet> e = evals();
    return validate_training(params, dtrain, e, early_stopping_rounds, objective);
  }
};

// One row of the table: a change to the valid request and the status text it has to produce.
struct Case {
  const char* label;
  std::function<void(Request&)> setup;
  const char* expected;  // "<ok>" or the error text
};

// Query bagging that passes the parameters' own check, which refuses it for reg:squarederror. The
// group checks on the training data are reached only this way. The stub is renamed to agree with
// the parameters.
void ranking_query_bagging(Request& r) {
  r.params.objective = ObjectiveSpec::ranking(ObjectiveId::RankNdcg, 32);
  r.params.bagging_by_query = 0.5;
  r.objective.stub_name = "rank:ndcg";
}

// Sets the objective in the parameters and the stub's name together, so that both describe
// binary:logistic and the cases differ in their labels alone.
void balanced_bagging(Request& r) {
  r.params.objective = ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0);
  r.params.balanced_bagging = config::BalancedBagging{0.5, 0.5};
  r.objective.stub_name = "binary:logistic";
}

// The stub keeps its default name, reg:squarederror, the one objective this booster accepts; a
// case below changes it to see the refusal.
void boulevard(Request& r) { r.params.booster = config::Booster::boulevard({}); }

// The two switches are independent: one turns on the booster's own stopping rule, the other its
// Boulevard variant. With both off it is a plain ebm request.
void ebm(Request& r, bool early_stopping = false, bool boulevard_variant = false) {
  config::EbmSettings s;
  if (early_stopping) s.ebm_early_stopping = config::EbmEarlyStopping{5, 1e-5};
  s.ebm_boulevard = boulevard_variant;
  r.params.booster = config::Booster::ebm(s);
}

// A case that combines faults expects the message of the check that runs first, so moving a check
// in validate_training can break cases whose own rule has not changed.
const Case kCases[] = {
    {"a plain request passes", [](Request&) {}, "<ok>"},
    {"the parameters' own check comes first",
     [](Request& r) {
       r.params.bagging_by_query = 0.5;  // refused for reg:squarederror
       // A second fault, as there is no evaluation set; its message would appear if the parameters
       // were checked later.
       r.early_stopping_rounds = 3;
     },
     "invalid parameter `bagging_by_query`: query bagging needs a `rank:*` objective, not `reg:squarederror`"},
    // multi_output_tree
    {"multi_output_tree with exact",
     [](Request& r) {
       r.params.multi_strategy = config::MultiStrategy::MultiOutputTree;
       // The stub has one output here, so the tree method is refused whatever the number of
       // outputs, unlike the device in the GPU cases.
       r.params.tree_method = config::TreeMethod::Exact;
     },
     "invalid parameter `multi_strategy`: `multi_output_tree` requires `tree_method=hist` (or `auto`)"},
    {"multi_output_tree with approx before early stopping",
     [](Request& r) {
       r.params.multi_strategy = config::MultiStrategy::MultiOutputTree;
       r.params.tree_method = config::TreeMethod::Approx;
       // Also a fault without evaluation sets, but the tree method is reported first.
       r.early_stopping_rounds = 2;
     },
     "invalid parameter `multi_strategy`: `multi_output_tree` requires `tree_method=hist` (or `auto`)"},
    {"multi_output_tree on the GPU backend with three outputs",
     [](Request& r) {
       r.params.multi_strategy = config::MultiStrategy::MultiOutputTree;
       r.params.device = config::Device::Gpu;
       // More than one output is what makes the device a problem; the next case has the same
       // settings with one output and passes.
       r.objective.outputs = 3;
     },
     "invalid parameter `device`: `gpu` does not support `multi_strategy = multi_output_tree` (the "
     "vector-leaf builder has its own histogram loop)"},
    {"multi_output_tree on the GPU backend with one output passes",
     [](Request& r) {
       r.params.multi_strategy = config::MultiStrategy::MultiOutputTree;
       r.params.device = config::Device::Gpu;
     },
     "<ok>"},
    {"gblinear skips the multi_output_tree checks",
     [](Request& r) {
       // With the default booster, the exact method below would be refused. The linear booster
       // grows no trees, so the tree strategy does not matter to it.
       r.params.booster = config::Booster::gblinear();
       r.params.multi_strategy = config::MultiStrategy::MultiOutputTree;
       r.params.tree_method = config::TreeMethod::Exact;
       r.objective.outputs = 3;
     },
     "<ok>"},
    // early stopping
    {"early stopping without evaluation sets",
     [](Request& r) {
       r.early_stopping_rounds = 5;
       r.dtrain = plain_matrix(4, 2);  // no labels either: reported later
     },
     "invalid parameter `early_stopping_rounds`: requires at least one evaluation dataset"},
    {"early stopping with an evaluation set passes",
     [](Request& r) {
       r.early_stopping_rounds = 5;
       // Three rows against four in training: row counts may differ between the sets, while column
       // counts may not.
       r.add_eval(labelled_matrix(3, 2), "valid");
     },
     "<ok>"},
    // query bagging
    {"query bagging without groups",
     [](Request& r) { ranking_query_bagging(r); },
     "invalid group_sizes: `bagging_by_query` requires query group sizes on the training dataset"},
    {"query bagging with one group of all rows passes",
     [](Request& r) {
       ranking_query_bagging(r);
       // One group of five rows, the offsets {0, 5} in the terms of check_query_groups.
       r.dtrain = testing::with_groups(labelled_matrix(5, 2), {5});
     },
     "<ok>"},
    // labels of dtrain
    {"dtrain without labels",
     [](Request& r) { r.dtrain = plain_matrix(4, 2); },
     "empty dataset: train: dtrain has no labels"},
    {"dtrain without labels passes when none are needed",
     [](Request& r) {
       r.dtrain = plain_matrix(4, 2);
       // This switch alone turns the refusal of the case above into a pass.
       r.objective.labels_needed = false;
     },
     "<ok>"},
    // balanced bagging
    {"balanced bagging with 0.0 and 1.0 passes",
     [](Request& r) {
       balanced_bagging(r);
       r.dtrain = testing::with_labels(plain_matrix(4, 2), {0.0f, 1.0f, 1.0f, 0.0f});
     },
     "<ok>"},
    {"balanced bagging with a label 0.5",
     [](Request& r) {
       balanced_bagging(r);
       // One value between the classes is enough; being within 0 and 1 does not help.
       r.dtrain = testing::with_labels(plain_matrix(4, 2), {0.0f, 1.0f, 0.5f, 0.0f});
     },
     "invalid labels: balanced bagging requires labels exactly 0 or 1"},
    {"balanced bagging with two label columns fails before the labels are read",
     [](Request& r) {
       balanced_bagging(r);
       // Two rows with two columns each. The values 0.5 and 2.0 would be refused as well, so the
       // message shows that the columns are counted first.
       r.dtrain = testing::with_labels(plain_matrix(2, 2), {0.5f, 1.0f, 0.0f, 2.0f}, 2);
     },
     "invalid labels: balanced bagging requires exactly one label column"},
    {"balanced bagging without labels",
     [](Request& r) {
       balanced_bagging(r);
       r.dtrain = plain_matrix(4, 2);
       // Without this the general check for missing labels would answer first, and balanced
       // bagging's own message would not be reached.
       r.objective.labels_needed = false;
     },
     "empty dataset: train: balanced bagging requires binary labels"},
    // data sets against the training shape
    {"an evaluation set without labels is named by its own name",
     [](Request& r) {
       // A valid set comes first, so the name in the message has to be that of the failing set and
       // not simply the first one.
       r.add_eval(labelled_matrix(3, 2), "first");
       r.add_eval(plain_matrix(3, 2), "holdout");
     },
     "invalid labels in dataset `holdout`: missing; the objective needs labels"},
    {"an evaluation set without labels passes when none are needed",
     [](Request& r) {
       r.objective.labels_needed = false;
       r.add_eval(plain_matrix(3, 2), "holdout");
     },
     "<ok>"},
    {"an evaluation set with another target count",
     [](Request& r) { r.add_eval(labelled_matrix(3, 2, 2), "valid"); },
     "dimension mismatch: labels length (n_rows * training n_targets) (expected 3, got 6)"},
    {"an evaluation set with another column count",
     [](Request& r) { r.add_eval(labelled_matrix(3, 5), "valid"); },
     "dimension mismatch: dataset feature count (expected 2, got 5)"},
    {"base margins of one per row pass for three outputs",
     [](Request& r) {
       r.objective.outputs = 3;
       // Four values for four rows: one margin per row is accepted however many outputs there are.
       r.dtrain = testing::with_base_margin(labelled_matrix(4, 2), 4);
     },
     "<ok>"},
    {"base margins of rows x outputs pass",
     [](Request& r) {
       r.objective.outputs = 3;
       // The full form, 4 rows x 3 outputs = 12 values.
       r.dtrain = testing::with_base_margin(labelled_matrix(4, 2), 12);
     },
     "<ok>"},
    {"base margins of another length name rows x outputs",
     [](Request& r) {
       r.objective.outputs = 3;
       // Eight is neither 4 nor 12. The message gives only the full length, although one value per
       // row would pass too.
       r.dtrain = testing::with_base_margin(labelled_matrix(4, 2), 8);
     },
     "dimension mismatch: base_margin length (expected 12, got 8)"},
    {"an evaluation set's base margins are checked too",
     [](Request& r) {
       r.objective.outputs = 2;
       // For this set the lengths follow from its own 3 rows: 3 or 3 x 2 = 6 would pass, 9 does
       // not.
       r.add_eval(testing::with_base_margin(labelled_matrix(3, 2), 9), "valid");
     },
     "dimension mismatch: base_margin length (expected 6, got 9)"},
    {"the objective's label refusal receives the data set's name",
     [](Request& r) { r.objective.label_error = Error::invalid_data("labels", "must be positive"); },
     "invalid labels in dataset `dtrain`: must be positive"},
    // constraints
    {"monotone constraints shorter than the features pass",
     [](Request& r) { r.params.monotone_constraints = {MonotoneDirection::Increasing}; },
     "<ok>"},
    {"monotone constraints longer than the features",
     [](Request& r) {
       // Three entries for two features. A shorter list passes, as the case above shows, so only
       // the excess is refused.
       r.params.monotone_constraints = {MonotoneDirection::Increasing, MonotoneDirection::None,
                                        MonotoneDirection::Decreasing};
     },
     "invalid parameter `monotone_constraints`: contains more entries than the training matrix has features"},
    {"an interaction group naming feature n",
     [](Request& r) { r.params.interaction_constraints = {{0, 1}, {1, 2}}; },
     "feature index 2 out of bounds (num_features = 2)"},
    {"an empty interaction group before a later bad index",
     [](Request& r) { r.params.interaction_constraints = {{0}, {}, {7}}; },
     "invalid parameter `interaction_constraints`: constraint groups cannot be empty"},
    // booster options
    {"gblinear with feature weights",
     [](Request& r) {
       r.params.booster = config::Booster::gblinear();
       // The weights are all 1.0, so it is their presence that is refused, not their values.
       r.dtrain = testing::with_feature_weights(labelled_matrix(4, 2));
     },
     "invalid feature_weights: gblinear does not sample columns"},
    {"gbtree with feature weights passes",
     [](Request& r) { r.dtrain = testing::with_feature_weights(labelled_matrix(4, 2)); },
     "<ok>"},
    {"boulevard with row weights 1.0 passes",
     [](Request& r) {
       boulevard(r);
       // Here the values count: weights that are all 1 change nothing and are accepted, and the
       // next but one case alters a single weight.
       r.dtrain = testing::with_weights(labelled_matrix(4, 2), {1.0f, 1.0f, 1.0f, 1.0f});
     },
     "<ok>"},
    {"boulevard without weights passes", [](Request& r) { boulevard(r); }, "<ok>"},
    {"boulevard with a weight 2.0",
     [](Request& r) {
       boulevard(r);
       r.dtrain = testing::with_weights(labelled_matrix(4, 2), {1.0f, 2.0f, 1.0f, 1.0f});
     },
     "invalid weights: `booster = boulevard`: row weights other than 1 are not supported"},
    {"boulevard with early stopping",
     [](Request& r) {
       boulevard(r);
       r.early_stopping_rounds = 2;
       // Satisfies the general rule that early stopping needs an evaluation set, so the booster's
       // own refusal is the one reported.
       r.add_eval(labelled_matrix(3, 2), "valid");
     },
     "invalid parameter `early_stopping_rounds`: `booster = boulevard`: the model averages every round, so "
     "it cannot stop at a best iteration"},
    {"boulevard with another objective",
     [](Request& r) {
       boulevard(r);
       r.objective.stub_name = "reg:absoluteerror";
     },
     "invalid parameter `objective`: `booster = boulevard`: supports reg:squarederror only, got "
     "`reg:absoluteerror`"},
    {"boulevard with two label columns",
     [](Request& r) {
       boulevard(r);
       r.dtrain = labelled_matrix(4, 2, 2);
     },
     "invalid labels: `booster = boulevard`: needs one label column, got 2"},
    {"boulevard with base margins on an evaluation set",
     [](Request& r) {
       boulevard(r);
       // Has no margins and passes, so the message has to name the second set.
       r.add_eval(labelled_matrix(3, 2), "first");
       // Three margins for three rows is a valid length, which leaves the booster's rule as the
       // only reason to refuse.
       r.add_eval(testing::with_base_margin(labelled_matrix(3, 2), 3), "second");
     },
     "invalid base_margin in dataset `second`: `booster = boulevard`: base margins are not supported"},
    {"ebm with both early stopping rules",
     [](Request& r) {
       ebm(r, true);
       r.early_stopping_rounds = 2;
       // Rules out the message about a missing evaluation set, leaving the clash of the two
       // stopping rules.
       r.add_eval(labelled_matrix(3, 2), "valid");
     },
     "invalid parameter `early_stopping_rounds`: `booster = ebm`: cannot be combined with "
     "`ebm_early_stopping_rounds`: the two stopping rules would pick different models"},
    {"ebm with two label columns",
     [](Request& r) {
       ebm(r);
       r.dtrain = labelled_matrix(4, 2, 2);
     },
     "invalid labels: `booster = ebm`: needs one label column, got 2"},
    {"ebm with a multi-output objective",
     [](Request& r) {
       ebm(r);
       // The output count is what breaks the rule; the name set below only appears in the message.
       r.objective.outputs = 3;
       r.objective.stub_name = "multi:softprob";
     },
     "invalid parameter `objective`: `booster = ebm`: needs a single-output objective, got `multi:softprob`"},
    {"ebm with base margins",
     [](Request& r) {
       ebm(r);
       // A valid length again, one value per row, so the length check cannot be what fails.
       r.dtrain = testing::with_base_margin(labelled_matrix(4, 2), 4);
     },
     "invalid base_margin: `booster = ebm`: base margins are not supported: the terms and their centering "
     "assume the intercept alone"},
    {"ebm early stopping with query groups",
     [](Request& r) {
       // Neither setting is refused alone: the next case keeps the same groups without early
       // stopping and passes.
       ebm(r, true);
       r.dtrain = testing::with_groups(labelled_matrix(4, 2), {2, 2});
     },
     "invalid parameter `ebm_early_stopping_rounds`: `booster = ebm`: early stopping scores each bag's "
     "held-out rows, which split the query groups; not supported with query groups"},
    {"ebm with query groups but no early stopping passes",
     [](Request& r) {
       ebm(r);
       r.dtrain = testing::with_groups(labelled_matrix(4, 2), {2, 2});
     },
     "<ok>"},
    {"ebm with feature weights",
     [](Request& r) {
       ebm(r);
       r.dtrain = testing::with_feature_weights(labelled_matrix(4, 2));
     },
     "invalid feature_weights: `booster = ebm` does not sample columns"},
    {"the Boulevard ebm runs the Boulevard checks under its own label",
     [](Request& r) {
       // Early stopping off, Boulevard variant on. The weight rule is the same as for the
       // boulevard booster, but the message starts with `ebm_boulevard`.
       ebm(r, false, true);
       r.dtrain = testing::with_weights(labelled_matrix(4, 2), {1.0f, 1.0f, 2.0f, 1.0f});
     },
     "invalid weights: `ebm_boulevard`: row weights other than 1 are not supported"},
    // model shrinkage
    {"model shrinkage with base margins on dtrain",
     [](Request& r) {
       r.params.model_shrink = config::ModelShrink{0.01, config::ShrinkMode::Constant};
       r.dtrain = testing::with_base_margin(labelled_matrix(4, 2), 4);
       // Both data sets carry margins; the message names dtrain, so the training data is looked at
       // before the evaluation sets.
       r.add_eval(testing::with_base_margin(labelled_matrix(3, 2), 3), "valid");
     },
     "invalid base_margin in dataset `dtrain`: model shrinkage (`model_shrink_rate`) is not supported with "
     "a `base_margin`"},
    {"posterior sampling with base margins on an evaluation set",
     [](Request& r) {
       // No shrink rate is set here: posterior sampling alone brings in the ban on margins, with
       // the same wording.
       r.params.posterior_sampling = true;
       r.add_eval(labelled_matrix(3, 2), "first");
       r.add_eval(testing::with_base_margin(labelled_matrix(3, 2), 3), "second");
     },
     "invalid base_margin in dataset `second`: model shrinkage (`model_shrink_rate`) is not supported with "
     "a `base_margin`"},
    {"base margins without shrinkage pass",
     [](Request& r) { r.dtrain = testing::with_base_margin(labelled_matrix(4, 2), 4); },
     "<ok>"},
};

TEST(TrainingValidateRequest, ChecksInOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own request, so no setting leaks from one into the next.
    Request r;
    c.setup(r);
    EXPECT_EQ(status_text(r.run()), c.expected);
  }
}

TEST(TrainingValidateRequest, ErrorKinds) {
  // The texts above fix the wording; the kinds decide the Python exception.
  Request no_labels;
  no_labels.dtrain = plain_matrix(4, 2);
  ASSERT_FALSE(no_labels.run());
  EXPECT_EQ(no_labels.run().error().kind(), Error::Kind::EmptyDataset);

  Request bad_group;
  // Index 2 is the first one outside a matrix with features 0 and 1.
  bad_group.params.interaction_constraints = {{2}};
  // The status is kept in a variable because get_if returns a pointer into its error, which has to
  // stay alive for the checks below.
  const Status refused = bad_group.run();
  ASSERT_FALSE(refused);
  const auto* oob = refused.error().get_if<Error::FeatureOutOfBounds>();
  // Stops the test here if the error is of another kind, before the pointer is used.
  ASSERT_TRUE(oob != nullptr);
  EXPECT_EQ(oob->index, 2u);
  EXPECT_EQ(oob->num_features, 2u);
}

TEST(TrainingValidateRequest, ParameterErrorUnchanged) {
  Request r;
  r.params.bagging_by_query = 0.5;
  // The parameters are checked once on their own and once as part of the request. Comparing the
  // error objects, not just their texts, shows that nothing is added on the way.
  const Status own = r.params.validate();
  ASSERT_FALSE(own);
  const Status got = r.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), own.error());
}

// Offsets mark where groups begin, with the row count as the last entry: {0, 3, 5} means rows 0 to
// 2 and rows 3 to 4. A valid list starts at 0, rises strictly and ends at the row count.
TEST(TrainingValidateQueryGroups, Offsets) {
  struct GroupCase {
    // An absent list and an empty list are different inputs: the empty one gets the message about
    // covering all rows, the absent one the message checked after the loop.
    std::optional<std::vector<std::uint64_t>> offsets;
    std::size_t rows;
    bool ok;
  };
  const GroupCase cases[] = {
      {std::vector<std::uint64_t>{0, 5}, 5, true},
      {std::vector<std::uint64_t>{0, 3, 5}, 5, true},
      {std::vector<std::uint64_t>{0, 3, 3, 5}, 5, false},  // an empty group
      {std::vector<std::uint64_t>{1, 5}, 5, false},        // not from row 0
      {std::vector<std::uint64_t>{0, 4}, 5, false},        // not to the last row
      {std::vector<std::uint64_t>{0, 4, 3, 5}, 5, false},  // decreasing
      {std::vector<std::uint64_t>{}, 5, false},
  };
  for (const GroupCase& c : cases) {
    std::optional<std::span<const std::uint64_t>> view;
    if (c.offsets) view = std::span<const std::uint64_t>(*c.offsets);
    // For {0, 4, 3, 5} both ends are right, so only comparing neighbouring offsets finds the
    // fault.
    const Status s = check_query_groups(view, c.rows);
    EXPECT_EQ(status_text(s),
              c.ok ? "<ok>"
                   : "invalid group_sizes: `bagging_by_query` requires non-empty query groups covering all "
                     "training rows");
  }
  EXPECT_EQ(status_text(check_query_groups(std::nullopt, 5)),
            "invalid group_sizes: `bagging_by_query` requires query group sizes on the training dataset");
}

TEST(TrainingValidateRowCount, U32Limit) {
  // Held in 64 bits, so that kLimit + 1 below is 4294967296 and does not wrap to 0.
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  // The limit itself is still allowed.
  EXPECT_TRUE(check_row_count(kLimit, "dtrain"));
  EXPECT_TRUE(check_row_count(1, "valid"));
  const Status train = check_row_count(kLimit + 1, "dtrain");
  ASSERT_FALSE(train);
  EXPECT_EQ(train.error().kind(), Error::Kind::InvalidData);
  // For dtrain the message names the training data directly; any other name, as in the next check,
  // is reported as an evaluation set with that name.
  EXPECT_EQ(train.error().to_string(),
            "invalid dtrain: 4294967296 rows exceed the 4294967295 rows a training set may hold");
  EXPECT_EQ(status_text(check_row_count(std::numeric_limits<std::uint64_t>::max(), "valid")),
            "invalid evaluation set in dataset `valid`: 18446744073709551615 rows exceed the 4294967295 "
            "rows a training set may hold");
}

TEST(TrainingValidateTreesPerIteration, Overflow) {
  EXPECT_TRUE(check_trees_per_iteration(65536, 1000));
  // 2^32 x 2^31 = 2^63 still fits in an unsigned 64-bit number.
  EXPECT_TRUE(check_trees_per_iteration(std::uint64_t{1} << 32, std::uint64_t{1} << 31));
  // 2^32 x 2^32 = 2^64 would wrap to 0 in 64 bits, so a plain product would look harmless; the
  // check has to notice the overflow itself.
  EXPECT_EQ(status_text(check_trees_per_iteration(std::uint64_t{1} << 32, std::uint64_t{1} << 32)),
            "invalid parameter `num_parallel_tree`: 4294967296 parallel trees for 4294967296 outputs "
            "overflow the trees per iteration");
}

TEST(TrainingValidateLabels, DtrainAgainstItself) {
  StubObjective obj;
  obj.outputs = 2;
  // The training set supplies its own target count, so two label columns pass here, whereas in an
  // evaluation set they would have to match the training data.
  EXPECT_TRUE(check_dtrain_labels(obj, labelled_matrix(4, 3, 2)));
  // Called directly, this check names the data set; the full request reports the same lack of
  // labels as an empty dataset instead.
  EXPECT_EQ(status_text(check_dtrain_labels(obj, plain_matrix(4, 3))),
            "invalid labels in dataset `dtrain`: missing; the objective needs labels");
  // 4 rows x 2 outputs = 8. Twelve is rows x columns, which must not be taken for a valid length.
  EXPECT_EQ(status_text(check_dtrain_labels(obj, testing::with_base_margin(labelled_matrix(4, 3), 12))),
            "dimension mismatch: base_margin length (expected 8, got 12)");
}

TEST(TrainingValidateLabels, ObjectiveErrorsKeepTheirOwnNames) {
  StubObjective obj;
  // Agrees with the matrix below and the stub's single output, so the shape checks pass and the
  // objective's own error is what comes back.
  const TrainingShape shape{1, 2, 1};
  const data::DMatrix m = labelled_matrix(3, 2);
  // The error already carries a data set name, and "valid" must not replace it.
  obj.label_error = Error::invalid_data_in("labels", "other", "already named");
  EXPECT_EQ(status_text(validate_labels_and_margins(obj, m, shape, "valid")),
            "invalid labels in dataset `other`: already named");
  // A parameter error has no place for a data set name, so it comes back as it was.
  obj.label_error = Error::invalid_parameter("objective", "not this one");
  EXPECT_EQ(status_text(validate_labels_and_margins(obj, m, shape, "valid")),
            "invalid parameter `objective`: not this one");
}

TEST(TrainingValidateInDataset, AttachesOnlyToUnnamedInvalidData) {
  EXPECT_EQ(error::in_dataset(Error::invalid_data("labels", "x"), "valid").to_string(),
            "invalid labels in dataset `valid`: x");
  // A name given where the error arose wins over the one attached later.
  EXPECT_EQ(error::in_dataset(Error::invalid_data_in("labels", "train", "x"), "valid").to_string(),
            "invalid labels in dataset `train`: x");
  // Not an invalid-data error, so it has to come back equal to the original.
  const Error other = Error::dimension_mismatch("labels", 3, 4);
  EXPECT_EQ(error::in_dataset(other, "valid"), other);
}

TEST(TrainingValidateConstraints, FeatureCount) {
  config::TrainingParams p;
  p.monotone_constraints = {MonotoneDirection::Increasing, MonotoneDirection::Decreasing};
  // As many entries as features is the longest list allowed; the same list fails for one feature.
  EXPECT_TRUE(validate_constraints(p, 2));
  EXPECT_FALSE(validate_constraints(p, 1));
  // Cleared so that the interaction groups alone decide the results below.
  p.monotone_constraints.clear();
  p.interaction_constraints = {{0, 3}};
  // The highest index, 3, needs at least four features; with three it is the first one out of
  // range.
  EXPECT_TRUE(validate_constraints(p, 4));
  EXPECT_EQ(status_text(validate_constraints(p, 3)), "feature index 3 out of bounds (num_features = 3)");
}

TEST(TrainingValidateBoosterOptions, UpdateWithFeatureWeights) {
  config::TrainingParams p;
  p.process_type = config::Process::update(true);
  StubObjective obj;
  const data::DMatrix m = testing::with_feature_weights(labelled_matrix(4, 2));
  // Calls the booster check on its own, with no evaluation sets and no early stopping, so the
  // feature weights are the only thing it can object to.
  EXPECT_EQ(status_text(validate_booster_options(p, m, {}, std::nullopt, obj)),
            "invalid feature_weights: `process_type=update` does not sample columns");
}

}  // namespace
}  // namespace tarnvelde::training
