/*
 * Exercises two wrappers around the objective interface: one that applies a single-output
 * objective to several target columns, and one that forwards to hooks supplied by the user.
 * Labels, margins and gradients are flat arrays in row order, one value per target within each
 * row, while weights count rows. The multi-target tests go through the factory and check that
 * columns are kept apart and that bad shapes are reported or give zero gradients. The custom tests
 * use a hook that records the label count it was given, which shows when it ran and with what.
 */
#include "objective/multi_target.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "objective/custom.hpp"
#include "objective/factory.hpp"
#include "objective/squared.hpp"
#include "objective/objective_support.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::objective {
namespace {

// GoogleTest's fatal assertions work only in functions returning void, so a failed build is
// recorded as a failure here and a null pointer is returned.
ObjectivePtr built(const ObjectiveSpec& spec, std::size_t targets) {
  ObjectiveSettings s;
  s.n_targets = targets;
  auto r = build_objective(spec, s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

using ::tarnvelde::testing::view_of;

TEST(ObjectiveMultiTarget, SquaredErrorPerTarget) {
  const auto obj = built(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 2);
  // Two rows of two targets, (1, 10) and (3, 30), so the column means are 2 and 20. Reading the
  // array by columns would give 5.5 and 16.5.
  const std::vector<float> labels{1, 10, 3, 30};
  EXPECT_EQ(obj->initial_margins(view_of(labels, 2)), (std::vector<float>{2, 20}));
  const std::vector<float> zeros(4, 0.0f);
  std::vector<GradientPair> out(4);
  obj->gradient_info(zeros, view_of(labels, 2), out);
  EXPECT_EQ(out, (std::vector<GradientPair>{{-1, 1}, {-10, 1}, {-3, 1}, {-30, 1}}));

  const std::vector<float> weights{2, 5};
  // A weight belongs to a row and scales both of its targets: row 0 takes 2 and row 1 takes 5. The
  // round number 7 has no effect on this objective.
  obj->gradient_at_round(zeros, view_of(labels, 2, &weights), out, 7);
  EXPECT_EQ(out, (std::vector<GradientPair>{{-2, 2}, {-20, 2}, {-15, 5}, {-150, 5}}));
  // The flat form reads n = labels / targets rows.
  std::vector<GradientPair> flat(4);
  obj->gradient(zeros, labels, std::span<const float>(weights), flat);
  EXPECT_EQ(flat, out);
  // Weighted intercepts: (2*1 + 5*3) / 7 and (2*10 + 5*30) / 7.
  const auto m = obj->initial_margins(view_of(labels, 2, &weights));
  EXPECT_FLOAT_EQ(m[0], 17.0f / 7.0f);
  EXPECT_FLOAT_EQ(m[1], 170.0f / 7.0f);
  // Constant describes the unweighted hessian of 1; row weights still scale it, as the 2 and 5
  // above show.
  EXPECT_TRUE(obj->constant_hessian());
  EXPECT_FALSE(obj->pointwise_loss().has_value());
  EXPECT_EQ(obj->default_metric(), metric::MetricKind::plain(metric::MetricId::Rmse));
}

TEST(ObjectiveMultiTarget, InconsistentMetadataGivesZeroGradients) {
  const auto obj = built(ObjectiveSpec::pseudo_huber(1.0), 2);
  const std::vector<float> labels{1, 10, 3, 30};
  const std::vector<float> short_weights{1};
  const std::vector<float> zeros(4, 0.0f);
  // One weight for two rows is inconsistent. The buffer starts at 9 so that output left unwritten
  // would differ from the required zeros.
  std::vector<GradientPair> out(4, GradientPair{9, 9});
  obj->gradient_info(zeros, view_of(labels, 2, &short_weights), out);
  EXPECT_EQ(out, std::vector<GradientPair>(4, GradientPair{0, 0}));
}

TEST(ObjectiveMultiTarget, LabelChecks) {
  const auto obj = built(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::SquaredError, 1.0), 2);
  // Six labels in three columns make two well-formed rows, so only the column count is at fault.
  const std::vector<float> three_cols{1, 2, 3, 4, 5, 6};
  auto st = obj->check_labels(view_of(three_cols, 3));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), "invalid labels: 3 label columns but the objective models 2");
  // A view without labels still counts as one column, so it fails on the column count and not on
  // missing labels.
  InfoView unlabeled;
  unlabeled.n_rows = 3;
  st = obj->check_labels(unlabeled);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), "invalid labels: 1 label columns but the objective models 2");
  const std::vector<float> two_cols{1, 2, 3, 4};
  // The column count is right here, which lets the check reach the weights: they must match the 2
  // rows, not the 4 labels.
  const std::vector<float> bad_weights{1, 2, 3};
  st = obj->check_labels(view_of(two_cols, 2, &bad_weights));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), "invalid weights: 3 weights for 2 rows");
  EXPECT_TRUE(obj->check_labels(view_of(two_cols, 2)).has_value());
}

TEST(ObjectiveMultiTarget, BinaryLogisticPerElement) {
  const auto obj = built(ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0), 2);
  ASSERT_EQ(obj->n_outputs(), 2u);
  // The invalid 2 sits in the last row and second column, so the domain check has to cover each
  // element, not just the first target.
  const std::vector<float> bad{0, 1, 1, 2};
  EXPECT_FALSE(obj->check_labels(view_of(bad, 2)).has_value());
  const std::vector<float> good{0, 1, 1, 0};
  EXPECT_TRUE(obj->check_labels(view_of(good, 2)).has_value());

  // One scalar is checked, then each output's copy is mapped to a margin. The logit of 0.5 is 0.
  ASSERT_TRUE(obj->check_base_score(0.5).has_value());
  std::vector<float> base(2, 0.5f);
  obj->base_score_to_margin(base);
  EXPECT_NEAR(base[0], 0.0f, 1e-7);
  EXPECT_NEAR(base[1], 0.0f, 1e-7);

  std::vector<float> margins{0, 2, -2, 0};
  // The sigmoid works element by element and does not normalise across a row: 2 gives about 0.881
  // and -2 about 0.119, whatever stands beside them.
  obj->transform(margins);
  EXPECT_FLOAT_EQ(margins[0], 0.5f);
  EXPECT_NEAR(margins[1], 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
  EXPECT_NEAR(margins[2], 1.0 / (1.0 + std::exp(2.0)), 1e-6);
  std::vector<float> out_space{0, 2};
  obj->margin_to_output(out_space);
  EXPECT_FLOAT_EQ(out_space[0], 0.5f);
}

// The hook keeps the raw pointer, so the vector must outlive the objective built from this config.
custom::CustomObjectiveConfig recording_config(std::size_t outputs, std::vector<std::size_t>* label_sizes) {
  custom::CustomObjectiveConfig c;
  c.n_outputs = outputs;
  c.hook = [label_sizes](std::span<const float> margins, std::span<const float> labels,
                         std::optional<std::span<const float>> weights, std::span<GradientPair> out) {
    label_sizes->push_back(labels.size());
    // Labels repeat when there are fewer of them than outputs, and the empty test also keeps the
    // remainder from dividing by zero. The hessian is the first weight alone, which is enough for
    // the one-row calls made here.
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = {margins[i] - (labels.empty() ? 0.0f : labels[i % labels.size()]),
                weights ? (*weights)[0] : 1.0f};
    }
  };
  return c;
}

TEST(ObjectiveCustom, Operations) {
  std::vector<std::size_t> seen;
  auto config = recording_config(3, &seen);
  config.base_score = 0.0f;
  const auto obj = custom::make_custom(config);
  EXPECT_EQ(obj->name(), "custom");
  EXPECT_EQ(obj->n_outputs(), 3u);
  // The start comes from the configured base score, repeated per output, so an empty view is
  // enough.
  EXPECT_EQ(obj->initial_margins(InfoView{}), (std::vector<float>(3, 0.0f)));
  EXPECT_EQ(obj->default_metric(), metric::MetricKind::plain(metric::MetricId::Rmse));
  EXPECT_FALSE(obj->constant_hessian());
  EXPECT_FALSE(obj->split_gradient(0, {}).has_value());
  EXPECT_TRUE(obj->check_base_score(-1e30).has_value());

  const std::vector<float> margins{1, 2, 3};
  std::vector<GradientPair> out(3);
  InfoView unlabeled;
  unlabeled.n_rows = 1;
  // With no labels the hook sees an empty span, and the gradient is the margin itself.
  obj->gradient_at_round(margins, unlabeled, out, 4);
  EXPECT_EQ(out, (std::vector<GradientPair>{{1, 1}, {2, 1}, {3, 1}}));
  const std::vector<float> labels{1};
  const std::vector<float> w{4};
  // The single label 1 is shared by the three outputs, giving 1 - 1, 2 - 1 and 3 - 1. The hook
  // receives the weight rather than having its result scaled, so the hessian 4 is its own doing.
  obj->gradient_grouped(margins, labels, std::span<const float>(w), std::nullopt, out);
  EXPECT_EQ(out, (std::vector<GradientPair>{{0, 4}, {1, 4}, {2, 4}}));
  // Exactly two calls reached the hook, first with 0 labels and then with 1; none of the earlier
  // queries ran it.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));

  std::vector<float> values{1, 2};
  obj->transform(values);
  EXPECT_EQ(values, (std::vector<float>{1, 2}));  // no transform hook: identity
}

TEST(ObjectiveCustom, LabelColumns) {
  std::vector<std::size_t> seen;
  const auto obj = custom::make_custom(recording_config(3, &seen));
  const std::vector<float> six(6, 0.0f), three(3, 0.0f);
  InfoView v;
  // Two columns fit neither accepted layout for three outputs, although six labels do match three
  // rows of two. One column passes next, then three columns over two rows using the same six
  // values.
  v.labels = std::span<const float>(six);
  v.n_rows = 3;
  v.n_targets = 2;
  auto st = obj->check_labels(v);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(),
            "invalid labels: a 2-column label matrix, but custom objective `custom` has 3 outputs "
            "(one label per row or per output expected)");
  v.labels = std::span<const float>(three);
  v.n_targets = 1;
  EXPECT_TRUE(obj->check_labels(v).has_value());
  v.n_rows = 2;
  v.n_targets = 3;
  v.labels = std::span<const float>(six);
  EXPECT_TRUE(obj->check_labels(v).has_value());
  // An empty view is accepted, so a custom objective can do without labels.
  EXPECT_TRUE(obj->check_labels(InfoView{}).has_value());
}

TEST(ObjectiveCustom, HooksAndBaseScore) {
  std::vector<std::size_t> seen;
  auto config = recording_config(2, &seen);
  config.name = "mine";
  config.base_score = 0.25f;
  config.default_metric = metric::MetricKind::plain(metric::MetricId::Rmsle);
  config.transform_hook = [](std::span<float> v) {
    for (auto& x : v) x *= 2.0f;
  };
  // The hook returns the round as the column count, which makes the forwarded argument visible in
  // the result.
  config.split_hook = [](std::uint64_t round, std::span<const GradientPair> g) -> std::optional<SplitGradient> {
    return SplitGradient{std::vector<GradientPair>(g.begin(), g.end()), static_cast<std::size_t>(round)};
  };
  const auto obj = custom::make_custom(config);
  EXPECT_EQ(obj->name(), "mine");
  EXPECT_EQ(obj->initial_margins(InfoView{}), (std::vector<float>{0.25f, 0.25f}));
  EXPECT_EQ(obj->default_metric(), metric::MetricKind::plain(metric::MetricId::Rmsle));
  std::vector<float> v{1, 3};
  obj->transform(v);
  obj->eval_transform(v);
  obj->margin_to_output(v);
  // Each of the three calls applies the doubling hook once, so 1 becomes 2 * 2 * 2 = 8 and 3
  // becomes 24.
  EXPECT_EQ(v, (std::vector<float>{8, 24}));
  // A custom base score is already a margin, so the transform hook is not involved and the values
  // stay as they are.
  obj->base_score_to_margin(v);
  EXPECT_EQ(v, (std::vector<float>{8, 24}));
  const std::vector<GradientPair> g{{1, 2}};
  auto split = obj->split_gradient(5, g);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->n_columns, 5u);
  EXPECT_EQ(split->pairs, g);
  // The spec takes its stored name from the objective it holds, so a custom name survives.
  EXPECT_EQ(ObjectiveSpec::custom(obj).stored_name(), "mine");
}

}  // namespace
}  // namespace tarnvelde::objective
