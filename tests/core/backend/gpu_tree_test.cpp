// Trees grown with device "gpu" against the same trees grown on the CPU.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "backend/gpu/hist_backend.hpp"
#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "objective/factory.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "tree/builder/tree_updater.hpp"
#include "tree/sampler.hpp"
#include "backend/gpu_hist_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde {
namespace {

using config::Device;
using config::GrowPolicy;
using objective::GradientPair;
using tree::builder::TreeUpdater;

using ::tarnvelde::testing::kNaN;

// Walks both trees by node index, so the same tree with its nodes stored in another order fails.
// Thresholds, leaf values and gains are compared as bit patterns: 0.0 against -0.0 is a mismatch,
// which a float comparison would accept. The size assertion leaves only this helper, before
// b.nodes could be indexed past its end.
void expect_same_tree(const tree::RegTree& a, const tree::RegTree& b, const char* what) {
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << what;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const auto& x = a.nodes[i];
    const auto& y = b.nodes[i];
    EXPECT_EQ(x.split_feature, y.split_feature) << what << " node " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_cond), std::bit_cast<std::uint32_t>(y.split_cond))
        << what << " node " << i;
    EXPECT_EQ(x.default_left, y.default_left) << what << " node " << i;
    EXPECT_EQ(x.left, y.left) << what << " node " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.leaf_value), std::bit_cast<std::uint32_t>(y.leaf_value))
        << what << " node " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(x.split_gain), std::bit_cast<std::uint32_t>(y.split_gain))
        << what << " node " << i;
  }
}

TEST(GpuTree, GrowsTheCpuTreeWithNodesBuiltOnTheGpu) {
  if (!testing::gpu::require_gpu()) return;
  const std::size_t n = 40'000;
  rng::Rng g = rng::Rng::seed_from_u64(21);
  std::vector<float> v(n * 4);
  std::vector<GradientPair> grads(n);
  for (std::size_t r = 0; r < n; ++r) {
    // A missing cell takes one draw from the generator and a present cell takes two, so a change
    // here shifts all the data that follows.
    for (std::size_t c = 0; c < 4; ++c)
      v[r * 4 + c] = g.next_f64() < 0.05 ? kNaN : static_cast<float>(g.below(1000));
    // Comparisons with NaN are false, so a missing column 1 counts as -1 and a missing column 2
    // adds nothing. The targets are -1, 0, 3 or 4 and the gradients 1.5, 0.5, -2.5 or -3.5. Their
    // sums stay within 140,000 and are exact in any order, which the bit comparison relies on.
    const float target = (v[r * 4 + 1] > 400.0f ? 3.0f : -1.0f) + (v[r * 4 + 2] > 700.0f ? 1.0f : 0.0f);
    // Squared error at margin 0.5 with integer targets: multiples of 2^-1.
    grads[r] = GradientPair{0.5f - target, 1.0f};
  }
  auto m = data::DMatrix::from_dense(v, n, 4, kNaN);
  ASSERT_TRUE(m.has_value());
  std::vector<std::uint32_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);

  for (GrowPolicy policy : {GrowPolicy::Depthwise, GrowPolicy::Lossguide}) {
    config::TrainingParams p;
    p.max_depth = 6;
    p.grow_policy = policy;
    if (policy == GrowPolicy::Lossguide) p.max_leaves = 31;
    auto objective = objective::build_objective_from_params(p, 1);
    ASSERT_TRUE(objective.has_value());
    tree::RegTree trees[2];
    const tree::builder::TreeInputs inputs{grads, rows, nullptr};
    for (Device device : {Device::Cpu, Device::Gpu}) {
      p.device = device;
      auto u = TreeUpdater::create(p, *m, **objective);
      ASSERT_TRUE(u.has_value()) << testing::error_text(u);
      // Built anew for each device with the same arguments, so the second tree does not start from
      // a sampler the first has already used.
      tree::ColumnSampler sampler(4, std::nullopt, 1.0, 1.0, 1.0, 5);
      // The comparison serves as the index: the CPU tree goes to slot 0 and the GPU tree to slot
      // 1.
      trees[device == Device::Gpu] = u->grow(p, *m, inputs, sampler, nullptr, 0, false).first;
      if (device == Device::Gpu) {
        const auto& hist = std::get<TreeUpdater::Hist>(u->variant());
        // Equal trees alone would not show that the GPU took part. The cast and the counter below
        // fail the test if the CPU did all the work.
        const auto* gpu = dynamic_cast<const backend::gpu::GpuHistogramBackend*>(hist.backend.get());
        ASSERT_NE(gpu, nullptr);
        EXPECT_GT(gpu->counts().gpu, 0u) << "the large nodes are built on the GPU";
      }
    }
    // Two levels of splits give at most 1 + 2 + 4 = 7 nodes, so a larger tree is at least three
    // levels deep and the comparison is not between two stumps.
    EXPECT_GT(trees[0].nodes.size(), 7u);
    expect_same_tree(trees[1], trees[0], policy == GrowPolicy::Depthwise ? "depthwise" : "lossguide");
  }
}

}  // namespace
}  // namespace tarnvelde
