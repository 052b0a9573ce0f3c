/*
 * Tests the replacement of categorical columns by smoothed label statistics, from configuration to
 * saved table. A small matrix and a configuration go into a fit, which returns a pair: the encoded
 * matrix and a table of per-category values. The table is then applied to later matrices, queried
 * for single categories, or written as JSON and read back. In the fit a row is encoded from rows
 * placed before it in a seeded ordering, while the table uses the whole category, so the two can
 * differ for the same row. Results with no short exact decimal are compared bit for bit, and
 * refusals by their text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/target_stats.hpp"
#include "rng/rng.hpp"
#include "support/stop_after.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::data::target_stats_test {
namespace {

using tarnvelde::testing::error_text;
using tarnvelde::testing::expect_same_at_1_and_8;

using ::tarnvelde::testing::kNaN;
using U64 = std::vector<std::uint64_t>;
using F32 = std::vector<float>;

// A dense matrix with the given categorical columns and optional labels.
DMatrix dense(const F32& v, std::size_t n_cols, const U64& categorical,
              const F32& labels = {}, float missing = kNaN, std::size_t n_targets = 1) {
  // The row count comes from an integer division, so v must hold whole rows, stored row by row,
  // and n_cols must not be 0: 8 values with 2 columns make 4 rows.
  auto m = DMatrix::from_dense(v, v.size() / n_cols, n_cols, missing);
  // The fatal gtest assertions return void and cannot be used in a function that returns a matrix,
  // so each step is checked with EXPECT_TRUE and prints the error text.
  EXPECT_TRUE(m) << error_text(m);
  // Columns start out numeric and the listed ones are switched; the index is not checked here, so
  // each entry of categorical must be below n_cols.
  std::vector<std::uint8_t> types(n_cols, kNumericFeature);
  for (auto c : categorical) types[c] = kCategoricalFeature;
  // The setters consume the matrix and hand back a Result, so the old one is moved in and the
  // variable is overwritten with the answer.
  m = DMatrix::set_feature_types(std::move(*m), types);
  EXPECT_TRUE(m) << error_text(m);
  // An empty list leaves the matrix without labels, which the label checks and the separately
  // passed targets below depend on. With n_targets = 2, two rows need four labels.
  if (!labels.empty()) {
    m = DMatrix::set_labels(std::move(*m), labels, n_targets);
    EXPECT_TRUE(m) << error_text(m);
  }
  // The matrix sits inside the Result, so returning *m without the move would not take the content
  // over.
  return std::move(*m);
}

// Fills the fields without validating them, so that tests can build refused settings as well. An
// empty prior makes the fit use the mean of the labels.
OrderedTargetStats config(double w, std::optional<double> prior, std::uint64_t perms,
                          std::uint64_t seed = 7, TargetKind kind = TargetKind::Regression) {
  OrderedTargetStats c;
  c.prior_weight = w;
  c.prior = prior;
  c.permutations = perms;
  c.seed = seed;
  c.target = kind;
  return c;
}

// For CSR these are the stored entries alone, so an index counts entries and not cells; for dense
// input cell (r, c) is at r * n_cols + c.
F32 values_of(const DMatrix& m) {
  if (const CsrStorage* csr = m.csr()) return F32(csr->values().begin(), csr->values().end());
  return F32(m.dense_values().begin(), m.dense_values().end());
}

// Unlike ==, this tells -0 from +0 and accepts a NaN that has the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The expected value for prior weight w, prior p, label sum s and row count n, computed in double
// and rounded to float once at the end. Keep the two separate quotients: (w * p + s) / (n + w) is
// equal on paper but may round differently, and callers compare bits. With w = 1, p = 4, s = 10, n
// = 2 it gives 4/3 + 10/3 = 14/3.
float smoothed(double w, double p, double s, double n) {
  return static_cast<float>(w / (n + w) * p + s / (n + w));
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

TEST(TargetStatsConfig, ValidateRefusesWithExactTexts) {
  // Minus zero is not above 0 and is printed with its sign. The prior 1e39 is finite as a double
  // yet larger than any finite float, so the range check has to refuse it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    OrderedTargetStats c;
    const char* expected;
  } cases[] = {
      {config(0.0, std::nullopt, 1), "invalid parameter `prior_weight`: must be > 0, got 0"},
      {config(-0.0, std::nullopt, 1), "invalid parameter `prior_weight`: must be > 0, got -0"},
      {config(nan, std::nullopt, 1), "invalid parameter `prior_weight`: must be > 0, got NaN"},
      {config(inf, std::nullopt, 1), "invalid parameter `prior_weight`: must be > 0, got inf"},
      {config(1.0, nan, 1),
       "invalid parameter `prior`: must be finite and within the f32 range, got NaN"},
      {config(1.0, 1e39, 1),
       "invalid parameter `prior`: must be finite and within the f32 range, got "
       "1000000000000000000000000000000000000000"},
      {config(1.0, 0.5, 0), "invalid parameter `permutations`: must be >= 1, got 0"},
      // The first failing check decides.
      {config(0.0, nan, 0), "invalid parameter `prior_weight`: must be > 0, got 0"},
  };
  for (const Case& k : cases) {
    auto r = OrderedTargetStats::validate(k.c);
    // Stops the test if the configuration is accepted, since r.error() has a meaning only for a
    // refusal.
    ASSERT_FALSE(r) << k.expected;
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidParameter);
    EXPECT_EQ(r.error().to_string(), k.expected);
  }
  // This prior is the largest finite float written as a double, so the upper end of the range is
  // inclusive. The accepted configuration comes back with its other fields unchanged.
  auto ok = OrderedTargetStats::validate(config(0.5, 3.4028234663852886e38, 3, 11));
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(ok->permutations, 3u);
  EXPECT_EQ(ok->seed, 11u);
}

// ---------------------------------------------------------------------------
// The fit
// ---------------------------------------------------------------------------

// Category 0 holds one row, category 1 two rows; the prior is the label mean.
TEST(TargetStatsFit, SingleRowCategoryGetsThePriorAndTheSmoothedTableValue) {
  // The prior is (2 + 4 + 6) / 3 = 4. Category 0 has label sum 2 over one row, category 1 has 4 +
  // 6 = 10 over two.
  const DMatrix m = dense({0, 1, 1}, 1, {0}, {2, 4, 6});
  auto r = check_target_labels(config(1.0, std::nullopt, 4), m, U64{0});
  ASSERT_TRUE(r) << error_text(r);
  const auto& [out, table] = *r;
  // Row 0 has no other row of its category to precede it, so with n = 0 and s = 0 the formula
  // leaves p alone, whatever the shuffles do.
  EXPECT_EQ(values_of(out)[0], 4.0f);  // the prior in every ordering
  EXPECT_EQ(table.prior, 4.0f);
  EXPECT_EQ(table.n_cols, 1u);
  ASSERT_EQ(table.columns.size(), 1u);
  EXPECT_EQ(table.columns[0].column, 0u);
  EXPECT_EQ(table.columns[0].categories, (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(table.columns[0].values.size(), 2u);
  EXPECT_EQ(table.columns[0].values[0], 3.0f);  // (w·p + y)/(1 + w) = (4 + 2)/2
  // The value is (4 + 10) / 3, which no float holds exactly, hence the helper and the comparison
  // by bits; the 3 above is exact.
  EXPECT_TRUE(same_bits(table.columns[0].values[1], smoothed(1.0, 4.0, 10.0, 2.0)));
  // The encoded column now holds statistics instead of category codes, so its type has to change
  // to numeric.
  EXPECT_FALSE(out.is_categorical(0));
  EXPECT_EQ(out.labels()->size(), 3u);
}

// The stop is polled before every ordering; never set, it changes no bit.
TEST(TargetStatsFit, StopEndsTheFitBetweenOrderings) {
  const DMatrix m = dense({0, 1, 1, 0, 2, 1}, 1, {0}, {2, 4, 6, 1, 3, 5});
  for (const std::uint64_t k : {0, 3}) {
    // The first k polls let the fit go on and the next one ends it: k = 0 stops ahead of the first
    // ordering after 1 poll, k = 3 after 4 polls, with 5 orderings configured.
    tarnvelde::testing::StopAfter stop(k);
    EXPECT_EQ(error_text(check_target_labels(config(1.0, std::nullopt, 5), m, U64{0}, stop.signal())),
              tarnvelde::testing::stopped_text());
    EXPECT_EQ(stop.polls(), k + 1);
  }
  tarnvelde::testing::StopAfter never(tarnvelde::testing::kNeverStop);
  auto polled = check_target_labels(config(1.0, std::nullopt, 5), m, U64{0}, never.signal());
  auto plain = check_target_labels(config(1.0, std::nullopt, 5), m, U64{0});
  ASSERT_TRUE(polled && plain);
  // One poll for each of the 5 orderings, and none besides.
  EXPECT_EQ(never.polls(), 5u);
  EXPECT_EQ(polled->second, plain->second);
  EXPECT_EQ(tarnvelde::testing::bytes_of(values_of(polled->first)), tarnvelde::testing::bytes_of(values_of(plain->first)));
}

// With a single ordering the output is that ordering's statistic, so it can be predicted row by
// row from the seed.
TEST(TargetStatsFit, TwoRowsInOneOrdering) {
  for (std::uint64_t seed : {0u, 1u, 2u, 3u, 99u}) {
    const DMatrix m = dense({5, 5}, 1, {0}, {1, 3});
    auto r = check_target_labels(config(2.0, 0.5, 1, seed), m, U64{0});
    ASSERT_TRUE(r) << error_text(r);
    // Rebuilds the ordering of the fit: the identity shuffled by a generator with the same seed.
    // This ties the test to the fit seeding its generator this way and drawing nothing before the
    // first shuffle.
    std::vector<std::size_t> perm{0, 1};
    auto gen = rng::Rng::seed_from_u64(seed);
    gen.shuffle(std::span<std::size_t>(perm));
    const F32 y{1, 3};
    const F32 got = values_of(r->first);
    // The row placed first sees no earlier label and gets the prior; the second sees exactly one.
    // For the order 0, 1 row 1 gets (2 * 0.5 + 1) / 3 = 2/3; for the order 1, 0 row 0 gets (1 + 3)
    // / 3 = 4/3.
    EXPECT_EQ(got[perm[0]], 0.5f) << seed;
    EXPECT_TRUE(same_bits(got[perm[1]], smoothed(2.0, 0.5, y[perm[0]], 1.0))) << seed;
  }
}

// Marker -999: missing in every column becomes NaN, takes part in no
// statistic, and the output marker is NaN.
TEST(TargetStatsFit, MarkerValuesBecomeNaNAndStayOutOfTheStatistics) {
  // Four rows of two columns, with row 1 missing in both. Its label 100 would stand out in any sum
  // it entered. The prior is given as 0, so the label mean plays no part.
  const DMatrix m = dense({0, 5, -999, -999, 0, 1, 0, 2}, 2, {0}, {1, 100, 3, 50}, -999.0f);
  auto r = check_target_labels(config(1.0, 0.0, 3), m, U64{0});
  ASSERT_TRUE(r) << error_text(r);
  const DMatrix& out = r->first;
  EXPECT_TRUE(std::isnan(out.missing()));
  const F32 v = values_of(out);
  // Entries 2 and 3 are the two cells of row 1: one in the encoded column, one in the numeric
  // column.
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_EQ(v[1], 5.0f);
  EXPECT_EQ(v[5], 1.0f);
  EXPECT_EQ(v[7], 2.0f);
  const auto& rec = r->second.columns[0];
  EXPECT_EQ(rec.categories, (std::vector<std::uint32_t>{0}));
  // The three present rows give 54 / (3 + 1) = 13.5.
  EXPECT_TRUE(same_bits(rec.values[0], smoothed(1.0, 0.0, 1 + 3 + 50, 3)));
}

// CSR: absent entries stay absent and take part in nothing; offsets and
// indices are shared; a column with no present value gives an empty record.
TEST(TargetStatsFit, CsrSharesStructureAndEmptyColumnGivesEmptyRecord) {
  // The rows are {0: 1, 2: 9}, {2: 8}, {0: 1} and {0: 2}, written as column: value. Column 1 has
  // no entry, but it must still be typed as categorical below or the fit would refuse it.
  auto m = DMatrix::from_csr({0, 2, 3, 4, 5}, {0, 2, 2, 0, 0}, {1, 9, 8, 1, 2}, 3);
  ASSERT_TRUE(m) << error_text(m);
  m = DMatrix::set_feature_types(std::move(*m), std::vector<std::uint8_t>{1, 1, 0});
  ASSERT_TRUE(m) << error_text(m);
  auto r = check_finite_target_labels(config(1.0, 0.0, 2), *m, U64{1, 0}, F32{4, 7, 2, 6});
  ASSERT_TRUE(r) << error_text(r);
  const auto& [out, table] = *r;
  ASSERT_NE(out.csr(), nullptr);
  // Compares the buffers' addresses, so a copy with equal content would fail here.
  EXPECT_EQ(out.csr()->indptr_buf.get(), m->csr()->indptr_buf.get());
  EXPECT_EQ(out.csr()->indices_buf.get(), m->csr()->indices_buf.get());
  ASSERT_EQ(table.columns.size(), 2u);
  // Records follow the order of the column list {1, 0}, not the column numbers.
  EXPECT_EQ(table.columns[0].column, 1u);
  EXPECT_TRUE(table.columns[0].categories.empty());
  EXPECT_TRUE(table.columns[0].values.empty());
  EXPECT_EQ(table.columns[1].categories, (std::vector<std::uint32_t>{1, 2}));
  // Category 1 is in rows 0 and 2 with labels 4 and 2, giving 6 / 3 = 2. Category 2 is in row 3
  // alone with label 6, giving 6 / 2 = 3.
  EXPECT_TRUE(same_bits(table.columns[1].values[0], smoothed(1.0, 0.0, 4 + 2, 2)));
  EXPECT_EQ(table.columns[1].values[1], 3.0f);
  const F32 v = values_of(out);
  EXPECT_EQ(v[1], 9.0f);  // numeric column copied
  EXPECT_EQ(v[2], 8.0f);
  EXPECT_EQ(v[4], 0.0f);  // single row of category 2: the prior
  EXPECT_FALSE(out.is_categorical(0));
  EXPECT_FALSE(out.is_categorical(1));
}

// Column 1 is NaN in both rows and is the only one encoded; column 0 is categorical too but not
// listed, so it keeps its codes and its type.
TEST(TargetStatsFit, DenseColumnWithoutPresentValues) {
  const DMatrix m = dense({1, kNaN, 2, kNaN}, 2, {0, 1}, {1, 2});
  auto r = check_target_labels(config(1.0, std::nullopt, 1), m, U64{1});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(r->second.columns[0].categories.empty());
  const F32 v = values_of(r->first);
  EXPECT_TRUE(std::isnan(v[1]) && std::isnan(v[3]));
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_TRUE(r->first.is_categorical(0));
  // The mean is taken over all labels, (1 + 2) / 2, although no row has a value in the encoded
  // column.
  EXPECT_EQ(r->second.prior, 1.5f);
}

// Copies an optional span into a vector, because std::span has no == of its own. An unset item
// becomes an empty vector.
template <class T>
std::vector<T> vec(std::optional<std::span<const T>> s) {
  return s ? std::vector<T>(s->begin(), s->end()) : std::vector<T>{};
}

// The output keeps every item of metadata, and so does a transform.
TEST(TargetStatsFit, OutputKeepsTheMetadata) {
  // The sizes have to fit together: four rows of two columns, groups of 3 + 1 rows with one weight
  // per group, and eight base margins, two for each row.
  Result<DMatrix> m = dense({0, 1, 1, 2, 0, 3, 2, 4}, 2, {0}, {1, 2, 3, 4});
  m = DMatrix::set_group_sizes(std::move(*m), U64{3, 1});
  m = DMatrix::set_group_weights(std::move(*m), F32{0.5f, 2});
  m = DMatrix::set_base_margin(std::move(*m), F32{1, 2, 3, 4, 5, 6, 7, 8});
  m = DMatrix::set_label_bounds(std::move(*m), F32{0, 1, 2, 3}, F32{1, 2, 3, 9});
  m = DMatrix::set_feature_weights(std::move(*m), F32{1, 3});
  ASSERT_TRUE(m) << error_text(m);
  auto r = check_target_labels(config(1.0, std::nullopt, 2), *m, U64{0});
  ASSERT_TRUE(r) << error_text(r);
  auto t = r->second.transform(*m);
  ASSERT_TRUE(t) << error_text(t);
  // The fit's output and the transformed matrix take different routes to their result, so both are
  // held against the input.
  for (const DMatrix* out : {&r->first, &*t}) {
    EXPECT_EQ(vec(out->labels()), vec(m->labels()));
    EXPECT_EQ(vec(out->group_ptr()), vec(m->group_ptr()));
    EXPECT_EQ(vec(out->weights()), vec(m->weights()));
    EXPECT_EQ(vec(out->base_margin()), vec(m->base_margin()));
    EXPECT_EQ(vec(out->label_lower_bound()), vec(m->label_lower_bound()));
    EXPECT_EQ(vec(out->label_upper_bound()), vec(m->label_upper_bound()));
    EXPECT_EQ(vec(out->feature_weights()), vec(m->feature_weights()));
    EXPECT_EQ(out->n_rows(), 4u);
    // Cell 1 is row 0 of the numeric column, which is passed through unencoded.
    EXPECT_EQ(values_of(*out)[1], 1.0f);
  }
}

// check_target_labels works on the matrix's own labels. check_finite_target_labels takes a target
// of its own and falls back to the matrix's labels when given std::nullopt.
TEST(TargetStatsFit, LabelChecksWithExactTexts) {
  const DMatrix plain = dense({0, 1}, 1, {0});
  const DMatrix two = dense({0, 1}, 1, {0}, {1, 2, 3, 4}, kNaN, 2);
  const DMatrix one = dense({0, 1}, 1, {0}, {1, 0});
  const auto reg = config(1.0, std::nullopt, 1);
  const auto bin = config(1.0, std::nullopt, 1, 7, TargetKind::Binary);
  const char* binary_text =
      "invalid labels: TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)";
  // The fits run while the array is being built, so each case already holds its result and the
  // loop only compares texts. In the NaN case the second label, 0.5, would fail the binary check
  // too, which shows that finiteness is tested first.
  struct Case {
    const char* name;
    Result<TargetStatsFit> got;
    const char* expected;
  } cases[] = {
      {"no labels", check_finite_target_labels(reg, plain, U64{0}, std::nullopt),
       "invalid labels: ordered target statistics need labels"},
      {"two targets", check_finite_target_labels(reg, two, U64{0}, std::nullopt),
       "invalid labels: ordered target statistics need exactly one label per row; pass the "
       "per-row target separately"},
      {"length", check_finite_target_labels(reg, plain, U64{0}, F32{1}),
       "dimension mismatch: target statistics labels (expected 2, got 1)"},
      {"NaN before binary", check_finite_target_labels(bin, plain, U64{0}, F32{kNaN, 0.5f}),
       "invalid labels: ordered target statistics need finite labels"},
      {"binary 0.5", check_finite_target_labels(bin, plain, U64{0}, F32{0.5f, 1}), binary_text},
      {"binary own labels", check_target_labels(bin, dense({0, 1}, 1, {0}, {2, 0}), U64{0}),
       binary_text},
  };
  for (const Case& k : cases) EXPECT_EQ(error_text(k.got), k.expected) << k.name;
  // A matrix with two labels per row is accepted as soon as a target with one value per row is
  // passed in.
  EXPECT_TRUE(check_finite_target_labels(reg, two, U64{0}, F32{1, 2}));
  // Minus zero compares equal to 0 and so counts as a valid binary label.
  EXPECT_TRUE(check_finite_target_labels(bin, one, U64{0}, F32{-0.0f, 1}));
  // Given labels win, and the output keeps the matrix's own labels.
  auto r = check_finite_target_labels(reg, two, U64{0}, F32{10, 20});
  ASSERT_TRUE(r);
  // The mean of {10, 20}; the matrix's own labels 1 to 4 would have given 2.5.
  EXPECT_EQ(r->second.prior, 15.0f);
  EXPECT_EQ(r->first.labels()->size(), 4u);
  EXPECT_EQ(r->first.n_targets(), 2u);
}

// Columns 0 and 2 are categorical and column 1 is numeric. Index 3 is the first one out of bounds
// for the three columns.
TEST(TargetStatsFit, ColumnListRefusals) {
  const DMatrix m = dense({0, 1, 2, 1, 0, 3}, 3, {0, 2}, {1, 2});
  const auto c = config(1.0, std::nullopt, 1);
  struct Case {
    U64 columns;
    const char* expected;
  } cases[] = {
      {{}, "invalid parameter `columns`: name at least one categorical column to encode"},
      {{0, 3}, "feature index 3 out of bounds (num_features = 3)"},
      {{2, 0, 2}, "invalid parameter `columns`: column 2 is listed twice"},
      {{0, 1}, "invalid parameter `columns`: column 1 is not categorical; mark it with "
               "with_feature_types"},
      // List order decides which fault is reported.
      {{1, 9}, "invalid parameter `columns`: column 1 is not categorical; mark it with "
               "with_feature_types"},
  };
  for (const Case& k : cases) EXPECT_EQ(error_text(check_target_labels(c, m, k.columns)), k.expected);

  // Encoding turns both columns numeric, so a second fit on the output is refused at the first
  // listed column, which is 2.
  auto r = check_target_labels(c, m, U64{2, 0});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(error_text(check_target_labels(c, r->first, U64{2, 0})),
            "invalid parameter `columns`: column 2 is not categorical; mark it with "
            "with_feature_types");
}

// The fit does not check its configuration again: a prior beyond the f32
// range reaches the range checks of the encoded values.
TEST(TargetStatsFit, ValuesOutsideTheF32RangeAreRefused) {
  // With one ordering the first row takes the prior itself, 1e39, against a largest float of about
  // 3.4e38. The table value, (1e39 + 6e38) / 3 or about 5.3e38, is out of range as well.
  const DMatrix m = dense({0, 0}, 1, {0}, {3e38f, 3e38f});
  EXPECT_EQ(error_text(check_target_labels(config(1.0, 1e39, 1), m, U64{0})),
            "invalid parameter `prior`: target statistics round outside the f32 range");
}

// A few thousand rows over several columns, dense and CSR: the output values
// and the table do not depend on the worker count.
TEST(TargetStatsFit, SameAtOneAndEightWorkers) {
  const std::size_t n_rows = 6000, n_cols = 5;
  F32 v(n_rows * n_cols), y(n_rows);
  auto gen = rng::Rng::seed_from_u64(3);
  // About one cell in ten is missing. Column 4 draws from 2000 codes and the others from 40, so
  // both small and large categories occur; column 2 stays numeric.
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = gen.below(10) == 0 ? kNaN : static_cast<float>(gen.below(i % n_cols == 4 ? 2000 : 40));
  }
  for (auto& t : y) t = static_cast<float>(gen.next_f64() * 10 - 3);
  const DMatrix m = dense(v, n_cols, {0, 1, 3, 4});
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> idx;
  F32 vals;
  // Builds the CSR twin of the dense matrix by leaving out its NaN cells. The offset is appended
  // after each row, so a row with no present cell repeats the previous offset.
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t c = 0; c < n_cols; ++c) {
      if (!std::isnan(v[r * n_cols + c])) {
        idx.push_back(static_cast<std::uint32_t>(c));
        vals.push_back(v[r * n_cols + c]);
      }
    }
    indptr.push_back(idx.size());
  }
  auto csr = DMatrix::from_csr(indptr, idx, vals, n_cols);
  ASSERT_TRUE(csr);
  csr = DMatrix::set_feature_types(std::move(*csr), m.feature_types());
  ASSERT_TRUE(csr);
  const auto c = config(1.5, std::nullopt, 5, 42);
  std::string first;
  // The cast gives both list elements the type const DMatrix*, without which the loop's list type
  // could not be deduced.
  for (const DMatrix* in : {&m, static_cast<const DMatrix*>(&*csr)}) {
    const std::string got = expect_same_at_1_and_8([&]() -> std::string {
      // Neither matrix has labels set, so the target y is passed in for both.
      auto r = check_finite_target_labels(c, *in, U64{4, 0, 3, 1}, y);
      if (!r) return error_text(r);
      const F32 out = values_of(r->first);
      // Joins the table and the raw bytes of the values in one string, so a change in either shows
      // up when the worker counts are compared.
      return r->second.serialize() + tarnvelde::testing::bytes_of(out);
    });
    // Dense and CSR agree on the table.
    const std::string table = got.substr(0, got.find("]}]}") + 4);
    // Only the table is compared across layouts, since the dense output also has cells for missing
    // values. The cut is at the first "]}]}", which closes the last record, the column list and
    // the document; earlier records end in "]}," and do not match.
    if (first.empty()) first = table;
    EXPECT_EQ(table, first);
  }
}

// ---------------------------------------------------------------------------
// The fitted table: transform and lookup
// ---------------------------------------------------------------------------

FittedTargetStats example_table() {
  // Must stay in step with kExample and the JSON spellings below. The values 0.25 and 0.375 are
  // exact in binary and 0.2 is not, so the text form has to round properly.
  FittedTargetStats t;
  t.n_cols = 5;
  t.prior = 0.25f;
  t.columns.push_back(ColumnEncoding{3, {0, 7}, {0.2f, 0.375f}});
  return t;
}

// The first matrix has the rows (1, 2, 3, 7, -1) and (-1, 0, 0, 4, 6). Column 3 has a record;
// column 4 is categorical without one and keeps its codes and its type.
TEST(TargetStatsTransform, EncodesRecordedColumnsAndRefusesMismatches) {
  const FittedTargetStats t = example_table();
  // Marker -1: -1 becomes NaN in every column; code 7 is seen, 4 is not.
  const DMatrix m = dense({1, 2, 3, 7, -1, -1, 0, 0, 4, 6}, 5, {3, 4}, {}, -1.0f);
  auto r = t.transform(m);
  ASSERT_TRUE(r) << error_text(r);
  const F32 v = values_of(*r);
  EXPECT_TRUE(std::isnan(r->missing()));
  EXPECT_EQ(v[3], 0.375f);
  EXPECT_TRUE(std::isnan(v[4]));  // a marker value of an unrecorded column
  EXPECT_TRUE(std::isnan(v[5]));
  EXPECT_EQ(v[8], 0.25f);  // unseen category
  EXPECT_EQ(v[9], 6.0f);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_FALSE(r->is_categorical(3));
  EXPECT_TRUE(r->is_categorical(4));

  // The feature count must match the table exactly, so an additional column is refused even though
  // column 3 is there and categorical.
  EXPECT_EQ(error_text(t.transform(dense({0, 0, 0, 0, 0, 0}, 6, {3}))),
            "dimension mismatch: target encoder feature count (expected 5, got 6)");
  EXPECT_EQ(error_text(t.transform(dense({0, 0, 0, 0, 0}, 5, {4}))),
            "invalid parameter `columns`: column 3 is not categorical; mark it with "
            "with_feature_types");

  // An empty record encodes every present value as the prior.
  FittedTargetStats empty = t;
  // Both lists are cleared together because they run in parallel, one value per category. Code 7,
  // known to the full table, now falls back to 0.25.
  empty.columns[0].categories.clear();
  empty.columns[0].values.clear();
  auto e = empty.transform(dense({0, 0, 0, 7, 0}, 5, {3}));
  ASSERT_TRUE(e) << error_text(e);
  EXPECT_EQ(values_of(*e)[3], 0.25f);
}

TEST(TargetStatsTransform, EncodingLookup) {
  const FittedTargetStats t = example_table();
  EXPECT_EQ(t.encoding(3, 7), std::optional<float>(0.375f));
  EXPECT_EQ(t.encoding(3, 0), std::optional<float>(0.2f));
  // A code not seen in a recorded column yields the prior, while a column without a record yields
  // no value at all.
  EXPECT_EQ(t.encoding(3, 5), std::optional<float>(0.25f));
  EXPECT_EQ(t.encoding(2, 0), std::nullopt);
}

// The fit's table encodes a later matrix like the fitted rows' categories.
TEST(TargetStatsTransform, FitThenTransformUsesTheTable) {
  // The prior is 13 / 4 = 3.25 and category 1 has the table value (3.25 + 10) / 3. The new matrix
  // holds code 1, which gets that value, and the unseen code 9, which gets 3.25.
  const DMatrix m = dense({0, 1, 1, 2}, 1, {0}, {2, 4, 6, 1});
  auto r = check_target_labels(config(1.0, std::nullopt, 2), m, U64{0});
  ASSERT_TRUE(r) << error_text(r);
  auto out = r->second.transform(dense({1, 9}, 1, {0}));
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_EQ(values_of(*out), (F32{r->second.columns[0].values[1], r->second.prior}));
}

// ---------------------------------------------------------------------------
// The JSON document
// ---------------------------------------------------------------------------

Result<FittedTargetStats> decode(std::string_view text) {
  // Reading has two stages with different error kinds: deserialize reports malformed JSON and
  // wrong field types, and validate_target_stats then checks the rules between fields. The error
  // is moved into a Result of the other type.
  auto repr = FittedTargetStats::deserialize(text);
  if (!repr) return fail(std::move(repr.error()));
  return validate_target_stats(std::move(*repr));
}

// The exact output form: fixed field order, no spaces, and 0.2f written as 0.2 rather than with
// its full float expansion.
constexpr const char* kExample =
    R"({"n_cols":5,"prior":0.25,"columns":[{"column":3,"categories":[0,7],"values":[0.2,0.375]}]})";

TEST(TargetStatsJson, WritesTheDocumentByteForByte) {
  EXPECT_EQ(example_table().serialize(), kExample);
  FittedTargetStats t = example_table();
  // Appended after column 3, so the expected text also shows that records are written in stored
  // order, not sorted, and that an empty record still writes both lists.
  t.columns.push_back(ColumnEncoding{0, {}, {}});
  EXPECT_EQ(t.serialize(),
            R"({"n_cols":5,"prior":0.25,"columns":[{"column":3,"categories":[0,7],"values":[0.2,0.375]},)"
            R"({"column":0,"categories":[],"values":[]}]})");
}

TEST(TargetStatsJson, RoundTripIsIdentical) {
  FittedTargetStats t;
  // The largest u64 has no exact double, so a reader passing integers through floating point would
  // change it. The largest u32 category and the extreme float values test the other fields in the
  // same way.
  t.n_cols = 18446744073709551615ull;
  t.prior = 0.1f;
  t.columns.push_back(ColumnEncoding{
      9, {0, 1, 4294967295u}, {1e-7f, 3.4028235e38f, -1.17549435e-38f}});
  t.columns.push_back(ColumnEncoding{2, {5}, {1.0f / 3.0f}});
  t.columns.push_back(ColumnEncoding{4, {}, {}});
  auto back = decode(t.serialize());
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, t);
  // Float == takes -0 and +0 as equal, so the values are also compared by their bits.
  for (std::size_t j = 0; j < t.columns.size(); ++j) {
    for (std::size_t i = 0; i < t.columns[j].values.size(); ++i) {
      EXPECT_TRUE(same_bits(back->columns[j].values[i], t.columns[j].values[i]));
    }
  }
}

TEST(TargetStatsJson, OtherSpellingsReadTheSame) {
  // Covers reordered fields, unknown fields, whitespace, positional arrays in place of objects,
  // and longer decimals. 0.200000001 is nearer to 0.2f than to any neighbouring float, so it reads
  // as the same value.
  const char* docs[] = {
      R"({"columns":[{"values":[0.2,0.375],"column":3,"categories":[0,7]}],"prior":0.25,"n_cols":5})",
      R"({"n_cols":5,"extra":{"a":[1,{"b":null}]},"prior":0.25,"columns":[{"column":3,"note":"x",)"
      R"("categories":[0,7],"values":[0.2,0.375]}],"z":1.5})",
      " \n{ \"n_cols\" : 5 ,\r\n\t\"prior\": 0.25, \"columns\" : [ { \"column\":3, \"categories\" : "
      "[ 0 , 7 ] , \"values\" : [ 2e-1 , 0.375 ] } ] }\n ",
      R"([5,0.25,[[3,[0,7],[0.2,0.375]]]])",
      R"({"n_cols":5,"prior":0.25,"columns":[[3,[0,7],[0.2,0.375]]]})",
      R"({"n_cols":5,"prior":0.25000000000000001,"columns":[{"column":3,"categories":[0,7],"values":[0.200000001,0.375]}]})",
  };
  for (const char* d : docs) {
    auto t = decode(d);
    ASSERT_TRUE(t) << d << ": " << error_text(t);
    EXPECT_EQ(*t, example_table()) << d;
  }
}

TEST(TargetStatsJson, RefusalsWithExactTexts) {
  // Json refusals come from the parser and ModelFormat ones from the validation after it. A prior
  // of 1e39 passes the parser and is refused only later as not finite, while null is already a
  // type error.
  const std::string mf = "model format error: target encoder: ";
  struct Case {
    const char* doc;
    Error::Kind kind;
    std::string expected;  // the text before any " at line"
  } cases[] = {
      {R"({"n_cols":5,"columns":[{"column":3,"categories":[0],"values":[1]}]})", Error::Kind::Json,
       "missing field `prior`"},
      {R"({"n_cols":5,"prior":1,"prior":1,"columns":[]})", Error::Kind::Json,
       "duplicate field `prior`"},
      {R"([5,0.25])", Error::Kind::Json, "invalid length 2, expected struct FittedRepr with 3 elements"},
      {R"([5,0.25,[[3,[0]]]])", Error::Kind::Json,
       "invalid length 2, expected struct ColumnEncoding with 3 elements"},
      {R"({"n_cols":5,"prior":null,"columns":[]})", Error::Kind::Json, "invalid type: null, expected f32"},
      {R"({"n_cols":-1,"prior":0,"columns":[]})", Error::Kind::Json, ""},
      {R"({"n_cols":5,"prior":0,"columns":[{"column":3,"categories":[4294967296],"values":[1]}]})",
       Error::Kind::Json, ""},
      {R"({"n_cols":5,"prior":0,"columns":[{"column":3,"categories":[1],"values":[null]}]})",
       Error::Kind::Json, ""},
      {R"({"n_cols":5,"prior":0,"columns":[]} x)", Error::Kind::Json, "trailing characters"},
      {R"({"n_cols":5,"prior":1e39,"columns":[{"column":3,"categories":[],"values":[]}]})",
       Error::Kind::ModelFormat, mf + "prior must be finite"},
      {R"({"n_cols":5,"prior":0.25,"columns":[]})", Error::Kind::ModelFormat, mf + "no encoded columns"},
      {R"({"n_cols":5,"prior":0.25,"columns":[{"column":5,"categories":[],"values":[]}]})",
       Error::Kind::ModelFormat, mf + "encoded columns must be distinct and < n_cols"},
      {R"({"n_cols":5,"prior":0.25,"columns":[{"column":1,"categories":[],"values":[]},)"
       R"({"column":1,"categories":[],"values":[]}]})",
       Error::Kind::ModelFormat, mf + "encoded columns must be distinct and < n_cols"},
      {R"({"n_cols":5,"prior":0.25,"columns":[{"column":1,"categories":[1,2],"values":[1]}]})",
       Error::Kind::ModelFormat, mf + "categories and values differ in length"},
      {R"({"n_cols":5,"prior":0.25,"columns":[{"column":1,"categories":[3,3],"values":[1,2]}]})",
       Error::Kind::ModelFormat, mf + "categories must be strictly ascending"},
      {R"({"n_cols":5,"prior":0.25,"columns":[{"column":1,"categories":[4,3],"values":[1,2]}]})",
       Error::Kind::ModelFormat, mf + "categories must be strictly ascending"},
      {R"({"n_cols":5,"prior":0.25,"columns":[{"column":1,"categories":[3],"values":[1e39]}]})",
       Error::Kind::ModelFormat, mf + "encoded values must be finite"},
      // Record order decides: the first record's fault is reported.
      {R"({"n_cols":5,"prior":0.25,"columns":[{"column":1,"categories":[3,3],"values":[1,2]},)"
       R"({"column":9,"categories":[],"values":[]}]})",
       Error::Kind::ModelFormat, mf + "categories must be strictly ascending"},
  };
  for (const Case& k : cases) {
    auto r = decode(k.doc);
    ASSERT_FALSE(r) << k.doc;
    EXPECT_EQ(r.error().kind(), k.kind) << k.doc << ": " << r.error().to_string();
    const std::string text = r.error().to_string();
    // Parser messages end in a position, so only their beginning is compared and the column number
    // is left open; the line is 1 because each document is a single line. Validation messages have
    // no position and must match in full.
    if (k.kind == Error::Kind::Json) {
      EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
      EXPECT_EQ(text.substr(0, k.expected.size()), k.expected) << k.doc;
    } else {
      EXPECT_EQ(text, k.expected) << k.doc;
    }
  }
}

// n_cols comes from the document: the largest u64 is accepted without any
// storage sized by it.
TEST(TargetStatsJson, HugeNColsIsCheckedWithoutATableOfThatSize) {
  // 18446744073709551614 is n_cols - 1, the largest index still allowed, and the lookup below must
  // find it without loss of digits.
  auto t = decode(
      R"({"n_cols":18446744073709551615,"prior":0,"columns":[{"column":18446744073709551614,)"
      R"("categories":[1],"values":[2]},{"column":0,"categories":[],"values":[]}]})");
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(t->n_cols, 18446744073709551615ull);
  EXPECT_EQ(t->encoding(18446744073709551614ull, 1), std::optional<float>(2.0f));
  // Repeats must be detected at this index too, and they give the same text as an index that is
  // out of range.
  auto dup = decode(
      R"({"n_cols":18446744073709551615,"prior":0,"columns":[{"column":18446744073709551614,)"
      R"("categories":[],"values":[]},{"column":18446744073709551614,"categories":[],"values":[]}]})");
  EXPECT_EQ(error_text(dup),
            "model format error: target encoder: encoded columns must be distinct and < n_cols");
}

}  // namespace
}  // namespace tarnvelde::data::target_stats_test
