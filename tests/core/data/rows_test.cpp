/*
 * Checks work done row by row on a DMatrix: selecting rows together with their metadata, reading
 * single cells, building a column index, expanding start margins and sending rows down a tree to a
 * leaf. The main selection and cell access tests put one table through both dense and CSR storage
 * and expect the same answers. Metadata reaches a matrix through a DMatrixInfo made of spans, so
 * the vectors behind it must be alive when it is applied. A missing cell reads as an empty
 * optional, which the helpers turn into NaN for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "support/test_support.hpp"
#include "tree/node.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::data::rows_test {
namespace {

using tarnvelde::testing::error_text;

using ::tarnvelde::testing::kNaN;

// Copies a span into a vector so that it can be compared and printed. An absent optional records a
// failure and yields an empty vector, so the test goes on.
template <class T>
std::vector<T> vec(std::optional<std::span<const T>> s) {
  EXPECT_TRUE(s.has_value());
  return s ? std::vector<T>(s->begin(), s->end()) : std::vector<T>{};
}
template <class T>
std::vector<T> vec(std::span<const T> s) {
  return std::vector<T>(s.begin(), s.end());
}

// Reads the cells one by one through is_present, which gives the same row-major table for either
// storage.
std::vector<float> values_of(const DMatrix& m) {
  std::vector<float> out;
  for (std::size_t r = 0; r < m.n_rows(); ++r) {
    for (std::size_t c = 0; c < m.n_cols(); ++c) out.push_back(m.is_present(r, c).value_or(kNaN));
  }
  return out;
}

// NaN-aware equality of cell tables.
void expect_cells(const std::vector<float>& got, const std::vector<float>& want) {
  // Stops before the loop could index past the shorter vector. It returns from this helper only;
  // the calling test continues.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN is unequal to itself, so missing cells need their own check.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "cell " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << "cell " << i;
    }
  }
}

DMatrix with(DMatrix m, const DMatrixInfo& info) {
  auto r = DMatrix::with_info(std::move(m), info);
  EXPECT_TRUE(r) << error_text(r);
  return std::move(*r);
}

TEST(RowsSelect, ReordersRowsWithTheirMetadata) {
  const std::vector<float> x = {0, 1, 10, 11, 20, 21};
  const std::vector<float> y = {0, 0.5f, 1, 1.5f, 2, 2.5f};  // two targets
  const std::vector<float> w = {1, 2, 3};
  const std::vector<float> margin = {0, 1, 2, 3, 4, 5};  // two per row
  const std::vector<float> lo = {-1, -2, -3};
  const std::vector<float> hi = {1, 2, 3};
  const std::vector<float> fw = {1, 0};
  const std::vector<std::uint64_t> cats = {1};
  DMatrixInfo info;
  info.labels = LabelsInfo{y, 2};
  info.weights = std::span<const float>(w);
  info.base_margin = std::span<const float>(margin);
  info.label_bounds = LabelBoundsInfo{lo, hi};
  info.feature_weights = std::span<const float>(fw);
  info.categorical = std::span<const std::uint64_t>(cats);
  // The same table as x, with row 0 storing column 1 before column 0. Its stored 0 is a present
  // value, not a missing one.
  std::vector<std::uint64_t> indptr = {0, 2, 4, 6};
  std::vector<std::uint32_t> idx = {1, 0, 0, 1, 0, 1};
  std::vector<float> csr_vals = {1, 0, 10, 11, 20, 21};
  std::vector<DMatrix> sources;
  sources.push_back(with(*DMatrix::from_dense(x, 3, 2, kNaN), info));
  sources.push_back(with(*DMatrix::from_csr(indptr, idx, csr_vals, 2), info));
  // Row 2 is taken twice and row 1 not at all, which covers reordering, repeats and omission
  // together.
  const std::vector<std::uint64_t> rows = {2, 0, 2};
  for (const DMatrix& src : sources) {
    SCOPED_TRACE(src.is_dense() ? "dense" : "csr");
    auto m = src.select_rows(rows);
    ASSERT_TRUE(m) << error_text(m);
    EXPECT_EQ(m->n_rows(), 3u);
    EXPECT_EQ(m->is_dense(), src.is_dense());
    expect_cells(values_of(*m), {20, 21, 0, 1, 20, 21});
    // Labels move as blocks of two per row: row 2 brings 2 and 2.5, row 0 brings 0 and 0.5. The
    // base margins move the same way.
    EXPECT_EQ(vec(m->labels()), (std::vector<float>{2, 2.5f, 0, 0.5f, 2, 2.5f}));
    EXPECT_EQ(m->n_targets(), 2u);
    EXPECT_EQ(vec(m->weights()), (std::vector<float>{3, 1, 3}));
    EXPECT_EQ(vec(m->base_margin()), (std::vector<float>{4, 5, 0, 1, 4, 5}));
    EXPECT_EQ(vec(m->label_lower_bound()), (std::vector<float>{-3, -1, -3}));
    EXPECT_EQ(vec(m->label_upper_bound()), (std::vector<float>{3, 1, 3}));
    // Feature weights and types belong to columns, so a row selection leaves them unchanged. The
    // categorical list {1} shows up as the types {0, 1}.
    EXPECT_EQ(vec(m->feature_weights()), fw);
    EXPECT_EQ(vec(m->feature_types()), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_FALSE(m->group_ptr());
    if (src.is_dense()) {
      // The selected matrix must hold its own cells rather than point into the source.
      EXPECT_NE(m->dense_values().data(), src.dense_values().data());
    }
  }
}

TEST(RowsSelect, RefusesWithExactTexts) {
  const std::vector<float> x(10, 1.0f);
  // Sizes, not offsets: group 0 is rows 0 and 1, group 1 is rows 2 to 4.
  const std::vector<std::uint64_t> groups = {2, 3};
  DMatrixInfo g;
  g.group_sizes = std::span<const std::uint64_t>(groups);
  const DMatrix grouped = with(*DMatrix::from_dense(x, 5, 2, kNaN), g);
  const DMatrix plain = *DMatrix::from_dense(x, 5, 2, kNaN);
  const DMatrix csr = *DMatrix::from_csr({0, 1, 1, 1}, {0}, {1}, 2);
  const std::vector<float> w = {0, 1, 0, 0, 2};
  DMatrixInfo wi;
  wi.weights = std::span<const float>(w);
  const DMatrix weighted = with(plain.clone(), wi);
  const std::string split0 =
      "invalid parameter `rows`: rows split query group 0 (rows 0..2), reorder it, or interleave "
      "it with other rows; select whole groups, each group's rows together and in row order";
  const std::string split1 =
      "invalid parameter `rows`: rows split query group 1 (rows 2..5), reorder it, or interleave "
      "it with other rows; select whole groups, each group's rows together and in row order";
  struct Case {
    const char* name;
    const DMatrix* m;
    std::vector<std::uint64_t> rows;
    std::string expected;
  };
  // All indices are checked before the groups: {0, 2, 7} already splits group 0 at its second
  // entry, yet the error names row 7. Whole groups may be reordered or repeated. {2, 3} fails
  // because group 1 needs three rows and the selection ends after two. Weights are checked on the
  // result, so picking only rows 0, 2 and 3 fails although row 4 of the source has a positive
  // weight.
  const Case cases[] = {
      {"index equal to the row count", &plain, {0, 5},
       "invalid parameter `rows`: row index 5 is out of bounds for 5 rows"},
      {"bad index before a split group", &grouped, {0, 2, 7},
       "invalid parameter `rows`: row index 7 is out of bounds for 5 rows"},
      {"groups reordered", &grouped, {2, 3, 4, 0, 1}, "<ok>"},
      {"groups repeated", &grouped, {0, 1, 0, 1}, "<ok>"},
      {"group interleaved", &grouped, {0, 2, 3, 4, 1}, split0},
      {"group met at its second row", &grouped, {1, 0, 2, 3, 4}, split0},
      {"group does not fit", &grouped, {2, 3}, split1},
      {"empty dense selection", &plain, {}, "empty dataset: from_dense: zero rows or columns"},
      {"empty grouped selection", &grouped, {}, "empty dataset: from_dense: zero rows or columns"},
      {"empty csr selection", &csr, {}, "empty dataset: from_csr: zero rows or columns"},
      {"only zero-weight rows", &weighted, {0, 2, 3, 0},
       "invalid weights: at least one weight must be positive"},
      {"a positive weight kept", &weighted, {0, 4}, "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(c.m->select_rows(c.rows)), c.expected);
  }
  auto r = grouped.select_rows(std::vector<std::uint64_t>{2, 3, 4, 0, 1});
  ASSERT_TRUE(r);
  // Group 1, with three rows, now comes first, so the offsets are 0, 3, 5. select_groups reports
  // the same selection as the sizes 3 and 2.
  EXPECT_EQ(vec(r->group_ptr()), (std::vector<std::uint64_t>{0, 3, 5}));
  EXPECT_EQ(*grouped.select_groups(std::vector<std::uint64_t>{2, 3, 4, 0, 1}),
            (std::vector<std::uint64_t>{3, 2}));
  // Without query groups any order of rows is accepted and the list of sizes is empty.
  EXPECT_TRUE(plain.select_groups(std::vector<std::uint64_t>{4, 1})->empty());
}

TEST(RowsSelect, DenseMarkerBecomesNaN) {
  const std::vector<float> x = {-999, 1, 2, -999, 0.0f, 4};
  auto src = DMatrix::from_dense(x, 3, 2, -999.0f);
  ASSERT_TRUE(src);
  const std::vector<std::uint64_t> all = {0, 1, 2};
  auto m = src->select_rows(all);
  ASSERT_TRUE(m);
  // The result uses NaN as its marker whatever the source used, and the two -999 cells, at
  // positions 0 and 3, are rewritten to match.
  EXPECT_TRUE(std::isnan(m->missing()));
  EXPECT_TRUE(std::isnan(m->dense_values()[0]));
  EXPECT_TRUE(std::isnan(m->dense_values()[3]));
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 2; ++c) {
      // Compares optionals: both must be missing or both hold the same value. The 0.0f cell must
      // stay present.
      EXPECT_EQ(src->is_present(r, c), m->is_present(r, c)) << r << "," << c;
    }
  }
}

TEST(RowsAccess, IsPresentAndColumnIndex) {
  // Row-major cells; NaN = missing.
  const std::vector<float> cells = {1, kNaN, 3, kNaN, kNaN, 6, 7, 8, kNaN};
  std::vector<DMatrix> ms;
  ms.push_back(*DMatrix::from_dense(cells, 3, 3, kNaN));
  // The same cells in CSR, columns stored out of order.
  ms.push_back(*DMatrix::from_csr({0, 2, 3, 5}, {2, 0, 2, 1, 0}, {3, 1, 6, 8, 7}, 3));
  for (const DMatrix& m : ms) {
    SCOPED_TRACE(m.is_dense() ? "dense" : "csr");
    expect_cells(values_of(m), cells);
    // Row 3 and column 3 are one past the end; such a read gives an empty result instead of
    // failing.
    EXPECT_FALSE(m.is_present(3, 0));
    EXPECT_FALSE(m.is_present(0, 3));
    // The index lists present cells column by column, with rows ascending even though the CSR rows
    // are stored out of order. Column 0 spans entries 0 to 2 and holds rows 0 and 2 with the
    // values 1 and 7.
    const ColumnIndex ci = m.column_index();
    EXPECT_EQ(ci.offsets, (std::vector<std::uint64_t>{0, 2, 3, 5}));
    EXPECT_EQ(ci.rows, (std::vector<std::uint32_t>{0, 2, 2, 0, 1}));
    EXPECT_EQ(ci.values, (std::vector<float>{1, 7, 8, 3, 6}));
    EXPECT_EQ(ci.n_rows, 3u);
    EXPECT_EQ(ci.n_cols, 3u);
  }
  // A numeric marker: its cells are absent from the index.
  const std::vector<float> zeros = {0, 5, 0, 0};
  // Only the 5 at row 0, column 1 is present, so column 0 is empty and the offsets are 0, 0, 1.
  const ColumnIndex ci = DMatrix::from_dense(zeros, 2, 2, 0.0f)->column_index();
  EXPECT_EQ(ci.offsets, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(ci.rows, (std::vector<std::uint32_t>{0}));
}

TEST(RowsMargins, ThreeSources) {
  const std::vector<float> x = {1, 2};
  const std::vector<float> base = {0.5f, 0.25f, 0.125f};
  const std::vector<float> one = {7, 8};
  const std::vector<float> three = {1, 2, 3, 4, 5, 6};
  const std::vector<float> two = {1, 2, 3, 4};
  struct Case {
    const char* name;
    const std::vector<float>* margin;
    std::vector<float> expected;
  };
  // The three base values mean three margins for each of the two rows. Six stored margins fit and
  // are copied, while two are one per row and are spread over the three outputs. Four would be two
  // per row, which fits neither form, so the base values are used.
  const Case cases[] = {
      {"k margins per row copied", &three, three},
      {"one margin per row repeated", &one, {7, 7, 7, 8, 8, 8}},
      {"another width ignored", &two, {0.5f, 0.25f, 0.125f, 0.5f, 0.25f, 0.125f}},
      {"no margins", nullptr, {0.5f, 0.25f, 0.125f, 0.5f, 0.25f, 0.125f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DMatrixInfo info;
    if (c.margin) info.base_margin = std::span<const float>(*c.margin);
    const DMatrix m = with(*DMatrix::from_dense(x, 2, 1, kNaN), info);
    EXPECT_EQ(initial_margins(base, m), c.expected);
  }
  const std::vector<float> block = {1, 2, 3, 4, 5, 6};
  // Six values in three columns make two rows, and each gets the base value.
  EXPECT_EQ(initial_margins(std::vector<float>{9}, DenseBlock{block, 3}),
            (std::vector<float>{9, 9}));
}

TEST(RowsNode, GoesLeftDecisions) {
  const std::vector<std::uint32_t> cats = {99, 3, 7, 0, 4294967295u};
  tree::Node num;
  num.split_cond = 1.5f;
  num.left = 1;
  num.right = 2;
  num.default_left = false;
  tree::Node cat = num;
  cat.is_categorical = true;
  // The range is half-open into cats, so the 99 at index 0 lies outside this node's set.
  cat.cat_begin = 1;
  cat.cat_end = 3;  // {3, 7}
  tree::Node sat = cat;
  sat.cat_begin = 3;
  sat.cat_end = 5;  // {0, 4294967295}
  struct Case {
    const tree::Node* node;
    std::optional<float> value;
    bool left;
  };
  // A numeric split sends only values strictly below the threshold left, so 1.5 goes right.
  // Categories are cut to whole numbers first: 7.9 counts as 7. The conversion saturates, so -5
  // and NaN become 0 and 5e9 becomes 4294967295, all in the last node's set. 4294967040 is the
  // largest float below 2^32 and converts exactly, so it is not in the set. An empty optional
  // takes the default side instead.
  const Case cases[] = {
      {&num, 1.0f, true},         {&num, 1.5f, false},        {&num, kNaN, false},
      {&num, std::nullopt, false}, {&cat, 3.0f, true},         {&cat, 7.9f, true},
      {&cat, 4.0f, false},        {&cat, 99.0f, false},       {&cat, std::nullopt, false},
      {&sat, -5.0f, true},        {&sat, kNaN, true},         {&sat, 5e9f, true},
      {&sat, 4294967040.0f, false}, {&sat, 1.0f, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree::Node::goes_left(cats, *c.node, c.value), c.left)
        << (c.node == &num ? "numeric" : "categorical") << " " << c.value.value_or(-12345);
  }
}

TEST(RowsLeafIter, WalksRowsToOneLeaf) {
  // Node 0: feature 0 < 0.5 (missing goes right) -> 1 : 2.
  // Node 1: feature 1 in {3, 7} (missing goes left) -> 3 : 4.
  // Leaves 2, 3, 4.
  std::vector<tree::Node> nodes(5);
  nodes[0].split_feature = 0;
  nodes[0].split_cond = 0.5f;
  nodes[0].default_left = false;
  nodes[0].left = 1;
  nodes[0].right = 2;
  nodes[1].split_feature = 1;
  nodes[1].is_categorical = true;
  nodes[1].cat_begin = 0;
  nodes[1].cat_end = 2;
  nodes[1].default_left = true;
  nodes[1].left = 3;
  nodes[1].right = 4;
  // The categories are not in ascending order, and both 3 and 7 must still be found.
  const std::vector<std::uint32_t> cats = {7, 3};
  const std::vector<float> x = {
      0, 3,     // row 0 -> 3
      0, 5,     // row 1 -> 4
      1, 3,     // row 2 -> 2
      kNaN, 3,  // row 3: missing goes right -> 2
      0, kNaN,  // row 4: missing goes left -> 3
      0, 7.5f,  // row 5: category 7 -> 3
  };
  const DMatrix m = *DMatrix::from_dense(x, 6, 2, kNaN);
  struct Case {
    std::uint32_t leaf;
    std::size_t start;
    std::size_t end;
    std::vector<std::size_t> rows;
  };
  // The row range is half-open: 1 to 5 leaves out row 5, which also reaches leaf 3. An end of 100
  // stops at the six rows that exist. Node 1 is an inner node, so no row ends there.
  const Case cases[] = {
      {3, 0, 6, {0, 4, 5}}, {4, 0, 6, {1}}, {2, 0, 6, {2, 3}},
      {3, 1, 5, {4}},       {3, 2, 100, {4, 5}}, {1, 0, 6, {}},
  };
  for (const auto& c : cases) {
    // The iterator keeps its position between calls and points to the matrix, which must outlive
    // it.
    LeafRowIter it{&m, nodes, cats, c.leaf, c.start, c.end};
    std::vector<std::size_t> got;
    while (auto r = leaf_index_iter_next(it)) got.push_back(*r);
    EXPECT_EQ(got, c.rows) << "leaf " << c.leaf << " rows " << c.start << ".." << c.end;
    // Once the rows are used up, a further call must again return nothing.
    EXPECT_FALSE(leaf_index_iter_next(it));
  }
}

}  // namespace
}  // namespace tarnvelde::data::rows_test
