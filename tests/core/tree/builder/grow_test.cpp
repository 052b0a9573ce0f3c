#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "rng/rng.hpp"
#include "tree/builder/grow.hpp"
#include "tree/builder/grow_loops.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/settings.hpp"
#include "tree/hist/feature_build.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist/quantized.hpp"
#include "tree/hist_support.hpp"
#include "tree/sampler.hpp"
#include "support/pool_run.hpp"
#include "support/row_list_support.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder::grow_test {
namespace {

using objective::GradientPair;
using testing::hist::iota_rows;
using testing::hist::random_gradients;
using testing::hist::random_rows;
using List = std::vector<std::uint32_t>;

using ::tarnvelde::testing::kNaN;

struct Grown {
  RegTree tree;
  std::vector<LeafRows> leaves;
};

// Every field of every node, the category array and the leaf row lists, as
// text (floats by their bits), for comparing whole results.
std::string describe(const Grown& g) {
  std::ostringstream out;
  for (const Node& n : g.tree.nodes) {
    out << n.split_feature << ' ' << std::bit_cast<std::uint32_t>(n.split_cond) << ' '
        << n.default_left << ' ' << n.left << ' ' << n.right << ' '
        << std::bit_cast<std::uint32_t>(n.leaf_value) << ' '
        << std::bit_cast<std::uint32_t>(n.sum_hess) << ' '
        << std::bit_cast<std::uint32_t>(n.split_gain) << ' ' << n.is_categorical << ' '
        << n.cat_begin << ' ' << n.cat_end << '\n';
  }
  out << "categories";
  for (std::uint32_t c : g.tree.categories) out << ' ' << c;
  for (const LeafRows& l : g.leaves) {
    out << "\nleaf " << l.node_id << ':';
    for (std::uint32_t r : l.rows) out << ' ' << r;
  }
  return out.str();
}

// A dense matrix of integer values (some missing) kept beside its index, so
// that trees can be walked over the rows they were grown on.
struct Data {
  data::DMatrix matrix;
  data::BinnedIndex index;
};

Data make_data(std::vector<float> values, std::size_t rows, std::size_t cols,
               std::uint64_t max_bin, std::span<const std::uint8_t> types = {}) {
  auto m = data::DMatrix::from_dense(values, rows, cols, kNaN);
  EXPECT_TRUE(m.has_value());
  if (!types.empty()) {
    auto typed = data::DMatrix::set_feature_types(std::move(*m), types);
    EXPECT_TRUE(typed.has_value());
    m = std::move(typed);
  }
  auto cuts = data::QuantileCuts::build(*m, max_bin);
  EXPECT_TRUE(cuts.has_value());
  data::BinnedIndex index = data::BinnedIndex::build(*m, std::move(*cuts));
  return Data{std::move(*m), std::move(index)};
}

Data random_data(std::size_t rows, std::size_t cols, std::uint64_t max_bin, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> v(rows * cols);
  for (float& x : v) x = g.next_f64() < 0.1 ? kNaN : static_cast<float>(g.next_u64() % 200);
  return make_data(std::move(v), rows, cols, max_bin);
}

// Four columns of 64 bins, the second and fourth categorical (12
// categories) when `categorical`, each cell missing with probability
// `missing`; the values are drawn from `g`.
Data mixed_data(rng::Rng& g, std::size_t rows, double missing, bool categorical) {
  std::vector<float> v(rows * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool cat = categorical && i % 4 % 2 == 1;
    v[i] = g.next_f64() < missing ? kNaN : static_cast<float>(g.next_u64() % (cat ? 12 : 200));
  }
  const std::uint8_t cat = data::kCategoricalFeature;
  const std::uint8_t types[] = {0, cat, 0, cat};
  return make_data(std::move(v), rows, 4, 64,
                   categorical ? std::span<const std::uint8_t>(types) : std::span<const std::uint8_t>());
}

class Grow : public ::testing::Test {
 protected:
  void SetUp() override {
    params.max_depth = 6;
    params.eta = 0.3;
  }

  HistTreeBuilder make_builder() const {
    HistTreeBuilder b;
    b.constraints = SplitConstraints::from_params(params);
    b.backend = &hist::CpuHistogramBackend::instance();
    b.rounding_seed = rounding_seed;
    return b;
  }

  ColumnSampler make_sampler(std::size_t n_features) const {
    return ColumnSampler(n_features, std::nullopt, params.colsample_bytree,
                         params.colsample_bylevel, params.colsample_bynode, 31);
  }

  Grown grow(const Data& d, std::span<const GradientPair> g, std::span<const std::uint32_t> rows,
             bool keep_leaf_rows, ColumnSampler* sampler = nullptr) const {
    const HistTreeBuilder b = make_builder();
    ColumnSampler own = make_sampler(d.index.n_features);
    auto [tree, leaves] =
        b.grow(d.index, g, rows, sampler ? *sampler : own, keep_leaf_rows);
    return Grown{std::move(tree), std::move(leaves)};
  }

  void quantize(std::uint64_t bins, bool stochastic, bool renew) {
    params.use_quantized_grad = config::QuantizedGrad{bins, stochastic, renew};
  }

  config::TrainingParams params;
  std::uint64_t rounding_seed = 1234;
};

// Each leaf's rows are the rows of the call that the tree sends to it.
void expect_leaf_rows_match_walks(const Grown& g, const data::DMatrix& m, const List& rows) {
  std::vector<int> seen(m.n_rows(), 0);
  std::size_t total = 0;
  for (const LeafRows& l : g.leaves) {
    ASSERT_LT(l.node_id, g.tree.nodes.size());
    EXPECT_TRUE(g.tree.nodes[l.node_id].is_leaf());
    for (std::uint32_t r : l.rows) {
      EXPECT_EQ(g.tree.leaf_of(m, r), l.node_id) << "row " << r;
      ++seen[r];
    }
    total += l.rows.size();
  }
  EXPECT_EQ(total, rows.size());
  for (std::uint32_t r : rows) EXPECT_EQ(seen[r], 1) << "row " << r;
}

TEST_F(Grow, SameTreeAtOneAndEightThreads) {
  const Data d = random_data(6000, 6, 32, 3);
  const std::vector<GradientPair> g = random_gradients(6000, 4);
  const List rows = random_rows(6000, 0.9, 5);
  struct Case {
    const char* name;
    config::GrowPolicy policy;
    std::uint64_t max_depth, max_leaves;
    bool quantized;
    double colsample_bynode;
    bool reuse;
  };
  const Case cases[] = {
      {"depth-wise", config::GrowPolicy::Depthwise, 6, 0, false, 1.0, false},
      {"depth-wise quantized", config::GrowPolicy::Depthwise, 6, 0, true, 1.0, false},
      {"depth-wise sampled by node", config::GrowPolicy::Depthwise, 5, 0, false, 0.5, false},
      {"depth-wise with reuse penalties", config::GrowPolicy::Depthwise, 5, 0, false, 1.0, true},
      {"loss-guided (look-ahead at 8 threads)", config::GrowPolicy::Lossguide, 0, 48, false, 1.0,
       false},
      {"loss-guided to a depth limit", config::GrowPolicy::Lossguide, 4, 0, false, 1.0, false},
      {"loss-guided quantized", config::GrowPolicy::Lossguide, 0, 48, true, 1.0, false},
      {"loss-guided sampled by node", config::GrowPolicy::Lossguide, 0, 30, false, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params.grow_policy = c.policy;
    params.max_depth = c.max_depth;
    params.max_leaves = c.max_leaves;
    params.colsample_bynode = c.colsample_bynode;
    params.use_quantized_grad.reset();
    if (c.quantized) quantize(8, true, false);
    std::optional<ReuseState> reuse;
    if (c.reuse) reuse = ReuseState::from_trees(0.05, 0.02, d.index.n_features, {});
    std::size_t n_nodes = 0;
    const std::string one = testing::expect_same_at_1_and_8([&] {
      HistTreeBuilder b = make_builder();
      if (reuse) b.reuse = std::make_unique<BinReuseState>(*reuse, d.index.cuts);
      ColumnSampler s = make_sampler(d.index.n_features);
      auto [tree, leaves] = b.grow(d.index, g, rows, s, true);
      const Grown grown{std::move(tree), std::move(leaves)};
      expect_leaf_rows_match_walks(grown, d.matrix, rows);
      n_nodes = grown.tree.nodes.size();
      return describe(grown);
    });
    EXPECT_GT(n_nodes, 15u) << "the case should grow a real tree";
    if (c.max_leaves != 0) {
      EXPECT_EQ(n_nodes, 2 * c.max_leaves - 1);
    }
  }
}

// Every leaf's rows by node id, a pair with sides (two final sibling leaves
// handed over as their parent's rows) split by its test; the count of such
// pairs in *pairs.
std::vector<List> rows_by_leaf(const Grown& g, std::size_t* pairs) {
  std::vector<List> out(g.tree.nodes.size());
  *pairs = 0;
  for (const LeafRows& l : g.leaves) {
    if (!l.sides) {
      out.at(l.node_id).insert(out.at(l.node_id).end(), l.rows.begin(), l.rows.end());
      continue;
    }
    ++*pairs;
    EXPECT_EQ(g.tree.nodes.at(l.node_id).is_leaf() && g.tree.nodes.at(l.right_id).is_leaf(), true);
    l.sides->visit([&](auto goes_left) {
      for (const std::uint32_t r : l.rows) out.at(goes_left(r) ? l.node_id : l.right_id).push_back(r);
    });
  }
  return out;
}

// A depth-wise tree whose final splits hand over their parents' rows with
// side tests is the same tree, and the tests send every row to the leaf
// the two lists had it in, on every copy of the columns (dense, with
// missing values, categorical splits, both default sides), at 1, 2 and 8
// workers. At depth 1 the root's borrowed rows are partitioned as before.
TEST_F(Grow, LeafSidesGiveTheSameTreeAndLeaves) {
  struct Case {
    const char* name;
    double missing;
    bool categorical;  // features 1 and 3 categorical, of 12 categories
    std::uint64_t depth;
    std::size_t rows;
  };
  const Case cases[] = {{"dense", 0.0, false, 5, 20'000},
                        {"10% missing", 0.1, false, 6, 20'000},
                        {"categorical, 20% missing", 0.2, true, 5, 20'000},
                        {"categorical, dense, small", 0.0, true, 4, 3'000},
                        {"depth 1", 0.1, false, 1, 5'000},
                        {"deep, small", 0.1, true, 9, 3'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rng::Rng g = rng::Rng::seed_from_u64(21);
    const Data d = mixed_data(g, c.rows, c.missing, c.categorical);
    const std::vector<GradientPair> pairs = random_gradients(c.rows, 3);
    List rows = random_rows(static_cast<std::uint32_t>(c.rows), 0.9, 5);
    std::sort(rows.begin(), rows.end());
    params.max_depth = c.depth;
    auto run = [&](bool sides, std::size_t workers, std::size_t* n_pairs) {
      std::string out;
      testing::in_pool(workers, [&] {
        HistTreeBuilder b = make_builder();
        b.leaf_sides = sides;
        ColumnSampler sampler = make_sampler(4);
        auto [tree, leaves] = b.grow(d.index, pairs, rows, sampler, true);
        const Grown grown{std::move(tree), std::move(leaves)};
        std::ostringstream text;
        text << describe(Grown{grown.tree, {}});
        const std::vector<List> by_leaf = rows_by_leaf(grown, n_pairs);
        for (std::size_t id = 0; id < by_leaf.size(); ++id) {
          List sorted = by_leaf[id];
          std::sort(sorted.begin(), sorted.end());
          EXPECT_EQ(sorted, by_leaf[id]) << "leaf " << id << "'s rows ascending";
          text << "\nleaf " << id << ':';
          for (const std::uint32_t r : sorted) text << ' ' << r;
        }
        out = text.str();
      });
      return out;
    };
    std::size_t no_pairs = 0;
    const std::string lists = run(false, 1, &no_pairs);
    EXPECT_EQ(no_pairs, 0u);
    for (const std::size_t workers : {1u, 2u, 8u}) {
      std::size_t n_pairs = 0;
      EXPECT_EQ(run(true, workers, &n_pairs), lists) << workers << " workers";
      if (c.depth == 1) {
        EXPECT_EQ(n_pairs, 0u);
      } else {
        EXPECT_GT(n_pairs, 0u) << "final splits keep their parents' rows";
      }
    }
  }
}

// Levels and look-ahead batches large enough to share: steps with inner
// loops on the pool, serial steps one per task and in groups.
TEST_F(Grow, SharedLevelsGiveTheSameTreeAtOneAndEightThreads) {
  const Data d = random_data(24000, 12, 256, 7);
  const std::vector<GradientPair> g = random_gradients(24000, 8);
  const List rows = random_rows(24000, 0.95, 9);
  for (const config::GrowPolicy policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    SCOPED_TRACE(policy == config::GrowPolicy::Depthwise ? "depth-wise" : "loss-guided");
    params.grow_policy = policy;
    params.max_depth = policy == config::GrowPolicy::Depthwise ? 8 : 0;
    params.max_leaves = policy == config::GrowPolicy::Depthwise ? 0 : 200;
    std::size_t n_nodes = 0;
    testing::expect_same_at_1_and_8([&] {
      const Grown grown = grow(d, g, rows, true);
      expect_leaf_rows_match_walks(grown, d.matrix, rows);
      n_nodes = grown.tree.nodes.size();
      return describe(grown);
    });
    EXPECT_GT(n_nodes, 255u) << "the case should grow a deep tree";
  }
}

// Loss-guided ties: the two halves of the rows are mirror images (same
// features, negated gradients), so every split of one half has a twin of
// exactly equal gain in the other.
TEST_F(Grow, LossGuidedTiesGiveTheSameTreeWithAndWithoutLookahead) {
  const std::size_t half = 3000;
  rng::Rng gen = rng::Rng::seed_from_u64(41);
  std::vector<float> v(2 * half * 4);
  std::vector<GradientPair> g(2 * half);
  for (std::size_t i = 0; i < half; ++i) {
    const float grad = static_cast<float>(gen.next_f64() * 2.0 - 1.0);
    const float hess = static_cast<float>(gen.next_f64() + 0.5);
    for (std::size_t twin : {i, i + half}) {
      v[4 * twin] = twin < half ? 0.0f : 1.0f;
      g[twin] = GradientPair{twin < half ? grad : -grad, hess};
    }
    for (std::size_t f = 1; f < 4; ++f)
      v[4 * i + f] = v[4 * (i + half) + f] = static_cast<float>(gen.next_u64() % 50);
  }
  const Data d = make_data(std::move(v), 2 * half, 4, 16);
  const List rows = iota_rows(0, 2 * half);
  params.grow_policy = config::GrowPolicy::Lossguide;
  params.max_depth = 0;
  params.max_leaves = 21;
  const std::string tree = testing::expect_same_at_1_and_8([&] {
    const Grown grown = grow(d, g, rows, true);
    EXPECT_EQ(grown.tree.nodes[0].split_feature, 0u) << "the root separates the halves";
    EXPECT_EQ(grown.tree.nodes.size(), 41u);
    const Node& a = grown.tree.nodes[1];
    const Node& b = grown.tree.nodes[2];
    EXPECT_FALSE(a.is_leaf() || b.is_leaf());
    EXPECT_EQ(a.split_gain, b.split_gain) << "the halves' splits tie";
    return describe(grown);
  });
  EXPECT_FALSE(tree.empty());
}

TEST(OpenNodeHeap, PopOrderFollowsTheSiftRules) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> gains;  // pushed in order; entry i carries id i
    std::vector<std::uint64_t> pops;
  };
  const Case cases[] = {
      // Equal keys never rise; the hole falls to the right child on a tie.
      {"five equal gains", {1, 1, 1, 1, 1}, {0, 2, 4, 1, 3}},
      {"ties among larger gains", {1, 2, 2, 1, 2, 2}, {1, 2, 5, 4, 3, 0}},
      {"IEEE total order", {1, -inf, nan, 0.0, -0.0, inf, -nan}, {2, 5, 0, 3, 4, 1, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenNodeHeap heap;
    for (std::size_t i = 0; i < c.gains.size(); ++i) {
      OpenNode n;
      n.node_id = i;
      n.split.gain = c.gains[i];
      heap.push(std::move(n));
    }
    std::vector<std::uint64_t> got;
    while (!heap.empty()) got.push_back(heap.pop().node_id);
    EXPECT_EQ(got, c.pops);
  }
}

TEST_F(Grow, DepthWiseIdsInLevelOrder) {
  const Data d = random_data(3000, 5, 16, 8);
  const std::vector<GradientPair> g = random_gradients(3000, 9);
  const List rows = iota_rows(0, 3000);
  params.max_depth = 4;
  params.min_child_weight = 20.0;  // leaves at several depths
  const Grown grown = grow(d, g, rows, true);
  const RegTree& t = grown.tree;

  // Walking the levels in order, every split's children take the next two ids.
  std::deque<std::pair<std::uint32_t, std::uint64_t>> level{{0, 0}};
  std::int32_t next = 1;
  std::vector<std::uint64_t> depth_of(t.nodes.size(), 0);
  bool leaf_above_limit = false;
  while (!level.empty()) {
    const auto [id, depth] = level.front();
    level.pop_front();
    depth_of[id] = depth;
    const Node& n = t.nodes[id];
    if (n.is_leaf()) {
      leaf_above_limit |= depth < params.max_depth;
      continue;
    }
    EXPECT_LT(depth, params.max_depth);
    EXPECT_EQ(n.left, next);
    EXPECT_EQ(n.right, next + 1);
    next += 2;
    level.push_back({static_cast<std::uint32_t>(n.left), depth + 1});
    level.push_back({static_cast<std::uint32_t>(n.right), depth + 1});
  }
  EXPECT_EQ(static_cast<std::size_t>(next), t.nodes.size());
  EXPECT_TRUE(leaf_above_limit) << "the fixture should close some nodes early";

  // Leaves are closed level after level (the last level's leaves last).
  ASSERT_EQ(grown.leaves.size(), (t.nodes.size() + 1) / 2);
  for (std::size_t i = 1; i < grown.leaves.size(); ++i)
    EXPECT_LE(depth_of[grown.leaves[i - 1].node_id], depth_of[grown.leaves[i].node_id]);
  expect_leaf_rows_match_walks(grown, d.matrix, rows);
}

TEST_F(Grow, DepthOneTakesTwoDrawsForTheChildren) {
  const Data d = random_data(500, 12, 16, 11);
  const std::vector<GradientPair> g = random_gradients(500, 12);
  const List rows = iota_rows(0, 500);
  params.max_depth = 1;
  params.colsample_bynode = 0.5;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "leaf rows kept" : "no leaf rows");
    ColumnSampler s = make_sampler(12);
    const Grown grown = grow(d, g, rows, keep, &s);
    ColumnSampler reference = make_sampler(12);
    (void)reference.node_features(0);
    (void)reference.node_features(1);
    (void)reference.node_features(1);
    EXPECT_EQ(s.rng(), reference.rng());
    ASSERT_EQ(grown.tree.nodes.size(), 3u);
    if (keep) {
      ASSERT_EQ(grown.leaves.size(), 2u);
      EXPECT_EQ(grown.leaves[0].node_id, 1u);
      EXPECT_EQ(grown.leaves[1].node_id, 2u);
      expect_leaf_rows_match_walks(grown, d.matrix, rows);
    } else {
      EXPECT_TRUE(grown.leaves.empty());
    }
  }
}

TEST_F(Grow, LossGuidedLeafLimit) {
  const Data d = random_data(2000, 5, 16, 21);
  const std::vector<GradientPair> g = random_gradients(2000, 22);
  const List rows = iota_rows(0, 2000);
  params.grow_policy = config::GrowPolicy::Lossguide;
  params.max_depth = 0;

  params.max_leaves = 1;
  const Grown one = grow(d, g, rows, true);
  ASSERT_EQ(one.tree.nodes.size(), 1u);
  const NodeTotals root = sum_gradients(g, rows);
  EXPECT_EQ(one.tree.nodes[0].leaf_value, static_cast<float>(-root.grad / (root.hess + 1.0)));
  ASSERT_EQ(one.leaves.size(), 1u);
  EXPECT_EQ(one.leaves[0].rows, rows);

  params.max_leaves = 2;
  const Grown two = grow(d, g, rows, true);
  params.max_leaves = 3;
  const Grown three = grow(d, g, rows, true);
  ASSERT_EQ(two.tree.nodes.size(), 3u);
  ASSERT_EQ(three.tree.nodes.size(), 5u);
  // The third leaf comes from the child with the larger gain: the one the
  // two-leaf tree popped (and closed) first.
  const std::uint32_t split_child = three.tree.nodes[1].is_leaf() ? 2 : 1;
  ASSERT_EQ(two.leaves.size(), 2u);
  EXPECT_EQ(two.leaves[0].node_id, split_child);
  EXPECT_EQ(two.leaves[1].node_id, 3 - split_child);
  EXPECT_EQ(two.tree.nodes[0].split_feature, three.tree.nodes[0].split_feature);
  EXPECT_EQ(two.tree.nodes[0].split_cond, three.tree.nodes[0].split_cond);
}

// Feature 0 separates the gradients cleanly; feature 1 is noise.
TEST_F(Grow, RecoversAnObviousSplit) {
  const std::size_t n = 100;
  std::vector<float> v(2 * n);
  std::vector<GradientPair> g(n);
  rng::Rng noise = rng::Rng::seed_from_u64(2);
  for (std::size_t i = 0; i < n; ++i) {
    v[2 * i] = static_cast<float>(i % 10);
    v[2 * i + 1] = static_cast<float>(noise.next_u64() % 10);
    g[i] = GradientPair{i % 10 < 5 ? -1.0f : 1.0f, 1.0f};
  }
  const Data d = make_data(std::move(v), n, 2, 16);
  const List rows = iota_rows(0, n);
  params.max_depth = 1;
  struct Case {
    const char* name;
    config::GrowPolicy policy;
    bool quantized;
  };
  const Case cases[] = {
      {"depth-wise", config::GrowPolicy::Depthwise, false},
      {"loss-guided", config::GrowPolicy::Lossguide, false},
      {"depth-wise quantized", config::GrowPolicy::Depthwise, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params.grow_policy = c.policy;
    params.max_leaves = c.policy == config::GrowPolicy::Lossguide ? 2 : 0;
    params.use_quantized_grad.reset();
    if (c.quantized) quantize(4, false, false);
    const Grown grown = grow(d, g, rows, false);
    const RegTree& t = grown.tree;
    ASSERT_EQ(t.nodes.size(), 3u);
    EXPECT_EQ(t.nodes[0].split_feature, 0u);
    for (std::uint32_t r = 0; r < n; ++r)
      EXPECT_EQ(t.leaf_of(d.matrix, r), r % 10 < 5 ? 1u : 2u) << "row " << r;
    // 50 rows of g = -1, h = 1 on the left: -G / (H + lambda) = 50 / 51.
    EXPECT_EQ(t.nodes[1].leaf_value, static_cast<float>(50.0 / 51.0));
    EXPECT_EQ(t.nodes[2].leaf_value, static_cast<float>(-50.0 / 51.0));
    EXPECT_EQ(t.nodes[0].sum_hess, 100.0f);
    EXPECT_EQ(t.nodes[1].sum_hess, 50.0f);
    EXPECT_GT(t.nodes[0].split_gain, 0.0f);
  }
}

TEST_F(Grow, EmptyRowListGivesOneLeafOfZero) {
  const Data d = random_data(50, 3, 8, 13);
  const std::vector<GradientPair> g = random_gradients(50, 14);
  struct Case {
    const char* name;
    config::GrowPolicy policy;
    bool quantized;
  };
  const Case cases[] = {
      {"depth-wise", config::GrowPolicy::Depthwise, false},
      {"loss-guided", config::GrowPolicy::Lossguide, false},
      {"quantized with renewal", config::GrowPolicy::Depthwise, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params.grow_policy = c.policy;
    params.use_quantized_grad.reset();
    if (c.quantized) quantize(8, true, true);
    const Grown grown = grow(d, g, List{}, true);
    ASSERT_EQ(grown.tree.nodes.size(), 1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(grown.tree.nodes[0].leaf_value), 0u);
    EXPECT_EQ(grown.tree.nodes[0].sum_hess, 0.0f);
    ASSERT_EQ(grown.leaves.size(), 1u);
    EXPECT_TRUE(grown.leaves[0].rows.empty());
  }
}

// The quantized gradients come from the whole slice and the builder's
// rounding seed; the root's cover is their exact integer sum over its rows.
TEST_F(Grow, QuantizedRootSums) {
  const Data d = random_data(400, 3, 16, 17);
  std::vector<GradientPair> g = random_gradients(400, 18);
  const List rows = iota_rows(0, 300);  // the largest |h| lies outside them
  g[350].hess = 40.0f;
  g[360].grad = -25.0f;
  params.max_depth = 1;
  quantize(16, true, false);
  const hist::QuantizedGradients q = hist::QuantizedGradients::build(g, 16, true, rounding_seed);
  const Grown grown = grow(d, g, rows, false);
  EXPECT_EQ(grown.tree.nodes[0].sum_hess, static_cast<float>(q.sum_rows(rows).second));
  rounding_seed = 99;
  const hist::QuantizedGradients q99 = hist::QuantizedGradients::build(g, 16, true, 99);
  ASSERT_NE(q99.sum_rows(rows).second, q.sum_rows(rows).second)
      << "the fixture needs seeds whose stochastic sums differ";
  const Grown reseeded = grow(d, g, rows, false);
  EXPECT_EQ(reseeded.tree.nodes[0].sum_hess, static_cast<float>(q99.sum_rows(rows).second));

  // All hessians equal: each row counts h exactly. All gradients 0: no
  // gradient unit, so no split and a zero leaf.
  struct Case {
    const char* name;
    float grad;  // 0: all gradients 0, else the random ones
    float hess;
  };
  const Case cases[] = {{"equal hessians", 1.0f, 0.375f}, {"zero gradients", 0.0f, 0.375f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GradientPair> e = random_gradients(400, 19);
    for (GradientPair& p : e) {
      p.hess = c.hess;
      if (c.grad == 0.0f) p.grad = 0.0f;
    }
    params.max_depth = 3;
    params.min_child_weight = 0.0;
    const Grown eq = grow(d, e, rows, true);
    EXPECT_EQ(eq.tree.nodes[0].sum_hess, 0.375f * 300.0f);
    for (const LeafRows& l : eq.leaves)
      EXPECT_EQ(eq.tree.nodes[l.node_id].sum_hess, 0.375f * static_cast<float>(l.rows.size()));
    if (c.grad == 0.0f) {
      ASSERT_EQ(eq.tree.nodes.size(), 1u);
      EXPECT_EQ(eq.tree.nodes[0].leaf_value, 0.0f);
    } else {
      EXPECT_GT(eq.tree.nodes.size(), 1u);
    }
  }
}

// With renewal the leaf values come from the exact float sums of each leaf's
// rows, while the nodes keep their quantized covers.
TEST_F(Grow, LeafRenewalUsesTheExactSums) {
  const Data d = random_data(1500, 4, 16, 23);
  const std::vector<GradientPair> g = random_gradients(1500, 24);
  const List rows = random_rows(1500, 0.8, 25);
  params.max_depth = 4;
  params.min_child_weight = 2.0;
  for (config::GrowPolicy policy : {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide}) {
    SCOPED_TRACE(policy == config::GrowPolicy::Depthwise ? "depth-wise" : "loss-guided");
    params.grow_policy = policy;
    params.max_leaves = policy == config::GrowPolicy::Lossguide ? 12 : 0;
    quantize(4, false, true);
    const Grown kept = grow(d, g, rows, true);
    const Grown dropped = grow(d, g, rows, false);
    EXPECT_TRUE(dropped.leaves.empty()) << "rows collected for renewal are not returned";
    ASSERT_GT(kept.leaves.size(), 4u);
    const SplitParams sp = SplitConstraints::from_params(params).split_params;
    bool cover_differs = false;
    for (const LeafRows& l : kept.leaves) {
      const NodeTotals exact = sum_gradients(g, l.rows);
      RegTree one = RegTree::single_leaf(0.0f);
      const NodeTotals totals[] = {exact};
      const WeightBounds bounds[] = {{}};
      leaf_weights(one, totals, bounds, sp);
      EXPECT_EQ(kept.tree.nodes[l.node_id].leaf_value, one.nodes[0].leaf_value)
          << "leaf " << l.node_id;
      EXPECT_EQ(dropped.tree.nodes[l.node_id].leaf_value, one.nodes[0].leaf_value);
      cover_differs |= kept.tree.nodes[l.node_id].sum_hess != static_cast<float>(exact.hess);
    }
    EXPECT_TRUE(cover_differs) << "covers should keep the quantized sums";

    params.use_quantized_grad.reset();
    quantize(4, false, false);
    const Grown plain = grow(d, g, rows, false);
    bool value_differs = false;
    for (std::size_t i = 0; i < plain.tree.nodes.size(); ++i)
      value_differs |= plain.tree.nodes[i].leaf_value != kept.tree.nodes[i].leaf_value;
    EXPECT_TRUE(value_differs) << "without renewal the quantized sums give the values";
  }
}

TEST_F(Grow, UnsplitRootLeafValue) {
  // Three rows of total hessian 3, below min_child_weight 10.
  const Data d = random_data(3, 2, 8, 27);
  const std::vector<GradientPair> g{{-1.0f, 1.0f}, {-2.0f, 1.0f}, {0.5f, 1.0f}};
  const List rows{0, 1, 2};
  params.min_child_weight = 10.0;
  // Standard search: leaf_weights gives 0 below min_child_weight.
  EXPECT_EQ(grow(d, g, rows, false).tree.nodes[0].leaf_value, 0.0f);
  // Path smoothing: the root weight, without the min_child_weight test.
  const HistTreeBuilder b = [&] {
    HistTreeBuilder x = make_builder();
    x.search_mode = SearchMode::path_smoothing_only();
    x.path_smooth = 1.0;
    return x;
  }();
  ColumnSampler s = make_sampler(2);
  auto [tree, leaves] = b.grow(d.index, g, rows, s, false);
  ASSERT_EQ(tree.nodes.size(), 1u);
  EXPECT_EQ(tree.nodes[0].leaf_value, static_cast<float>(2.5 / 4.0));
}

// A tree that may split on a few features grows the same whether its
// histograms hold every feature's bins or only those features' (one held
// feature taking numeric children's bins from the parent where every sum
// is in list order; with several, the root's children taking the split
// feature's, while deeper nodes, whose subtracted siblings hold differences
// in the other features, walk theirs), and whether a split that fills a loss-guided tree
// forms its children or not. Pairs of magnitudes 2^-40 .. 2^40 make the
// sums' order show in the bits.
TEST_F(Grow, HeldFeaturesAndFinalSplitsGrowTheSameTree) {
  struct Case {
    const char* name;
    double missing;
    std::size_t rows;
    bool cancelling = false;  // a tenth of the gradients +-2^40: sums cancel to what their order left
    bool categorical = false;  // features 1 and 3 categorical, of 12 categories
  };
  const Case cases[] = {{"complete", 0.0, 12'000},
                        {"10% missing", 0.1, 12'000},
                        {"small", 0.0, 3'000},
                        {"cancelling", 0.0, 3'000, true},
                        {"cancelling, 10% missing", 0.1, 12'000, true},
                        {"categorical", 0.0, 12'000, false, true},
                        {"categorical, cancelling, 10% missing", 0.1, 12'000, true, true}};
  for (const Case& c : cases) {
    rng::Rng g = rng::Rng::seed_from_u64(9);
    const Data d = mixed_data(g, c.rows, c.missing, c.categorical);
    std::vector<GradientPair> pairs = random_gradients(c.rows, 3);
    for (GradientPair& p : pairs) {
      p.grad = std::ldexp(p.grad, static_cast<int>(g.below(81)) - 40);
      p.hess = std::ldexp(p.hess, static_cast<int>(g.below(81)) - 40);
      if (c.cancelling) {
        p.hess = std::ldexp(std::fabs(p.hess), -static_cast<int>(g.below(8)));
        p.grad = g.next_f64() < 0.1 ? (g.next_f64() < 0.5 ? -0x1p40f : 0x1p40f) : std::ldexp(p.grad, -static_cast<int>(g.below(8)));
      }
    }
    List rows = random_rows(static_cast<std::uint32_t>(c.rows), 0.8, 5);
    std::sort(rows.begin(), rows.end());
    // Loss-guided with 3 and 4 leaves: the split before the last lists
    // only the smaller child's rows.
    for (const std::uint64_t leaves : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{4}}) {
      const auto policy = leaves == 0 ? config::GrowPolicy::Depthwise : config::GrowPolicy::Lossguide;
      params.grow_policy = policy;
      params.max_depth = policy == config::GrowPolicy::Depthwise ? 3 : 0;
      params.max_leaves = leaves;
      for (const List& held : {List{0}, List{1}, List{1, 3}, List{0, 2, 3}}) {
        SCOPED_TRACE(std::string(c.name) + (policy == config::GrowPolicy::Depthwise ? ", depth-wise" : ", loss-guided ") +
                     (leaves != 0 ? std::to_string(leaves) : std::string()) + ", held " + std::to_string(held.size()));
        auto run = [&](bool partial, bool keep) {
          HistTreeBuilder b = make_builder();
          if (partial) {
            b.hist_features = held;
            b.children_from_parent = hist::sums_in_list_order(d.index, rows);
          }
          ColumnSampler sampler = ColumnSampler::for_features(4, held, 77);
          auto [tree, leaves] = b.grow(d.index, pairs, rows, sampler, keep);
          return describe(Grown{std::move(tree), {}});
        };
        const std::string want = run(false, true);
        EXPECT_EQ(run(true, true), want);
        EXPECT_EQ(run(true, false), want);
        EXPECT_EQ(run(false, false), want);
      }
    }
  }
}

// Below the root, a child with several held features walks the split
// feature's bins over its rows rather than taking its parent's: a parent
// formed by subtraction holds differences there. Here the root sets apart a
// hundred rows of gradient 2^40 that share every bin of feature 1 with the
// others, so the root's bins of feature 1 keep the other rows' gradients
// only to 2^-9; the larger child's bins, root minus the hundred, are that
// coarse, while its children's own sums are not, and the leaves below show
// the difference.
TEST_F(Grow, SubtractedParentsLeaveTheirChildrenToWalkTheSplitFeature) {
  constexpr std::size_t n = 2000;
  constexpr std::size_t huge = 100;
  rng::Rng g = rng::Rng::seed_from_u64(41);
  std::vector<float> v(n * 2);
  std::vector<GradientPair> pairs(n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto bin1 = static_cast<float>(r % 8);
    v[r * 2] = r < huge ? 0.0f : static_cast<float>(1 + g.below(40));
    v[r * 2 + 1] = bin1;
    const float noise = static_cast<float>(g.next_f64() * 0.2 - 0.1);
    pairs[r].grad = r < huge ? 0x1p40f : 0.3f * (bin1 - 3.5f) + noise;
    pairs[r].hess = static_cast<float>(0.5 + g.next_f64());
  }
  const Data d = make_data(std::move(v), n, 2, 64);
  List rows(n);
  for (std::uint32_t r = 0; r < n; ++r) rows[r] = r;
  params.grow_policy = config::GrowPolicy::Depthwise;
  params.max_depth = 3;
  params.max_leaves = 0;
  const List held{0, 1};
  auto run = [&](bool partial) {
    HistTreeBuilder b = make_builder();
    if (partial) {
      b.hist_features = held;
      b.children_from_parent = hist::sums_in_list_order(d.index, rows);
      EXPECT_TRUE(b.children_from_parent);
    }
    ColumnSampler sampler = ColumnSampler::for_features(2, held, 77);
    auto [tree, leaves] = b.grow(d.index, pairs, rows, sampler, false);
    return Grown{std::move(tree), {}};
  };
  const Grown want = run(false);
  // The shape the fixture is for: the root sets the hundred rows apart on
  // feature 0, and the larger child splits on feature 1.
  ASSERT_GE(want.tree.nodes.size(), 7u);
  EXPECT_EQ(want.tree.nodes[0].split_feature, 0u);
  const Node& root = want.tree.nodes[0];
  const Node& left = want.tree.nodes[static_cast<std::size_t>(root.left)];
  const Node& right = want.tree.nodes[static_cast<std::size_t>(root.right)];
  EXPECT_EQ((left.sum_hess > right.sum_hess ? left : right).split_feature, 1u);
  EXPECT_EQ(describe(run(true)), describe(want));
}

}  // namespace
}  // namespace tarnvelde::tree::builder::grow_test
