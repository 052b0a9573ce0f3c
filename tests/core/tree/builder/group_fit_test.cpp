/*
 * Checks that fitting one tree for an output group equals growing the raw tree and then finishing
 * its leaves by hand. Each test builds the same seeded data, makes an updater from its parameters,
 * runs the fit through a small callable, and compares the result with a tree grown directly from
 * the same gradients and sampled rows. The finishing steps covered are scaling by the learning
 * rate, linear leaves and Langevin leaves. Both paths start from a freshly seeded column sampler,
 * so differences come from the finishing alone and exact equality can be asserted.
 */
#include "tree/builder/group_fit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "objective/factory.hpp"
#include "rng/rng.hpp"
#include "training/sglb.hpp"
#include "tree/linear_fit.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder {
namespace {

using objective::GradientPair;

using ::tarnvelde::testing::kNaN;

// Three numeric features; both outputs' gradients follow feature 1 with a
// slope in feature 0, so trees split and leaves have something to fit.
struct Data {
  data::DMatrix matrix;
  std::vector<GradientPair> buffer;  // rows x 2, row-major
  std::vector<std::vector<GradientPair>> columns;  // per output group
  std::vector<std::uint32_t> rows;  // the sampled rows: every other row
};

// Output 0 has gradient -(step + slope) and output 1 has step - slope, so the two groups need
// different trees. A row with feature 0 at 10 and feature 1 at 50 has step 2 and slope 1, giving
// gradients -3 and 1. Feature 2 has no influence on either.
Data make_data(std::size_t n) {
  rng::Rng g = rng::Rng::seed_from_u64(5);
  std::vector<float> v(n * 3);
  std::vector<GradientPair> buffer(n * 2);
  for (std::size_t r = 0; r < n; ++r) {
    v[r * 3 + 0] = static_cast<float>(g.below(20));
    v[r * 3 + 1] = static_cast<float>(g.below(100));
    v[r * 3 + 2] = static_cast<float>(g.below(7));
    const float step = v[r * 3 + 1] > 40.0f ? 2.0f : -1.0f;
    const float slope = 0.1f * v[r * 3 + 0];
    buffer[r * 2 + 0] = GradientPair{-(step + slope), 1.0f};
    buffer[r * 2 + 1] = GradientPair{step - slope, 0.5f + static_cast<float>(g.next_f64())};
  }
  auto m = data::DMatrix::from_dense(v, n, 3, kNaN);
  EXPECT_TRUE(m.has_value());
  // The same pairs are held twice because the tree builder reads one column per group, while the
  // group round takes the whole row-major buffer. The two must stay equal.
  std::vector<std::vector<GradientPair>> columns(2, std::vector<GradientPair>(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t k = 0; k < 2; ++k) columns[k][r] = buffer[r * 2 + k];
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < n; r += 2) rows.push_back(static_cast<std::uint32_t>(r));
  return Data{std::move(*m), std::move(buffer), std::move(columns), std::move(rows)};
}

// Depth 2 caps a tree at four leaves. Settings not assigned here keep their defaults, so each test
// sets its own options on the returned copy before building an updater.
config::TrainingParams hist_params() {
  config::TrainingParams p;
  p.tree_method = config::TreeMethod::Hist;
  p.max_depth = 2;
  return p;
}

TreeUpdater updater_for(const config::TrainingParams& p, const data::DMatrix& m) {
  auto o = objective::build_objective_from_params(p, 1);
  EXPECT_TRUE(o.has_value());
  auto u = TreeUpdater::create(p, m, **o);
  EXPECT_TRUE(u.has_value()) << testing::error_text(u);
  return std::move(*u);
}

// A new sampler with the same seed for every growth keeps one fit from shifting the random draws
// of the next. All three sampling fractions are 1.0.
ColumnSampler sampler() { return ColumnSampler(3, std::nullopt, 1.0, 1.0, 1.0, 11); }

// The updater's tree for the same inputs, before any finishing.
std::pair<RegTree, std::vector<LeafRows>> grown(const config::TrainingParams& p,
                                                const TreeUpdater& u, const data::DMatrix& m,
                                                const TreeInputs& in, bool keep) {
  ColumnSampler s = sampler();
  return u.grow(p, m, in, s, nullptr, 0, keep);
}

// Holds references and a raw pointer, so the parameters, data, updater and any Langevin settings
// must outlive it. It can be called repeatedly with different rounds and tasks, since it carries
// no state between calls.
struct Fit {
  const config::TrainingParams& params;
  const Data& data;
  const TreeUpdater& updater;
  const training::SglbSettings* sglb = nullptr;

  std::pair<RegTree, std::vector<LeafRows>> operator()(std::uint64_t round, GroupTask task) const {
    const GroupRound r{params, data.matrix, sglb, updater, data.buffer, 2, round};
    // The task's group picks the gradient column the tree is grown on, while the round above
    // receives the buffer of both outputs.
    const TreeInputs in{data.columns[task.group], data.rows, nullptr};
    ColumnSampler s = sampler();
    return fit_group_tree(r, task, in, s, 0, nullptr);
  }
};

std::vector<float> leaf_values_of(const RegTree& t) {
  std::vector<float> v;
  for (const Node& n : t.nodes) v.push_back(n.leaf_value);
  return v;
}

TEST(FitGroupTree, ScalesLeavesByEtaOverParallelTrees) {
  struct Case {
    std::uint64_t num_parallel_tree;
    double factor;
  };
  // The factors are f32 values written out in f64: 0.3 rounded to f32, and that value divided by
  // 4. Using 0.3 or 0.075 directly in f64 could change the last bit of a leaf.
  const Case cases[] = {{1, 0.30000001192092896}, {4, 0.07500000298023224}};
  const Data d = make_data(400);
  for (const Case& c : cases) {
    config::TrainingParams p = hist_params();
    p.eta = 0.3;
    p.num_parallel_tree = c.num_parallel_tree;
    const TreeUpdater u = updater_for(p, d.matrix);
    const auto [fitted, leaves] = Fit{p, d, u}(1, GroupTask{0, 0, false});
    const RegTree raw =
        grown(p, u, d.matrix, TreeInputs{d.columns[0], d.rows, nullptr}, false).first;
    ASSERT_EQ(fitted.nodes.size(), raw.nodes.size());
    // A lone root would leave the split-node branch below untested.
    ASSERT_GT(raw.nodes.size(), 1u);
    EXPECT_FALSE(fitted.linear.has_value());
    EXPECT_TRUE(leaves.empty());
    for (std::size_t k = 0; k < raw.nodes.size(); ++k) {
      // A leaf is widened to f64, multiplied, and rounded to f32 once. Split nodes must keep their
      // stored value unscaled.
      const float expected =
          raw.nodes[k].is_leaf()
              ? static_cast<float>(static_cast<double>(raw.nodes[k].leaf_value) * c.factor)
              : raw.nodes[k].leaf_value;
      EXPECT_EQ(fitted.nodes[k].leaf_value, expected) << c.num_parallel_tree << " node " << k;
      EXPECT_EQ(fitted.nodes[k].split_feature, raw.nodes[k].split_feature);
    }
  }
}

// Linear leaves from the second round on, never on a single-leaf tree; the
// rows of each leaf come from the builder when it kept them, else from a
// walk of the sampled rows, with the same result.
TEST(FitGroupTree, LinearLeavesFromTheSecondRoundOn) {
  struct Case {
    const char* name;
    std::uint64_t round;
    double gamma;
    bool linear;
  };
  // The gamma of 1e30 outweighs any gain this data can give, so the root stays a leaf even in a
  // round that allows linear leaves.
  const Case cases[] = {
      {"round 0", 0, 0.0, false},
      {"round 1", 1, 0.0, true},
      {"round 7", 7, 0.0, true},
      {"single leaf, round 1", 1, 1e30, false},
  };
  const Data d = make_data(400);
  for (const Case& c : cases) {
    config::TrainingParams p = hist_params();
    p.linear_tree = 0.5;
    p.gamma = c.gamma;
    const TreeUpdater u = updater_for(p, d.matrix);
    const Fit fit{p, d, u};
    const auto [walked, none] = fit(c.round, GroupTask{1, 0, false});
    const auto [kept, leaves] = fit(c.round, GroupTask{1, 0, true});
    EXPECT_TRUE(none.empty()) << c.name;
    std::size_t kept_rows = 0;
    for (const LeafRows& l : leaves) kept_rows += l.rows.size();
    // The kept lists must cover the 200 sampled rows, not all 400, and this holds for the
    // single-leaf tree too.
    EXPECT_EQ(kept_rows, d.rows.size()) << c.name;
    EXPECT_EQ(walked.linear.has_value(), c.linear) << c.name;
    ASSERT_EQ(kept.linear.has_value(), c.linear) << c.name;
    EXPECT_EQ(leaf_values_of(walked), leaf_values_of(kept)) << c.name;
    if (!c.linear) continue;

    // The scaled fit of the unscaled tree: intercepts and coefficients times
    // the factor widened to f64.
    RegTree raw = grown(p, u, d.matrix, TreeInputs{d.columns[1], d.rows, nullptr}, false).first;
    // The empty list stands for leaf rows that were not kept. The final 0.5 has to match the
    // linear_tree value set above.
    fit_linear_leaves(raw, {}, d.rows, d.matrix, d.columns[1], 0.5);
    const double s = static_cast<double>(tree_output_scale(p.eta, p.num_parallel_tree));
    const LinearLeaves& a = *kept.linear;
    const LinearLeaves& b = *walked.linear;
    const LinearLeaves& r = *raw.linear;
    // Equal offsets and features are required first, because the loops below pair intercepts and
    // coefficients by index.
    ASSERT_EQ(a.offsets, r.offsets) << c.name;
    ASSERT_EQ(a.features, r.features) << c.name;
    EXPECT_FALSE(a.features.empty()) << c.name << ": the leaves should have slopes";
    for (std::size_t k = 0; k < r.intercepts.size(); ++k)
      EXPECT_EQ(a.intercepts[k], r.intercepts[k] * s) << c.name << " node " << k;
    for (std::size_t k = 0; k < r.coeffs.size(); ++k)
      EXPECT_EQ(a.coeffs[k], r.coeffs[k] * s) << c.name << " term " << k;
    EXPECT_EQ(a.offsets, b.offsets) << c.name;
    EXPECT_EQ(a.features, b.features) << c.name;
    EXPECT_EQ(a.intercepts, b.intercepts) << c.name;
    EXPECT_EQ(a.coeffs, b.coeffs) << c.name;
  }
}

TEST(FitGroupTree, WithoutLinearTreeLeavesStayConstant) {
  const Data d = make_data(200);
  const config::TrainingParams p = hist_params();
  const TreeUpdater u = updater_for(p, d.matrix);
  const Fit fit{p, d, u};
  // Round 3 would be late enough for linear leaves, so only the parameter can be what keeps them
  // away.
  EXPECT_FALSE(fit(3, GroupTask{0, 0, false}).first.linear.has_value());
}

// Langevin leaves come from the exact gradient buffer's column of the task's
// group, on the stream group x num_parallel_tree + parallel index, and are
// scaled afterwards.
TEST(FitGroupTree, SglbLeavesOnTheTaskStreamThenScaled) {
  const Data d = make_data(400);
  config::TrainingParams p = hist_params();
  p.num_parallel_tree = 3;
  p.eta = 0.25;
  p.seed = 9;
  const TreeUpdater u = updater_for(p, d.matrix);
  const training::SglbSettings sglb = training::SglbSettings::from_params(p, 50.0);
  const Fit fit{p, d, u, &sglb};
  const std::uint64_t round = 4;

  // Leaf rows are kept here because the Langevin step takes them as input.
  auto [expected, leaves] =
      grown(p, u, d.matrix, TreeInputs{d.columns[1], d.rows, nullptr}, true);
  const RegTree unscaled = expected;
  // Group 1 and parallel tree 2 of 3 give stream 1 x 3 + 2 = 5. Scaling must follow this call, as
  // it applies to the values drawn here.
  training::sglb_leaf_values(
      sglb, expected, false, 1,
      training::SglbLeafContext{d.matrix, d.buffer, d.rows, leaves, 2, round, 1 * 3 + 2});
  scale_tree_output(expected, p.eta, p.num_parallel_tree);
  // Guards against an empty test: if noise and scaling left the leaves unchanged, the matches
  // below would prove nothing.
  ASSERT_NE(leaf_values_of(expected), leaf_values_of(unscaled));

  const auto kept = fit(round, GroupTask{1, 2, true}).first;
  const auto walked = fit(round, GroupTask{1, 2, false}).first;
  EXPECT_EQ(leaf_values_of(kept), leaf_values_of(expected));
  EXPECT_EQ(leaf_values_of(walked), leaf_values_of(expected));
  // Another parallel tree of the group draws other noise.
  EXPECT_NE(leaf_values_of(fit(round, GroupTask{1, 1, true}).first), leaf_values_of(expected));
}

}  // namespace
}  // namespace tarnvelde::tree::builder
