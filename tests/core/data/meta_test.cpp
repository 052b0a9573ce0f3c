/*
 * Checks how a DMatrix accepts, stores and refuses its metadata: labels, groups, weights, margins,
 * label bounds and feature types. A matrix is moved into a static setter, or into with_info with a
 * bundle of items, and comes back inside a Result that holds either the updated matrix or an
 * error. error_text turns that Result into "<ok>" or the exact message, so the case tables fix
 * both the wording and which of several faults is reported first. Since a call consumes its
 * matrix, table cases start from a newly built one. The last tests compare the category check on
 * dense and CSR storage and exercise the group offset helpers directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::data {
namespace {

using tarnvelde::testing::error_text;

using ::tarnvelde::testing::kNaN;
using ::tarnvelde::testing::kInf;

DMatrix dense(std::size_t n_rows, std::size_t n_cols, float missing = kNaN) {
  std::vector<float> v(n_rows * n_cols);
  // Cells run through 0 to 6 in row-major order, so a 5 by 3 matrix starts 0,1,2 and its third row
  // is 6,0,1. The values are finite and never negative, and with the default NaN marker no cell
  // counts as missing.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7);
  auto m = DMatrix::from_dense(v, n_rows, n_cols, missing);
  EXPECT_TRUE(m) << error_text(m);
  return std::move(*m);
}

// Copies the span into a vector because std::span has no operator==. An absent value fails the
// expectation as well as giving an empty vector, so a comparison with an empty vector can't hide
// that the field was never set.
template <class T>
std::vector<T> vec(std::optional<std::span<const T>> s) {
  EXPECT_TRUE(s.has_value());
  return s ? std::vector<T>(s->begin(), s->end()) : std::vector<T>{};
}
// Overload for accessors that return a plain span. Template deduction doesn't convert a span to an
// optional, so each form needs its own overload.
template <class T>
std::vector<T> vec(std::span<const T> s) {
  return std::vector<T>(s.begin(), s.end());
}

struct SetterCase {
  const char* name;
  // Takes the matrix by value so that a case can chain several setters, such as group sizes and
  // then group weights.
  std::function<Result<DMatrix>(DMatrix)> apply;
  // The full error text, or "<ok>" when the setter must succeed.
  const char* expected;
};

// Every setter's refusals, in its order, on a 5-row, 3-column matrix.
TEST(MetaSetters, RefuseWithExactTextsInOrder) {
  using V = std::vector<float>;
  using U = std::vector<std::uint64_t>;
  // Half the size_t range is enough: five rows times this count no longer fits. The single label
  // passed with it has the wrong length too, so the case also shows that overflow is tested before
  // length.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  // Many inputs are built so that a wrong order or a weaker check would show. Empty labels with
  // zero targets would satisfy the length test, as 5 * 0 is 0. Sizes {2, 0, 3} add up to the 5
  // rows and still fail for the empty group. The sizes ~0 and 2 would wrap round to 1, which must
  // be reported as overflow and not as a wrong sum. For label bounds only NaN and length are
  // refused: infinities, and a lower bound of 3 over an upper bound of 1, pass.
  const SetterCase cases[] = {
      {"feature types length", [](DMatrix m) { return DMatrix::set_feature_types(std::move(m), std::vector<std::uint8_t>{0, 1}); },
       "dimension mismatch: feature_types length (expected 3, got 2)"},
      {"zero targets before the length",
       [](DMatrix m) { return DMatrix::set_labels(std::move(m), V{}, 0); },
       "invalid labels: n_targets must be at least 1"},
      {"target overflow", [=](DMatrix m) { return DMatrix::set_labels(std::move(m), V{1}, huge); },
       "invalid labels: n_rows * n_targets overflows usize"},
      {"labels length", [](DMatrix m) { return DMatrix::set_labels(std::move(m), V(5), 2); },
       "dimension mismatch: labels (expected 10, got 5)"},
      {"labels finite", [](DMatrix m) { return DMatrix::set_labels(std::move(m), V{1, 2, kInf, 4, 5}, 1); },
       "invalid labels: all labels must be finite"},
      {"no groups", [](DMatrix m) { return DMatrix::set_group_sizes(std::move(m), U{}); },
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {"an empty group although the sum matches",
       [](DMatrix m) { return DMatrix::set_group_sizes(std::move(m), U{2, 0, 3}); },
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {"group-size overflow",
       [](DMatrix m) { return DMatrix::set_group_sizes(std::move(m), U{~0ULL, 2}); },
       "invalid group_sizes: group-size sum overflows usize"},
      {"group-size sum", [](DMatrix m) { return DMatrix::set_group_sizes(std::move(m), U{2, 2}); },
       "dimension mismatch: group sizes sum (expected 5, got 4)"},
      {"weights length", [](DMatrix m) { return DMatrix::set_weights(std::move(m), V{1, 1}); },
       "dimension mismatch: weights (expected 5, got 2)"},
      {"negative weight", [](DMatrix m) { return DMatrix::set_weights(std::move(m), V{1, 1, -1e-30f, 1, 1}); },
       "invalid weights: weights must be finite and non-negative"},
      {"NaN weight before the all-zero test",
       [](DMatrix m) { return DMatrix::set_weights(std::move(m), V{0, 0, kNaN, 0, 0}); },
       "invalid weights: weights must be finite and non-negative"},
      {"all-zero weights", [](DMatrix m) { return DMatrix::set_weights(std::move(m), V{0, -0.0f, 0, 0, 0}); },
       "invalid weights: at least one weight must be positive"},
      {"negative zero accepted",
       [](DMatrix m) { return DMatrix::set_weights(std::move(m), V{-0.0f, 1, 0, 0, 0}); }, "<ok>"},
      {"group weights need groups",
       [](DMatrix m) { return DMatrix::set_group_weights(std::move(m), V{1}); },
       "invalid group_weights: attach group sizes first"},
      {"group weights length",
       [](DMatrix m) {
         // 2 + 3 covers the 5 rows, so this step succeeds and the refusal comes from the group
         // weights setter. Dereferencing g relies on that.
         auto g = DMatrix::set_group_sizes(std::move(m), U{2, 3});
         return DMatrix::set_group_weights(std::move(*g), V{1, 1, 1});
       },
       "dimension mismatch: group_weights length (expected 2, got 3)"},
      {"all-zero group weights",
       [](DMatrix m) {
         auto g = DMatrix::set_group_sizes(std::move(m), U{2, 3});
         // Unlike row weights, which have a separate message for the all-zero case, group weights
         // report it with the same text as a negative or non-finite value.
         return DMatrix::set_group_weights(std::move(*g), V{0, 0});
       },
       "invalid group_weights: weights must be finite and non-negative with at least one positive value"},
      {"infinite group weight",
       [](DMatrix m) {
         auto g = DMatrix::set_group_sizes(std::move(m), U{2, 3});
         // One positive weight doesn't make up for a non-finite one beside it.
         return DMatrix::set_group_weights(std::move(*g), V{1, kInf});
       },
       "invalid group_weights: weights must be finite and non-negative with at least one positive value"},
      {"empty margins", [](DMatrix m) { return DMatrix::set_base_margin(std::move(m), V{}); },
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {"n_rows + 1 margins", [](DMatrix m) { return DMatrix::set_base_margin(std::move(m), V(6)); },
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {"two margins per row", [](DMatrix m) { return DMatrix::set_base_margin(std::move(m), V(10)); },
       "<ok>"},
      {"margins finite",
       [](DMatrix m) { return DMatrix::set_base_margin(std::move(m), V{0, 0, 0, 0, kNaN}); },
       "invalid base_margin: all margins must be finite"},
      {"lower bound length",
       [](DMatrix m) { return DMatrix::set_label_bounds(std::move(m), V(4), V(3)); },
       "dimension mismatch: label_lower_bound (expected 5, got 4)"},
      {"upper bound length",
       [](DMatrix m) { return DMatrix::set_label_bounds(std::move(m), V(5), V(3)); },
       "dimension mismatch: label_upper_bound (expected 5, got 3)"},
      {"NaN lower before NaN upper",
       [](DMatrix m) { return DMatrix::set_label_bounds(std::move(m), V{0, 0, 0, 0, kNaN}, V{kNaN, 0, 0, 0, 0}); },
       "invalid label_lower_bound: label bounds must not be NaN"},
      {"NaN upper",
       [](DMatrix m) { return DMatrix::set_label_bounds(std::move(m), V(5), V{0, 0, kNaN, 0, 0}); },
       "invalid label_upper_bound: label bounds must not be NaN"},
      {"infinite bounds, lower above upper",
       [](DMatrix m) { return DMatrix::set_label_bounds(std::move(m), V{kInf, 3, 0, 0, 0}, V{kInf, 1, 0, 0, 0}); },
       "<ok>"},
      {"feature weights length",
       [](DMatrix m) { return DMatrix::set_feature_weights(std::move(m), V{1}); },
       "dimension mismatch: feature_weights (expected 3, got 1)"},
      {"negative feature weight",
       [](DMatrix m) { return DMatrix::set_feature_weights(std::move(m), V{1, -1, 1}); },
       "invalid feature_weights: feature weights must be finite and non-negative"},
      {"zero feature weights",
       [](DMatrix m) { return DMatrix::set_feature_weights(std::move(m), V{0, -0.0f, 0}); },
       "invalid feature_weights: at least one feature weight must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new matrix for each case, because apply moves it away and a successful setter would
    // leave metadata behind for the next case.
    EXPECT_EQ(error_text(c.apply(dense(5, 3))), c.expected);
  }
}

TEST(MetaSetters, StoreCopiesAndReplaceEarlierValues) {
  // Two rows with two targets need 2 * 2 = 4 labels.
  auto m = DMatrix::set_labels(dense(2, 3), std::vector<float>{1, 2, 3, 4}, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->n_targets(), 2u);
  // Setting labels again replaces both the values and the target count. If the old count of 2 were
  // kept, the two new labels would not match the four expected.
  m = DMatrix::set_labels(std::move(*m), std::vector<float>{5, 6}, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->n_targets(), 1u);
  EXPECT_EQ(vec(m->labels()), (std::vector<float>{5, 6}));
  m = DMatrix::set_group_sizes(std::move(*m), std::vector<std::uint64_t>{1, 1});
  ASSERT_TRUE(m);
  // Group sizes are stored as running offsets with a leading 0, so sizes {1, 1} become {0, 1, 2},
  // one entry more than there are groups.
  EXPECT_EQ(vec(m->group_ptr()), (std::vector<std::uint64_t>{0, 1, 2}));
  const InfoView v = m->info_view();
  EXPECT_EQ(v.n_rows, 2u);
  EXPECT_EQ(v.n_targets, 1u);
  // Must be an ASSERT, since the next check dereferences v.labels.
  ASSERT_TRUE(v.labels && v.group_ptr);
  // Equal pointers show that the view refers to the matrix's own storage and doesn't copy it, so
  // the view must not outlive m.
  EXPECT_EQ(v.labels->data(), m->labels()->data());
  EXPECT_FALSE(v.weights || v.label_bounds);
}

// with_info decides from the number of weights what they mean. A count equal to the number of
// groups gives one weight per group, which is spread over that group's rows; otherwise the count
// must equal the number of rows.
TEST(MetaWithInfo, RoutesWeightsPerGroupOrPerRow) {
  using V = std::vector<float>;
  using U = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    std::size_t n_rows;
    std::optional<U> groups;
    V weights;
    const char* expected;
    // Row weights expected after expansion; left empty for cases that must fail, where it isn't
    // read.
    V stored;
  };
  // With groups {2, 3}, weights {0.5, 2} are stored as 0.5 twice and 2 three times. Three weights
  // match neither 2 groups nor 5 rows, and the error then names the row count. With three groups
  // of one row both readings would store the same {1, 0, 2}. All-zero group weights are refused
  // with the group message.
  const Case cases[] = {
      {"group weights expanded", 5, U{2, 3}, V{0.5f, 2}, "<ok>", V{0.5f, 0.5f, 2, 2, 2}},
      {"row weights with groups", 5, U{2, 3}, V{1, 2, 3, 4, 5}, "<ok>", V{1, 2, 3, 4, 5}},
      {"neither count", 5, U{2, 3}, V{1, 2, 3}, "dimension mismatch: weights (expected 5, got 3)", {}},
      {"one row per group means row weights", 3, U{1, 1, 1}, V{1, 0, 2}, "<ok>", V{1, 0, 2}},
      {"no groups", 2, std::nullopt, V{1, 2}, "<ok>", V{1, 2}},
      {"no groups, group-sized count", 5, std::nullopt, V{1, 2}, "dimension mismatch: weights (expected 5, got 2)", {}},
      {"zero group weights", 5, U{2, 3}, V{0, 0},
       "invalid group_weights: weights must be finite and non-negative with at least one positive value", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DMatrixInfo info;
    if (c.groups) info.group_sizes = std::span<const std::uint64_t>(*c.groups);
    // The info holds spans into the case's vectors, which stay alive for the whole call.
    info.weights = std::span<const float>(c.weights);
    auto m = DMatrix::with_info(dense(c.n_rows, 2), info);
    EXPECT_EQ(error_text(m), c.expected);
    if (m) {
      EXPECT_EQ(vec(m->weights()), c.stored);
    }
  }
  // Groups attached by an earlier bundle route a later bundle's weights.
  const U groups = {2, 3};
  DMatrixInfo first;
  first.group_sizes = std::span<const std::uint64_t>(groups);
  auto m = DMatrix::with_info(dense(5, 2), first);
  ASSERT_TRUE(m);
  const V w = {3, 4};
  DMatrixInfo second;
  second.weights = std::span<const float>(w);
  // Two weights for five rows are accepted only because the matrix still has its groups from the
  // first bundle; without groups the table above expects a dimension mismatch.
  m = DMatrix::with_info(std::move(*m), second);
  ASSERT_TRUE(m) << error_text(m);
  EXPECT_EQ(vec(m->weights()), (V{3, 3, 4, 4, 4}));
}

// Pins the order in which with_info applies a bundle: categorical columns, labels, groups,
// weights, margins, label bounds, feature weights. Apart from the last case, each bundle holds two
// faulty items from neighbouring steps, and only the earlier one's message may appear.
TEST(MetaWithInfo, AppliesItemsInOrder) {
  using V = std::vector<float>;
  const V bad_labels = {1};        // wrong length for 4 rows
  const V good_labels = {1, 2, 3, 4};
  const std::vector<std::uint64_t> bad_groups = {3};
  // Has the right count for 4 rows, so it is the negative value that gets refused.
  const V bad_weights = {-1, 1, 1, 1};
  const V bad_margin = {1, 2, 3};
  const V bounds = {0, 0, 0, 0};
  const V nan_bounds = {kNaN, 0, 0, 0};
  const V bad_fw = {0, 0};
  // Column 0 is valid and 2 is one past the last index of a two-column matrix.
  const std::vector<std::uint64_t> cat_out = {0, 2};
  struct Case {
    const char* name;
    DMatrixInfo info;
    const char* expected;
  };
  // Fills a new DMatrixInfo through a callback so that it can be written inside the table. The
  // spans set there point at the local vectors above, which therefore have to be declared before
  // the cases and outlive them.
  auto with = [](auto f) {
    DMatrixInfo i;
    f(i);
    return i;
  };
  const Case cases[] = {
      {"categorical column out of range before labels",
       with([&](DMatrixInfo& i) {
         i.categorical = std::span<const std::uint64_t>(cat_out);
         i.labels = LabelsInfo{bad_labels, 1};
       }),
       "invalid feature_types: categorical column 2 is out of range for 2 columns"},
      {"labels before groups", with([&](DMatrixInfo& i) {
         i.labels = LabelsInfo{bad_labels, 1};
         i.group_sizes = std::span<const std::uint64_t>(bad_groups);
       }),
       "dimension mismatch: labels (expected 4, got 1)"},
      {"groups before weights", with([&](DMatrixInfo& i) {
         i.labels = LabelsInfo{good_labels, 1};
         i.group_sizes = std::span<const std::uint64_t>(bad_groups);
         i.weights = std::span<const float>(bad_weights);
       }),
       "dimension mismatch: group sizes sum (expected 4, got 3)"},
      {"weights before margins", with([&](DMatrixInfo& i) {
         i.weights = std::span<const float>(bad_weights);
         i.base_margin = std::span<const float>(bad_margin);
       }),
       "invalid weights: weights must be finite and non-negative"},
      {"margins before bounds", with([&](DMatrixInfo& i) {
         i.base_margin = std::span<const float>(bad_margin);
         i.label_bounds = LabelBoundsInfo{nan_bounds, bounds};
       }),
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {"bounds before feature weights", with([&](DMatrixInfo& i) {
         i.label_bounds = LabelBoundsInfo{nan_bounds, bounds};
         i.feature_weights = std::span<const float>(bad_fw);
       }),
       "invalid label_lower_bound: label bounds must not be NaN"},
      {"feature weights last", with([&](DMatrixInfo& i) {
         // Valid bounds let the bundle reach its final step, so the feature weight error can
         // surface.
         i.label_bounds = LabelBoundsInfo{bounds, bounds};
         i.feature_weights = std::span<const float>(bad_fw);
       }),
       "invalid feature_weights: at least one feature weight must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(DMatrix::with_info(dense(4, 2), c.info)), c.expected);
  }
  // Items absent from a bundle keep their earlier values; a repeated
  // categorical column is accepted.
  const std::vector<std::uint64_t> cats = {1, 1};
  DMatrixInfo all = with([&](DMatrixInfo& i) {
    i.labels = LabelsInfo{good_labels, 1};
    i.categorical = std::span<const std::uint64_t>(cats);
  });
  // Row-major, so column 1 holds 1, 2, 3, 4, which are whole numbers and valid as categories.
  std::vector<float> data = {0, 1, 0, 2, 0, 3, 0, 4};
  auto m = DMatrix::from_dense(data, 4, 2, kNaN);
  ASSERT_TRUE(m);
  m = DMatrix::with_info(std::move(*m), all);
  ASSERT_TRUE(m) << error_text(m);
  // This bundle carries only margins; the labels and feature types checked below must come from
  // the previous call.
  m = DMatrix::with_info(std::move(*m), with([&](DMatrixInfo& i) { i.base_margin = std::span<const float>(good_labels); }));
  ASSERT_TRUE(m);
  EXPECT_EQ(vec(m->labels()), good_labels);
  EXPECT_EQ(vec(m->feature_types()), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(vec(m->base_margin()), good_labels);
}

// The same cells as a dense matrix and as CSR (columns stored out of order).
struct Cells {
  std::size_t n_rows;
  std::size_t n_cols;
  std::vector<std::tuple<std::size_t, std::size_t, float>> cells;  // row, column, value
};

// Returns the dense matrix first and the CSR one second. Cells not listed become dense_missing in
// the dense buffer and are simply left out of the CSR arrays.
std::vector<Result<DMatrix>> both_layouts(const Cells& c, float dense_missing) {
  std::vector<float> d(c.n_rows * c.n_cols, dense_missing);
  std::vector<std::uint64_t> indptr(c.n_rows + 1, 0);
  std::vector<std::vector<std::pair<std::uint32_t, float>>> rows(c.n_rows);
  for (auto [r, col, v] : c.cells) {
    d[r * c.n_cols + col] = v;
    rows[r].emplace_back(static_cast<std::uint32_t>(col), v);
  }
  std::vector<std::uint32_t> idx;
  std::vector<float> val;
  for (std::size_t r = 0; r < c.n_rows; ++r) {
    // Walks each row backwards from the order in which its cells were listed. In the first case of
    // the test below, row 0 lists columns 0 and 1 and is stored as 1, 0, which gives idx {1, 0, 0,
    // 0} and indptr {0, 2, 3, 4}.
    for (auto it = rows[r].rbegin(); it != rows[r].rend(); ++it) {
      if (std::isnan(it->second)) continue;  // CSR keeps present values only
      idx.push_back(it->first);
      val.push_back(it->second);
    }
    // Set for every row, even one without entries, which then repeats the previous offset: cells
    // in rows 0, 1 and 3 of four give {0, 1, 2, 2, 3}.
    indptr[r + 1] = idx.size();
  }
  std::vector<Result<DMatrix>> out;
  out.push_back(DMatrix::from_dense(d, c.n_rows, c.n_cols, dense_missing));
  out.push_back(DMatrix::from_csr(indptr, idx, val, c.n_cols));
  return out;
}

// Both layouts must report the same offending cell, although CSR stores cells row by row and the
// choice goes by column first.
TEST(MetaCategorical, NamesTheLowestColumnThenRowForBothLayouts) {
  struct Case {
    const char* name;
    Cells cells;
    std::vector<std::uint8_t> types;
    const char* expected;
  };
  // In the second case column 0 holds 2.5 but isn't categorical, so it is ignored. Column 2 is bad
  // in row 0, yet column 1 wins, and there row 1 comes before row 2. Its value is 2^32, printed as
  // 4294967300 because those are the shortest digits that identify the float. The accepted
  // 4294967040 is 2^32 - 256, the next float below that limit. Negative zero counts as a valid
  // category.
  const Case cases[] = {
      {"integral categories accepted",
       {3, 2, {{0, 0, 3.0f}, {1, 0, 7.0f}, {2, 0, -0.0f}, {0, 1, 2.5f}}}, {1, 0}, "<ok>"},
      {"lowest column wins over lower row",
       {3, 3, {{0, 2, 2.5f}, {2, 1, -1.0f}, {1, 1, 4294967296.0f}, {0, 0, 2.5f}}}, {0, 1, 1},
       "invalid categorical feature: feature 1 contains invalid category value 4294967300"},
      {"lowest row within the column",
       {4, 2, {{3, 1, 0.5f}, {1, 1, -1.0f}, {0, 1, 4.0f}}}, {0, 1},
       "invalid categorical feature: feature 1 contains invalid category value -1"},
      {"fraction printed shortest",
       {2, 1, {{1, 0, 0.1f}}}, {1},
       "invalid categorical feature: feature 0 contains invalid category value 0.1"},
      {"largest f32 below 2^32 accepted", {1, 1, {{0, 0, 4294967040.0f}}}, {1}, "<ok>"},
      {"missing values are not checked", {2, 1, {{1, 0, kNaN}}}, {1}, "<ok>"},
  };
  for (const auto& c : cases) {
    for (auto& m : both_layouts(c.cells, kNaN)) {
      SCOPED_TRACE(std::string(c.name) + (m && m->is_dense() ? " (dense)" : " (csr)"));
      // Stops before the move below, which needs a constructed matrix.
      ASSERT_TRUE(m) << error_text(m);
      EXPECT_EQ(error_text(DMatrix::set_feature_types(std::move(*m), c.types)), c.expected);
    }
  }
  // With the marker 0.0, 0.0 entries are missing, not categories; NaN is then
  // refused at construction already.
  std::vector<float> d = {0.0f, 0.5f, 0.0f, 2.0f};
  auto m = DMatrix::from_dense(d, 4, 1, 0.0f);
  ASSERT_TRUE(m);
  EXPECT_EQ(error_text(DMatrix::set_feature_types(std::move(*m), std::vector<std::uint8_t>{1})),
            "invalid categorical feature: feature 0 contains invalid category value 0.5");
  // The same marker with a valid category in the other row must be accepted.
  std::vector<float> d2 = {0.0f, 1.0f};
  auto m2 = DMatrix::from_dense(d2, 2, 1, 0.0f);
  EXPECT_TRUE(DMatrix::set_feature_types(std::move(*m2), std::vector<std::uint8_t>{1}));
}

// Offsets are a running sum that stops at the maximum instead of wrapping. For sizes {max - 1, 5,
// 1} the second sum would wrap to 3 and the offsets would go down; clamped, they stay in ascending
// order.
TEST(MetaGroups, OffsetsSaturateAndEmptyGroupsAreFound) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(offsets_from_sizes(std::vector<std::uint64_t>{2, 3}),
            (std::vector<std::uint64_t>{0, 2, 5}));
  EXPECT_EQ(offsets_from_sizes(std::vector<std::uint64_t>{max - 1, 5, 1}),
            (std::vector<std::uint64_t>{0, max - 1, max, max}));
  // No sizes still gives the leading 0.
  EXPECT_EQ(offsets_from_sizes({}), (std::vector<std::uint64_t>{0}));
  EXPECT_FALSE(has_empty_group(std::vector<std::uint64_t>{0, 2, 5}));
  // Two equal neighbouring offsets, here 2 and 2, mark a group without rows.
  EXPECT_TRUE(has_empty_group(std::vector<std::uint64_t>{0, 2, 2, 5}));
  // A lone 0 means there are no groups at all, which doesn't count as having an empty one.
  EXPECT_FALSE(has_empty_group(std::vector<std::uint64_t>{0}));
}

}  // namespace
}  // namespace tarnvelde::data
