/*
 * Checks how trees that split on one or two features are turned into a table with one cell per
 * combination of bins. TermGrid::from_trees gathers the cuts or category codes of each axis and
 * adds a last bin for missing values. cell_values then sums the trees' leaf values into a
 * row-major table, and bin_of, cell_of and cell_of_row find the place of a given point. The
 * expected numbers are traced by hand or taken from plain tree walks. Later tests cover the size
 * limit and whole models, whose centred tables plus the intercept must add up to the predicted
 * margin.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/rows.hpp"
#include "ebm/grid.hpp"
#include "ebm/record.hpp"
#include "model/model_fixtures.hpp"
#include "rng/rng.hpp"
#include "support/matrices.hpp"

namespace tarnvelde::ebm {
namespace {

using tree::RegTree;
using tree::SplitRule;

// x[f] < cut goes left (missing left): leaves `left`, `right`.
RegTree numeric_stump(std::uint32_t f, float cut, float left, float right) {
  // Splitting the root makes it node 0 with a left child 1 and a right child 2; tests that split
  // further rely on these ids.
  RegTree t = RegTree::single_leaf(2.0f);
  t.expand_node(0, SplitRule::numeric(f, cut, true), left, 1.0f, right, 1.0f);
  return t;
}

// Rows whose code is in left_codes go left and other codes go right. The final true sends missing
// values left as well.
RegTree categorical(std::uint32_t f, std::vector<std::uint32_t> left_codes, float left, float right) {
  RegTree t = RegTree::single_leaf(2.0f);
  t.expand_node(0, SplitRule::categorical(f, std::move(left_codes), true), left, 1.0f, right, 1.0f);
  return t;
}

// Builds a grid that is expected to succeed and moves it out of the result. The error text is
// evaluated only when the expectation fails.
TermGrid grid_of(const std::vector<const RegTree*>& trees, std::vector<std::uint32_t> features) {
  auto g = TermGrid::from_trees(trees, features);
  EXPECT_TRUE(g.has_value()) << g.error().to_string();
  return std::move(*g);
}

TEST(TermGrid, MainTermCellsAndBins) {
  const RegTree t = numeric_stump(0, 0.5f, 1.0f, 2.0f);
  const TermGrid g = grid_of({&t}, {0});
  EXPECT_EQ(g.axes[0].cuts, std::vector<float>{0.5f});
  // One cut gives two value bins, and the missing bin makes three. The term has a single feature,
  // so there is one column.
  EXPECT_EQ(g.rows, 3u);
  EXPECT_EQ(g.cols, 1u);
  // The third cell is the missing bin. It repeats the left value 1 because the stump sends missing
  // values left.
  EXPECT_EQ(g.cell_values(std::vector<const RegTree*>{&t}), (std::vector<double>{1.0, 2.0, 1.0}));
  // A value equal to the cut belongs to the upper bin, in line with the split test x < cut.
  EXPECT_EQ(g.axes[0].bin_of(0.5f), 1u);
  EXPECT_EQ(g.axes[0].bin_of(0.25f), 0u);
  EXPECT_EQ(g.axes[0].bin_of(std::nanf("")), 2u);
  EXPECT_EQ(g.axes[0].bin_of(std::nullopt), 2u);
  // The offsets bound each tree's run of leaves: the only tree owns leaves 0 and 1, and the final
  // entry is the total.
  EXPECT_EQ(g.leaf_offsets, (std::vector<std::uint64_t>{0, 2}));
  // Node 0 is a split and has no leaf number; nodes 1 and 2 are leaves 0 and 1. Leaf numbers index
  // the leaves array below.
  EXPECT_EQ(g.node_leaf, (std::vector<std::uint32_t>{kNoLeaf, 0, 1}));
  // The left leaf holds bin 0 and the missing bin, the right one bin 1.
  EXPECT_EQ(g.leaves[0].rects, (std::vector<CellRect>{{0, 1, 0, 1}, {2, 3, 0, 1}}));
  // A rectangle is first row, end row, first column, end column, with the ends excluded. {1, 2, 0,
  // 1} is therefore the single cell in row 1, column 0.
  EXPECT_EQ(g.leaves[1].rects, (std::vector<CellRect>{{1, 2, 0, 1}}));
}

TEST(TermGrid, RepeatedAndSignedZeroCutsCollapse) {
  const RegTree a = numeric_stump(0, 0.5f, 1.0f, 2.0f);
  const RegTree b = numeric_stump(0, 0.5f, 0.0f, 4.0f);
  const RegTree c = numeric_stump(0, 0.0f, 0.0f, 1.0f);
  const RegTree d = numeric_stump(0, -0.0f, 0.0f, 1.0f);
  EXPECT_EQ(grid_of({&a, &b}, {0}).axes[0].cuts.size(), 1u);
  // The tree with -0.0 is passed first, so its sign shows which of the two equal cuts survives.
  const TermGrid g = grid_of({&d, &c, &a}, {0});
  ASSERT_EQ(g.axes[0].cuts.size(), 2u);
  EXPECT_TRUE(std::signbit(g.axes[0].cuts[0]));  // the first of the equal values is kept
  // Neither zero is below the kept cut -0.0, so both fall in the bin above it.
  EXPECT_EQ(g.axes[0].bin_of(0.0f), 1u);
  EXPECT_EQ(g.axes[0].bin_of(-0.0f), 1u);
}

TEST(TermGrid, CategoricalCodesAndOtherBin) {
  const RegTree a = categorical(0, {1, 3}, 1.0f, -1.0f);
  const RegTree b = categorical(0, {4}, 10.0f, 20.0f);
  const TermGrid g = grid_of({&a, &b}, {0});
  EXPECT_EQ(g.axes[0].kind, AxisKind::Categorical);
  // The axis holds the codes named by either tree, in ascending order.
  EXPECT_EQ(g.axes[0].codes, (std::vector<std::uint32_t>{1, 3, 4}));
  // Three codes, the bin for other codes and the missing bin make five rows.
  EXPECT_EQ(g.rows, 5u);
  // Bins 0 and 1 (codes 1, 3) and the missing bin go left; code 4 and the
  // other bin (represented by 0) go right.
  EXPECT_EQ(g.leaves[0].rects, (std::vector<CellRect>{{0, 2, 0, 1}, {4, 5, 0, 1}}));
  EXPECT_EQ(g.leaves[1].rects, (std::vector<CellRect>{{2, 4, 0, 1}}));
  // The cells are code 1: 1 + 20, code 3: 1 + 20, code 4: -1 + 10, other: -1 + 20, missing: 1 +
  // 10.
  EXPECT_EQ(g.cell_values(std::vector<const RegTree*>{&a, &b}), (std::vector<double>{21.0, 21.0, 9.0, 19.0, 11.0}));
  // Saturating conversion: -3 is code 0, absent here, so the other bin.
  EXPECT_EQ(g.axes[0].bin_of(-3.0f), 3u);
  // 3.9 is cut down to code 3, which sits at index 1 of the codes 1, 3, 4.
  EXPECT_EQ(g.axes[0].bin_of(3.9f), 1u);
  const RegTree c = categorical(0, {0, 2}, 1.0f, 2.0f);
  // With code 0 on the axis, the same -3 now finds a bin of its own.
  EXPECT_EQ(grid_of({&c}, {0}).axes[0].bin_of(-3.0f), 0u);
}

TEST(TermGrid, PairTermsAndLeafValues) {
  // A pair with no split on its second feature: cols 2, both columns equal.
  const RegTree t = numeric_stump(0, 0.5f, 1.0f, 2.0f);
  const TermGrid g = grid_of({&t}, {0, 3});
  EXPECT_EQ(g.rows, 3u);
  // An axis without cuts still has one bin for present values and one for missing values.
  EXPECT_EQ(g.cols, 2u);
  EXPECT_EQ(g.cell_values(std::vector<const RegTree*>{&t}), (std::vector<double>{1, 1, 2, 2, 1, 1}));

  // x0 < 0 then x3 < 1 on the left: a 3 x 3 grid.
  RegTree p = RegTree::single_leaf(4.0f);
  // Missing x0 goes right here. The left child's value 0 is only provisional, because the next
  // line splits that child.
  p.expand_node(0, SplitRule::numeric(0, 0.0f, false), 0.0f, 2.0f, 5.0f, 2.0f);
  // Missing x3 goes left, to the leaf with 0, so the NaN leaf covers just row 0, column 1.
  p.expand_node(1, SplitRule::numeric(3, 1.0f, true), 0.0f, 1.0f, std::nanf(""), 1.0f);
  const TermGrid pg = grid_of({&p}, {0, 3});
  ASSERT_EQ(pg.cols, 3u);
  // The zero leaf changes nothing; the NaN leaf (row 0, col 1) spreads to
  // every cell at or after it in both directions; cells before it keep 0
  // and the right leaf's 5.
  const std::vector<double> v = pg.cell_values(std::vector<const RegTree*>{&p});
  EXPECT_EQ(v[0], 0.0);
  EXPECT_TRUE(std::isnan(v[1]) && std::isnan(v[2]));
  EXPECT_EQ(v[3], 5.0);
  EXPECT_EQ(v[6], 5.0);
  // Without the spread these four cells would hold the right leaf's 5.
  for (std::size_t c : {4u, 5u, 7u, 8u}) EXPECT_TRUE(std::isnan(v[c])) << c;

  // Rows of a matrix find their cells.
  const data::DMatrix m = testing::dense_matrix({-1, 0, 0, 0.5f, 1, 0, 0, 7, std::nanf(""), 0, 0, 2}, 4, std::nanf(""));
  EXPECT_EQ(pg.cell_of_row(m, 0), 0u * 3 + 0);  // x0 -1 (bin 0), x3 0.5 (bin 0)
  EXPECT_EQ(pg.cell_of_row(m, 1), 1u * 3 + 1);  // x0 1 (bin 1), x3 7 (bin 1)
  EXPECT_EQ(pg.cell_of_row(m, 2), 2u * 3 + 1);  // missing x0, x3 2
}

// Random pair trees (numeric splits of feature 0, categorical splits of
// feature 2, random missing directions): every cell's value equals the sum
// of the trees' outputs at a point of that cell.
TEST(TermGrid, CellValuesMatchTreeWalks) {
  // The fixed seed makes each run build the same trees, so a failure can be repeated.
  rng::Rng g = rng::Rng::seed_from_u64(21);
  const float cuts[] = {-1.0f, -0.5f, 0.0f, 0.25f, 0.5f, 1.0f};
  for (int round = 0; round < 20; ++round) {
    std::vector<RegTree> trees;
    for (int k = 0; k < 4; ++k) {
      RegTree t = RegTree::single_leaf(1.0f);
      // A stack of nodes still to be decided, with their depth. The right child is pushed before
      // the left, so the left one is handled first.
      std::vector<std::pair<std::size_t, int>> open{{0, 0}};
      while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        // Depth 4 forces a leaf, which bounds a tree at 16 leaves. Above that depth a node becomes
        // a leaf one time in four.
        if (depth >= 4 || g.below(4) == 0) {
          t.nodes[node].leaf_value = static_cast<float>(g.next_f64() * 4.0 - 2.0);
          continue;
        }
        const bool left_missing = g.below(2) == 0;
        SplitRule rule = SplitRule::numeric(0, cuts[g.below(6)], left_missing);
        if (g.below(2) == 0) {
          std::vector<std::uint32_t> set;
          for (std::uint32_t c = 0; c < 6; ++c) {
            if (g.below(2) == 0) set.push_back(c);
          }
          // At least one code is added, so that the categorical rule never has an empty left set.
          if (set.empty()) set.push_back(static_cast<std::uint32_t>(g.below(6)));
          rule = SplitRule::categorical(2, set, left_missing);
        }
        // The children start with the value 0, which is replaced when they are popped as leaves or
        // loses its meaning when they are split.
        const auto [l, r] = t.expand_node(node, rule, 0.0f, 1.0f, 0.0f, 1.0f);
        open.emplace_back(r, depth + 1);
        open.emplace_back(l, depth + 1);
      }
      trees.push_back(std::move(t));
    }
    std::vector<const RegTree*> own;
    // Pointers are taken only after the vector is complete, since push_back could move the trees
    // and leave the pointers dangling.
    for (const RegTree& t : trees) own.push_back(&t);
    const TermGrid grid = grid_of(own, {0, 2});
    const std::vector<double> values = grid.cell_values(own);
    // Picks one feature value that lies in bin b. For the cuts {0, 0.5}, bins 0 to 3 give minus
    // infinity, 0, 0.5 and NaN; a cut itself belongs to the bin above it.
    const auto point = [&](const TermAxis& axis, std::uint64_t b) {
      // The last bin is handled first. On a numeric axis its index b - 1 would run past the end of
      // the cuts, and on a categorical axis it would be taken for the bin of other codes.
      if (b == axis.bins() - 1) return std::nanf("");
      if (axis.kind == AxisKind::Numeric) return b == 0 ? -HUGE_VALF : axis.cuts[b - 1];
      if (b < axis.codes.size()) return static_cast<float>(axis.codes[b]);
      // The smallest code that the axis does not list stands for all the other codes.
      std::uint32_t other = 0;
      while (std::find(axis.codes.begin(), axis.codes.end(), other) != axis.codes.end()) ++other;
      return static_cast<float>(other);
    };
    for (std::uint64_t i = 0; i < grid.rows; ++i) {
      for (std::uint64_t j = 0; j < grid.cols; ++j) {
        // Feature 1 lies between the two term features and is never split on, so its value is
        // arbitrary.
        const std::vector<float> x{point(grid.axes[0], i), 0.0f, point(grid.axes[1], j)};
        double want = 0.0;
        for (const RegTree& t : trees) want += t.predict_values(x);
        // A tolerance is used because the table and the walks may add the same numbers in a
        // different order.
        ASSERT_NEAR(values[i * grid.cols + j], want, 1e-9) << round << " cell " << i << ", " << j;
      }
    }
  }
}

TEST(TermGrid, TablesAndShapeLookup) {
  // The table has one more row and column than the input, filled with zeros, so a lookup at the
  // edge needs no special case.
  EXPECT_EQ(summed_area_table(1, 1, std::vector<double>{5.0}), (std::vector<double>{0, 0, 0, 5}));
  const std::vector<double> sat = summed_area_table(2, 2, std::vector<double>{1, 2, 3, 4});
  // The last entries are running totals: 1 + 2 = 3 across the first row, 1 + 3 = 4 down the first
  // column and 10 for the whole grid.
  EXPECT_EQ(sat, (std::vector<double>{0, 0, 0, 0, 1, 3, 0, 4, 10}));
  std::vector<double> out{9.0};
  pair_prefix_sums(0, 3, {}, out);
  // The old content, 9, must be gone: the output is replaced and not appended to.
  EXPECT_TRUE(out.empty());
  // The input is a 3 x 3 table of corner marks: +1 where the rectangle starts, -1 past its end in
  // each direction and +1 past both. Summing along both axes fills the 2 x 2 cells with 1 and
  // drops the extra row and column.
  pair_prefix_sums(2, 2, std::vector<double>{1, 0, -1, 0, 0, 0, -1, 0, 1}, out);
  EXPECT_EQ(out, (std::vector<double>{1, 1, 1, 1}));

  const RegTree t = numeric_stump(0, 0.5f, 1.0f, 2.0f);
  const TermGrid g = grid_of({&t}, {0});
  const TermShape one{{0}, g.axes, {1, 2, 1}};
  EXPECT_EQ(*one.cell_of(std::vector<float>{0.7f}), 1u);
  EXPECT_EQ(*one.cell_of(std::vector<float>{std::nanf("")}), 2u);
  EXPECT_EQ(one.cell_of(std::vector<float>{0.0f, 1.0f}).error().to_string(),
            "dimension mismatch: term feature values (expected 1, got 2)");
  const TermGrid pair = grid_of({&t}, {0, 3});
  const TermShape two{{0, 3}, pair.axes, std::vector<double>(6, 0.0)};
  // 0.7 is in row 1 and the NaN takes the missing bin, column 1 of 2, which gives index 3.
  EXPECT_EQ(*two.cell_of(std::vector<float>{0.7f, std::nanf("")}), 1u * 2 + 1);
}

TEST(TermGrid, GridSizeIsBoundedBeforeAllocation) {
  // Axes of 65,536 values (the most a model trained with max_bin 65,535
  // uses) pass; one more value is refused.
  const auto axis = [](std::size_t n) {
    TermAxis a;
    // The cuts are all zero; the size check looks at how many there are and not at their values.
    a.cuts.resize(n);
    return a;
  };
  // Each axis has 65536 + 2 = 65538 bins, and 65538 * 65538 = 4295229444 is exactly the limit, so
  // the limit itself is allowed.
  EXPECT_FALSE(oversized_grid(std::vector<TermAxis>{axis(65536), axis(65536)}));
  EXPECT_EQ(oversized_grid(std::vector<TermAxis>{axis(65537), axis(65536)}),
            "needs a grid of 65539 x 65538 cells, more than the 4295229444 a term grid may hold");
  // A main term may hold many more values than a pair.
  EXPECT_FALSE(oversized_grid(std::vector<TermAxis>{axis(100000)}));

  // A loaded pair whose trees give 70,000 cuts per axis: refused by the grid
  // and by the record check, before any cell is allocated.
  RegTree chain = RegTree::single_leaf(1.0f);
  std::size_t leaf = 0;
  // Even steps split feature 0 and odd steps feature 1, both at k / 2. This gives 35,000 different
  // cuts per feature in one tree.
  for (int k = 0; k < 70000; ++k) {
    const auto [l, r] =
        chain.expand_node(leaf, SplitRule::numeric(k % 2, static_cast<float>(k / 2), true), 0.0f, 1.0f, 1.0f, 1.0f);
    (void)l;
    // Growth goes on in the right leaf, which makes the tree one long chain.
    leaf = r;
  }
  RegTree wider = chain;
  for (std::size_t i = 0; i < wider.nodes.size(); ++i) {
    // Moving each cut by one half keeps it apart from the whole-number cuts of the first tree. The
    // cuts therefore do not collapse, and each axis has 70,000 cuts and 70,002 bins.
    if (!wider.nodes[i].is_leaf()) wider.nodes[i].split_cond += 0.5f;  // as many cuts again
  }
  auto refused = TermGrid::from_trees(std::vector<const RegTree*>{&chain, &wider}, std::vector<std::uint32_t>{0, 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "model format error: the term [0, 1] needs a grid of 70002 x 70002 cells, more than the 4295229444 a "
            "term grid may hold");

  model::BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = 2;
  m.base_score = {0.0f};
  m.set_trees({chain, wider});
  // Both trees are assigned to term 0, so the record check has to combine their cuts to see the
  // excess; either tree alone would fit.
  m.ebm = EbmInfo{{{0, 1}}, {0, 0}, {0.0}, std::nullopt};
  EXPECT_EQ(m.ebm->validate(m).error().to_string(),
            "model format error: invalid EBM record: term 0 needs a grid of 70002 x 70002 cells, more than the "
            "4295229444 a term grid may hold");
}

// Three features; terms {0}, {1}, {0, 2}.
model::BoostedModel three_term_ebm() {
  model::BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = 3;
  m.base_score = {0.5f};
  RegTree pair = numeric_stump(0, 0.25f, 3.0f, -1.0f);
  // The left leaf's 3 is replaced by a split on feature 2 that sends missing values right, so this
  // tree uses both features of its term.
  pair.expand_node(1, SplitRule::numeric(2, 0.5f, false), 1.0f, 1.0f, 2.0f, 1.0f);
  m.set_trees({numeric_stump(0, 0.5f, -1.0f, 1.0f), numeric_stump(1, 0.0f, 0.5f, 0.25f), pair,
               numeric_stump(0, 0.75f, 0.125f, -0.5f)});
  // The second list names the term of each tree. The last tree belongs to term 0 again, so that
  // term must add up trees 0 and 3.
  m.ebm = EbmInfo{{{0}, {1}, {0, 2}}, {0, 1, 2, 0}, {0.0, 0.0, 0.0}, std::nullopt};
  return m;
}

// The term means have to be computed and stored in the record before the shapes are built, since
// the shapes are centred with them and the intercept takes up what was removed.
TEST(ShapeFunctions, CentredShapesAddUpToTheMargin) {
  model::BoostedModel m = three_term_ebm();
  std::vector<float> x;
  for (int r = 0; r < 40; ++r) {
    // Missing values come at different intervals in features 0 and 2, so the pair term also meets
    // rows in which just one of the two is missing.
    x.push_back(r % 7 == 0 ? std::nanf("") : static_cast<float>(r % 10) / 10.0f);
    x.push_back(static_cast<float>(r % 3) - 1.0f);
    x.push_back(r % 5 == 0 ? std::nanf("") : static_cast<float>(r % 4) / 4.0f);
  }
  const data::DMatrix data = testing::dense_matrix(x, 3, std::nanf(""));
  auto means = m.ebm->compute_term_means(m.trees(), data);
  ASSERT_TRUE(means.has_value());
  m.ebm->term_means = *means;
  ASSERT_TRUE(m.validate().has_value());

  auto shapes = shape_functions_of(m);
  ASSERT_TRUE(shapes.has_value());
  ASSERT_EQ(shapes->shapes.size(), 3u);
  // Exact equality is asked for, so the means must be summed in term order before the base score
  // is added.
  EXPECT_EQ(shapes->intercept, 0.5 + (-0.0 + (*means)[0] + (*means)[1] + (*means)[2]));
  auto margins = m.predict_margins(data::RowSource::of(data), std::nullopt);
  ASSERT_TRUE(margins.has_value());
  double centred_sum[3] = {-0.0, -0.0, -0.0};
  for (std::size_t r = 0; r < data.n_rows(); ++r) {
    double total = shapes->intercept;
    for (std::size_t t = 0; t < 3; ++t) {
      const TermShape& s = shapes->shapes[t];
      std::vector<float> point;
      // The point holds just the term's own features, in the order the term lists them, as cell_of
      // expects.
      for (std::uint32_t f : s.features) point.push_back(x[r * 3 + f]);
      const double v = s.values[*s.cell_of(point)];
      centred_sum[t] += v;
      total += v;
    }
    // Each row's total is rebuilt from the intercept and one cell per term, and must match the
    // margin that the trees predict.
    EXPECT_NEAR(total, margins->values[r], 1e-6) << r;
  }
  for (double s : centred_sum) EXPECT_NEAR(s, 0.0, 1e-12);  // centred over the same rows

  // This model carries no EBM record, so there are no terms to build shapes from.
  const model::BoostedModel gbtree = testing::scalar_model(2);
  EXPECT_EQ(shape_functions_of(gbtree).error().to_string(),
            "incompatible model for `model`: not an EBM: train it with `booster = ebm`");
}

}  // namespace
}  // namespace tarnvelde::ebm
