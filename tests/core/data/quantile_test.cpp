/*
 * Checks how cut points for histogram bins are built from a feature matrix and how later steps use
 * them: bin lookup, grouping of features by bin count, transposition to columns and binning of
 * single rows. Small helpers chain a matrix through its types and weights into QuantileCuts,
 * recording the error text of a failed step before unwrapping it. Built cuts are compared by bit
 * pattern or raw bytes, so even a change in the last float digit fails. Large inputs run through
 * expect_same_at_1_and_8, and the random ones start from a fixed seed, so the same matrix is built
 * on each run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/quantile.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::data::quantile_test {
namespace {

using rng::Rng;

using ::tarnvelde::testing::kNaN;

DMatrix dense(const std::vector<float>& values, std::size_t n_rows, std::size_t n_cols,
              float missing = kNaN) {
  auto m = DMatrix::from_dense(values, n_rows, n_cols, missing);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  return std::move(*m);
}

// One type code per column; in these tests 1 marks a categorical column and 0 a numeric one. The
// matrix is taken by value and moved through, so calls can be nested.
DMatrix with_types(DMatrix m, const std::vector<std::uint8_t>& types) {
  auto r = DMatrix::set_feature_types(std::move(m), types);
  EXPECT_TRUE(r.has_value()) << testing::error_text(r);
  return std::move(*r);
}

DMatrix with_weights(DMatrix m, const std::vector<float>& w) {
  auto r = DMatrix::set_weights(std::move(m), w);
  EXPECT_TRUE(r.has_value()) << testing::error_text(r);
  return std::move(*r);
}

QuantileCuts cuts_of(const DMatrix& m, std::uint64_t max_bin = 256) {
  auto c = QuantileCuts::build(m, max_bin);
  EXPECT_TRUE(c.has_value()) << testing::error_text(c);
  return std::move(*c);
}

// Joins the three arrays into one string, so a single comparison covers the feature boundaries,
// the cut values and the types.
std::string cut_bytes(const QuantileCuts& c) {
  return testing::bytes_of(c.feature_offsets) + testing::bytes_of(c.cut_values) +
         testing::bytes_of(c.categorical);
}

// Float equality treats 0.0f and -0.0f as equal; their bit patterns differ, so comparing these
// vectors is stricter.
std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// A random matrix of `cols` columns: column 0 categorical (small integers),
// the others numeric with repeats, `missing_every` cells missing.
std::vector<float> random_values(Rng& rng, std::size_t rows, std::size_t cols, int missing_pct) {
  std::vector<float> v(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      float x;
      // This draw comes first for each cell, and a missing cell draws nothing more. Adding or
      // reordering draws therefore changes all later cells for the same seed.
      if (static_cast<int>(rng.below(100)) < missing_pct) {
        x = kNaN;
      } else if (c == 0) {
        x = static_cast<float>(rng.below(40));
      } else if (c % 3 == 1) {
        x = static_cast<float>(rng.below(7)) - 3.0f;  // few distinct values
      } else {
        x = static_cast<float>(rng.next_f64() * 200.0 - 100.0);
      }
      v[r * cols + c] = x;
    }
  }
  return v;
}

// Numeric cuts are exclusive upper bounds: the smallest value 1 is no cut, and the last cut lies
// above the largest value. For a maximum of 10 it is (10 + 1e-5) + 10 in float, hence 20.0000095;
// a column without present values uses 0 in the same formula and gets 1e-5. Categorical cuts are
// the sorted categories themselves.
TEST(Quantile, ColumnCuts) {
  struct Case {
    const char* name;
    std::vector<float> column;
    std::uint8_t type;
    std::uint64_t max_bin;
    std::vector<float> cuts;
  };
  const Case cases[] = {
      {"categorical sorted distinct", {3, 1, 3, 2}, 1, 256, {1, 2, 3}},
      {"categorical without present values", {kNaN, kNaN}, 1, 256, {0.0f}},
      {"numeric without present values", {kNaN, kNaN}, 0, 256, {1e-5f}},
      {"numeric, ten distinct values", {9, 1, 2, 3, 4, 5, 6, 7, 8, 10}, 0, 256,
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 20.000009536743164f}},
      {"numeric, one to ten, four bins", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 4,
       {3, 6, 8, 20.000009536743164f}},
      {"max_bin never limits categories", {5, 1, 3, 4, 2, 0}, 1, 2, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    const DMatrix m = with_types(dense(c.column, c.column.size(), 1), {c.type});
    const QuantileCuts cuts = cuts_of(m, c.max_bin);
    // With a single column the offsets are just 0 and the number of cuts.
    EXPECT_EQ(cuts.feature_offsets, (std::vector<std::uint32_t>{0, std::uint32_t(c.cuts.size())}))
        << c.name;
    EXPECT_EQ(bits(cuts.cut_values), bits(c.cuts)) << c.name;
    EXPECT_EQ(cuts.categorical, (std::vector<std::uint8_t>{c.type})) << c.name;
  }
}

TEST(Quantile, ZeroWeightRowsContributeNothing) {
  // Rows 3 and 4 (values 100 and 200) weigh 0: the cuts are those of 1, 2, 3.
  const DMatrix m = with_weights(dense({1, 2, 3, 100, 200}, 5, 1), {1, 1, 1, 0, 0});
  // The sum must be formed in float and in this order to give the same bits as the built cut. Its
  // maximum is 3 because the 200 has no weight.
  EXPECT_EQ(bits(cuts_of(m).cut_values), bits(std::vector<float>{2, 3, (3.0f + 1e-5f) + 3.0f}));
}

TEST(Quantile, SearchBin) {
  // Feature 0: two bins before; feature 1: the sketch example; feature 2:
  // categories 1, 2, 3.
  QuantileCuts c;
  // The cuts are written by hand, so the lookups are tested apart from build. Bin numbers run on
  // across features: feature 1 owns bins 2 to 5 and feature 2 owns bins 6 to 8.
  c.cut_values = {0.5f, 1.5f, 3, 6, 8, 20.000009536743164f, 1, 2, 3};
  c.feature_offsets = {0, 2, 6, 9};
  c.categorical = {0, 0, 1};
  c.n_features = 3;
  struct Case {
    std::uint64_t feature;
    float value;
    std::uint32_t bin;
  };
  // A numeric value equal to a cut falls in the next bin, so 3 in feature 1 gives bin 3, not 2.
  // Values past the last cut stay in the feature's last bin, and NaN gives its first. A category
  // must match exactly: 7, 0 and even 2.5 are not among 1, 2, 3 and give the start, bin 6.
  const Case cases[] = {
      {1, 1, 2},    {1, 3, 3},    {1, 5.9f, 3}, {1, 8, 5},  {1, 1000, 5}, {1, -1e30f, 2},
      {1, kNaN, 2}, {0, 0.5f, 1}, {0, 99, 1},   {2, 3, 8},  {2, 1, 6},    {2, 2, 7},
      {2, 7, 6},    {2, 0, 6},    {2, 2.5f, 6},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.search_bin(k.feature, k.value), k.bin) << k.feature << " " << k.value;
  }
  // The feature index is repeated once per bin: two, four and three times.
  EXPECT_EQ(c.feature_of_bins(), (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 1, 2, 2, 2}));
  // A feature without cuts gives its start.
  QuantileCuts e;
  e.cut_values = {};
  e.feature_offsets = {0, 0};
  e.categorical = {0};
  e.n_features = 1;
  EXPECT_EQ(e.search_bin(0, 4.0f), 0u);
}

TEST(Quantile, GroupFeaturesByBins) {
  struct Case {
    std::vector<std::uint32_t> offsets;
    std::uint64_t budget;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> groups;
  };
  // Groups are half-open feature ranges filled from the left while their bins fit the budget. In
  // the first case the widths are 3000, 2000, 4000 and 50: 3000 + 2000 exceeds 4096, but 4000 + 50
  // fits. With a last width of 100 the sum is 4100 and the group splits. A feature wider than the
  // budget stands alone, and no features give one empty group.
  const Case cases[] = {
      {{0, 3000, 5000, 9000, 9050}, 4096, {{0, 1}, {1, 2}, {2, 4}}},
      {{0, 3000, 5000, 9000, 9100}, 4096, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {{0, 5000}, 4096, {{0, 1}}},
      {{0}, 4096, {{0, 0}}},
      {{0, 10, 20, 30}, 8192, {{0, 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_features_by_bins(c.offsets, c.offsets.size() - 1, c.budget), c.groups);
  }
}

TEST(Quantile, ToColumnMajor) {
  EXPECT_EQ(to_column_major<float>(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3),
            (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_TRUE(to_column_major<float>(std::vector<float>{}, 0, 3).empty());
  // Blocks of 8 columns with a narrower last block, large enough to run in
  // parallel, in every element type.
  const std::size_t rows = 3001, cols = 27;
  std::vector<std::uint32_t> v(rows * cols);
  // The factor is odd, so distinct indices give distinct values modulo 2^32 and a cell copied to
  // the wrong place shows up.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint32_t>(i * 2654435761u);
  std::vector<std::uint32_t> expect(v.size());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) expect[c * rows + r] = v[r * cols + c];
  const auto got = testing::expect_same_at_1_and_8([&] { return to_column_major<std::uint32_t>(v, rows, cols); });
  EXPECT_EQ(got, expect);
  // Narrowing keeps the low 16 bits of input and expectation alike, so one is still the
  // transposition of the other.
  std::vector<std::uint16_t> v16(v.begin(), v.end());
  std::vector<std::uint16_t> e16(expect.begin(), expect.end());
  EXPECT_EQ(to_column_major<std::uint16_t>(v16, rows, cols), e16);
}

TEST(Quantile, BinRow) {
  const DMatrix m = with_types(dense({1, kNaN, 2, kNaN, kNaN, kNaN}, 2, 3), {0, 0, 1});
  const QuantileCuts c = cuts_of(m);
  // Missing cells add no entry, so row 0 yields two bins for three columns.
  EXPECT_EQ(bin_row(c, m, 0), (std::vector<std::uint32_t>{c.search_bin(0, 1), c.search_bin(2, 2)}));
  EXPECT_TRUE(bin_row(c, m, 1).empty());
  // CSR: stored order.
  auto csr = DMatrix::from_csr({0, 2, 2}, {2, 0}, {2.0f, 1.0f}, 3);
  ASSERT_TRUE(csr.has_value());
  const DMatrix cm = with_types(std::move(*csr), {0, 0, 1});
  EXPECT_EQ(bin_row(c, cm, 0), (std::vector<std::uint32_t>{c.search_bin(2, 2), c.search_bin(0, 1)}));
  EXPECT_TRUE(bin_row(c, cm, 1).empty());
}

TEST(Quantile, SameCutsAtOneAndEightWorkers) {
  // Large enough for the parallel per-feature form, with a categorical
  // column, missing values and row weights; dense and CSR give the same cuts.
  // The dense columns are sketched in several groups at either pool size,
  // the last one narrower than a transposition block, and the row count
  // leaves a partial tile.
  Rng rng = Rng::seed_from_u64(3);
  const std::size_t rows = 20'003, cols = 37;
  const auto values = random_values(rng, rows, cols, 10);
  std::vector<float> w(rows);
  // Weights are 0, 0.5, 1 or 1.5, so some rows count for nothing in the weighted pass.
  for (auto& x : w) x = static_cast<float>(rng.below(4)) * 0.5f;
  std::vector<std::uint8_t> types(cols, 0);
  types[0] = 1;
  for (bool weighted : {false, true}) {
    DMatrix m = with_types(dense(values, rows, cols), types);
    if (weighted) m = with_weights(std::move(m), w);
    const std::string d = testing::expect_same_at_1_and_8([&] { return cut_bytes(cuts_of(m, 64)); });

    // Rebuilds the same table as CSR by leaving out the NaN cells. One offset is pushed after each
    // row, so a row without values would repeat the previous offset.
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint32_t> idx;
    std::vector<float> vals;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        const float x = values[r * cols + c];
        if (std::isnan(x)) continue;
        idx.push_back(static_cast<std::uint32_t>(c));
        vals.push_back(x);
      }
      indptr.push_back(idx.size());
    }
    auto csr = DMatrix::from_csr(indptr, idx, vals, cols);
    ASSERT_TRUE(csr.has_value());
    DMatrix cm = with_types(std::move(*csr), types);
    if (weighted) cm = with_weights(std::move(cm), w);
    const std::string s = testing::expect_same_at_1_and_8([&] { return cut_bytes(cuts_of(cm, 64)); });
    EXPECT_EQ(s, d) << "weighted " << weighted;
  }
}

TEST(Quantile, TotalBinsFitThirtyTwoBits) {
  // The limit is inclusive: 4294967295 bins pass and one more is refused.
  EXPECT_TRUE(check_total_bins(0xFFFFFFFFull).has_value());
  const auto r = check_total_bins(0x100000000ull);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidData);
  EXPECT_EQ(r.error().to_string(),
            "invalid data: the features need 4294967296 histogram bins in all, more than the "
            "4294967295 that 32-bit bin offsets can address");
}

TEST(Quantile, MissingColumnSourceIsAnInternalError) {
  SketchContext ctx;
  const std::vector<std::uint8_t> types{0};
  // Only the types are set, so the sketch has no source to read the column from. This surfaces as
  // a thrown InternalError rather than as a returned error.
  ctx.feature_types = types;
  SketchScratch scratch;
  std::vector<float> out;
  try {
    sketch_column(ctx, 0, scratch, out);
    FAIL() << "no error";
  } catch (const error::InternalError& e) {
    EXPECT_EQ(e.message(), "internal error: entered unreachable code: one column source is always built");
  }
}

}  // namespace
}  // namespace tarnvelde::data::quantile_test
