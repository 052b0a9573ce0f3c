// ForestModel: the record check, fitting, sampling and imputation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diffusion/forest/codec.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/forest/sampler.hpp"
#include "forest_fixtures.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::diffusion::forest {
namespace {

using namespace forest::testing;

// Valid noise range shared by the tests below: the minimum comes first and must be below the
// maximum. Tests that need a refusal build their own method.
const ForestMethod kDiffusion = ForestMethod::diffusion(0.1, 8.0);

TEST(ForestParamsCheck, NoiseLevelsAndMethod) {
  EXPECT_EQ(check_noise_levels(1).error().to_string(), "invalid parameter `n_t`: needs at least 2 noise levels, got 1");
  EXPECT_TRUE(check_noise_levels(2));
  // The bounds are swapped, 8 before 0.1. Building the method does not report this, so the error
  // only appears when validate runs.
  ForestParams p = small_params(ForestMethod::diffusion(8.0, 0.1));
  EXPECT_EQ(p.validate().error().to_string(),
            "invalid parameter `method`: the minimum (8) must be below the maximum (0.1)");
  // The same parameters with ordered bounds pass, which leaves the objective changed next as the
  // sole reason for the refusal that follows.
  p = small_params(kDiffusion);
  EXPECT_TRUE(p.validate());
  p.training.objective = objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 2.0);
  EXPECT_EQ(p.validate().error().kind(), Error::Kind::InvalidParameter);
}

// Ties the number of fitted models to three inputs: the noise levels, the classes, and whether an
// encoded slot has a missing value. The last one switches between one model for all slots and one
// model per slot.
TEST(ForestModelFit, ModelCountsClassesAndOutputs) {
  // No missing value: one Z-output model per level.
  const ForestModel plain = fit_or_die(small_params(ForestMethod::flow()), matrix_of(mixed_values(), 3));
  EXPECT_FALSE(plain.per_output);
  EXPECT_EQ(plain.width(), 4u);  // 1 + 1 + (3 - 1)
  // The fixture's default n_t is 3, and without labels there is no factor for classes, so 3 levels
  // give 3 models.
  EXPECT_EQ(plain.models.size(), 3u);
  EXPECT_EQ(plain.models[0].n_outputs, 4u);
  EXPECT_TRUE(plain.classes.empty() && plain.class_probs.empty());

  // One missing value: one single-output model per level and slot, per class.
  const ForestModel per = fit_or_die(small_params(kDiffusion), matrix_of(mixed_values(4), 3, two_class_labels()));
  EXPECT_TRUE(per.per_output);
  // 2 classes, 3 levels and 4 encoded slots make 24 models.
  EXPECT_EQ(per.models.size(), 2u * 3u * 4u);
  EXPECT_EQ(per.models[5].n_outputs, 1u);
  EXPECT_EQ(per.classes, (std::vector<double>{1.0, 2.0}));
  // The fixture labels every fourth row 1, which is 6 of 24 rows or 0.25. The other 18 rows are
  // class 2. Each probability sits at the same index as its class.
  EXPECT_EQ(per.class_probs, (std::vector<double>{0.25, 0.75}));

  // Rows missing everywhere are dropped (their labels too); missing values
  // only there keep per_output false. Labels {2, 0, 2} give [1/3, 2/3].
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Four rows of three columns. Only the second row is empty, and its label below is 5, so class 5
  // must vanish along with the row.
  const std::vector<float> three = {1, 2, 3, nan, nan, nan, 4, 5, 6, 7, 8, 9};
  ForestParams p = small_params(ForestMethod::flow(), 2);
  p.column_kinds.reset();
  const ForestModel small = fit_or_die(p, matrix_of(three, 3, std::vector<float>{2, 5, 0, 2}));
  EXPECT_FALSE(small.per_output);
  EXPECT_EQ(small.classes, (std::vector<double>{0.0, 2.0}));
  EXPECT_EQ(small.class_probs, (std::vector<double>{1.0 / 3.0, 2.0 / 3.0}));
  // 2 classes times 2 levels. There is no factor for slots because per_output is false.
  EXPECT_EQ(small.models.size(), 4u);

  // A value missing only in a single-category column, which has no encoded
  // slot, leaves nothing missing to model: per_output stays false.
  ForestParams single = small_params(ForestMethod::flow(), 2);
  single.column_kinds = std::vector<ColumnKind>{ColumnKind::Continuous, ColumnKind::Categorical};
  // The rows are (1, 4), (2, missing), (3, 4) and (5, 4). Category 4 is the only one seen in
  // column 1, so that column encodes to nothing and only the continuous slot counts towards the
  // width.
  const ForestModel unslotted = fit_or_die(single, matrix_of({1, 4, 2, nan, 3, 4, 5, 4}, 2));
  EXPECT_FALSE(unslotted.per_output);
  EXPECT_EQ(unslotted.width(), 1u);
  EXPECT_EQ(unslotted.models.size(), 2u);
}

// Each input is meant to break one rule, and the full message is compared, so a reordered or
// reworded check shows up here.
TEST(ForestModelFit, Refusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    ForestParams params;
    data::DMatrix data;
    const char* message;
  };
  ForestParams wrong_kinds = small_params(ForestMethod::flow());
  wrong_kinds.column_kinds = std::vector<ColumnKind>{ColumnKind::Continuous};
  ForestParams one_cat = small_params(ForestMethod::flow());
  one_cat.column_kinds = std::vector<ColumnKind>{ColumnKind::Categorical};
  // Without explicit kinds this set fits matrices of any column count. The two-column cases below
  // would otherwise stop at the column_kinds mismatch and never reach their own check.
  ForestParams cont = small_params(ForestMethod::flow());
  cont.column_kinds.reset();
  // The rows are (1, 5), (missing, 2) and (3, 4) with labels 1, 0, 1. Column 0 has observed values
  // overall, so the refusal has to come from looking at each class separately.
  std::vector<float> class_missing = {1, 5, nan, 2, 3, 4};  // class 0 never sees column 0
  Case cases[] = {
      {wrong_kinds, matrix_of(mixed_values(), 3), "dimension mismatch: column_kinds (expected 3, got 1)"},
      {one_cat, matrix_of({4, 4, 4}, 1),
       "invalid data: every column is a single-category categorical: nothing to model"},
      {cont, matrix_of({nan, nan, nan, nan}, 2), "invalid data: every row is entirely missing"},
      {cont, matrix_of(class_missing, 2, std::vector<float>{1, 0, 1}),
       "invalid data: class 0 has no observed value in encoded column 0"},
  };
  for (auto& c : cases) {
    auto m = ForestModel::fit(c.params, c.data);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().to_string(), c.message);
  }
  // The weights are all 1 and would change nothing numerically, yet attaching them at all is
  // refused.
  auto weighted = data::DMatrix::set_weights(matrix_of(mixed_values(), 3), std::vector<float>(24, 1.0f));
  auto w = ForestModel::fit(cont, *weighted);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "invalid weights: forest models do not support instance weights");
}

TEST(ForestModelFit, SameModelsForAnyWorkerCount) {
  // Cell 7 is row 2, column 1. The gap and the two labels together give 2 * 3 * 4 = 24 separate
  // models, so the order in which workers finish has many chances to show.
  const data::DMatrix d = matrix_of(mixed_values(7), 3, two_class_labels());
  const ForestParams p = small_params(kDiffusion);
  const std::string doc = tarnvelde::testing::expect_same_at_1_and_8([&]() -> std::string {
    // The whole model is turned into text so that the comparison covers every serialised part. A
    // failed fit returns its error text instead.
    auto m = ForestModel::fit(p, d);
    return m ? to_json_document(*m) : m.error().to_string();
  });
  // Two identical error texts would also compare equal. Requiring the text to start with a brace
  // proves that a model was fitted.
  EXPECT_EQ(doc.rfind("{", 0), 0u) << doc;
}

// Labelled fit with 2 levels and no gaps: 2 classes times 2 levels give 4 models, each with 4
// features and 4 outputs, next to 4 scales. The counts in the messages below rest on these
// numbers.
ForestModel valid_model() {
  return fit_or_die(small_params(kDiffusion, 2), matrix_of(mixed_values(), 3, two_class_labels()));
}

TEST(ForestModelCheck, EveryRefusal) {
  const ForestModel base = valid_model();
  // The unchanged model must pass first. Otherwise a refusal below could come from the base and
  // not from the mutation.
  ASSERT_TRUE(base.check());
  struct Case {
    void (*mutate)(ForestModel&);
    const char* message;
  };
  // Setting columns[0].min to 0.1 keeps it below that column's maximum of 2, so an ordered range
  // alone is not enough to pass.
  const Case cases[] = {
      {[](ForestModel& m) { m.method = ForestMethod::diffusion(0.0, 1.0); },
       "model format error: invalid parameter `method`: must be > 0, got 0"},
      {[](ForestModel& m) { m.columns.clear(); }, "model format error: a forest model needs a column"},
      {[](ForestModel& m) { m.scales.pop_back(); }, "model format error: 3 scales for 4 encoded columns"},
      {[](ForestModel& m) {
         // One category encodes to no slot. The scales are cleared as well, so the counts agree at
         // 0 and 0, and the model is still refused because there would be nothing to predict.
         m.columns = {Column{ColumnKind::Categorical, 1, 1, {1.0}}};
         m.scales.clear();
       },
       "model format error: 0 scales for 0 encoded columns"},
      {[](ForestModel& m) { m.columns[0].min = 0.1; },
       "model format error: a column's range or categories are invalid"},
      {[](ForestModel& m) { m.columns[0].categories = {1.0}; },
       "model format error: a column's range or categories are invalid"},
      {[](ForestModel& m) { m.columns[2].categories = {30.0, 20.0, 10.0}; },
       "model format error: a column's range or categories are invalid"},
      {[](ForestModel& m) { m.columns[1].min = m.columns[1].max + 1; },
       "model format error: a column's range or categories are invalid"},
      {[](ForestModel& m) { m.scales[1].range = 0.0; }, "model format error: an encoded column's scale is invalid"},
      {[](ForestModel& m) { m.scales[1].min = std::numeric_limits<double>::infinity(); },
       "model format error: an encoded column's scale is invalid"},
      {[](ForestModel& m) { m.classes = {2.0, 1.0}; }, "model format error: the classes are invalid"},
      {[](ForestModel& m) { m.class_probs.pop_back(); }, "model format error: the classes are invalid"},
      {[](ForestModel& m) { m.class_probs[0] = -0.5; }, "model format error: the classes are invalid"},
      {[](ForestModel& m) { m.models.pop_back(); }, "model format error: 3 GBDTs, expected one per class, level"},
      {[](ForestModel& m) { std::swap(m.models[0], m.models[1]), m.models[0].n_features = 3; },
       "model format error: the forest GBDT must be a reg:squarederror model (scale_pos_weight 1) with 4 features "
       "and 4 outputs, got `reg:squarederror` with 3 and 4"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one mutation from leaking into the next.
    ForestModel m = base;
    c.mutate(m);
    auto st = m.check();
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().to_string(), c.message);
  }
  // Signed-zero probabilities pass.
  ForestModel zero = base;
  // Negative zero is not less than zero, so it passes where -0.5 fails. The probabilities now sum
  // to 0.75, which shows that check does not require a sum of 1.
  zero.class_probs[0] = -0.0;
  EXPECT_TRUE(zero.check());
  // 3 slots, 5 levels, 2 classes per output: 30 models; 29 carry the suffix.
  ForestModel per = base;
  per.columns = {Column{ColumnKind::Continuous, 0, 1, {}}, Column{ColumnKind::Categorical, 1, 3, {1, 2, 3}}};
  per.scales.assign(3, Scale{0.0, 1.0});
  per.n_t = 5;
  per.per_output = true;
  // The copied model still has 4 features and 4 outputs, which does not suit 3 slots. The expected
  // message is about the count, so the count must be checked before the shape of each model.
  per.models.assign(29, base.models[0]);
  EXPECT_EQ(per.check().error().to_string(),
            "model format error: 29 GBDTs, expected one per class, level and column");
}

TEST(ForestModelSample, RowsDependOnlyOnTheirPosition) {
  for (const ForestMethod method : {ForestMethod::flow(), kDiffusion}) {
    const ForestModel m = fit_or_die(small_params(method), matrix_of(mixed_values(), 3, two_class_labels()));
    // Same seed, different row counts. Five rows hold 15 values, and these must equal the first 15
    // of the longer run, so a row's random draws may not depend on how many rows are requested.
    auto ten = m.sample(10, 3);
    auto five = m.sample(5, 3);
    ASSERT_TRUE(ten && five);
    EXPECT_EQ(std::vector<float>(ten->values.begin(), ten->values.begin() + 15), five->values);
    ASSERT_TRUE(ten->labels && five->labels);
    EXPECT_EQ(std::vector<float>(ten->labels->begin(), ten->labels->begin() + 5), *five->labels);
    EXPECT_EQ(ten->n_columns, 3u);
    // Every generated value lies in the training range; categories are exact.
    for (std::size_t r = 0; r < 10; ++r) {
      const float* row = ten->values.data() + r * 3;
      EXPECT_GE(row[0], -1.0f);
      EXPECT_LE(row[0], 2.0f);
      EXPECT_EQ(row[1], std::nearbyint(row[1]));
      EXPECT_TRUE(row[2] == 10.0f || row[2] == 20.0f || row[2] == 30.0f);
      const float l = (*ten->labels)[r];
      EXPECT_TRUE(l == 1.0f || l == 2.0f);
    }
    // All mass on one class yields only that class.
    ForestModel one = m;
    // Probabilities match classes by index, so index 1 is class 2. A class with zero mass must not
    // be drawn, not even at the edge of the random range.
    one.class_probs = {0.0, 1.0};
    auto only = one.sample(20, 1);
    ASSERT_TRUE(only);
    for (float l : *only->labels) EXPECT_EQ(l, 2.0f);
  }
  const ForestModel m = valid_model();
  EXPECT_EQ(m.sample(0, 1).error().to_string(), "invalid parameter `n_rows`: must be at least 1");
  // Sizes that cannot be held are refused before anything is allocated.
  auto huge = m.sample(std::uint64_t{1} << 62, 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), Error::Kind::InvalidParameter);
  EXPECT_NE(huge.error().to_string().find("`n_rows`"), std::string::npos);
}

TEST(ForestModelSample, EveryTreeOfEveryRegressorIsUsed) {
  // Forest fits never stop early; a recorded best iteration does not cut the
  // trees sampling predicts with.
  const ForestModel m = fit_or_die(small_params(kDiffusion), matrix_of(mixed_values(), 3));
  ForestModel cut = m;
  // Index 0 would keep only the first of the three boosting rounds if prediction honoured it, and
  // the samples would then differ.
  for (auto& b : cut.models) b.best_iteration = 0;
  EXPECT_EQ(m.sample(6, 2)->values, cut.sample(6, 2)->values);
  // Cell 5 is the category of row 1. At least one gap is needed, since a fully observed table
  // would come back the same whichever trees were used.
  const data::DMatrix d = matrix_of(mixed_values(5), 3);
  EXPECT_EQ(m.impute(d, 1, std::nullopt, 2)->values, cut.impute(d, 1, std::nullopt, 2)->values);
}

TEST(ForestModelSample, LabelsMapToClasses) {
  const ForestModel m = valid_model();  // classes {1, 2}
  auto idx = m.map_labels_to_classes(std::vector<float>{1.0f, 2.0f, 1.0f});
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, (std::vector<std::uint32_t>{0, 1, 0}));
  // 1.5 lies between the two classes. Labels are matched exactly and not rounded to the nearest
  // class.
  EXPECT_EQ(m.map_labels_to_classes(std::vector<float>{1.5f}).error().to_string(),
            "invalid labels: label 1.5 was not a training class");
  EXPECT_EQ(m.sample_for_labels({}, 1).error().to_string(), "invalid parameter `labels`: must be at least 1");
  auto for_labels = m.sample_for_labels(std::vector<float>{2.0f, 1.0f}, 4);
  ASSERT_TRUE(for_labels);
  // The labels come back in the order requested, not in the sorted order of the classes.
  EXPECT_EQ(*for_labels->labels, (std::vector<float>{2.0f, 1.0f}));

  const ForestModel plain = fit_or_die(small_params(ForestMethod::flow()), matrix_of(mixed_values(), 3));
  auto no = plain.sample_for_labels(std::vector<float>{1.0f}, 1);
  EXPECT_EQ(no.error().to_string(), "incompatible model for `labels`: the model was fitted without class labels");
  auto rows = plain.sample(3, 1);
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->labels);

  // Signed zeros: a class fitted from -0 (and +0) is found by either zero.
  for (const float fitted : {-0.0f, 0.0f}) {
    // Two rows get the zero label and 22 keep label 1. Zero sorts first, so its class index is 0
    // for either sign. A lookup that compared bits would miss the opposite zero.
    std::vector<float> labels(24, 1.0f);
    labels[0] = fitted;
    labels[1] = fitted;
    const ForestModel z = fit_or_die(small_params(ForestMethod::flow(), 2), matrix_of(mixed_values(), 3, labels));
    for (const float asked : {-0.0f, 0.0f}) {
      auto i = z.map_labels_to_classes(std::vector<float>{asked});
      ASSERT_TRUE(i) << fitted << " " << asked;
      EXPECT_EQ((*i)[0], 0u);
    }
  }
}

TEST(ForestModelSample, DivergenceStopsTheRun) {
  ForestModel m = fit_or_die(small_params(ForestMethod::flow()), matrix_of(mixed_values(), 3));
  // An infinite base score makes the Euler step non-finite.
  for (auto& b : m.models) b.base_score.assign(b.base_score.size(), std::numeric_limits<float>::infinity());
  auto r = m.sample(4, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid parameter `n_t`: sampling diverged to non-finite values");
}

TEST(ForestModelImpute, RefusalsInOrder) {
  const ForestModel flow = fit_or_die(small_params(ForestMethod::flow()), matrix_of(mixed_values(), 3));
  const data::DMatrix rows = matrix_of(mixed_values(2), 3);
  // The imputation count of 0 and the jump of 5 are invalid too. The method error must win, so it
  // is checked before the other arguments.
  EXPECT_EQ(flow.impute(rows, 0, Repaint{0, 5.0}, 1).error().to_string(),
            "incompatible model for `impute`: imputation needs ForestMethod::Diffusion (flow matching cannot "
            "condition on the observed entries)");
  const ForestModel m = valid_model();
  const data::DMatrix labelled = matrix_of(mixed_values(2), 3, two_class_labels());
  EXPECT_EQ(m.impute(labelled, 0, std::nullopt, 1).error().to_string(),
            "invalid parameter `n_imputations`: must be at least 1");
  EXPECT_EQ(m.impute(labelled, 1, Repaint{2, 0.0}, 1).error().to_string(),
            "invalid parameter `repaint.jump`: must be in (0, 1], got 0");
  // Every ordered comparison with NaN is false, so a test for values outside the range would let
  // it through. The check has to ask whether the value is inside.
  EXPECT_EQ(m.impute(labelled, 1, Repaint{2, std::nan("")}, 1).error().to_string(),
            "invalid parameter `repaint.jump`: must be in (0, 1], got NaN");
  // This matrix also lacks the labels that the model needs, so the column count must be checked
  // before the labels.
  EXPECT_EQ(m.impute(matrix_of({1, 2}, 2), 1, std::nullopt, 1).error().to_string(),
            "dimension mismatch: imputation column count (expected 3, got 2)");
  EXPECT_EQ(m.impute(rows, 1, std::nullopt, 1).error().to_string(),
            "invalid labels: a class-conditional model imputes rows of known class: attach labels");
  std::vector<float> unseen = mixed_values();
  // Index 5 is row 1, column 2, which normally holds 20. The refusal names the column and the
  // value.
  unseen[5] = 25.0f;
  EXPECT_EQ(m.impute(matrix_of(unseen, 3, two_class_labels()), 1, std::nullopt, 1).error().to_string(),
            "invalid data: column 2 has category 25, unseen in training");
  // The jump is a share of the levels, turned into a whole number of at least 1: 0.01 * 50 = 0.5
  // becomes 1, and 0.5 * 3 = 1.5 becomes 2.
  EXPECT_EQ(repaint_jump_levels(1.0, 50), 50u);
  EXPECT_EQ(repaint_jump_levels(0.01, 50), 1u);
  EXPECT_EQ(repaint_jump_levels(0.5, 3), 2u);
}

TEST(ForestModelImpute, ObservedEntriesStayAndImputationsAreIndependent) {
  const ForestModel m = fit_or_die(small_params(kDiffusion, 4), matrix_of(mixed_values(), 3));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Observed entries come back decoded: clamped, rounded, exact categories.
  const std::vector<float> rows = {0.25f, nan, 20.0f, 9.0f, 2.6f, nan, nan, nan, nan};
  const data::DMatrix d = matrix_of(rows, 3);
  auto three = m.impute(d, 3, Repaint{2, 0.5}, 11);
  ASSERT_TRUE(three) << three.error().to_string();
  EXPECT_EQ(three->n_imputations, 3u);
  EXPECT_EQ(three->values.size(), 27u);
  for (std::size_t n = 0; n < 3; ++n) {
    // Imputations are stored one after another as complete tables of 3 * 3 = 9 values, so table n
    // starts at n * 9.
    const float* b = three->values.data() + n * 9;
    EXPECT_EQ(b[0], 0.25f);
    EXPECT_EQ(b[2], 20.0f);
    EXPECT_EQ(b[3], 2.0f);  // clamped to the training max
    EXPECT_EQ(b[4], 3.0f);  // integer column rounded
    EXPECT_TRUE(b[5] == 10.0f || b[5] == 20.0f || b[5] == 30.0f);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(b[i]));
  }
  // With the same seed, a single imputation must equal the first of three, so the draws of one
  // imputation may not depend on how many are requested.
  auto one = m.impute(d, 1, Repaint{2, 0.5}, 11);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->values, std::vector<float>(three->values.begin(), three->values.begin() + 9));
  // Without a repaint setting the result equals (1, 1.0).
  auto plain = m.impute(d, 2, std::nullopt, 5);
  auto same = m.impute(d, 2, Repaint{1, 1.0}, 5);
  ASSERT_TRUE(plain && same);
  EXPECT_EQ(plain->values, same->values);
  // Either zero is the zero category (fitted here as -0).
  std::vector<float> z = mixed_values();
  // Every third row held category 10, so the model's categories become zero, 20 and 30.
  for (std::size_t r = 0; r < 24; r += 3) z[r * 3 + 2] = -0.0f;
  ForestParams p = small_params(kDiffusion, 2);
  const ForestModel zm = fit_or_die(p, matrix_of(z, 3));
  // All three cells are observed, so the call depends on the category lookup accepting both zeros.
  // Only success is checked, not the values.
  for (const float v : {0.0f, -0.0f}) EXPECT_TRUE(zm.impute(matrix_of({0.5f, 1.0f, v}, 3), 1, std::nullopt, 1));
}

}  // namespace
}  // namespace tarnvelde::diffusion::forest
