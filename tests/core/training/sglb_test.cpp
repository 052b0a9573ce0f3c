/*
 * Pins the random streams, the settings and the leaf formula of SGLB noise. The stream tests fix
 * how seed, round and tree index become a key, and how a key and a slot become one Gaussian draw;
 * the later tests rebuild noisy gradients and leaf values from those same functions. Helpers
 * supply a one-feature matrix, a three-leaf tree and seeded pairs, so a leaf's sums can be
 * recomputed by a plain loop over the rows. The rebuilt values are compared exactly, so their
 * expressions must keep the order of the double operations and the one final cast to float.
 */
#include "training/sglb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "objective/choice.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "tree/builder/records.hpp"
#include "tree/regtree.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training {
namespace {

using objective::GradientPair;
using tree::RegTree;
using tree::SplitRule;
using tree::builder::LeafRows;

using ::tarnvelde::testing::kNaN;

std::uint64_t tag_of(std::string_view name) {
  std::uint64_t t = 0;
  // The first character ends up in the highest byte, and eight characters fill the 64 bits. The
  // cast to unsigned char stops a negative char from sign-extending over the bytes already shifted
  // in.
  for (char c : name) t = (t << 8) | static_cast<unsigned char>(c);
  return t;
}

// One feature holding r % 10 for row r.
data::DMatrix matrix_of(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t r = 0; r < n; ++r) v[r] = static_cast<float>(r % 10);
  auto m = data::DMatrix::from_dense(v, n, 1, kNaN);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// Root split at 5 (node 0 -> 1, 2), node 1 split at 2 (-> 3, 4): leaves 2, 3, 4.
RegTree three_leaf_tree() {
  RegTree t = RegTree::single_leaf(0.0f);
  t.expand_node(0, SplitRule::numeric(0, 5.0f, true), 0.5f, 1.0f, 0.5f, 1.0f);
  t.expand_node(1, SplitRule::numeric(0, 2.0f, true), 0.5f, 1.0f, 0.5f, 1.0f);
  // Split nodes get values that no leaf starts with, so a test can see whether the leaf pass
  // overwrote them.
  t.nodes[0].leaf_value = 7.5f;
  t.nodes[1].leaf_value = -2.5f;
  return t;
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
  return rows;
}

// Row-major pairs, `stride` per row, varying with row and output.
std::vector<GradientPair> pairs_of(std::size_t n, std::size_t stride) {
  std::vector<GradientPair> g(n * stride);
  // The fixed seed makes repeated calls of one size return equal pairs. Braced initialisation
  // evaluates left to right, so each gradient is drawn before its hessian.
  rng::Rng r = rng::Rng::seed_from_u64(3);
  for (auto& p : g)
    p = GradientPair{static_cast<float>(r.next_f64() * 2.0 - 1.0),
                     static_cast<float>(0.25 + r.next_f64())};
  return g;
}

// The builder's partition of `rows` for three_leaf_tree.
std::vector<LeafRows> partition(const RegTree& t, const data::DMatrix& m,
                                const std::vector<std::uint32_t>& rows) {
  std::vector<LeafRows> out;
  for (std::uint64_t leaf : {2u, 3u, 4u}) {
    LeafRows l;
    l.node_id = leaf;
    // Rows keep their input order within a leaf. The floating-point sums depend on that order, and
    // the test that uses these parts compares results exactly.
    for (std::uint32_t r : rows)
      if (t.leaf_of(m, r) == leaf) l.rows.push_back(r);
    out.push_back(std::move(l));
  }
  return out;
}

// With every penalty off and lambda 1, a leaf is -G / (H + 1) before noise. Seed 42 is repeated by
// the tests that rebuild a key with sglb_leaf_key, so the two must change together.
SglbSettings settings(double noise_scale) {
  SglbSettings s;
  s.lambda = 1.0;
  s.alpha = 0.0;
  s.max_delta_step = 0.0;
  s.min_child_weight = 0.0;
  s.noise_scale = noise_scale;
  s.seed = 42;
  return s;
}

std::vector<float> leaf_values_of(const RegTree& t) {
  std::vector<float> v;
  // Split nodes are included, so comparing two of these vectors also covers values that must not
  // move.
  for (const auto& n : t.nodes) v.push_back(n.leaf_value);
  return v;
}

TEST(SglbStreams, TagsAreTheNamesAsBigEndianBytes) {
  EXPECT_EQ(kSglbGradientTag, tag_of("SGLB_str"));
  EXPECT_EQ(kSglbLeafTag, tag_of("SGLB_lef"));
}

TEST(SglbStreams, KeysNestSeedTagRoundAndTree) {
  using rng::splitmix64;
  // Each index is xored into an already mixed value, with the seed innermost and the tree
  // outermost. A plain xor of round and tree would give round 3, tree 5 the same key as round 5,
  // tree 3.
  const std::uint64_t seed = 42, round = 3, tree_index = 5;
  EXPECT_EQ(sglb_gradient_key(seed, round),
            splitmix64(round ^ splitmix64(kSglbGradientTag ^ splitmix64(seed))));
  EXPECT_EQ(sglb_leaf_key(seed, round, tree_index),
            splitmix64(tree_index ^
                       splitmix64(round ^ splitmix64(kSglbLeafTag ^ splitmix64(seed)))));
  // Equal indices in the two streams still draw apart.
  EXPECT_NE(sglb_gradient_key(seed, round), sglb_leaf_key(seed, round, 0));
}

// Slot i reads outputs 2i + 1 and 2i + 2 of the generator started at the key;
// the first gives the radius, the second the angle.
TEST(SglbStreams, GaussianSlotLayout) {
  const std::uint64_t key = 0x1234567890abcdefULL;
  for (std::uint64_t slot : {0u, 1u, 7u, 1000u}) {
    // The shift leaves 53 random bits, and adding 1 before scaling by 2^-53 puts u1 in (0, 1].
    // Zero can't occur, so the logarithm stays finite, and u1 = 1 gives radius 0. Slot 7, for
    // example, reads outputs 15 and 16.
    const double u1 =
        static_cast<double>((rng::splitmix64_nth(key, 2 * slot + 1) >> 11) + 1) * 0x1.0p-53;
    const double u2 =
        static_cast<double>((rng::splitmix64_nth(key, 2 * slot + 2) >> 11) + 1) * 0x1.0p-53;
    // This is the cosine half of the Box-Muller transform. The sine half is not used, which is why
    // one slot takes two outputs and can be computed without any earlier slot.
    EXPECT_EQ(sglb_gaussian(key, slot),
              std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1)))
        << slot;
  }
}

TEST(SglbStreams, GaussianIsStandardNormal) {
  const std::size_t n = 200000;
  double sum = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = sglb_gaussian(99, i);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sq += x * x;
  }
  const double mean = sum / n;
  // With 200000 draws the standard error of the mean is about 0.0022 and that of the variance
  // about 0.0032, so the tolerances sit more than four and six errors away. The key is fixed, so
  // the outcome doesn't vary between runs.
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(sq / n - mean * mean, 1.0, 0.02);
}

TEST(SglbSettingsFromParams, RoundsPenaltiesAndDerivesTheNoiseScale) {
  struct Case {
    const char* name;
    objective::ObjectiveId objective;
    config::MaxDeltaStep mds;
    double expected_mds;
  };
  // An unset step bound depends on the objective: poisson gets 0.7 and squared error gets 0, which
  // means no bound. An explicit unbounded also turns off the poisson default. The long decimals
  // are 0.7 and 0.1 rounded to float and widened back to double.
  const Case cases[] = {
      {"unset, squared error", objective::ObjectiveId::SquaredError, config::MaxDeltaStep::unset(),
       0.0},
      {"unset, poisson", objective::ObjectiveId::CountPoisson, config::MaxDeltaStep::unset(),
       0.699999988079071},
      {"unbounded, poisson", objective::ObjectiveId::CountPoisson,
       config::MaxDeltaStep::unbounded(), 0.0},
      {"bound 0.1", objective::ObjectiveId::SquaredError, config::MaxDeltaStep::bound(0.1),
       0.10000000149011612},
  };
  for (const Case& c : cases) {
    config::TrainingParams p;
    // The squared error cases leave the objective at its default.
    if (c.objective == objective::ObjectiveId::CountPoisson)
      p.objective = objective::ObjectiveSpec::plain(c.objective);
    p.max_delta_step = c.mds;
    p.lambda = 0.1;
    p.alpha = 0.3;
    p.min_child_weight = 0.7;
    p.eta = 0.3;
    p.seed = 17;
    const SglbSettings s = SglbSettings::from_params(p, 10000.0);
    EXPECT_EQ(s.max_delta_step, c.expected_mds) << c.name;
    EXPECT_EQ(s.lambda, 0.10000000149011612) << c.name;
    EXPECT_EQ(s.alpha, static_cast<double>(0.3f)) << c.name;
    EXPECT_EQ(s.min_child_weight, static_cast<double>(0.7f)) << c.name;
    // Unlike the penalties, eta is not rounded to float first; 0.3f here would give a different
    // scale.
    EXPECT_EQ(s.noise_scale, std::sqrt(2.0 / (10000.0 * 0.3))) << c.name;
    EXPECT_EQ(s.seed, 17u) << c.name;
  }
}

TEST(SglbGradientNoise, AddsScaledNoiseToGradientsOnly) {
  const std::vector<GradientPair> in = pairs_of(5000, 2);  // more than one chunk
  std::vector<GradientPair> out(3, GradientPair{9.0f, 9.0f});  // stale content is replaced
  const double scale = 0.05;
  sglb_gradient_noise(scale, 42, in, 4, out);
  ASSERT_EQ(out.size(), in.size());
  const std::uint64_t key = sglb_gradient_key(42, 4);
  std::size_t changed = 0;
  // The index runs over the flat buffer, so with two outputs per row, row r and output j take slot
  // 2 * r + j.
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].hess, in[i].hess);
    // The sum is formed in double and narrowed once. Adding in float would round twice and fail
    // the exact comparison.
    const float expected =
        static_cast<float>(static_cast<double>(in[i].grad) + sglb_gaussian(key, i) * scale);
    ASSERT_EQ(out[i].grad, expected) << i;
    changed += out[i].grad != in[i].grad;
  }
  // Without this count the loop would also pass if the Gaussian returned zero everywhere, since
  // expected and actual values would then agree.
  EXPECT_GT(changed, in.size() / 2);
}

TEST(SglbGradientNoise, DependsOnRoundAndSeedButNotOnThreads) {
  const std::vector<GradientPair> in = pairs_of(20000, 1);
  auto noisy = [&](std::uint64_t seed, std::uint64_t round) {
    std::vector<GradientPair> out;
    sglb_gradient_noise(1.0, seed, in, round, out);
    return out;
  };
  // The draw for a pair depends on its position and not on a generator that advances, so splitting
  // the buffer into chunks can't move any draw.
  const auto base = testing::expect_same_at_1_and_8([&] { return noisy(1, 2); });
  EXPECT_EQ(base, noisy(1, 2));
  EXPECT_NE(base, noisy(1, 3));
  EXPECT_NE(base, noisy(2, 2));
}

// Deterministic cases (no noise): the value is -T(G, alpha) / (H + lambda),
// clamped by max_delta_step, with the zero rules for small hessians. The
// single leaf takes the sums of all its rows.
TEST(SglbLeafValues, SingleLeafThresholdClampAndZeroRules) {
  struct Case {
    const char* name;
    float g_per_row;
    float h_per_row;  // two rows each
    double alpha;
    double mds;
    double mcw;
    float expected;
    bool negative_zero;
  };
  // Two rows double the per-row numbers and lambda is 1. "clamp positive" has G = -12 and H = 2,
  // so 12 / 3 = 4 is cut to 0.5. "alpha shrinks" has (3 - 1) / 3 with the sign flipped. The weight
  // limit is compared with H = 2: 2.5 zeroes the leaf, while 2.0 keeps it because the sum is not
  // below the limit.
  const Case cases[] = {
      {"plain", 1.5f, 1.0f, 0.0, 0.0, 0.0, -1.0f, false},                      // -3 / 3
      {"alpha shrinks", 1.5f, 1.0f, 1.0, 0.0, 0.0, static_cast<float>(-2.0 / 3.0), false},
      {"alpha shrinks a negative sum", -1.5f, 1.0f, 1.0, 0.0, 0.0,
       static_cast<float>(2.0 / 3.0), false},
      {"alpha swallows the sum", 1.5f, 1.0f, 3.0, 0.0, 0.0, -0.0f, true},
      {"alpha swallows a negative sum", -1.5f, 1.0f, 5.0, 0.0, 0.0, -0.0f, true},
      {"clamp positive", -6.0f, 1.0f, 0.0, 0.5, 0.0, 0.5f, false},
      {"clamp negative", 6.0f, 1.0f, 0.0, 0.5, 0.0, -0.5f, false},
      {"max_delta_step 0 is unbounded", 60.0f, 1.0f, 0.0, 0.0, 0.0, -40.0f, false},
      {"zero hessian", 1.5f, 0.0f, 0.0, 0.0, 0.0, 0.0f, false},
      {"negative hessian", 1.5f, -1.0f, 0.0, 0.0, 0.0, 0.0f, false},
      {"below min_child_weight", 1.5f, 1.0f, 0.0, 0.0, 2.5, 0.0f, false},
      {"at min_child_weight", 1.5f, 1.0f, 0.0, 0.0, 2.0, -1.0f, false},
  };
  const data::DMatrix m = matrix_of(2);
  const std::vector<std::uint32_t> rows = all_rows(2);
  for (const Case& c : cases) {
    const std::vector<GradientPair> g(2, GradientPair{c.g_per_row, c.h_per_row});
    SglbSettings s = settings(0.0);
    s.alpha = c.alpha;
    s.max_delta_step = c.mds;
    s.min_child_weight = c.mcw;
    RegTree t = RegTree::single_leaf(0.0f);
    // A stale value shows that the zero rules really write 0 and do not just skip the leaf.
    t.nodes[0].leaf_value = 123.0f;
    sglb_leaf_values(s, t, false, 0, SglbLeafContext{m, g, rows, {}, 1, 0, 0});
    EXPECT_EQ(t.nodes[0].leaf_value, c.expected) << c.name;
    // -0.0 and 0.0 compare equal, so the sign bit is checked apart. A sum swallowed by alpha is
    // negated to -0.0, while the hessian rules give a positive zero.
    EXPECT_EQ(std::signbit(t.nodes[0].leaf_value), c.negative_zero || c.expected < 0) << c.name;
  }
}

// With noise: leaf v draws slot v (split nodes advance the counter) under
// the tree's key; split nodes keep their values.
TEST(SglbLeafValues, NoisyLeavesUseTheirNodeSlot) {
  const std::size_t n = 40;
  const data::DMatrix m = matrix_of(n);
  const std::vector<std::uint32_t> rows = all_rows(n);
  const std::vector<GradientPair> g = pairs_of(n, 1);
  RegTree t = three_leaf_tree();
  const SglbSettings s = settings(0.7);
  // The last two context values are round 3 and tree index 5, the same numbers the key below is
  // built from.
  sglb_leaf_values(s, t, false, 0, SglbLeafContext{m, g, rows, {}, 1, 3, 5});
  EXPECT_EQ(t.nodes[0].leaf_value, 7.5f);
  EXPECT_EQ(t.nodes[1].leaf_value, -2.5f);
  const std::uint64_t key = sglb_leaf_key(42, 3, 5);
  for (std::uint32_t leaf : {2u, 3u, 4u}) {
    double gs = 0.0, hs = 0.0;
    for (std::uint32_t r : rows)
      if (t.leaf_of(m, r) == leaf) {
        gs += g[r].grad;
        hs += g[r].hess;
      }
    // The noise joins the gradient sum before the division, with a deviation of 0.7 * sqrt(H +
    // lambda). The leaf itself therefore varies by 0.7 / sqrt(H + lambda), less for leaves with
    // more hessian. Leaf 2 reads slot 2 although it is the first leaf.
    const double w = (0.7 * std::sqrt(hs + 1.0)) * sglb_gaussian(key, leaf) + gs;
    EXPECT_EQ(t.nodes[leaf].leaf_value, static_cast<float>(-w / (hs + 1.0))) << leaf;
  }
}

TEST(SglbLeafValues, LeafRowsAndTheWalkAgree) {
  const std::size_t n = 3000;  // several walk pieces
  const data::DMatrix m = matrix_of(n);
  const std::vector<std::uint32_t> rows = all_rows(n);
  const std::vector<GradientPair> g = pairs_of(n, 2);
  const SglbSettings s = settings(0.3);
  const RegTree base = three_leaf_tree();
  const std::vector<LeafRows> parts = partition(base, m, rows);
  for (std::size_t group : {0u, 1u}) {
    auto walked = testing::expect_same_at_1_and_8([&] {
      RegTree t = base;
      // An empty leaf-rows argument makes the function find each row's leaf by walking the tree.
      sglb_leaf_values(s, t, false, group, SglbLeafContext{m, g, rows, {}, 2, 1, group});
      return leaf_values_of(t);
    });
    RegTree t = base;
    // Here the partition is passed in, with the same round and tree index, so any difference must
    // come from how the rows were assigned or summed.
    sglb_leaf_values(s, t, false, group, SglbLeafContext{m, g, rows, parts, 2, 1, group});
    EXPECT_EQ(leaf_values_of(t), walked) << group;
  }
}

// The output group selects the pair of each row: group 1 of a stride-2
// buffer gives the same leaves as a stride-1 buffer of its column.
TEST(SglbLeafValues, OutputGroupReadsItsColumn) {
  const std::size_t n = 50;
  const data::DMatrix m = matrix_of(n);
  const std::vector<std::uint32_t> rows = all_rows(n);
  const std::vector<GradientPair> g = pairs_of(n, 2);
  std::vector<GradientPair> column(n);
  for (std::size_t r = 0; r < n; ++r) column[r] = g[2 * r + 1];
  const SglbSettings s = settings(0.3);
  RegTree a = three_leaf_tree(), b = three_leaf_tree();
  // Both calls share round 0 and tree index 4 and so draw the same noise. Only the choice of group
  // and stride differs.
  sglb_leaf_values(s, a, false, 1, SglbLeafContext{m, g, rows, {}, 2, 0, 4});
  sglb_leaf_values(s, b, false, 0, SglbLeafContext{m, column, rows, {}, 1, 0, 4});
  EXPECT_EQ(leaf_values_of(a), leaf_values_of(b));
}

TEST(SglbLeafValues, SameStreamRepeatsOtherStreamsDiffer) {
  const std::size_t n = 60;
  const data::DMatrix m = matrix_of(n);
  const std::vector<std::uint32_t> rows = all_rows(n);
  const std::vector<GradientPair> g = pairs_of(n, 1);
  auto values = [&](std::uint64_t seed, std::uint64_t round, std::uint64_t tree_index) {
    SglbSettings s = settings(0.5);
    s.seed = seed;
    RegTree t = three_leaf_tree();
    sglb_leaf_values(s, t, false, 0, SglbLeafContext{m, g, rows, {}, 1, round, tree_index});
    return leaf_values_of(t);
  };
  // One base is compared against a change in a single index at a time, so a failure names the
  // index that dropped out of the key.
  const auto base = values(1, 2, 3);
  EXPECT_EQ(base, values(1, 2, 3));
  EXPECT_NE(base, values(1, 2, 4)) << "tree index";
  EXPECT_NE(base, values(1, 3, 3)) << "round";
  EXPECT_NE(base, values(2, 2, 3)) << "seed";
}

// Vector leaves: output j of node v uses the sums of output j and slot
// v * stride + j; split nodes keep their vectors.
TEST(SglbLeafValues, VectorLeavesPerOutput) {
  const std::size_t n = 30, k = 2;
  const data::DMatrix m = matrix_of(n);
  const std::vector<std::uint32_t> rows = all_rows(n);
  const std::vector<GradientPair> g = pairs_of(n, k);
  RegTree t = three_leaf_tree();
  t.size_leaf_vector = k;
  // Every node has k entries, split nodes included, so node v starts at v * k. The 9.0 marks
  // entries that must stay untouched.
  t.leaf_vectors.assign(t.nodes.size() * k, 9.0f);
  const SglbSettings s = settings(0.4);
  sglb_leaf_values(s, t, true, 0, SglbLeafContext{m, g, rows, {}, k, 2, 0});
  const std::uint64_t key = sglb_leaf_key(42, 2, 0);
  for (std::size_t v = 0; v < t.nodes.size(); ++v) {
    for (std::size_t j = 0; j < k; ++j) {
      const float got = t.leaf_vectors[v * k + j];
      if (!t.nodes[v].is_leaf()) {
        EXPECT_EQ(got, 9.0f);
        continue;
      }
      double gs = 0.0, hs = 0.0;
      for (std::uint32_t r : rows)
        if (t.leaf_of(m, r) == v) {
          gs += g[r * k + j].grad;
          hs += g[r * k + j].hess;
        }
      // Slots are spaced by the number of outputs so that no two outputs share a draw: with k = 2,
      // node 3 takes slots 6 and 7.
      const double w = (0.4 * std::sqrt(hs + 1.0)) * sglb_gaussian(key, v * k + j) + gs;
      EXPECT_EQ(got, static_cast<float>(-w / (hs + 1.0))) << v << "/" << j;
    }
  }
}

TEST(SglbLeafValues, VectorSizeMustMatchTheStride) {
  const data::DMatrix m = matrix_of(4);
  const std::vector<std::uint32_t> rows = all_rows(4);
  const std::vector<GradientPair> g = pairs_of(4, 3);
  // The tree holds 2 values per leaf but the pairs come 3 per row. The leaf vector and the
  // gradient row are indexed by the same output j, so the sizes have to agree.
  RegTree t = RegTree::single_leaf(0.0f, 2);
  EXPECT_THROW(sglb_leaf_values(settings(0.1), t, true, 0, SglbLeafContext{m, g, rows, {}, 3, 0, 0}),
               error::InternalError);
}

}  // namespace
}  // namespace tarnvelde::training
