/*
 * Pins the result of BoostedModel::validate, down to the exact message, and the assembly of a
 * model from its stored, unchecked form. The table-driven tests hand a valid base model and a list
 * of edits to run_edits, which applies one edit to a fresh copy and compares the outcome. Models
 * broken in several places at once fix the order of the checks. The limits of the compact encoding
 * are tested on hand-made tree sizes fed to a running counter. The closing tests send unchecked
 * records through from_unchecked, which fills in defaults and reports validation errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/compact_limits.hpp"
#include "model/model_fixtures.hpp"
#include "model/unchecked.hpp"
#include "objective/factory.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::model {
namespace {

using testing::scalar_model;
using testing::stump;

using ::tarnvelde::testing::kNaN;

std::string validate_text(const BoostedModel& m) {
  auto r = m.validate();
  return r ? std::string("<ok>") : r.error().to_string();
}

// An edit may also replace the whole model, in which case nothing of the base survives and the row
// stands by itself. Rows that need another shape, such as 7 trees, do this.
struct Edit {
  const char* what;
  std::function<void(BoostedModel&)> apply;
  std::string want;  // "<ok>" when the edited model is valid
};

void run_edits(const BoostedModel& base, std::span<const Edit> edits) {
  // A row can blame its edit only if the unedited base is valid. The assertion returns from this
  // helper alone, so the calling test goes on after it.
  ASSERT_EQ(validate_text(base), "<ok>");
  for (const Edit& e : edits) {
    BoostedModel m = base;
    e.apply(m);
    EXPECT_EQ(validate_text(m), e.want) << e.what;
  }
}

// A valid multi-output model: 3 outputs, npt 2, 2 rounds, weights.
BoostedModel three_output_model() {
  // 3 outputs x 2 parallel trees make 6 trees per round, so 12 trees are 2 rounds and
  // best_iteration 1 below is the last one allowed.
  BoostedModel m = scalar_model(12, 3, 2);
  m.tree_weights = std::vector<float>(12, 0.5f);
  m.best_iteration = 1;
  return m;
}

TEST(ModelValidate, FeatureCountIsCheckedFirst) {
  BoostedModel empty(testing::squared_error(), 0.0);
  EXPECT_EQ(validate_text(empty), "model format error: model has an invalid feature count");
  // Broken in every later step as well.
  BoostedModel broken = scalar_model(7, 1, 2);
  // The 7 trees already leave half a round at 2 per round; the edits add zero outputs, a NaN
  // intercept and one weight for seven trees. The feature count is still the fault reported.
  broken.n_features = 0;
  broken.n_outputs = 0;
  broken.base_score = {kNaN};
  broken.tree_weights = std::vector<float>{1.0f};
  EXPECT_EQ(validate_text(broken), "model format error: model has an invalid feature count");
}

TEST(ModelValidate, OutputLayout) {
  const auto layout = [](const char* tail) { return std::string("model format error: invalid output layout: ") + tail; };
  const std::string seven = layout("1 outputs, num_class 0, num_parallel_tree 2, 7 trees");
  const std::string class3 = layout("1 outputs, num_class 3, num_parallel_tree 1, 1 trees");
  const std::string vec2 = layout("2 outputs, num_class 0, num_parallel_tree 1, 2 trees");
  const std::string scalar3 = layout("1 outputs, num_class 0, num_parallel_tree 1, 2 trees");
  // num_class 1 passes with 3 outputs, while num_class 3 on the single-output base fails, so a
  // class count above 1 has to agree with the outputs.
  const Edit edits[] = {
      {"num_class 1 with 3 outputs", [](BoostedModel& m) { m = three_output_model(); m.num_class = 1; }, "<ok>"},
      {"num_class 3 with 3 outputs",
       [](BoostedModel& m) {
         m = three_output_model();
         // Three classes account for the three outputs, so there is one target. The objective has
         // to change as well, because squared error with num_class 3 is refused.
         m.num_class = 3;
         m.n_targets = 1;
         m.set_objective(objective::ObjectiveSpec::multiclass(objective::ObjectiveId::MultiSoftprob, 3), 0.0);
       },
       "<ok>"},
      {"num_class 3 with 1 output", [](BoostedModel& m) { m.num_class = 3; }, class3},
      {"7 trees, npt 2",
       [](BoostedModel& m) {
         m = scalar_model(7, 1, 2);
       },
       seven},
      {"no outputs", [](BoostedModel& m) { m.n_outputs = 0; }, layout("0 outputs, num_class 0, num_parallel_tree 1, 1 trees")},
      {"no parallel trees", [](BoostedModel& m) { m.num_parallel_tree = 0; },
       layout("1 outputs, num_class 0, num_parallel_tree 0, 1 trees")},
      {"no targets", [](BoostedModel& m) { m.n_targets = 0; },
       layout("1 outputs, num_class 0, num_parallel_tree 1, 1 trees")},
      {"outputs x npt overflows",
       [](BoostedModel& m) {
         m = scalar_model(0);
         // 2^32 outputs x 2^32 parallel trees is 2^64, which wraps to 0 in 64 bits, so the product
         // has to be caught before it serves as a round size. The model holds no trees, so
         // leftover trees cannot be the cause.
         m.n_outputs = m.n_targets = m.num_parallel_tree = std::uint64_t{1} << 32;
       },
       layout("4294967296 outputs, num_class 0, num_parallel_tree 4294967296, 0 trees")},
      {"vector model, second tree of another size",
       [](BoostedModel& m) {
         m = scalar_model(0, 2);
         // The first tree fits the 2 outputs, so the refusal shows that later trees are measured
         // too.
         m.set_trees({testing::vector_leaf(2), testing::vector_leaf(3)});
       },
       vec2},
      {"vector model of the wrong size",
       [](BoostedModel& m) {
         m = scalar_model(0, 2);
         m.set_trees({testing::vector_leaf(3), testing::vector_leaf(3)});
       },
       vec2},
      {"vector model of the right size",
       [](BoostedModel& m) {
         m = scalar_model(0, 2);
         m.set_trees({testing::vector_leaf(2), testing::vector_leaf(2)});
       },
       "<ok>"},
      {"scalar model, second tree with a leaf vector",
       [](BoostedModel& m) {
         m = scalar_model(1);
         m.trees_mut().push_back(testing::vector_leaf(3));
       },
       scalar3},
  };
  run_edits(scalar_model(1), edits);
}

TEST(ModelValidate, MaxDeltaStep) {
  const auto set = [](double v) { return [v](BoostedModel& m) { m.set_objective(m.objective(), v); }; };
  const std::string prefix = "model format error: invalid objective parameters: max_delta_step ";
  // The value is printed in plain decimals without an exponent, so -1e-300 becomes 299 zeros after
  // the point and then a 1.
  const std::string tiny = prefix + "-0." + std::string(299, '0') + "1 is not finite and >= 0";
  const std::string nan = prefix + "NaN is not finite and >= 0";
  const std::string inf = prefix + "inf is not finite and >= 0";
  // -0.0 compares equal to 0 and passes. NaN fails a >= 0 comparison, and infinity passes one but
  // is not finite.
  const Edit edits[] = {
      {"-0.0", set(-0.0), "<ok>"},
      {"0.7", set(0.7), "<ok>"},
      {"-1e-300", set(-1e-300), tiny},
      {"NaN", set(std::nan("")), nan},
      {"inf", set(std::numeric_limits<double>::infinity()), inf},
  };
  run_edits(scalar_model(1), edits);
}

TEST(ModelValidate, ObjectiveErrorsPassThrough) {
  // Softprob over 3 classes is set on a one-output model whose num_class stays 0, so the layout
  // check has nothing against it and the objective raises the error. A name kept as stored passes
  // without such a comparison.
  const Edit edits[] = {
      {"softprob of 3 classes on one output",
       [](BoostedModel& m) {
         m.set_objective(objective::ObjectiveSpec::multiclass(objective::ObjectiveId::MultiSoftprob, 3), 0.0);
       },
       "model format error: objective `multi:softprob` has 3 outputs but the model stores 1"},
      {"num_class on a regression",
       [](BoostedModel& m) {
         m = three_output_model();
         m.num_class = 3;
       },
       "model format error: num_class 3 applies only to multiclass objectives, not `reg:squarederror`"},
      {"a stored name passes unchecked",
       [](BoostedModel& m) { m.set_objective(objective::ObjectiveSpec::stored("x"), 0.0); }, "<ok>"},
  };
  run_edits(scalar_model(1), edits);
}

TEST(ModelValidate, BestIterationBaseScoreAndWeights) {
  // The base has 3 rounds of one tree, and rounds count from 0, so 2 is the last valid best
  // iteration. A present but empty weight list is not the same as no list: it is measured against
  // the 3 trees and fails. Base scores may be printed with an exponent, unlike max_delta_step.
  const Edit edits[] = {
      {"best_iteration = rounds", [](BoostedModel& m) { m.best_iteration = 3; },
       "model format error: best_iteration 3 is out of range for 3 iterations"},
      {"best_iteration = rounds - 1", [](BoostedModel& m) { m.best_iteration = 2; }, "<ok>"},
      {"one NaN intercept", [](BoostedModel& m) { m.base_score = {kNaN}; },
       "model format error: base_score must hold one finite value per output (1 outputs, got [NaN])"},
      {"too many intercepts", [](BoostedModel& m) { m.base_score = {0.5f, 1e-5f, 1e16f}; },
       "model format error: base_score must hold one finite value per output (1 outputs, got [0.5, 1e-5, 1e16])"},
      {"no intercepts", [](BoostedModel& m) { m.base_score.clear(); },
       "model format error: base_score must hold one finite value per output (1 outputs, got [])"},
      {"weights for two of three trees", [](BoostedModel& m) { m.tree_weights = std::vector<float>{1.0f, 1.0f}; },
       "model format error: tree_weights length does not match trees"},
      {"an empty weight list", [](BoostedModel& m) { m.tree_weights = std::vector<float>{}; },
       "model format error: tree_weights length does not match trees"},
      {"an infinite weight",
       [](BoostedModel& m) { m.tree_weights = std::vector<float>{1.0f, std::numeric_limits<float>::infinity(), 1.0f}; },
       "model format error: tree weights must be finite"},
      {"an invalid second tree", [](BoostedModel& m) { m.trees_mut()[1].nodes[0].split_feature = 2; },
       "model format error: tree 1 contains invalid nodes"},
  };
  run_edits(scalar_model(3), edits);

  BoostedModel multi = three_output_model();
  multi.base_score = {0.5f, kNaN, 1.0f};
  EXPECT_EQ(validate_text(multi),
            "model format error: base_score must hold one finite value per output (3 outputs, got [0.5, NaN, 1.0])");
}

TEST(ModelValidate, SplitFeaturesBeyondTheCompactEncodingAreRefused) {
  constexpr std::uint32_t kLimit = 1u << 27;
  BoostedModel m = scalar_model(0);
  // One feature more than the limit makes feature 2^27 legal for the model itself, so just the
  // compact encoding can object to it.
  m.n_features = std::uint64_t{kLimit} + 1;
  m.set_trees({stump(1.0f, kLimit - 1), stump(2.0f, kLimit)});
  EXPECT_EQ(validate_text(m),
            "model format error: tree 1 splits on feature 134217728, beyond the 134217728 features of the compact "
            "split encoding");
  m.trees_mut().pop_back();
  // n_features still exceeds 2^27 here. What counts is the highest feature that a tree splits on,
  // and 2^27 - 1 is the last that fits.
  EXPECT_EQ(validate_text(m), "<ok>");

  // The encoding limit is checked after every tree's own check.
  m.set_trees({stump(1.0f, kLimit), stump(2.0f, kLimit + 1)});
  // Tree 0 breaks the encoding limit and tree 1 splits on feature 2^27 + 1, which equals
  // n_features and so does not exist. The later tree is reported, as its own check runs before the
  // encoding check of the earlier one.
  EXPECT_EQ(validate_text(m), "model format error: tree 1 contains invalid nodes");
}

TEST(ModelValidate, CompactExtentOfATree) {
  tree::RegTree t = testing::categorical_stump(1);
  // Splitting one of the stump's two leaves gives 3 leaves. The new split adds 3 categories to the
  // stump's 2, so its run ends at offset 5. max_category_end is thus a position in the tree's
  // category storage, not the category value 6.
  t.expand_node(1, tree::SplitRule::categorical(0, {4, 5, 6}, false), 1.0f, 1.0f, 2.0f, 1.0f);
  const detail::CompactExtent e = detail::CompactExtent::of(t);
  EXPECT_EQ(e.max_split_feature, std::optional<std::uint32_t>(1));
  EXPECT_EQ(e.max_category_end, std::optional<std::uint64_t>(5));
  EXPECT_EQ(e.categories, 5u);
  EXPECT_EQ(e.leaves, 3u);
  EXPECT_EQ(e.size_leaf_vector, 0u);

  // A lone leaf splits on nothing. The missing values must differ from 0, since feature 0 is a
  // real feature.
  const detail::CompactExtent leaf = detail::CompactExtent::of(testing::vector_leaf(4));
  EXPECT_FALSE(leaf.max_split_feature.has_value());
  EXPECT_FALSE(leaf.max_category_end.has_value());
  EXPECT_EQ(leaf.leaves, 1u);
  EXPECT_EQ(leaf.size_leaf_vector, 4u);
}

// Category and leaf-vector totals that reach the limits would take gigabytes
// of real trees; the running check is fed the extents directly.
TEST(ModelValidate, CompactLimitsCountOverTheWholeForest) {
  using Extent = detail::CompactExtent;
  constexpr std::uint64_t kCats = std::uint64_t{1} << 30;
  constexpr std::uint64_t kU32 = 0xffffffffu;
  // size is how many categories the tree stores, and end is where its last run stops within the
  // tree. They are separate so that a case can store categories with no split that uses them.
  const auto cats = [](std::uint64_t size, std::optional<std::uint64_t> end) {
    Extent e;
    e.categories = size;
    e.max_category_end = end;
    e.max_split_feature = 0;
    e.leaves = 2;
    return e;
  };
  const auto vec = [](std::uint64_t leaves, std::uint64_t size) {
    Extent e;
    e.leaves = leaves;
    e.size_leaf_vector = size;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<Extent> trees;
    const char* want;  // "" when every tree fits
  };
  // Offsets count from the start of the forest. Trees of 2^30 - 10 and 9 categories end at 2^30 -
  // 1 and fit; one category more is refused. For leaf vectors the start of the last leaf decides,
  // not the total: after 2^32 - 1 values a single leaf of 2 still starts at 2^32 - 1, while 2^31
  // leaves of 2 push the next tree to 2^32. 2^40 x 2^40 is 2^80, which would wrap to 0 if the
  // counting did not saturate.
  const Case cases[] = {
      {"runs end below 2^30", {cats(kCats - 10, std::nullopt), cats(9, 9)}, ""},
      {"a run ends at 2^30 after the earlier trees' categories",
       {cats(kCats - 10, std::nullopt), cats(10, 10)},
       "categorical splits of tree 1 reach past the 1073741824 categories of the compact encoding"},
      {"a tree's own run ends at 2^30", {cats(kCats, kCats)},
       "categorical splits of tree 0 reach past the 1073741824 categories of the compact encoding"},
      {"categories of a tree without categorical splits count for later ones",
       {cats(kCats, std::nullopt), cats(0, std::nullopt), cats(1, 1)},
       "categorical splits of tree 2 reach past the 1073741824 categories of the compact encoding"},
      {"the last offset is the largest u32", {vec(1, kU32), vec(1, 2)}, ""},
      {"an offset of 2^32", {vec(1, kU32), vec(2, 2)},
       "leaf vectors of tree 1 exceed the 4294967295 values of the compact encoding"},
      {"one tree's own leaves", {vec(std::uint64_t{1} << 31, 2), vec(1, 2)},
       "leaf vectors of tree 1 exceed the 4294967295 values of the compact encoding"},
      {"a tree's last leaf starts past the range", {vec(3, std::uint64_t{1} << 31)},
       "leaf vectors of tree 0 exceed the 4294967295 values of the compact encoding"},
      {"totals saturate instead of wrapping", {vec(std::uint64_t{1} << 40, std::uint64_t{1} << 40)},
       "leaf vectors of tree 0 exceed the 4294967295 values of the compact encoding"},
      {"scalar trees add no leaf values", {vec(1, kU32), vec(std::uint64_t{1} << 40, 0), vec(1, 2)}, ""},
  };
  for (const Case& c : cases) {
    // The counter carries totals from tree to tree, so each case needs a new one and must add its
    // trees in order.
    detail::CompactLimits limits;
    std::string got;
    for (std::size_t i = 0; i < c.trees.size() && got.empty(); ++i) {
      if (auto broken = limits.add(i, c.trees[i])) got = *broken;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(ModelValidate, LinearBooster) {
  // Weights are counted as features x outputs and the bias per output, so one value too many or
  // too few fails. Round-based data is refused by its presence: best_iteration 0 and a shrinkage
  // record without factors are both errors.
  const Edit edits[] = {
      {"trees beside the linear booster", [](BoostedModel& m) { m.set_trees({stump(1.0f), stump(2.0f)}); },
       "model format error: a gblinear model carries no trees, but this one has 2 trees"},
      {"bias per output", [](BoostedModel& m) { m.linear->bias.push_back(0.0f); },
       "model format error: linear model dimensions are invalid"},
      {"weights per feature and output", [](BoostedModel& m) { m.linear->weights.pop_back(); },
       "model format error: linear model dimensions are invalid"},
      {"NaN weight", [](BoostedModel& m) { m.linear->weights[1] = kNaN; },
       "model format error: linear model parameters must be finite"},
      {"infinite bias", [](BoostedModel& m) { m.linear->bias[0] = -std::numeric_limits<float>::infinity(); },
       "model format error: linear model parameters must be finite"},
      {"best iteration", [](BoostedModel& m) { m.best_iteration = 0; },
       "model format error: gblinear models have no boosting iterations, but best_iteration is 0"},
      {"shrinkage record", [](BoostedModel& m) { m.shrinkage = Shrinkage{{}, {0.5f}}; },
       "model format error: gblinear models cannot carry a shrinkage record"},
  };
  run_edits(testing::linear_model(), edits);
}

TEST(ModelValidate, BoulevardRecord) {
  // Turns an edit of the record into an edit of the model, starting from dropout 0.1 and learning
  // rate 0.5, which is valid. The inner lambda holds its edit by value because it outlives this
  // call.
  const auto record = [](auto edit) {
    return [edit](BoostedModel& m) {
      BoulevardInfo b;
      b.dropout = 0.1;
      b.learning_rate = 0.5;
      edit(b);
      m.boulevard = b;
    };
  };
  const auto bad = [](const char* why) { return std::string("model format error: invalid Boulevard record: ") + why; };
  const std::string dropout = bad("dropout must be in [0, 1)");
  const std::string rate = bad("learning_rate must be in (0, 1]");
  const std::string subsample = bad("subsample must be in (0, 1]");
  const std::string lambda = bad("reg_lambda must be finite and >= 0");
  const std::string truncation = bad("truncation must be finite and > 0");
  const std::string brat = bad("BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1");
  const std::string plain = bad("only single-output reg:squarederror tree ensembles are Boulevard fits");
  // With dropout NaN and rate 0 both wrong, dropout is named, so it is checked first. The interval
  // ends matter: dropout 1.0 and subsample 0 are outside, while reg_lambda -0.0 equals 0 and is
  // inside.
  const Edit edits[] = {
      {"valid", record([](BoulevardInfo&) {}), "<ok>"},
      {"dropout 1.0", record([](BoulevardInfo& b) { b.dropout = 1.0; }), dropout},
      {"dropout NaN, rate 0", record([](BoulevardInfo& b) { b.dropout = std::nan(""); b.learning_rate = 0.0; }),
       dropout},
      {"rate NaN", record([](BoulevardInfo& b) { b.learning_rate = std::nan(""); }), rate},
      {"rate above 1", record([](BoulevardInfo& b) { b.learning_rate = 1.5; }), rate},
      {"subsample 0", record([](BoulevardInfo& b) { b.subsample = 0.0; }), subsample},
      {"reg_lambda -0.0", record([](BoulevardInfo& b) { b.reg_lambda = -0.0; }), "<ok>"},
      {"reg_lambda -1e-300", record([](BoulevardInfo& b) { b.reg_lambda = -1e-300; }), lambda},
      {"reg_lambda inf", record([](BoulevardInfo& b) { b.reg_lambda = HUGE_VAL; }), lambda},
      {"truncation 0", record([](BoulevardInfo& b) { b.truncation = 0.0; }), truncation},
      {"truncation 2", record([](BoulevardInfo& b) { b.truncation = 2.0; }), "<ok>"},
      {"npt 2 with dropout",
       [&](BoostedModel& m) {
         // The unedited record keeps dropout 0.1 and rate 0.5, both of which conflict with 2
         // parallel trees.
         m = scalar_model(6, 1, 2);
         record([](BoulevardInfo&) {})(m);
       },
       brat},
      {"npt 2, dropout 0, rate 1",
       [&](BoostedModel& m) {
         m = scalar_model(6, 1, 2);
         record([](BoulevardInfo& b) { b.dropout = 0.0; b.learning_rate = 1.0; })(m);
       },
       "<ok>"},
      {"all weights 1.0",
       [&](BoostedModel& m) {
         // A weight list of ones means the same as none, so the ensemble still counts as
         // unweighted.
         m.tree_weights = std::vector<float>(3, 1.0f);
         record([](BoulevardInfo&) {})(m);
       },
       "<ok>"},
      {"one weight 0.5",
       [&](BoostedModel& m) {
         m.tree_weights = std::vector<float>{1.0f, 0.5f, 1.0f};
         record([](BoulevardInfo&) {})(m);
       },
       plain},
      {"scale_pos_weight 2",
       [&](BoostedModel& m) {
         // The objective is still squared error; the scale of 2 alone disqualifies it.
         m.set_objective(objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 2.0), 0.0);
         record([](BoulevardInfo&) {})(m);
       },
       plain},
      {"logistic objective",
       [&](BoostedModel& m) {
         m.set_objective(objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::RegLogistic, 1.0), 0.0);
         record([](BoulevardInfo&) {})(m);
       },
       plain},
      {"two outputs",
       [&](BoostedModel& m) {
         m = scalar_model(2, 2);
         record([](BoulevardInfo&) {})(m);
       },
       plain},
      {"linear leaves",
       [&](BoostedModel& m) {
         // The block carries no coefficients: the stump's 3 nodes need 4 offsets, and these are
         // all 0. Its presence is enough to refuse the fit.
         tree::LinearLeaves leaves;
         leaves.offsets = {0, 0, 0, 0};
         leaves.intercepts = {0.0, 0.0, 0.0};
         m.trees_mut()[2].linear = leaves;
         record([](BoulevardInfo&) {})(m);
       },
       plain},
  };
  run_edits(scalar_model(3), edits);
}

// Factors [1, 0.5, 0.5] over three rounds of one tree, intercept 2.0.
BoostedModel shrunk_model() {
  BoostedModel m = scalar_model(3);
  // A tree's weight is the product of the factors of later rounds: 0.5 x 0.5 = 0.25 for round 0,
  // 0.5 for round 1 and 1.0 for round 2. The intercept takes all three factors, 2.0 x 0.25 = 0.5.
  // These products are exact in binary, so a strict comparison can hold.
  m.shrinkage = Shrinkage{{1.0, 0.5, 0.5}, {2.0f}};
  m.tree_weights = std::vector<float>{0.25f, 0.5f, 1.0f};
  m.base_score = {0.5f};
  return m;
}

TEST(ModelValidate, ShrinkageRecordMustMatchTheStoredWeights) {
  const std::string mismatch = "model format error: the tree weights and intercepts do not match the shrinkage record";
  // The match is exact: moving a weight or an intercept by one float step is already a mismatch.
  // Absent weights stand for ones.
  const Edit edits[] = {
      {"last-bit weight", [](BoostedModel& m) { (*m.tree_weights)[0] = std::nextafter(0.25f, 1.0f); },
       mismatch},
      {"last-bit intercept", [](BoostedModel& m) { m.base_score[0] = std::nextafter(0.5f, 0.0f); },
       mismatch},
      {"weights absent but not all 1.0", [](BoostedModel& m) { m.tree_weights.reset(); }, mismatch},
      {"weights absent, factors 1.0",
       [](BoostedModel& m) {
         // With factors of 1.0 the products are 1.0 and the intercept stays 2.0, so absent weights
         // agree with the record.
         m.tree_weights.reset();
         m.shrinkage->factors = {1.0, 1.0, 1.0};
         m.base_score = {2.0f};
       },
       "<ok>"},
      {"best iteration the last one", [](BoostedModel& m) { m.best_iteration = 2; }, "<ok>"},
      {"best iteration before the last",
       [](BoostedModel& m) { m.best_iteration = 1; },
       "model format error: a shrunk model's best_iteration must be its last iteration"},
      {"record error passes through", [](BoostedModel& m) { m.shrinkage->factors.pop_back(); },
       "model format error: the shrinkage record holds 2 coefficients for 3 iterations"},
  };
  run_edits(shrunk_model(), edits);
}

TEST(ModelValidate, EbmRecordErrorsPassThrough) {
  BoostedModel m = scalar_model(1);
  // The record names a term for each tree, so two entries for one tree fail. Cutting the list to
  // one makes the model valid, so nothing else in the record was at fault.
  m.ebm = ebm::EbmInfo{{{0}}, {0, 0}, {0.0}, std::nullopt};
  EXPECT_EQ(validate_text(m), "model format error: invalid EBM record: 2 tree terms for 1 trees");
  m.ebm->tree_terms = {0};
  EXPECT_EQ(validate_text(m), "<ok>");
}

// ---- assembly from the stored form ------------------------------------------------

UncheckedRegTree stored_leaf(std::optional<std::uint64_t> size_leaf_vector) {
  UncheckedRegTree t;
  t.nodes.push_back(tree::RegTree::leaf_node(0.25f, 1.0f));
  // The size stays optional because a stored tree may leave it out. Absent and 0 both give a plain
  // scalar leaf here; from 2 upward a vector of that length is added.
  t.size_leaf_vector = size_leaf_vector;
  if (size_leaf_vector && *size_leaf_vector >= 2) t.leaf_vectors.assign(*size_leaf_vector, 0.5f);
  return t;
}

UncheckedBoostedModel stored_model() {
  UncheckedBoostedModel s;
  s.trees.push_back(stored_leaf(std::nullopt));
  s.trees.push_back(stored_leaf(0));
  s.base_score = {0.5f};
  s.objective = "reg:squarederror";
  s.n_features = 3;
  return s;
}

std::string assembled_text(UncheckedBoostedModel s) {
  auto r = BoostedModel::from_unchecked(std::move(s));
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(ModelValidate, FromUncheckedAssemblesAValidModel) {
  UncheckedBoostedModel s = stored_model();
  s.tree_weights = {1.0f, 0.5f};
  s.best_iteration = 1;
  auto m = BoostedModel::from_unchecked(s);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->trees().size(), 2u);
  EXPECT_EQ(m->trees()[0].size_leaf_vector, 0u);
  EXPECT_EQ(m->trees()[0].nodes[0].leaf_value, 0.25f);
  EXPECT_EQ(m->tree_weights, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(m->best_iteration, std::optional<std::uint64_t>(1));
  EXPECT_EQ(m->n_features, 3u);
  EXPECT_EQ(m->objective(), testing::squared_error());
  EXPECT_EQ(m->max_delta_step(), 0.0);
  EXPECT_FALSE(m->output_transform_built());

  // The stored form has no optional for weights, so an empty list is how it says there are none.
  // In the assembled model the same empty list would be an error.
  s.tree_weights.clear();
  auto unweighted = BoostedModel::from_unchecked(s);
  ASSERT_TRUE(unweighted.has_value());
  EXPECT_FALSE(unweighted->tree_weights.has_value());
}

TEST(ModelValidate, FromUncheckedNeedsLeafVectorSizesOfMultiOutputTrees) {
  UncheckedBoostedModel s;
  s.objective = "multi:softprob";
  s.num_class = 3;
  s.n_outputs = 3;
  s.n_features = 2;
  s.base_score = {0.0f, 0.0f, 0.0f};
  // A single-output model reads a tree without a stated size as scalar, but a model with several
  // outputs insists on the size. Stating 3 repairs tree 1.
  s.trees = {stored_leaf(3), stored_leaf(std::nullopt), stored_leaf(3)};
  EXPECT_EQ(assembled_text(s),
            "model format error: tree 1 of a 3-output model does not state size_leaf_vector");
  s.trees[1] = stored_leaf(3);
  EXPECT_EQ(assembled_text(s), "<ok>");
}

TEST(ModelValidate, FromUncheckedCompletesObjectiveDefaultsByName) {
  using objective::default_objective_params;
  EXPECT_EQ(default_objective_params("count:poisson").max_delta_step, 0.7);
  EXPECT_EQ(default_objective_params("count:poisson").distribution, 255);
  EXPECT_EQ(default_objective_params("dist:gamma").distribution, 2);
  EXPECT_EQ(default_objective_params("dist:gamma").max_delta_step, 0.0);
  EXPECT_EQ(default_objective_params("reg:squarederror"), objective::StoredObjectiveParams{});
  EXPECT_EQ(default_objective_params("x"), objective::StoredObjectiveParams{});

  // complete_for fills unset fields from the named objective's defaults, 0.7 for max_delta_step
  // here, and complete from the general ones, 0.0. A field that is set wins over the name's
  // default: 0.25 stays 0.25.
  objective::PartialStoredObjectiveParams partial;
  EXPECT_EQ(partial.complete_for("count:poisson").max_delta_step, 0.7);
  EXPECT_EQ(partial.complete().max_delta_step, 0.0);
  partial.max_delta_step = 0.25;
  partial.scale_pos_weight = 3.0;
  const objective::StoredObjectiveParams filled = partial.complete_for("count:poisson");
  EXPECT_EQ(filled.max_delta_step, 0.25);
  EXPECT_EQ(filled.scale_pos_weight, 3.0);
  EXPECT_EQ(filled.tweedie_variance_power, 1.5);

  UncheckedBoostedModel s = stored_model();
  s.objective = "count:poisson";
  auto poisson = BoostedModel::from_unchecked(s);
  ASSERT_TRUE(poisson.has_value()) << poisson.error().to_string();
  EXPECT_EQ(poisson->max_delta_step(), 0.7);
  EXPECT_EQ(poisson->objective().id(), objective::ObjectiveId::CountPoisson);

  // An unknown name is kept as a stored objective rather than refused, so the model still
  // assembles.
  s.objective = "x";
  auto unknown = BoostedModel::from_unchecked(s);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().to_string();
  EXPECT_EQ(unknown->objective(), objective::ObjectiveSpec::stored("x"));
}

TEST(ModelValidate, FromUncheckedPassesErrorsThrough) {
  UncheckedBoostedModel s = stored_model();
  s.objective_params.distribution = 3;
  EXPECT_EQ(assembled_text(s),
            "model format error: objective parameters name distribution 3 for objective `reg:squarederror`");
  // Each check starts from a fresh record, since a leftover fault could be reported in place of
  // the next one.
  s = stored_model();
  s.n_features = 0;
  EXPECT_EQ(assembled_text(s), "model format error: model has an invalid feature count");
  s = stored_model();
  s.objective_params.max_delta_step = -1.0;
  EXPECT_EQ(assembled_text(s),
            "model format error: invalid objective parameters: max_delta_step -1 is not finite and >= 0");
}

}  // namespace
}  // namespace tarnvelde::model
