/*
 * Tests that build a tree updater from training parameters and a small synthetic matrix, then
 * check which settings it refuses and how the trees it grows behave. Data flows from a seeded
 * generator into a matrix, gradients and row list, then through updater creation into grow calls
 * that also take a sampler, an optional cell for binned data and an optional reuse state. The
 * later tests look at which cell ends up filled and whether parallel calls agree on the tree.
 */
#include "tree/builder/tree_updater.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "objective/factory.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/sampler.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder::tree_updater_test {
namespace {

using config::Device;
using config::GrowPolicy;
using config::TreeMethod;
using objective::GradientPair;

using ::tarnvelde::testing::kNaN;

// A small matrix with a clear split on feature 1, some missing values, and
// optionally feature 2 categorical.
struct Data {
  // Row-major with three features per row, so feature f of row r sits at index r * 3 + f.
  std::vector<float> values;
  std::vector<GradientPair> gradients;
  // Holds every row index from 0 to n - 1 in order, so trees are grown on the full data without
  // row sampling.
  std::vector<std::uint32_t> rows;
  data::DMatrix matrix;
};

Data make_data(std::size_t n, bool categorical) {
  // The fixed seed makes the output repeatable: two calls with the same n give the same values and
  // gradients, whatever the categorical flag.
  rng::Rng g = rng::Rng::seed_from_u64(7);
  std::vector<float> v(n * 3);
  std::vector<GradientPair> grads(n);
  for (std::size_t r = 0; r < n; ++r) {
    v[r * 3 + 0] = static_cast<float>(g.below(50));
    // The missing-value draw comes first, and the second draw happens only when the value is kept.
    // Reordering or adding draws here shifts every later value in the data.
    v[r * 3 + 1] = g.next_f64() < 0.05 ? kNaN : static_cast<float>(g.below(100));
    v[r * 3 + 2] = static_cast<float>(g.below(4));
    // Only feature 1 decides the target, which is what plants the split. A value of 41 gives
    // target 2 and a gradient near -2, while 40 gives target -1 and a gradient near 1. A missing
    // value compares false against 40, so those rows side with the low values.
    const float target = v[r * 3 + 1] > 40.0f ? 2.0f : -1.0f;
    // The hessian is 1 for every row, and the noise stays below 0.1, far too small to blur the gap
    // of 3 between the two targets.
    grads[r] = GradientPair{-target + static_cast<float>(g.next_f64() * 0.1), 1.0f};
  }
  auto m = data::DMatrix::from_dense(v, n, 3, kNaN);
  EXPECT_TRUE(m.has_value());
  data::DMatrix matrix = std::move(*m);
  if (categorical) {
    const std::uint8_t types[] = {0, 0, 1};
    // The matrix is moved in and handed back through the result, so it must be assigned again
    // before use. Only the third column changes type; its values are the whole numbers 0 to 3.
    auto t = data::DMatrix::set_feature_types(std::move(matrix), types);
    EXPECT_TRUE(t.has_value());
    matrix = std::move(*t);
  }
  std::vector<std::uint32_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
  return Data{std::move(v), std::move(grads), std::move(rows), std::move(matrix)};
}

objective::ObjectivePtr objective_of(const config::TrainingParams& p) {
  auto o = objective::build_objective_from_params(p, 1);
  EXPECT_TRUE(o.has_value());
  return *o;
}

Result<TreeUpdater> create(const config::TrainingParams& p, const data::DMatrix& m) {
  return TreeUpdater::create(p, m, *objective_of(p));
}

// Every call passes the same arguments, so separately built samplers start out identical and trees
// grown with them can be compared.
ColumnSampler sampler_for(std::size_t n_features) {
  return ColumnSampler(n_features, std::nullopt, 1.0, 1.0, 1.0, 11);
}

TEST(TreeUpdaterCreate, RefusalsInCheckOrder) {
  const Data plain = make_data(64, false);
  const Data cat = make_data(64, true);
  struct Case {
    const char* name;
    TreeMethod method;
    GrowPolicy policy;
    config::SamplingMethod sampling;
    double subsample;
    Device device;
    bool categorical;
    const char* error;  // nullptr: accepted
  };
  const auto gb = config::SamplingMethod::GradientBased;
  const auto un = config::SamplingMethod::Uniform;
  // Several rows break more than one rule at once, and the expected text shows which check wins.
  // The first pairs exact with both gradient-based sampling at 0.5 and lossguide, and expects the
  // sampling error. The hist symmetric categorical row also asks for Metal, yet expects the grow
  // policy error, so that check must run before the device check.
  const Case cases[] = {
      {"exact gradient_based 0.5", TreeMethod::Exact, GrowPolicy::Lossguide, gb, 0.5, Device::Cpu,
       false,
       "invalid parameter `sampling_method`: `gradient_based` sampling requires "
       "`tree_method=hist` or `approx`; `exact` supports only `uniform`"},
      {"exact gradient_based 1.0", TreeMethod::Exact, GrowPolicy::Depthwise, gb, 1.0, Device::Cpu,
       false, nullptr},
      {"exact lossguide", TreeMethod::Exact, GrowPolicy::Lossguide, un, 1.0, Device::Cpu, false,
       "invalid parameter `grow_policy`: `lossguide` growth requires `tree_method=hist`"},
      {"exact symmetric categorical", TreeMethod::Exact, GrowPolicy::Symmetric, un, 1.0,
       Device::Cpu, true,
       "invalid parameter `grow_policy`: `symmetric` growth requires `tree_method=hist` or "
       "`approx`"},
      {"hist symmetric categorical", TreeMethod::Hist, GrowPolicy::Symmetric, un, 1.0, Device::Metal,
       true,
       "invalid parameter `grow_policy`: `symmetric` growth does not support categorical "
       "features"},
      {"hist metal", TreeMethod::Hist, GrowPolicy::Depthwise, un, 1.0, Device::Metal, false,
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {"auto metal", TreeMethod::Auto, GrowPolicy::Depthwise, un, 1.0, Device::Metal, false,
       "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS"},
      {"exact metal is not looked at", TreeMethod::Exact, GrowPolicy::Depthwise, un, 1.0,
       Device::Metal, false, nullptr},
      {"approx metal is not looked at", TreeMethod::Approx, GrowPolicy::Lossguide, un, 1.0,
       Device::Metal, false, nullptr},
      // The GPU backend's own refusals are tested with it; a usable adapter
      // (CI's CPU Vulkan device) accepts this matrix.
      {"hist gpu", TreeMethod::Hist, GrowPolicy::Depthwise, un, 1.0, Device::Gpu, false, nullptr},
  };
  for (const Case& c : cases) {
    // Parameters are rebuilt for each case, so fields the table doesn't set keep their defaults
    // and nothing carries over from the previous row.
    config::TrainingParams p;
    p.tree_method = c.method;
    p.grow_policy = c.policy;
    p.sampling_method = c.sampling;
    p.subsample = c.subsample;
    p.device = c.device;
    auto u = create(p, c.categorical ? cat.matrix : plain.matrix);
    if (c.error) {
      ASSERT_FALSE(u.has_value()) << c.name;
      EXPECT_EQ(u.error().to_string(), c.error) << c.name;
    } else {
      EXPECT_TRUE(u.has_value()) << c.name << ": " << testing::error_text(u);
    }
  }
}

// Every variant grows the planted split on feature 1, returns leaf rows only
// when asked, and records the tree in the reuse state.
TEST(TreeUpdaterGrow, EveryVariantFindsTheSplitAndHonoursKeepLeafRows) {
  const Data d = make_data(2000, false);
  for (TreeMethod method : {TreeMethod::Exact, TreeMethod::Approx, TreeMethod::Hist}) {
    config::TrainingParams p;
    p.tree_method = method;
    p.max_depth = 2;
    auto u = create(p, d.matrix);
    ASSERT_TRUE(u.has_value()) << testing::error_text(u);
    for (bool keep : {false, true}) {
      // A fresh reuse state and cell for each call mean that the used flag checked below can only
      // come from this grow call, not from an earlier method or pass.
      std::optional<ReuseState> reuse = ReuseState::from_trees(0.0, 0.5, 3, {});
      ColumnSampler sampler = sampler_for(3);
      BinnedCell cell;
      const TreeInputs inputs{d.gradients, d.rows, &cell};
      auto [tree, leaves] = u->grow(p, d.matrix, inputs, sampler, &*reuse, 0, keep);
      // Must stop the test here if the root did not split, because the split feature of a lone
      // leaf says nothing about the planted split.
      ASSERT_GT(tree.nodes.size(), 1u) << int(method);
      EXPECT_EQ(tree.nodes[0].split_feature, 1u) << int(method);
      EXPECT_EQ(reuse->used[1], 1) << "the tree is recorded in the reuse state";
      if (!keep) {
        EXPECT_TRUE(leaves.empty()) << int(method);
      } else {
        // Each input row ends in one leaf, so the leaf sizes must add up to all 2000 rows.
        std::size_t total = 0;
        for (const LeafRows& l : leaves) total += l.rows.size();
        EXPECT_EQ(total, d.rows.size()) << int(method);
      }
    }
  }
}

// With a constant hessian the approx variant bins once for the whole run,
// ignoring the call's cell; without one it fills the call's cell.
TEST(TreeUpdaterGrow, ApproxCellsAreFilledOnce) {
  const Data d = make_data(500, false);
  config::TrainingParams p;
  p.tree_method = TreeMethod::Approx;
  auto u = create(p, d.matrix);  // squared error: constant hessian
  ASSERT_TRUE(u.has_value());
  const auto& approx = std::get<TreeUpdater::Approx>(u->variant());
  ASSERT_TRUE(approx.constant_hessian);
  // Creating the updater does not bin anything; the shared cell is still empty until the first
  // grow call.
  EXPECT_FALSE(approx.cell->filled());
  BinnedCell call_cell;
  RegTree first;
  for (int i = 0; i < 3; ++i) {
    // A new sampler per pass keeps the three calls alike, so the node counts can be compared with
    // the first tree.
    ColumnSampler sampler = sampler_for(3);
    auto [tree, leaves] = u->grow(p, d.matrix, TreeInputs{d.gradients, d.rows, &call_cell},
                                  sampler, nullptr, 0, false);
    if (i == 0) first = tree;
    EXPECT_EQ(tree.nodes.size(), first.nodes.size());
  }
  EXPECT_TRUE(approx.cell->filled());
  EXPECT_FALSE(call_cell.filled());

  config::TrainingParams logistic = p;
  logistic.objective = objective::ObjectiveSpec::with_scale_pos_weight(
      objective::ObjectiveId::BinaryLogistic, 1.0);
  auto v = create(logistic, d.matrix);
  ASSERT_TRUE(v.has_value());
  // The flag follows the objective chosen at creation, not the gradients passed later: the same
  // data with hessians of 1 is used below, yet this updater must treat the hessian as varying.
  ASSERT_FALSE(std::get<TreeUpdater::Approx>(v->variant()).constant_hessian);
  ColumnSampler sampler = sampler_for(3);
  (void)v->grow(logistic, d.matrix, TreeInputs{d.gradients, d.rows, &call_cell}, sampler, nullptr,
                0, false);
  // This proves something only because the same cell was checked to be empty after the squared
  // error calls, so the logistic call must have filled it.
  EXPECT_TRUE(call_cell.filled());
  EXPECT_FALSE(std::get<TreeUpdater::Approx>(v->variant()).cell->filled());
}

// Concurrent calls on one approx updater wait for the one that bins.
TEST(TreeUpdaterGrow, ConcurrentApproxCallsShareOneBinnedMatrix) {
  const Data d = make_data(3000, false);
  config::TrainingParams p;
  p.tree_method = TreeMethod::Approx;
  auto u = create(p, d.matrix);
  ASSERT_TRUE(u.has_value());
  // Sized before the parallel loop so that each task writes only its own slot and needs no lock.
  std::vector<RegTree> trees(8);
  pool::run_with_nthread(4, [&]() -> Result<int> {
    pool::for_each_index(0, trees.size(), [&](std::size_t i) {
      ColumnSampler sampler = sampler_for(3);
      // No call cell is passed, which works here because the default objective has a constant
      // hessian and the updater's own cell is used. The sampler is local to each task, so tasks
      // share the updater and the input data but no sampler state.
      trees[i] = u->grow(p, d.matrix, TreeInputs{d.gradients, d.rows, nullptr}, sampler, nullptr,
                         0, false)
                     .first;
    });
    return 0;
  });
  for (const RegTree& t : trees) {
    // Sizes are checked first because the loop below indexes the first tree by this tree's node
    // positions.
    ASSERT_EQ(t.nodes.size(), trees[0].nodes.size());
    for (std::size_t k = 0; k < t.nodes.size(); ++k) {
      EXPECT_EQ(t.nodes[k].split_feature, trees[0].nodes[k].split_feature);
      // Split conditions and leaf values are compared exactly, with no tolerance: the same bins,
      // rows and sampler arguments must give the same floats whichever thread did the work.
      EXPECT_EQ(t.nodes[k].split_cond, trees[0].nodes[k].split_cond);
      EXPECT_EQ(t.nodes[k].leaf_value, trees[0].nodes[k].leaf_value);
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::tree_updater_test
