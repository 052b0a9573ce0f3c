/*
 * Checks the block kernels for margins, leaf ids and leaf vectors against a plain walk of the same
 * trees, one row at a time. Trees exist twice: as a Shape, walked by shape_leaf, and as the
 * CompactForest that Forest::add lays out from it, so both must encode the same decisions.
 * ShapeMaker and sample_rows draw thresholds and values from one grid; run_kernels and reference
 * start from equal buffers, and expect_same compares them by bits. The later tests pin chosen
 * splits, strides and failure texts. A block must be loaded with at least the rows a kernel is
 * asked for.
 */
#include "tree/compact/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "support/matrices.hpp"
#include "support/test_support.hpp"
#include "tree/compact/compact_support.hpp"
#include "tree/compact/layout.hpp"
#include "tree/compact/row_block.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::compact {
namespace {

using tarnvelde::testing::csr_matrix;
using tarnvelde::testing::dense_matrix;

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;
// Passed as the missing marker of one dense matrix. sample_rows also draws -998.99994f, the next
// float towards zero, which the reference treats as present, so a marker test with any tolerance
// would fail.
constexpr float kMarker = -999.0f;

// ---- trees as plain decisions, and their compact layout -------------------

// One node of a tree in preorder (its index is the id leaf prediction
// reports). Numeric: a present value below `threshold` goes left.
// Categorical: a present value whose category is in `cats` goes left.
struct ShapeNode {
  enum Kind { Leaf, Num, Cat } kind = Leaf;
  float value = 0.0f;
  std::uint32_t feature = 0;
  float threshold = 0.0f;
  bool missing_left = true;
  std::vector<std::uint32_t> cats;
  // Indices into the same Shape, not offsets; they stay -1 in a leaf. Preorder puts the left child
  // of node i at i + 1.
  int left = -1, right = -1;
};
using Shape = std::vector<ShapeNode>;

// The first test also catches NaN and every negative value, and the second keeps the cast in
// range, since converting a float of 2^32 or more to uint32_t is undefined. Otherwise the fraction
// is dropped: 3.7 gives 3 and 0.9 gives 0.
std::uint32_t category(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xffffffffu;
  return static_cast<std::uint32_t>(v);
}

// The reference: the tree's own decisions on an f32 row (NaN = missing,
// features beyond the row missing). Returns the leaf's preorder id.
std::uint32_t shape_leaf(const Shape& s, std::span<const float> row) {
  int i = 0;
  while (s[i].kind != ShapeNode::Leaf) {
    const ShapeNode& n = s[i];
    // A feature past the end of the row becomes NaN here, so the missing branch below handles both
    // cases.
    const float v = n.feature < row.size() ? row[n.feature] : kNaN;
    bool left;
    if (std::isnan(v)) {
      left = n.missing_left;
    } else if (n.kind == ShapeNode::Num) {
      left = v < n.threshold;
    } else {
      left = std::find(n.cats.begin(), n.cats.end(), category(v)) != n.cats.end();
    }
    i = left ? n.left : n.right;
  }
  return static_cast<std::uint32_t>(i);
}

// Key of the largest float strictly below t, which turns the test v < t into v <= that float.
// Above zero the next lower float has bits b - 1; below zero the magnitude must grow, so it is b +
// 1. Either zero steps to 0x80000001, the negative value closest to zero, because b - 1 would wrap
// for +0.0.
std::uint32_t below_key(float t) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(t);
  if (t > 0.0f) return key(std::bit_cast<float>(b - 1));
  if (t == 0.0f) return key(std::bit_cast<float>(0x80000001u));
  return key(std::bit_cast<float>(b + 1));
}

// A hand-made CompactForest: shapes laid out breadth-first with the node
// words of the compact layout. `k` >= 2 gives vector leaves (value + j).
struct Forest {
  CompactForest cf;
  // Parallel to cf.trees: shapes[t] is the source of compact tree t, and reference relies on that.
  std::vector<Shape> shapes;
  // Set this before the first add, which reads it to choose between a scalar payload and a run of
  // leaf_vectors.
  std::size_t k = 1;

  // Works in two passes, because a node word names its child's final position. The first pass
  // queues nodes breadth-first and records each one's compact index; the second writes the words
  // in that same order, so the node at queue place q lands at root + q. Returns the index of the
  // new tree.
  std::size_t add(const Shape& s, bool symmetric = false) {
    const std::uint32_t root = static_cast<std::uint32_t>(cf.nodes.size());
    std::vector<int> order{0};
    std::vector<std::uint32_t> depth_of{0};
    std::vector<std::uint32_t> compact(s.size());
    // The queue grows while it is read. Both children are pushed together, so siblings are always
    // neighbours and a node stores only the first one's index.
    for (std::size_t q = 0; q < order.size(); ++q) {
      const ShapeNode& n = s[order[q]];
      compact[order[q]] = root + static_cast<std::uint32_t>(q);
      if (n.kind == ShapeNode::Leaf) continue;
      // The first child of a numeric split is the side that missing values take. A split sending
      // them right therefore stores its right child first and its test reversed. Categorical
      // splits keep left first and carry the missing side as a bit.
      const bool swap = n.kind == ShapeNode::Num && !n.missing_left;
      order.push_back(swap ? n.right : n.left);
      order.push_back(swap ? n.left : n.right);
      depth_of.push_back(depth_of[q] + 1);
      depth_of.push_back(depth_of[q] + 1);
    }
    CompactTree t;
    t.root = root;
    for (std::size_t q = 0; q < order.size(); ++q) {
      const ShapeNode& n = s[order[q]];
      CompactNode c;
      t.depth = std::max(t.depth, depth_of[q]);
      if (n.kind == ShapeNode::Leaf) {
        // A leaf points to itself: z equal to the node's own index is the leaf test used
        // throughout these helpers.
        c = {0, kLeafKey, root + static_cast<std::uint32_t>(q), std::bit_cast<std::uint32_t>(n.value)};
        if (k >= 2) {
          // The payload becomes the start of a run of k floats. With k = 3 and 6 floats already
          // stored, w is 6 and the leaf owns cells 6, 7 and 8.
          c.w = static_cast<std::uint32_t>(cf.leaf_vectors.size());
          for (std::size_t j = 0; j < k; ++j) cf.leaf_vectors.push_back(n.value + static_cast<float>(j));
        }
      } else if (n.kind == ShapeNode::Num) {
        t.max_feature = std::max(t.max_feature, n.feature);
        if (n.missing_left) {
          c = {n.feature * 32, below_key(n.threshold), compact[n.left], 0};
        } else {
          // The reversed test: v >= t holds exactly when -v <= -t, so the slot is the second half
          // of the feature's 32 and the key is that of the negated threshold. Subtracting from
          // 0.0f gives +0.0 for a threshold of either zero, while a unary minus would turn +0.0
          // into -0.0.
          c = {n.feature * 32 + 16, key(0.0f - n.threshold), compact[n.right], 0};
        }
      } else {
        t.max_feature = std::max(t.max_feature, n.feature);
        t.has_categorical = true;
        const auto begin = static_cast<std::uint32_t>(cf.categories.size());
        cf.categories.insert(cf.categories.end(), n.cats.begin(), n.cats.end());
        const auto end = static_cast<std::uint32_t>(cf.categories.size());
        // The last word packs the end of the category run, the missing bit and a low bit of 1. A
        // run ending at 3 whose missing values go left gives 3 * 4 + 2 + 1 = 15; when they go
        // right it is 13.
        c = {n.feature * 32, begin, compact[n.left], end * 4 + (n.missing_left ? 2u : 0u) + 1};
      }
      cf.nodes.push_back(c);
      // Compact order is breadth-first, so this table leads from a compact index back to the
      // preorder id that the reference reports.
      cf.node_ids.push_back(static_cast<std::uint32_t>(order[q]));
    }
    cf.trees.push_back(t);
    cf.oblivious.emplace_back();
    // Must come after the nodes are pushed, since tables reads them back from cf.nodes. Trees
    // without the flag keep an empty entry, so oblivious stays parallel to trees.
    if (symmetric) cf.oblivious.back() = tables(t);
    shapes.push_back(s);
    return cf.trees.size() - 1;
  }

  // The level record of a tree whose splits of each level share one (x, y).
  ObliviousTree tables(const CompactTree& t) const {
    ObliviousTree ob;
    std::vector<std::uint32_t> level{t.root};
    while (true) {
      std::vector<std::uint32_t> next;
      for (std::uint32_t i : level) {
        const CompactNode& n = cf.nodes[i];
        if (n.z == i) continue;
        // The first split met on a level supplies its pair; each later split on that level is then
        // checked against it.
        if (next.empty()) ob.levels.emplace_back(n.x, n.y);
        EXPECT_EQ(std::make_pair(n.x, n.y), ob.levels.back()) << "not a symmetric tree";
        next.push_back(n.z);
        next.push_back(n.z + 1);
      }
      if (next.empty()) break;
      level = next;
    }
    const std::size_t levels = ob.levels.size();
    // Bit levels - 1 - l of i is the decision at level l, with 0 taking the first child, so the
    // root's decision is the highest bit. With two levels and a leaf as the root's first child, i
    // = 0 and i = 1 both stop at that leaf and it fills two entries.
    for (std::uint32_t i = 0; i < (1u << levels); ++i) {
      std::uint32_t node = t.root;
      for (std::size_t l = 0; cf.nodes[node].z != node; ++l) node = cf.nodes[node].z + ((i >> (levels - 1 - l)) & 1u);
      ob.leaf_nodes.push_back(node);
      ob.leaf_payloads.push_back(cf.nodes[node].w);
    }
    return ob;
  }
};

// Random tree of exactly `depth` levels: one spine always splits, the other
// nodes split with probability 1/2. Thresholds come from the grid the row
// values come from, so values equal to thresholds occur.
struct ShapeMaker {
  // All draws of one maker come from this generator in sequence, so adding, removing or reordering
  // calls changes every tree made afterwards.
  std::mt19937 rng;
  std::uint32_t n_features;
  bool categorical = false;

  // One of 13 values from -3 to 3 in steps of 0.5, each exact in float, so that equality with a
  // row value is a true tie.
  float grid() { return std::uniform_int_distribution<int>(-6, 6)(rng) * 0.5f; }

  // Appends the subtree in preorder and returns its root index. Only one child inherits the spine
  // flag, which forces a split on every level down to depth; without it a run of unlucky draws
  // could end the tree early.
  int grow(Shape& s, std::uint32_t d, std::uint32_t depth, bool spine) {
    const int me = static_cast<int>(s.size());
    s.emplace_back();
    const bool split = d < depth && (spine || std::uniform_int_distribution<int>(0, 1)(rng) == 1);
    if (!split) {
      // Each leaf's value follows from its id, so ending in the wrong leaf of a tree also changes
      // the margin: id 3 gives -0.625.
      s[me].value = static_cast<float>(me) * 0.125f - 1.0f;
      return me;
    }
    ShapeNode n;
    n.feature = std::uniform_int_distribution<std::uint32_t>(0, n_features - 1)(rng);
    n.missing_left = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    if (categorical && std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
      n.kind = ShapeNode::Cat;
      n.cats = {0u, 3u, 0xffffffffu};
      if (rng() % 2) n.cats = {1u, 2u};
    } else {
      n.kind = ShapeNode::Num;
      n.threshold = grid();
    }
    const bool spine_left = rng() % 2 == 0;
    n.left = grow(s, d + 1, depth, spine && spine_left);
    // The node is built in a local and stored by index because the recursive calls append to s and
    // may move its storage. In the next line the right side of the assignment is evaluated first,
    // so s[me] is looked up after the growth.
    s[me] = n;
    s[me].right = grow(s, d + 1, depth, spine && !spine_left);
    return me;
  }
  Shape tree(std::uint32_t depth) {
    Shape s;
    grow(s, 0, depth, true);
    return s;
  }
  // Every split of level l is (feature_l, threshold_l, missing_l); a node
  // below the root becomes a leaf early with probability 1/4, and the first
  // node of level 1 always does.
  Shape symmetric(std::uint32_t levels) {
    std::vector<ShapeNode> spec(levels);
    for (ShapeNode& n : spec) {
      n.kind = ShapeNode::Num;
      n.feature = std::uniform_int_distribution<std::uint32_t>(0, n_features - 1)(rng);
      n.threshold = grid();
      n.missing_left = rng() % 2 == 0;
    }
    Shape s;
    std::function<int(std::uint32_t, bool)> grow_sym = [&](std::uint32_t d, bool first) -> int {
      const int me = static_cast<int>(s.size());
      s.emplace_back();
      // The root is exempt, so there is at least one split when levels is not 0. The test for the
      // first node of level 1 comes before the draw, so that node uses up no random number.
      const bool early = d > 0 && ((d == 1 && first) || rng() % 4 == 0);
      if (d == levels || early) {
        s[me].value = static_cast<float>(me) * 0.25f;
        return me;
      }
      ShapeNode n = spec[d];
      n.left = grow_sym(d + 1, true);
      s[me] = n;
      s[me].right = grow_sym(d + 1, false);
      return me;
    };
    grow_sym(0, true);
    return s;
  }
};

// Row values from the same grid as the thresholds, with both zeros, NaN,
// category-sized values and the marker's neighbour.
std::vector<float> sample_rows(std::size_t n_rows, std::size_t n_cols, unsigned seed) {
  std::mt19937 rng(seed);
  const float specials[] = {kNaN, kNaN, kNaN, -0.0f, 0.0f, 3.7f, 5.0e9f, -998.99994f, 1.0e-45f};
  std::vector<float> v(n_rows * n_cols);
  for (float& x : v) {
    const int p = std::uniform_int_distribution<int>(0, 19)(rng);
    // Nine of the 20 outcomes pick a special value, three of them NaN. The others lie between -3.5
    // and 3.5, half a step past the outermost thresholds on both sides.
    x = p < 9 ? specials[p] : std::uniform_int_distribution<int>(-7, 7)(rng) * 0.5f;
  }
  return v;
}

// ---- running the kernels and their reference ------------------------------

// Scalar-leaf forests fill margins, vector-leaf forests vectors.
struct Outputs {
  std::vector<float> margins;    // rows x 2, tree t adds to column t % 2
  std::vector<float> single;     // rows x 1, every tree adds
  std::vector<float> vectors;    // rows x k
  std::vector<std::uint32_t> leaves;  // rows x trees
};

// The sums start from varied values, mostly nonzero, so a kernel that overwrites instead of adding
// shows up, and the leaf fill makes a cell that was never written stand out.
Outputs initial(std::size_t rows, std::size_t k, std::size_t trees) {
  Outputs o;
  for (std::size_t i = 0; i < rows * 2; ++i) o.margins.push_back(static_cast<float>(i) * 0.1f);
  for (std::size_t i = 0; i < rows; ++i) o.single.push_back(static_cast<float>(i) * 0.7f);
  for (std::size_t i = 0; i < rows * k; ++i) o.vectors.push_back(static_cast<float>(i) * 0.3f);
  o.leaves.assign(rows * trees, 0xdeadbeefu);
  return o;
}

// Block `b`, loaded with `rows` rows, through all three kernels for every
// tree of the forest.
Outputs run_kernels(const Forest& f, const RowBlock& b, std::size_t rows, float weight) {
  const std::size_t trees = f.cf.n_trees();
  Outputs o = initial(rows, f.k, trees);
  for (std::size_t t = 0; t < trees; ++t) {
    // Scalar and vector leaves keep different things in the payload word, so each forest goes only
    // through the sum kernel that fits it. Leaf ids do not depend on the payload and are taken for
    // both.
    if (f.k < 2) {
      predict_block_margins(f.cf, b, t, rows, weight, std::span<float>(o.margins).subspan(t % 2), 2);
      predict_block_margins(f.cf, b, t, rows, weight, o.single, 1);
    }
    predict_block_leaves(f.cf, b, t, rows, std::span<std::uint32_t>(o.leaves).subspan(t), trees);
    if (f.k >= 2) predict_block_vectors(f.cf, b, t, rows, weight, o.vectors, f.k);
  }
  return o;
}

// The same outputs from each row walked alone through the tree's decisions.
Outputs reference(const Forest& f, const std::vector<float>& values, std::size_t n_cols,
                  std::size_t start, std::size_t rows, float weight) {
  const std::size_t trees = f.cf.n_trees();
  Outputs o = initial(rows, f.k, trees);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::span<const float> row(values.data() + (start + i) * n_cols, n_cols);
    for (std::size_t t = 0; t < trees; ++t) {
      const std::uint32_t leaf = shape_leaf(f.shapes[t], row);
      const float value = f.shapes[t][leaf].value;
      // The product goes into a float of its own before it is added. Trees are also added in index
      // order, as in run_kernels, because float addition gives other bits in another order.
      const float p = value * weight;
      if (f.k < 2) {
        o.margins[i * 2 + t % 2] = o.margins[i * 2 + t % 2] + p;
        o.single[i] = o.single[i] + p;
      }
      // Rows are the outer dimension: with 7 trees, the leaf of row 2 in tree 3 is cell 2 * 7 + 3
      // = 17.
      o.leaves[i * trees + t] = leaf;
      if (f.k >= 2) {
        for (std::size_t j = 0; j < f.k; ++j) {
          const float q = (value + static_cast<float>(j)) * weight;
          o.vectors[i * f.k + j] = o.vectors[i * f.k + j] + q;
        }
      }
    }
  }
  return o;
}

// Bit-for-bit equality; a mismatch names its first cell.
template <class T>
void expect_same_cells(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) {
      ADD_FAILURE() << what << " cell " << i << ": " << got[i] << " instead of " << want[i];
      return;
    }
  }
}

void expect_same(const Outputs& got, const Outputs& want) {
  expect_same_cells(got.margins, want.margins, "margins");
  expect_same_cells(got.single, want.single, "margins, stride 1");
  expect_same_cells(got.vectors, want.vectors, "vectors");
  expect_same_cells(got.leaves, want.leaves, "leaves");
}

// Gives the message of an InternalError, or a fixed text when f returns normally, so a failure
// that does not happen shows up as a mismatch. Other exceptions pass through to the test
// framework.
std::string failure_text(auto&& f) {
  try {
    f();
  } catch (const error::InternalError& e) {
    return e.message();
  }
  return "<no failure>";
}

// Trees for every group strategy: a single leaf, lockstep trees of depth 6
// and 16, a per-lane tree of depth 17, a per-lane tree with categorical
// splits, and two symmetric trees on the level path.
Forest strategy_forest(std::uint32_t n_features, std::size_t k, unsigned seed) {
  Forest f;
  f.k = k;
  ShapeMaker m{std::mt19937(seed), n_features};
  f.add(Shape{ShapeNode{.value = 0.75f}});
  f.add(m.tree(6));
  f.add(m.tree(16));
  f.add(m.tree(17));
  f.add(m.symmetric(4), true);
  f.add(m.symmetric(7), true);
  m.categorical = true;
  f.add(m.tree(5));
  // These checks guard the setup: a changed seed or generator could otherwise leave a strategy
  // untested without any test failing.
  for (std::size_t t : {0, 1, 2}) EXPECT_FALSE(f.cf.oblivious[t].has_value());
  EXPECT_EQ(f.cf.trees[2].depth, 16u);
  EXPECT_EQ(f.cf.trees[3].depth, 17u);
  EXPECT_TRUE(f.cf.trees[6].has_categorical);
  return f;
}

// ---- tests ------------------------------------------------------------------

// Rows 0, 15 (tail only), 16 (groups only), 17 and 257 (both), through every
// block form, every strategy and every kernel, with weights 1 and 0.5: each
// equals the rows walked one by one.
TEST(BlockKernelPaths, EveryFormAndStrategyMatchesTheRowWalk) {
  constexpr std::size_t kCols = 6, kRows = 270, kStart = 5;
  const std::vector<float> values = sample_rows(kRows, kCols, 21);
  const data::DMatrix dense_nan = dense_matrix(values, kCols, kNaN);
  const data::DMatrix dense_marker = dense_matrix(values, kCols, kMarker);
  const data::DMatrix csr = csr_matrix(values, kCols);
  for (std::size_t k : {1, 3}) {
    const Forest f = strategy_forest(kCols, k, 100 + static_cast<unsigned>(k));
    struct Form {
      const char* name;
      RowBlock block;
    };
    Form forms[] = {
        {"caller rows", RowBlock::borrowed(values, kCols)},
        {"dense NaN marker", RowBlock::for_rows(data::RowSource::of(dense_nan))},
        {"dense -999 marker", RowBlock::for_rows(data::RowSource::of(dense_marker))},
        {"csr", RowBlock::for_rows(data::RowSource::of(csr))},
    };
    for (Form& form : forms) {
      for (std::size_t rows : {0, 15, 16, 17, 257}) {
        // One load serves both weights. The largest range ends at row 5 + 257 = 262, within the
        // 270 available.
        form.block.load(kStart, rows);
        for (float weight : {1.0f, 0.5f}) {
          SCOPED_TRACE(std::string(form.name) + ", k " + std::to_string(k) + ", rows " +
                       std::to_string(rows) + ", weight " + std::to_string(weight));
          expect_same(run_kernels(f, form.block, rows, weight),
                      reference(f, values, kCols, kStart, rows, weight));
        }
      }
    }
  }
}

// Forests from CompactForest::build over RegTrees: every strategy's leaves
// and margins equal RegTree::leaf_of_values on each row alone.
TEST(BlockKernelPaths, BuiltForestMatchesRegTreeWalk) {
  constexpr std::size_t kCols = 8, kRows = 261;
  std::mt19937 rng(77);
  std::vector<RegTree> trees;
  trees.push_back(compact::testing::random_tree(rng, {.n_features = kCols, .max_depth = 6}));
  trees.push_back(compact::testing::random_tree(
      rng, {.n_features = kCols, .max_depth = 7, .categorical_probability = 0.4}));
  trees.push_back(compact::testing::chain_tree(4, 3));   // symmetric: level path
  trees.push_back(compact::testing::chain_tree(16, 5));  // lockstep
  trees.push_back(compact::testing::chain_tree(17, 2));  // per-lane
  trees.push_back(compact::testing::leaf_tree(2.5f));
  const CompactForest forest = CompactForest::build(trees);
  // Confirms that build sorted the chains as the comments above claim, with the depths 16 and 17
  // on either side of the lockstep limit.
  ASSERT_TRUE(forest.oblivious[2].has_value());
  ASSERT_FALSE(forest.oblivious[3].has_value());
  ASSERT_EQ(forest.trees[3].depth, 16u);
  ASSERT_EQ(forest.trees[4].depth, 17u);

  std::vector<float> values;
  for (std::size_t r = 0; r < kRows; ++r) {
    const std::vector<float> row = compact::testing::random_row(rng, kCols);
    values.insert(values.end(), row.begin(), row.end());
  }
  const data::DMatrix csr = csr_matrix(values, kCols);
  RowBlock blocks[] = {RowBlock::borrowed(values, kCols), RowBlock::for_rows(data::RowSource::of(csr))};
  for (RowBlock& b : blocks) {
    b.load(4, 257);
    std::vector<float> margins(257, 0.0f), want_margins(257, 0.0f);
    std::vector<std::uint32_t> leaves(257 * trees.size()), want_leaves(leaves.size());
    for (std::size_t t = 0; t < trees.size(); ++t) {
      predict_block_margins(forest, b, t, 257, 1.0f, margins, 1);
      predict_block_leaves(forest, b, t, 257, std::span(leaves).subspan(t), trees.size());
      for (std::size_t i = 0; i < 257; ++i) {
        const std::uint32_t leaf =
            trees[t].leaf_of_values(std::span<const float>(values).subspan((4 + i) * kCols, kCols));
        want_leaves[i * trees.size() + t] = leaf;
        want_margins[i] = want_margins[i] + trees[t].nodes[leaf].leaf_value;
      }
    }
    EXPECT_EQ(leaves, want_leaves);
    expect_same_cells(margins, want_margins, "margins");
  }
}

// A CSR matrix of 4096 columns (owned lane scratch) and the same rows with a
// 4097th, empty column (wide: values looked up per split) give the same
// outputs; a wide block reads a tree feature beyond its columns as missing.
TEST(BlockKernelPaths, OwnedAndWideCsrAgree) {
  constexpr std::size_t kRows = 40;
  std::mt19937 rng(5);
  std::vector<float> narrow(kRows * 4096, kNaN), wide(kRows * 4097, kNaN);
  const std::uint32_t used[] = {0, 1, 2, 3, 1000, 4095};
  const std::vector<float> dense_used = sample_rows(kRows, std::size(used), 9);
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t j = 0; j < std::size(used); ++j) {
      narrow[r * 4096 + used[j]] = dense_used[r * std::size(used) + j];
      wide[r * 4097 + used[j]] = dense_used[r * std::size(used) + j];
    }
  }
  Forest f;
  f.k = 2;
  ShapeMaker m{std::mt19937(3), 4};
  for (int t = 0; t < 4; ++t) {
    Shape s = t == 3 ? m.symmetric(3) : m.tree(t == 2 ? 17 : 7);
    // Even trees use columns 0 to 3 and odd trees columns 2, 3, 1000 and 4095. The remap must
    // precede add, which derives slots and max_feature from it. It depends only on the tree and
    // the old feature, so the splits of a symmetric level still agree.
    for (ShapeNode& n : s) n.feature = used[n.feature + (t % 2) * 2];  // spread over the used columns
    f.add(s, t == 3);
  }
  const data::DMatrix owned_m = csr_matrix(narrow, 4096);
  const data::DMatrix wide_m = csr_matrix(wide, 4097);
  RowBlock owned = RowBlock::for_rows(data::RowSource::of(owned_m));
  RowBlock wide_b = RowBlock::for_rows(data::RowSource::of(wide_m));
  ASSERT_EQ(owned.form(), RowBlock::Form::Owned);
  ASSERT_EQ(wide_b.form(), RowBlock::Form::Wide);
  // 37 rows make two groups of 16 and a tail of 5, so both matrices are read in groups and row by
  // row.
  owned.load(3, 37);
  wide_b.load(3, 37);
  const Outputs from_owned = run_kernels(f, owned, 37, 1.0f);
  expect_same(from_owned, run_kernels(f, wide_b, 37, 1.0f));
  expect_same(from_owned, reference(f, narrow, 4096, 3, 37, 1.0f));

  // Feature 5000 lies beyond the wide matrix: every row takes the missing side.
  Forest beyond;
  for (bool missing_left : {true, false}) {
    Shape s(3);
    s[0] = {.kind = ShapeNode::Num, .feature = 5000, .threshold = 1.0f, .missing_left = missing_left, .left = 1, .right = 2};
    s[1].value = -1.0f;
    s[2].value = 1.0f;
    beyond.add(s);
  }
  std::vector<std::uint32_t> leaves(37 * 2, 0);
  for (std::size_t t = 0; t < 2; ++t) predict_block_leaves(beyond.cf, wide_b, t, 37, std::span(leaves).subspan(t), 2);
  for (std::size_t i = 0; i < 37; ++i) {
    // The tree built first sends missing values left to node 1, the second one right to node 2.
    EXPECT_EQ(leaves[i * 2], 1u);
    EXPECT_EQ(leaves[i * 2 + 1], 2u);
  }
}

// A threshold of 0.0 in both stored orientations: -0.0 and +0.0 go right
// (not below the threshold), the smallest negative value and NaN do not, on
// the lane, row and wide paths alike.
TEST(BlockKernelSplits, SignedZerosAndTiesAtAZeroThreshold) {
  const float v[] = {-0.0f, 0.0f, -1.0e-45f, 1.0e-45f, kNaN};
  std::vector<float> values;
  // The five values repeat, and the tail after 32 grouped rows is rows 32 to 36, which holds each
  // of them once. The value -1.0e-45f rounds to the float that below_key gives for a zero
  // threshold, so it sits exactly on the boundary.
  for (int r = 0; r < 37; ++r) values.push_back(v[r % 5]);
  Forest f;
  for (bool missing_left : {true, false}) {
    Shape s(3);
    s[0] = {.kind = ShapeNode::Num, .feature = 0, .threshold = 0.0f, .missing_left = missing_left, .left = 1, .right = 2};
    s[1].value = -1.0f;
    s[2].value = 1.0f;
    f.add(s);
  }
  const std::uint32_t left = 1, right = 2;
  RowBlock b = RowBlock::borrowed(values, 1);
  b.load(0, 37);
  for (std::size_t t = 0; t < 2; ++t) {
    std::vector<std::uint32_t> out(37);
    predict_block_leaves(f.cf, b, t, 37, out, 1);
    for (std::size_t i = 0; i < 37; ++i) {
      // Remainder 4 is NaN and follows the missing side, left in tree 0 and right in tree 1. Of
      // the present values only remainder 2 is below zero.
      const std::uint32_t want = i % 5 == 4 ? (t == 0 ? left : right) : (i % 5 == 2 ? left : right);
      EXPECT_EQ(out[i], want) << "tree " << t << " row " << i;
    }
  }
}

// Categorical splits take the per-lane path: -0.5 is category 0, 3.7 is 3,
// 5e9 and +inf are 4294967295; NaN follows the missing bit.
TEST(BlockKernelSplits, CategoriesOnLaneAndRowPaths) {
  struct Case {
    float value;
    bool in_set;  // {0, 3, 4294967295}
  };
  const Case cases[] = {{-0.5f, true}, {-0.0f, true}, {3.7f, true}, {5.0e9f, true}, {kInf, true},
                        {2.0f, false}, {1.0f, false}, {4.0f, false}};
  std::vector<float> values;
  // Every ninth row is NaN, so the eight cases are indexed only by remainders 0 to 7. Rows 0 to 15
  // include all nine kinds; the tail holds 4.0, NaN, -0.5, -0.0 and 3.7.
  for (int r = 0; r < 21; ++r) values.push_back(r % 9 == 8 ? kNaN : cases[r % 9].value);
  Forest f;
  for (bool missing_left : {true, false}) {
    Shape s(3);
    s[0] = {.kind = ShapeNode::Cat, .feature = 0, .missing_left = missing_left, .cats = {0u, 3u, 0xffffffffu}, .left = 1, .right = 2};
    s[1].value = -1.0f;
    s[2].value = 1.0f;
    f.add(s);
  }
  RowBlock b = RowBlock::borrowed(values, 1);
  b.load(0, 21);  // rows 0..15 on the lane scratch, 16..20 on the row path
  for (std::size_t t = 0; t < 2; ++t) {
    std::vector<std::uint32_t> out(21);
    predict_block_leaves(f.cf, b, t, 21, out, 1);
    for (std::size_t i = 0; i < 21; ++i) {
      const bool left = i % 9 == 8 ? t == 0 : cases[i % 9].in_set;
      EXPECT_EQ(out[i], left ? 1u : 2u) << "tree " << t << " row " << i;
    }
  }
}

// Strides and weights: rows 5 with stride 3 touch cells 0, 3, 6, 9, 12 only;
// a weight multiplies before the addition, two roundings.
TEST(BlockKernelEmit, StrideTouchesOnlyRowCellsAndWeightRoundsTwice) {
  Forest f;
  f.add(Shape{ShapeNode{.value = 0.3f}});
  for (std::size_t rows : {5, 21}) {
    std::vector<float> values(rows, 1.0f);
    RowBlock b = RowBlock::borrowed(values, 1);
    b.load(0, rows);
    // The shortest length the kernels accept, ending right at the last row's cell: 13 for 5 rows
    // and 61 for 21.
    const std::size_t len = (rows - 1) * 3 + 1;
    std::vector<float> out(len, 0.1f);
    predict_block_margins(f.cf, b, 0, rows, 0.5f, out, 3);
    std::vector<std::uint32_t> leaves(len, 7u);
    predict_block_leaves(f.cf, b, 0, rows, leaves, 3);
    const float product = 0.3f * 0.5f;
    const float sum = 0.1f + product;
    for (std::size_t c = 0; c < len; ++c) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[c]), std::bit_cast<std::uint32_t>(c % 3 == 0 ? sum : 0.1f)) << c;
      EXPECT_EQ(leaves[c], c % 3 == 0 ? 0u : 7u) << c;
    }
  }
}

// The internal failures, in the order the kernel checks them.
TEST(BlockKernelFailures, PreconditionsHaveTheirTexts) {
  constexpr std::size_t kCols = 3;
  const std::vector<float> values = sample_rows(64, kCols, 2);
  ShapeMaker m{std::mt19937(8), kCols};
  Forest f;
  f.k = 2;
  f.add(m.tree(4));
  f.add(m.symmetric(3), true);
  f.add(m.tree(17));
  RowBlock b = RowBlock::borrowed(values, kCols);
  b.load(0, 20);
  const data::DMatrix marker = dense_matrix(values, kCols, kMarker);
  RowBlock owned = RowBlock::for_rows(data::RowSource::of(marker));
  owned.load(0, 32);

  auto too_wide = [&](std::size_t t, std::uint32_t feature) {
    // Only the recorded max_feature of a copy changes and the nodes stay valid, so the failure
    // must come from the check made before any split is read.
    Forest g = f;
    g.cf.trees[t].max_feature = feature;
    return g;
  };
  const Forest lockstep_wide = too_wide(0, 3), level_wide = too_wide(1, 4);
  Forest per_lane_wide = f;
  for (CompactNode& n : per_lane_wide.cf.nodes) {
    // The reverse case: every split node reads feature 3 while max_feature stays in range, so the
    // failure comes from the lookup itself. Leaves, known by z being their own index, are left
    // alone.
    if (n.z != static_cast<std::uint32_t>(&n - per_lane_wide.cf.nodes.data())) n.x = 3 * 32;
  }
  Forest slot_near_end = f, slot_beyond = f, bad_vector = f;
  // Of the 96 slots this one is 88, which exists but has only 8 after it instead of a full run of
  // 16; the next line's slot, 112, lies outside altogether. Tree 1 must have grown at least three
  // split levels for levels[2] to exist, so check that when changing the seed.
  slot_near_end.cf.oblivious[1]->levels[1].first = 32 * kCols - 8;
  slot_beyond.cf.oblivious[1]->levels[2].first = 32 * kCols + 16;
  const std::size_t vector_len = bad_vector.cf.leaf_vectors.size();
  for (std::size_t i = bad_vector.cf.trees[2].root; i < bad_vector.cf.nodes.size(); ++i) {
    // Tree 2 was added last, so its nodes run to the end of the array. Each leaf's run of two then
    // starts at the last float, and its second element is at index vector_len, one past the end.
    if (bad_vector.cf.nodes[i].z == i) bad_vector.cf.nodes[i].w = static_cast<std::uint32_t>(vector_len - 1);
  }

  std::vector<float> out(64 * 2, 0.0f);
  std::vector<std::uint32_t> leaves(64, 0);
  const std::string index_beyond_features = "index out of bounds: the len is 96 but the index is 96";
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string text;
  };
  const Case cases[] = {
      {"margins out short", [&] { predict_block_margins(f.cf, b, 0, 20, 1.0f, std::span(out).first(57), 3); },
       "assertion failed: rows == 0 || out.len() > (rows - 1) * stride"},
      {"leaves out short", [&] { predict_block_leaves(f.cf, b, 0, 20, std::span(leaves).first(19), 1); },
       "assertion failed: rows == 0 || out.len() > (rows - 1) * stride"},
      {"vectors out short", [&] { predict_block_vectors(f.cf, b, 0, 20, 1.0f, std::span(out).first(39), 2); },
       "assertion failed: k <= stride && out.len() >= block.rows * stride"},
      {"more rows than loaded", [&] { predict_block_margins(f.cf, b, 0, 33, 1.0f, out, 1); },
       "row block holds fewer rows than requested"},
      {"tail rows not loaded", [&] { predict_block_margins(f.cf, b, 0, 21, 1.0f, out, 1); },
       "row block holds fewer rows than requested"},
      {"owned tail not loaded", [&] { predict_block_margins(f.cf, owned, 0, 17, 1.0f, out, 1); },
       "row block holds fewer rows than requested"},
      {"lockstep feature", [&] { predict_block_margins(lockstep_wide.cf, b, 0, 20, 1.0f, out, 1); },
       "row has 3 features but the tree splits on feature 3"},
      {"level feature", [&] { predict_block_leaves(level_wide.cf, b, 1, 20, leaves, 1); },
       "row has 3 features but the tree splits on feature 4"},
      {"per-lane feature", [&] { predict_block_margins(per_lane_wide.cf, b, 2, 20, 1.0f, out, 1); },
       index_beyond_features},
      {"row path feature", [&] { predict_block_margins(per_lane_wide.cf, b, 2, 15, 1.0f, out, 1); },
       "index out of bounds: the len is 3 but the index is 3"},
      {"level slot near the end", [&] { predict_block_margins(slot_near_end.cf, b, 1, 20, 1.0f, out, 1); },
       "split slot addresses a full lane run"},
      {"level slot beyond", [&] { predict_block_margins(slot_beyond.cf, b, 1, 20, 1.0f, out, 1); },
       "index out of bounds: the len is 96 but the index is 112"},
      {"tree index", [&] { predict_block_margins(f.cf, b, 3, 20, 1.0f, out, 1); },
       "index out of bounds: the len is 3 but the index is 3"},
      {"leaf vector run", [&] { predict_block_vectors(bad_vector.cf, b, 2, 20, 1.0f, out, 2); },
       "index out of bounds: the len is " + std::to_string(vector_len) + " but the index is " +
           std::to_string(vector_len)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(c.run), c.text) << c.name;
  }
  // Zero rows need no output at all.
  EXPECT_NO_THROW(predict_block_margins(f.cf, b, 0, 0, 1.0f, {}, 3));
}

}  // namespace
}  // namespace tarnvelde::tree::compact
