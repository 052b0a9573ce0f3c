/*
 * Checks the binned index, which replaces feature values by the ids of their bins. Helpers turn a
 * table of floats into a matrix, build cuts from it and then the index, whose rows are compared
 * with a value-by-value search in the same cuts. The index holds its bins by row and, when enough
 * cells are present, also in a copy by feature; several cases sit on the limits where the storage
 * form changes. Results are compared as bytes between one and eight workers, and an index that
 * takes rows over from another is compared with a full build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "data/bin_rows_avx2.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"
#include "support/pool_run.hpp"

namespace tarnvelde::data {
namespace {

using rng::Rng;

using ::tarnvelde::testing::kNaN;

DMatrix dense(const std::vector<float>& values, std::size_t n_rows, std::size_t n_cols,
              float missing = kNaN) {
  auto m = DMatrix::from_dense(values, n_rows, n_cols, missing);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  return std::move(*m);
}

// One type per column: 1 makes a column categorical, 0 numeric.
DMatrix with_types(DMatrix m, const std::vector<std::uint8_t>& types) {
  auto r = DMatrix::set_feature_types(std::move(m), types);
  EXPECT_TRUE(r.has_value()) << testing::error_text(r);
  return std::move(*r);
}

// Leaves NaN cells out and stores each row's columns in rising order, so a row 1, NaN, 3 becomes
// columns 0 and 2 and the next offset grows by 2. The rising order matters: complete rows stored
// otherwise do not count as full.
DMatrix csr_of(const std::vector<float>& values, std::size_t rows, std::size_t cols) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> idx;
  std::vector<float> vals;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (std::isnan(values[r * cols + c])) continue;
      idx.push_back(static_cast<std::uint32_t>(c));
      vals.push_back(values[r * cols + c]);
    }
    indptr.push_back(idx.size());
  }
  auto m = DMatrix::from_csr(indptr, idx, vals, cols);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  return std::move(*m);
}

QuantileCuts cuts_of(const DMatrix& m, std::uint64_t max_bin = 256) {
  auto c = QuantileCuts::build(m, max_bin);
  EXPECT_TRUE(c.has_value()) << testing::error_text(c);
  return std::move(*c);
}

// The cuts come from the matrix itself; cases that need cuts of other data or hand-made ones call
// BinnedIndex::build directly.
BinnedIndex index_of(const DMatrix& m, std::uint64_t max_bin = 256) {
  return BinnedIndex::build(m, cuts_of(m, max_bin));
}

std::vector<std::uint32_t> ids(const BinIds& b) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < b.size(); ++i) out.push_back(b[i]);
  return out;
}

// Flattens an index to bytes so that runs with different worker counts can be compared in one go.
// row_local and row_cells are not part of it, and the cases for those forms append them; a field
// left out here goes unchecked in the worker comparisons.
std::string index_bytes(const BinnedIndex& x) {
  std::string s;
  auto add = [&](const BinIds& b) {
    s += static_cast<char>(b.width);
    s += std::string(reinterpret_cast<const char*>(b.u16.data()), b.u16.size() * 2);
    s += std::string(reinterpret_cast<const char*>(b.u32.data()), b.u32.size() * 4);
  };
  add(x.bins);
  s += x.columns ? static_cast<char>(x.columns->kind) : 'n';
  if (x.columns) {
    s += x.columns->local ? 'l' : 'g';
    add(x.columns->ids);
    s += std::string(reinterpret_cast<const char*>(x.columns->local_ids.data()), x.columns->local_ids.size());
    s += x.columns->local16 ? 'w' : 'n';
    s += std::string(reinterpret_cast<const char*>(x.columns->local_ids16.data()),
                     x.columns->local_ids16.size() * 2);
  }
  s += testing::bytes_of(x.row_offsets);
  s += testing::bytes_of(x.cuts.feature_offsets) + testing::bytes_of(x.cuts.cut_values);
  s += x.all_rows_full ? 'f' : 'p';
  return s;
}

// Column 0 gets whole numbers 0 to 29 for use as categories, the other columns values from -10 up
// to 40. A draw below 100 is first held against the percentage, so 0 gives no missing cell. The
// caller's generator moves on, so a later call gives other data.
std::vector<float> random_values(Rng& rng, std::size_t rows, std::size_t cols, int missing_pct) {
  std::vector<float> v(rows * cols);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (static_cast<int>(rng.below(100)) < missing_pct) {
      v[i] = kNaN;
    } else if (i % cols == 0) {
      v[i] = static_cast<float>(rng.below(30));  // categorical column
    } else {
      v[i] = static_cast<float>(rng.next_f64() * 50.0 - 10.0);
    }
  }
  return v;
}

// Every row's ids equal the per-value search of its present values.
void expect_rows_match_search(const BinnedIndex& x, const DMatrix& m) {
  // A failed assertion here ends only this helper and not the calling test, so the caller goes on
  // after a mismatch.
  ASSERT_EQ(x.offset_rows(), m.n_rows());
  // Full rows store no offsets.
  EXPECT_EQ(x.row_offsets.size(), x.all_rows_full ? 0 : m.n_rows() + 1);
  for (std::size_t r = 0; r < m.n_rows(); ++r) {
    std::vector<std::uint32_t> got;
    for (std::uint64_t e = x.row_begin(r); e < x.row_end(r); ++e) got.push_back(x.bins[e]);
    ASSERT_EQ(got, bin_row(x.cuts, m, r)) << "row " << r;
  }
}

TEST(BinnedIndex, CompleteDenseDataIsFull) {
  const DMatrix m = dense({1, 5, 2, 6, 3, 7, 4, 8}, 4, 2);
  const BinnedIndex x = index_of(m);
  EXPECT_TRUE(x.all_rows_full);
  EXPECT_EQ(x.row_offsets_or_computed(), (std::vector<std::uint64_t>{0, 2, 4, 6, 8}));
  ASSERT_TRUE(x.columns.has_value());
  EXPECT_EQ(x.columns->kind, ColumnsKind::Full);
  EXPECT_TRUE(x.columns->local);
  const auto b = ids(x.bins);
  std::vector<std::uint32_t> transposed;
  std::vector<std::uint8_t> local;
  for (std::size_t f = 0; f < 2; ++f)
    for (std::size_t r = 0; r < 4; ++r) {
      // Cell (r, f) is at r * 2 + f in row order and goes to f * 4 + r in the copy; the local id
      // is the global one minus the first id of the feature.
      transposed.push_back(b[r * 2 + f]);
      local.push_back(static_cast<std::uint8_t>(b[r * 2 + f] - x.cuts.feature_offsets[f]));
    }
  EXPECT_EQ(std::vector<std::uint8_t>(x.columns->local_ids.begin(), x.columns->local_ids.end()), local);
  const FeatureColumns global = global_columns(x);
  EXPECT_EQ(global.ids.width, BinWidth::U16);
  EXPECT_EQ(ids(global.ids), transposed);
  expect_rows_match_search(x, m);
  // Full copy: rebase gives the local bins, never -1.
  EXPECT_EQ(x.rebase_block(1), (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST(BinnedIndex, MissingCellsAndTheWithMissingCopy) {
  // Row 1 misses feature 0: 5 ids, and 5 of 6 cells are enough for a copy.
  const DMatrix m = dense({1, 2, kNaN, 3, 4, 5}, 3, 2);
  const BinnedIndex x = index_of(m);
  EXPECT_EQ(x.bins.size(), 5u);
  EXPECT_EQ(x.row_offsets, (std::vector<std::uint64_t>{0, 2, 3, 5}));
  EXPECT_FALSE(x.all_rows_full);
  ASSERT_TRUE(x.columns.has_value());
  EXPECT_EQ(x.columns->kind, ColumnsKind::WithMissing);
  // Copy positions are feature * rows + row, so this is feature 0 in row 1, the missing cell. The
  // same gap reads as the 8-bit marker here, as 0xFFFF in the 16-bit global form, as kMissingBin32
  // through column_bin and as -1 after rebasing.
  EXPECT_EQ(x.columns->local_ids[0 * 3 + 1], kMissingLocal8);
  EXPECT_EQ(global_columns(x).ids[0 * 3 + 1], 0xFFFFu);
  EXPECT_EQ(x.column_bin(0, 1), kMissingBin32);
  EXPECT_EQ(x.rebase_block(0), (std::vector<std::int32_t>{0, -1, 1}));
  expect_rows_match_search(x, m);

  // CSR rows count as full only with their columns stored in feature order.
  auto csr = DMatrix::from_csr({0, 2, 4}, {1, 0, 0, 1}, {2, 1, 3, 4}, 2);
  ASSERT_TRUE(csr.has_value());
  // No cell is missing, but row 0 stores column 1 before column 0, so the position in a row no
  // longer gives the feature. Offsets are therefore kept, and the copy is of the kind with missing
  // cells.
  const BinnedIndex cx = index_of(*csr);
  EXPECT_FALSE(cx.all_rows_full);
  ASSERT_TRUE(cx.columns.has_value());
  EXPECT_EQ(cx.columns->kind, ColumnsKind::WithMissing);
  expect_rows_match_search(cx, *csr);
  auto ordered = DMatrix::from_csr({0, 2, 4}, {0, 1, 0, 1}, {1, 2, 3, 4}, 2);
  ASSERT_TRUE(ordered.has_value());
  const BinnedIndex ox = index_of(*ordered);
  EXPECT_TRUE(ox.all_rows_full);
  EXPECT_EQ(ox.columns->kind, ColumnsKind::Full);
}

TEST(BinnedIndex, CopyOnlyWhenHalfTheCellsArePresent) {
  struct Case {
    const char* name;
    std::vector<float> values;  // 3 x 2
    bool copy;
  };
  // Of 6 cells the first table has 3 present and the second 2, so they fall on either side of the
  // limit.
  const Case cases[] = {
      {"exactly half", {1, kNaN, kNaN, 2, 3, kNaN}, true},
      {"one entry fewer", {1, kNaN, kNaN, kNaN, 3, kNaN}, false},
  };
  for (const Case& c : cases) {
    const DMatrix m = dense(c.values, 3, 2);
    const BinnedIndex x = index_of(m);
    EXPECT_EQ(x.columns.has_value(), c.copy) << c.name;
    if (x.columns) {
      EXPECT_EQ(x.columns->kind, ColumnsKind::WithMissing);
    }
    expect_rows_match_search(x, m);
  }
}

TEST(BinnedIndex, WidthBoundaries) {
  // Feature 0 categorical with S - 1 categories, feature 1 numeric with one
  // cut, so the last id is S - 1; one cell missing, 7 of 8 present.
  struct Case {
    std::uint64_t s;
    BinWidth bins;
    bool copy;
  };
  // The last id is S - 1. For 65,534 it is 65,533 and leaves 0xFFFF free as the marker; for 65,536
  // it is 65,535, still a 16-bit id but equal to the marker, so there is no copy; for 65,537 it is
  // 65,536, and both forms move to 32 bits.
  const Case cases[] = {
      {65'534, BinWidth::U16, true},
      {65'536, BinWidth::U16, false},  // a 16-bit copy would need 0xFFFF as an id
      {65'537, BinWidth::U32, true},
  };
  for (const Case& c : cases) {
    const float top = static_cast<float>(c.s - 2);
    const DMatrix m = with_types(dense({0, 1, top, kNaN, 5, 3, 1, 2}, 4, 2), {1, 0});
    QuantileCuts cuts;
    // Runs S - 1 times, one cut for each category. The single numeric cut 10 then lies above all
    // values of feature 1, so each of them gets the last id.
    for (std::uint64_t i = 0; i + 1 < c.s; ++i) cuts.cut_values.push_back(static_cast<float>(i));
    cuts.cut_values.push_back(10.0f);
    cuts.feature_offsets = {0, static_cast<std::uint32_t>(c.s - 1), static_cast<std::uint32_t>(c.s)};
    cuts.categorical = {1, 0};
    cuts.n_features = 2;
    const BinnedIndex x = BinnedIndex::build(m, cuts);
    EXPECT_EQ(x.bins.width, c.bins) << c.s;
    const std::uint32_t last = static_cast<std::uint32_t>(c.s - 1);
    EXPECT_EQ(ids(x.bins), (std::vector<std::uint32_t>{0, last, last - 1, 5, last, 1, last})) << c.s;
    EXPECT_EQ(x.columns.has_value(), c.copy) << c.s;
    if (x.columns) {
      EXPECT_EQ(x.columns->kind, ColumnsKind::WithMissing);
      // Feature 0 alone has S - 1 categories, too many for local bins: far more than a byte holds
      // at 65,534, where the ids are 16-bit already, and one more than 65,535 at 65,537.
      EXPECT_FALSE(x.columns->local);
      EXPECT_EQ(x.columns->ids.width, c.bins);
      EXPECT_EQ(x.columns->ids[1 * 4 + 1], x.columns->marker());
      EXPECT_EQ(x.rebase_block(1), (std::vector<std::int32_t>{0, -1, 0, 0}));
      EXPECT_EQ(x.rebase_block(0), (std::vector<std::int32_t>{0, int(last) - 1, 5, 1}));
    }
  }
}

// The copy holds one byte per cell while every feature has at most 256
// bins (255 beside the 0xFF marker), whatever the total; a copy with
// missing cells over 32-bit ids holds two bytes per cell while every feature
// has at most 65,535 bins. Every cell stands for the row's entry of its
// feature, at 1 and 8 workers alike.
TEST(BinnedIndex, LocalCopyUpTo256Or65535LocalBins) {
  struct Case {
    std::uint32_t categories;  // of feature 0
    bool missing;
    ColumnsKind kind;
    bool local;
    bool local16;
    std::size_t rows;
  };
  const Case cases[] = {
      {256, false, ColumnsKind::Full, true, false, 30'000},
      {257, false, ColumnsKind::Full, false, false, 30'000},
      {255, true, ColumnsKind::WithMissing, true, false, 30'000},
      {256, true, ColumnsKind::WithMissing, false, false, 30'000},
      // 65,636 and 65,637 bins in all: 32-bit ids.
      {65'535, true, ColumnsKind::WithMissing, true, true, 70'000},
      {65'536, true, ColumnsKind::WithMissing, false, false, 70'000},
  };
  const std::size_t cols = 3;
  for (const Case& c : cases) {
    const std::size_t rows = c.rows;
    // Feature 0 categorical, feature 1 of one bin, feature 2 numeric.
    std::vector<float> v(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
      // 7919 is a prime that divides none of the category counts, so a run of `categories` rows
      // meets every category once. That is why the last two cases have 70,000 rows: with 30,000,
      // feature 0 could have at most 30,000 bins.
      v[r * cols] = static_cast<float>((r * 7919) % c.categories);
      v[r * cols + 1] = 4.0f;
      // A gap in every fifth row of one column out of three leaves 14 of 15 cells present, well
      // over the half that a copy needs.
      v[r * cols + 2] = c.missing && r % 5 == 0 ? kNaN : static_cast<float>((r * 31) % 200) * 0.5f;
    }
    const DMatrix m = with_types(dense(v, rows, cols), {1, 0, 0});
    const std::string bytes = testing::expect_same_at_1_and_8([&] { return index_bytes(index_of(m)); });
    const BinnedIndex x = index_of(m);
    EXPECT_EQ(index_bytes(x), bytes);
    ASSERT_TRUE(x.columns.has_value()) << c.categories;
    EXPECT_EQ(x.columns->kind, c.kind) << c.categories;
    EXPECT_EQ(x.columns->local, c.local) << c.categories;
    EXPECT_EQ(x.columns->local16, c.local16) << c.categories;
    EXPECT_EQ(x.bins.width, c.rows > 65'536 ? BinWidth::U32 : BinWidth::U16);
    EXPECT_EQ(x.cuts.feature_offsets[1], c.categories);
    EXPECT_EQ(x.cuts.feature_offsets[2] - x.cuts.feature_offsets[1], 1u);
    EXPECT_EQ(x.columns->size(), rows * cols);
    const FeatureColumns global = global_columns(x);
    EXPECT_FALSE(global.local);
    EXPECT_EQ(global.ids.size(), rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
      // Starts as all missing; each entry of the row then claims its feature, found by comparing
      // the id with the feature offsets. A feature without an entry has to read as missing in the
      // copy.
      std::vector<std::uint32_t> want(cols, kMissingBin32);
      for (std::uint64_t e = x.row_begin(r); e < x.row_end(r); ++e) {
        const std::uint32_t b = x.bins[e];
        const std::size_t f = b >= x.cuts.feature_offsets[2] ? 2 : b >= x.cuts.feature_offsets[1] ? 1 : 0;
        want[f] = b;
      }
      for (std::size_t f = 0; f < cols; ++f) {
        ASSERT_EQ(x.column_bin(f, r), want[f]) << c.categories << " row " << r << " feature " << f;
        const std::uint32_t g = global.ids[f * rows + r];
        // The marker of the global form depends on its id width, so a gap is compared with
        // marker() and not with kMissingBin32.
        ASSERT_EQ(g, want[f] == kMissingBin32 ? global.marker() : want[f]);
      }
    }
  }
}

// The one-byte row-major form holds each cell's local bin and the same
// feature-major copy as the global form, at 1 and 8 workers; an index that
// does not fit it keeps the global ids.
TEST(BinnedIndex, OneByteRowsStandForTheGlobalIds) {
  struct Case {
    std::uint32_t categories;  // of feature 1
    int missing;               // 0: none, 1: every fifth row, 2: the last row only
    bool local_rows;
  };
  // Each case but the first breaks one condition: 257 bins do not fit a byte, and a missing cell,
  // even one in the last row alone, has no bin to store. The form has no value to spare for a
  // marker, since the first case uses all 256 byte values as bins.
  const Case cases[] = {{256, 0, true}, {257, 0, false}, {200, 1, false}, {200, 2, false}};
  const std::size_t rows = 30'000, cols = 3;
  for (const Case& c : cases) {
    std::vector<float> v(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
      v[r * cols] = 4.0f;
      v[r * cols + 1] = static_cast<float>((r * 7919) % c.categories);
      const bool gap = c.missing == 1 ? r % 5 == 0 : c.missing == 2 && r + 1 == rows;
      v[r * cols + 2] = gap ? kNaN : static_cast<float>((r * 31) % 200) * 0.5f;
    }
    const DMatrix m = with_types(dense(v, rows, cols), {0, 1, 0});
    auto one_byte = [&] { return BinnedIndex::build(m, cuts_of(m), RowIdForm::LocalWhenFits); };
    const std::string bytes = testing::expect_same_at_1_and_8([&] {
      const BinnedIndex x = one_byte();
      return index_bytes(x) + std::string(reinterpret_cast<const char*>(x.row_local.data()),
                                          x.row_local.size());
    });
    EXPECT_FALSE(bytes.empty());
    const BinnedIndex global = index_of(m);
    const BinnedIndex x = one_byte();
    ASSERT_EQ(x.local_rows, c.local_rows) << c.categories;
    EXPECT_FALSE(global.local_rows);
    if (!c.local_rows) {
      EXPECT_EQ(index_bytes(x), index_bytes(global)) << c.categories;
      EXPECT_TRUE(x.row_local.empty());
      continue;
    }
    // The global ids are not kept beside the local ones, so asking for them is a failure whose
    // text names the form.
    EXPECT_EQ(x.bins.size(), 0u);
    EXPECT_NE(testing::failure_of([&] { (void)x.global_bins(); }).find("one-byte local bins"),
              std::string::npos);
    ASSERT_EQ(x.row_local.size(), rows * cols);
    for (std::size_t i = 0; i < rows * cols; ++i) {
      // In row order cell i belongs to feature i % cols; adding that feature's first id gives the
      // global id back.
      ASSERT_EQ(x.row_local[i] + x.cuts.feature_offsets[i % cols], global.bins[i]) << "cell " << i;
    }
    ASSERT_TRUE(x.columns.has_value());
    EXPECT_EQ(*x.columns, *global.columns);
    EXPECT_TRUE(x.all_rows_full);
    EXPECT_TRUE(x.row_offsets.empty());
  }
}

// Rows with missing values of a 32-bit index keep two-byte local cells in
// the local form: each cell the row's local bin of its feature or the
// marker, the padding to the stride and after the last row markers, and the
// same feature-major copy as the global form, at 1 and 8 workers. Indexes
// the form does not fit keep the global ids.
TEST(BinnedIndex, TwoByteRowCellsStandForTheGlobalIds) {
  struct Case {
    const char* name;
    std::size_t cols;
    int missing_pct;
    bool csr;
    std::uint64_t max_bin;
    bool local_cells;
    float marker = kNaN;           // the missing value
    bool categorical_two = false;  // feature 2 (four values) categorical
  };
  // The form needs 32-bit ids, dense storage and a copy by feature. 270 columns of up to 256 bins
  // can pass 65,536 ids while 200 columns stop at 51,200; 140 columns get there with up to 1024
  // bins each. At 60 % missing, fewer than half of the cells remain and there is no copy.
  const Case cases[] = {
      {"32-bit ids, 10 % missing", 270, 10, false, 256, true},
      {"two-byte copy of features over 255 bins", 140, 10, false, 1024, true},
      {"16-bit ids", 200, 10, false, 256, false},
      {"most cells missing", 270, 60, false, 256, false},
      {"CSR storage", 270, 10, true, 256, false},
      {"a marker value and a categorical feature", 270, 10, false, 256, true, -7.0f, true},
  };
  const std::size_t rows = 1100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rng rng = Rng::seed_from_u64(23);
    std::vector<float> v(rows * c.cols);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t f = i % c.cols;
      // Feature 5 is missing in every row and feature 2 has four values, so the form also meets a
      // feature without any value and one with few bins.
      v[i] = static_cast<int>(rng.below(100)) < c.missing_pct || f == 5
                 ? c.marker
                 : static_cast<float>(f == 2 ? rng.below(4) : rng.below(100'000));
    }
    DMatrix m = c.csr ? csr_of(v, rows, c.cols) : dense(v, rows, c.cols, c.marker);
    if (c.categorical_two) {
      std::vector<std::uint8_t> types(c.cols, 0);
      types[2] = 1;
      m = with_types(std::move(m), types);
    }
    const QuantileCuts cuts = cuts_of(m, c.max_bin);
    auto local = [&] { return BinnedIndex::build(m, cuts, RowIdForm::LocalWhenFits); };
    const std::string bytes = testing::expect_same_at_1_and_8([&] {
      const BinnedIndex x = local();
      return index_bytes(x) + std::string(reinterpret_cast<const char*>(x.row_cells.data()),
                                          x.row_cells.size() * 2);
    });
    EXPECT_FALSE(bytes.empty());
    const BinnedIndex global = BinnedIndex::build(m, cuts);
    const BinnedIndex x = local();
    ASSERT_EQ(x.local_cells, c.local_cells);
    EXPECT_FALSE(global.local_cells);
    if (!c.local_cells) {
      EXPECT_EQ(index_bytes(x), index_bytes(global));
      EXPECT_TRUE(x.row_cells.empty());
      continue;
    }
    EXPECT_EQ(x.bins.size(), 0u);
    // The rows have gaps and yet need no offsets: each takes cell_stride cells, so row r starts at
    // r * cell_stride.
    EXPECT_TRUE(x.row_offsets.empty());
    EXPECT_NE(testing::failure_of([&] { (void)x.global_bins(); }).find("two-byte local cells"),
              std::string::npos);
    const std::uint64_t stride = x.cell_stride;
    // The stride is the column count rounded up to a multiple of kRowCellAlign; the upper limit
    // below rules out a needless extra group of cells.
    ASSERT_EQ(stride % kRowCellAlign, 0u);
    ASSERT_TRUE(stride >= c.cols && stride < c.cols + kRowCellAlign);
    ASSERT_EQ(x.row_cells.size(), rows * stride + kRowCellPad);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t f = 0; f < stride; ++f) {
        const std::uint16_t cell = x.row_cells[r * stride + f];
        // Cells from the column count up to the stride are padding and have to hold the marker,
        // just like a missing value.
        const std::uint32_t want = f < c.cols ? global.column_bin(f, r) : kMissingBin32;
        if (want == kMissingBin32) {
          ASSERT_EQ(cell, kMissingBin16) << "row " << r << " feature " << f;
        } else {
          ASSERT_EQ(cell + x.cuts.feature_offsets[f], want) << "row " << r << " feature " << f;
        }
      }
    }
    // The kRowCellPad cells after the last row are markers too, so a read that runs on past that
    // row meets no bin.
    for (std::uint64_t i = rows * stride; i < x.row_cells.size(); ++i)
      ASSERT_EQ(x.row_cells[i], kMissingBin16);
    ASSERT_TRUE(x.columns.has_value());
    EXPECT_EQ(*x.columns, *global.columns);
  }
}

TEST(BinnedIndex, CutsFromOtherRows) {
  // Cuts of one dataset applied to another: a value above the last cut takes
  // the last bin, an unseen category the feature's first bin.
  const DMatrix train = with_types(dense({1, 3, 2, 4, 3, 5}, 3, 2), {1, 0});
  const DMatrix other = with_types(dense({9, 1000, 2, -50}, 2, 2), {1, 0});
  // Feature 0 has the categories 1, 2, 3 and feature 1 the values 3, 4, 5. So the unseen category
  // 9 gives id 0 and category 2 gives id 1, while 1000 takes the last id of feature 1 and -50,
  // below its cuts, the first.
  const QuantileCuts cuts = cuts_of(train);
  const std::uint32_t f1 = cuts.feature_offsets[1];
  const std::uint32_t f1_last = cuts.feature_offsets[2] - 1;
  const BinnedIndex x = BinnedIndex::build(other, cuts);
  EXPECT_EQ(ids(x.bins), (std::vector<std::uint32_t>{0, f1_last, 1, f1}));
}

TEST(BinnedIndex, BranchFreeCountEqualsSearchBin) {
  Rng rng = Rng::seed_from_u64(17);
  QuantileCuts cuts;
  cuts.feature_offsets = {0};
  // The counts lie on and around 16, 32 and 256 and beyond, so that a search by blocks meets full
  // blocks as well as a last block that is only partly filled.
  const std::uint64_t sizes[] = {1, 2, 15, 16, 17, 31, 32, 33, 255, 256, 257, 300, 513};
  for (std::uint64_t k : sizes) {
    std::vector<float> c;
    float v = static_cast<float>(rng.next_f64() * 10.0 - 5.0);
    for (std::uint64_t i = 0; i < k; ++i) {
      c.push_back(v);
      // About one cut in three is the very next float after the one before it, so a comparison
      // that is off by one step picks another bin.
      v = rng.below(3) == 0 ? std::nextafter(v, 1e30f) : v + static_cast<float>(rng.next_f64());
    }
    cuts.cut_values.insert(cuts.cut_values.end(), c.begin(), c.end());
    cuts.feature_offsets.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
    cuts.categorical.push_back(0);
  }
  // Cuts at a signed zero.
  for (const std::vector<float>& c : {std::vector<float>{-1.0f, 0.0f, 1.0f}, std::vector<float>{-0.0f, 2.0f}}) {
    // Both zeros are among the probes. They compare equal, so a search that told them apart by
    // their bits would part from search_bin at these cuts.
    cuts.cut_values.insert(cuts.cut_values.end(), c.begin(), c.end());
    cuts.feature_offsets.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
    cuts.categorical.push_back(0);
  }
  cuts.n_features = cuts.categorical.size();
  const FeatureSearches fs = FeatureSearches::build(cuts);
  for (std::uint64_t f = 0; f < cuts.n_features; ++f) {
    const auto c = cuts.feature_cuts(f);
    std::vector<float> probes = {-0.0f, 0.0f, -1e30f, 1e30f, kNaN,
                                 std::numeric_limits<float>::infinity()};
    // Each cut is probed together with its direct float neighbours, which shows on which side an
    // equal value falls.
    for (float x : c) {
      probes.push_back(x);
      probes.push_back(std::nextafter(x, -1e30f));
      probes.push_back(std::nextafter(x, 1e30f));
    }
    for (int i = 0; i < 2000; ++i) {
      // Spans from 1 below the first cut to 1 above the last, so values outside the cuts come up
      // too.
      probes.push_back(static_cast<float>(rng.next_f64() * (c.back() - c.front() + 2.0) + c.front() - 1.0));
    }
    for (float x : probes) {
      ASSERT_EQ(fs.bin(f, x), cuts.search_bin(f, x)) << "feature " << f << " value " << x;
    }
    if (!bin_rows_avx2_supported()) continue;
    // The AVX2 kernel over the probes as one feature of rows three cells
    // wide, in both id widths; the cells between stay untouched.
    const std::uint64_t n = probes.size();
    // The probes fill the middle column of a table three wide, so the pointers start at element 1
    // and the kernel steps by 3. The 7s would give a wrong bin if a neighbour were read instead.
    std::vector<float> in(3 * n, 7.0f);
    for (std::uint64_t r = 0; r < n; ++r) in[3 * r + 1] = probes[r];
    // All lists together have 1733 cuts, so ids fit 16 bits and none can equal the fill 0xABCD
    // (43981); a stray write to a neighbouring cell would therefore show.
    std::vector<std::uint16_t> out16(3 * n, 0xABCD);
    std::vector<std::uint32_t> out32(3 * n, 0xABCDEF);
    const FeatureSearch& search = fs.features[f];
    const float* blocks = fs.block_index.data() + search.block_offset;
    const float* padded = fs.padded_cuts.data() + search.padded_offset;
    const std::uint32_t m16 = bin_feature_rows_avx2(in.data() + 1, n, 3, search, blocks, padded, out16.data() + 1);
    const std::uint32_t m32 = bin_feature_rows_avx2(in.data() + 1, n, 3, search, blocks, padded, out32.data() + 1);
    // The kernel returns the largest id it wrote; this loop finds the same maximum from
    // search_bin.
    std::uint32_t top = 0;
    for (std::uint64_t r = 0; r < n; ++r) {
      const std::uint32_t want = cuts.search_bin(f, probes[r]);
      top = std::max(top, want);
      ASSERT_EQ(out16[3 * r + 1], want) << "feature " << f << " value " << probes[r];
      ASSERT_EQ(out32[3 * r + 1], want) << "feature " << f << " value " << probes[r];
      ASSERT_EQ(out16[3 * r], 0xABCD);
      ASSERT_EQ(out32[3 * r + 2], 0xABCDEFu);
    }
    EXPECT_EQ(m16, top);
    EXPECT_EQ(m32, top);
  }
}

TEST(BinnedIndex, SameIndexAtOneAndEightWorkers) {
  Rng rng = Rng::seed_from_u64(23);
  const std::size_t rows = 9000, cols = 11;
  std::vector<std::uint8_t> types(cols, 0);
  types[0] = 1;
  struct Case {
    const char* name;
    int missing_pct;
    bool csr;
    ColumnsKind kind;
  };
  const Case cases[] = {
      {"dense complete", 0, false, ColumnsKind::Full},
      {"dense with missing", 5, false, ColumnsKind::WithMissing},
      {"csr with missing", 20, true, ColumnsKind::WithMissing},
  };
  for (const Case& c : cases) {
    const auto values = random_values(rng, rows, cols, c.missing_pct);
    const DMatrix m = with_types(c.csr ? csr_of(values, rows, cols) : dense(values, rows, cols), types);
    const std::string bytes = testing::expect_same_at_1_and_8([&] { return index_bytes(index_of(m, 32)); });
    const BinnedIndex x = index_of(m, 32);
    EXPECT_EQ(index_bytes(x), bytes) << c.name;
    ASSERT_TRUE(x.columns.has_value()) << c.name;
    EXPECT_EQ(x.columns->kind, c.kind) << c.name;
    expect_rows_match_search(x, m);
    // The copy equals the one written feature block by feature block.
    FeatureColumns blocks;
    blocks.kind = ColumnsKind::WithMissing;
    blocks.ids.width = x.bins.width;
    // Filled with markers first because the blocks have entries only for cells that are present.
    // 16 bits are enough: 11 features of at most 32 bins give at most 352 ids.
    blocks.ids.u16.assign(rows * cols, kMissingBin16);
    const auto fob = x.cuts.feature_of_bins();
    const auto offsets = x.row_offsets_or_computed();
    for (std::uint64_t b = 0; b < (cols + kFeatureBlock - 1) / kFeatureBlock; ++b) {
      fill_feature_block(b, blocks, x.bins, offsets, fob);
    }
    EXPECT_TRUE(x.columns->local) << c.name;
    // The hand-filled copy is marked as having missing cells even for complete data; the ids still
    // agree because no marker is left over there.
    EXPECT_EQ(blocks.ids.u16, global_columns(x).ids.u16) << c.name;
  }
}

TEST(BinnedIndex, HessianWeightedCuts) {
  // Row 2 (value 3) has hessian 0: the streaming sketch drops it, the batch
  // sketch keeps it in the summary, where it becomes the top cut.
  const DMatrix m = dense({1, 2, 3}, 3, 1);
  const std::vector<GradientPair> g = {{0.1f, 1.0f}, {0.2f, 1.0f}, {0.3f, 0.0f}};
  struct Case {
    bool streaming;
    std::vector<float> cuts;
  };
  // The last cut comes from the largest value v that the sketch keeps, as (v + 1e-5f) + v: about
  // 4.00001 when 3 is dropped and about 6.00001 when it stays. The sum is written in float and in
  // this order because the comparison is exact.
  const Case cases[] = {
      {true, {2.0f, (2.0f + 1e-5f) + 2.0f}},
      {false, {3.0f, (3.0f + 1e-5f) + 3.0f}},
  };
  for (const Case& c : cases) {
    auto x = BinnedIndex::from_dmatrix(256, m, g, c.streaming);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->cuts.cut_values, c.cuts) << c.streaming;
    expect_rows_match_search(*x, m);
  }
  // With row weights the weight is hessian x row weight: a zero row weight
  // drops the row the same way.
  auto weighted = DMatrix::set_weights(dense({1, 2, 3}, 3, 1), std::vector<float>{1, 1, 0});
  ASSERT_TRUE(weighted.has_value());
  // With all hessians 1 the products are the row weights 1, 1, 0, the same numbers as the hessians
  // above, so the same two lists of cuts are expected.
  const std::vector<GradientPair> ones = {{0, 1}, {0, 1}, {0, 1}};
  EXPECT_EQ(BinnedIndex::from_dmatrix(256, *weighted, ones, true)->cuts.cut_values, cases[0].cuts);
  EXPECT_EQ(BinnedIndex::from_dmatrix(256, *weighted, ones, false)->cuts.cut_values, cases[1].cuts);
  // A gradient list shorter than the rows is an index assertion.
  EXPECT_THROW((void)BinnedIndex::from_dmatrix(256, m, std::span(g).first(2), true),
               error::InternalError);
}

TEST(BinnedIndex, HessianCutsAtOneAndEightWorkers) {
  Rng rng = Rng::seed_from_u64(31);
  const std::size_t rows = 12'000, cols = 7;
  const auto values = random_values(rng, rows, cols, 5);
  std::vector<GradientPair> g(rows);
  // About one row in five gets hessian 0, so the dropping of rows is also exercised when eight
  // workers share the sketch.
  for (auto& p : g) p = {0.0f, rng.below(5) == 0 ? 0.0f : static_cast<float>(rng.next_f64())};
  const DMatrix m = dense(values, rows, cols);
  for (bool streaming : {true, false}) {
    testing::expect_same_at_1_and_8([&] {
      auto x = BinnedIndex::from_dmatrix(64, m, g, streaming);
      EXPECT_TRUE(x.has_value());
      return index_bytes(*x);
    });
  }
}

// An index made from the kept rows of another index and the rows binned
// anew equals the index built from scratch, for every form build can give:
// full dense rows, rows with missing cells (dense and CSR), CSR rows stored
// out of column order, ids wider than 16 bits; one and eight workers; no
// leading rows, some, and every row.
TEST(BinnedIndexWithLeadingRows, EqualsTheIndexBuiltFromScratch) {
  struct Case {
    const char* name;
    std::size_t cols;
    double missing;
    bool csr;
    bool reversed;  // a third of the CSR rows stored in falling column order
    std::uint64_t max_bin;
  };
  const Case cases[] = {{"dense full", 25, 0.0, false, false, 256},   {"dense missing", 25, 0.2, false, false, 256},
                        {"csr missing", 25, 0.3, true, false, 256},   {"csr reversed", 25, 0.0, true, true, 256},
                        {"dense wide ids", 300, 0.0, false, false, 400}};
  for (const Case& c : cases) {
    Rng rng = Rng::seed_from_u64(31);
    // 300 columns of 400 rows allow up to 120,000 bins, past what 16-bit ids can hold; the check
    // of the width below confirms that the data gets there.
    const std::size_t n = c.cols > 100 ? 400 : 3000;
    const std::size_t added = 137;
    auto values_of = [&](std::size_t rows) {
      std::vector<float> v(rows * c.cols);
      for (float& x : v)
        x = rng.next_f64() < c.missing ? kNaN : static_cast<float>(std::round(rng.next_f64() * 2000.0) / 10.0);
      return v;
    };
    const std::vector<float> old_values = values_of(n);
    const std::vector<float> add_values = values_of(added);
    // Updated rows: every row of the old data but each seventh, then the
    // added rows.
    std::vector<std::uint32_t> kept;
    std::vector<float> new_values;
    for (std::size_t r = 0; r < n; ++r) {
      // Leaves out rows 3, 10, 17 and so on: of 3000 rows 2571 stay, and with the 137 added ones
      // the new matrix has 2708.
      if (r % 7 == 3) continue;
      kept.push_back(static_cast<std::uint32_t>(r));
      new_values.insert(new_values.end(), old_values.begin() + r * c.cols, old_values.begin() + (r + 1) * c.cols);
    }
    new_values.insert(new_values.end(), add_values.begin(), add_values.end());
    const std::size_t n_new = kept.size() + added;
    auto matrix = [&](const std::vector<float>& v, std::size_t rows) {
      if (!c.csr) return dense(v, rows, c.cols);
      std::vector<std::uint64_t> indptr{0};
      std::vector<std::uint32_t> idx;
      std::vector<float> vals;
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t begin = idx.size();
        for (std::size_t col = 0; col < c.cols; ++col) {
          if (std::isnan(v[r * c.cols + col])) continue;
          idx.push_back(static_cast<std::uint32_t>(col));
          vals.push_back(v[r * c.cols + col]);
        }
        // Reversed: the rows whose first value is a multiple of 3 (so the
        // same rows in both matrices).
        if (c.reversed && static_cast<int>(v[r * c.cols]) % 3 == 0) {
          // Columns and values are reversed together and only from the row's first entry, so each
          // value keeps its column and earlier rows stay as they are.
          std::reverse(idx.begin() + begin, idx.end());
          std::reverse(vals.begin() + begin, vals.end());
        }
        indptr.push_back(idx.size());
      }
      auto m = DMatrix::from_csr(indptr, idx, vals, c.cols);
      EXPECT_TRUE(m.has_value()) << testing::error_text(m);
      return std::move(*m);
    };
    const DMatrix old_data = matrix(old_values, n);
    const DMatrix new_data = matrix(new_values, n_new);
    // The cuts of the old data serve all indexes here, the one for the new matrix included. Rows
    // can only be taken over between indexes with the same cuts, since an id means nothing without
    // them.
    const QuantileCuts cuts = cuts_of(old_data, c.max_bin);
    for (const std::size_t workers : {std::size_t{1}, std::size_t{8}}) {
      testing::in_pool(workers, [&] {
        const BinnedIndex source = BinnedIndex::build(old_data, cuts);
        const BinnedIndex expected = BinnedIndex::build(new_data, cuts);
        if (c.cols > 100) {
          EXPECT_EQ(expected.bins.width, BinWidth::U32) << c.name;
        }
        // With 2571 kept rows the lengths are 0, 1285 and 2571; the remaining rows of the new
        // matrix are binned from their values.
        for (const std::size_t lead : {std::size_t{0}, kept.size() / 2, kept.size()}) {
          const std::span<const std::uint32_t> rows(kept.data(), lead);
          // Row i of the new matrix must be row rows[i] of the source for each leading row;
          // new_values was filled in the order of `kept` for this reason.
          const BinnedIndex made = BinnedIndex::with_leading_rows(source, rows, new_data);
          EXPECT_TRUE(made == expected) << c.name << ", " << workers << " workers, " << lead << " leading rows";
        }
        // Every row leading, none binned.
        const BinnedIndex all = BinnedIndex::with_leading_rows(expected, std::vector<std::uint32_t>([&] {
          std::vector<std::uint32_t> v(n_new);
          // The identity list: the index serves as its own source, so the result has to reproduce
          // it without binning a single value.
          for (std::size_t r = 0; r < n_new; ++r) v[r] = static_cast<std::uint32_t>(r);
          return v;
        }()), new_data);
        EXPECT_TRUE(all == expected) << c.name << ", " << workers << " workers, no row binned";
      });
    }
  }
}

}  // namespace
}  // namespace tarnvelde::data
