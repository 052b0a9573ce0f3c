/*
 * Checks RowBlock, which loads a range of rows from dense or CSR data and presents it for tree
 * walks. A load splits the range into full groups of kLanes rows, held as keys with one lane per
 * row, and a tail of leftover rows. What can be read depends on the form: Borrowed uses the
 * caller's floats, Owned keeps a copy with missing as NaN, and Wide answers single lookups. Reads
 * follow a load(), and their row numbers count from its start. expect_loaded compares a block with
 * the logical matrix.
 */
#include "tree/compact/row_block.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "support/matrices.hpp"
#include "support/test_support.hpp"
#include "tree/compact/layout.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::compact::row_block_test {
namespace {

using tarnvelde::testing::csr_matrix;
using tarnvelde::testing::dense_matrix;

using ::tarnvelde::testing::kNaN;
constexpr float kMarker = -999.0f;

// Values with NaN, both zeros, infinities' neighbours and the marker's
// neighbours, roughly a third of them missing.
std::vector<float> sample_values(std::size_t n_rows, std::size_t n_cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 8);
  std::uniform_real_distribution<float> real(-5.0f, 5.0f);
  std::vector<float> v(n_rows * n_cols);
  for (float& x : v) {
    // Of nine equally likely picks, three are NaN, three are special values and three are ordinary
    // numbers.
    switch (pick(rng)) {
      case 0:
      case 1:
      case 2: x = kNaN; break;
      case 3: x = -0.0f; break;
      case 4: x = 0.0f; break;
      // This is the float next to -999 on the side of zero. It must survive as a value, which a
      // marker test with a tolerance would not allow.
      case 5: x = -998.99994f; break;
      default: x = real(rng);
    }
  }
  return v;
}

std::string bits_of(std::span<const float> row) {
  std::string s;
  // All NaNs are folded into one pattern because each means missing, while -0.0 and 0.0 stay
  // distinct, which operator== would hide.
  for (float v : row) s += std::to_string(std::bit_cast<std::uint32_t>(std::isnan(v) ? kNaN : v)) + ' ';
  return s;
}

// Other exception types escape to the test. Without a failure the returned text equals no expected
// message, so the comparison fails.
std::string internal_failure_text(auto&& f) {
  try {
    f();
  } catch (const error::InternalError& e) {
    return e.message();
  }
  return "<no failure>";
}

// Expects the lane scratch and dense rows of `b` to be exactly those of rows
// [start, start + rows) of the logical matrix `values` (NaN = missing).
void expect_loaded(const RowBlock& b, const std::vector<float>& values, std::size_t n_cols,
                   std::size_t start, std::size_t rows) {
  // A partial group is left out: with 16 lanes, 257 rows give 16 groups and one tail row.
  const std::size_t groups = rows / kLanes;
  ASSERT_EQ(b.loaded_rows(), rows);
  ASSERT_EQ(b.groups(), groups);
  ASSERT_EQ(b.tail_rows(), rows % kLanes);
  ASSERT_EQ(b.lanes().size(), groups * kWordsPerFeature * n_cols);
  for (std::size_t i = 0; i < groups * kLanes; ++i) {
    for (std::size_t f = 0; f < n_cols; ++f) {
      const float v = values[(start + i) * n_cols + f];
      // The order is group, then feature, then lane. Writing W for kWordsPerFeature, with 5
      // columns and 16 lanes, row 17 and feature 2 is lane 1 of group 1, at word 1 * W * 5 + 2 * W
      // + 1.
      const std::size_t w = (i / kLanes) * kWordsPerFeature * n_cols + f * kWordsPerFeature + i % kLanes;
      ASSERT_EQ(b.lanes()[w], key(v)) << "row " << i << " feature " << f;
      // The second run holds the keys of the negated values, as negated splits compare them. NaN
      // stays NaN in the subtraction, so missing is 0 here too.
      ASSERT_EQ(b.lanes()[w + kLanes], key(0.0f - v)) << "row " << i << " feature " << f;
    }
  }
  // Borrowed floats are row-major throughout, so every row can be checked. Other blocks keep just
  // the tail in that shape.
  const std::size_t first_dense = b.form() == RowBlock::Form::Borrowed ? 0 : groups * kLanes;
  for (std::size_t i = first_dense; i < rows; ++i) {
    const auto row = b.dense_row(i);
    ASSERT_TRUE(row.has_value());
    const std::span<const float> want(values.data() + (start + i) * n_cols, n_cols);
    ASSERT_EQ(bits_of(*row), bits_of(want)) << "row " << i;
  }
}

TEST(RowBlockForm, FollowsStorageMarkerAndWidth) {
  const std::vector<float> narrow = sample_values(4, 3, 1);
  // Both matrices are entirely missing and differ in width alone, so the column count decides
  // their form.
  const std::vector<float> csr4096(4 * 4096, kNaN), csr4097(4 * 4097, kNaN);
  const data::DMatrix dense_nan = dense_matrix(narrow, 3, kNaN);
  const data::DMatrix dense_marker = dense_matrix(narrow, 3, kMarker);
  const data::DMatrix csr_narrow = csr_matrix(narrow, 3, true);
  data::DMatrix csr_at_limit = csr_matrix(csr4096, 4096, true);
  data::DMatrix csr_wide = csr_matrix(csr4097, 4097, true);

  using F = RowBlock::Form;
  struct Case {
    const char* name;
    data::RowSource source;
    F blocks;      // for_rows
    F dense_rows;  // for_dense_rows
  };
  // A NaN marker lets dense floats be used in place, while -999 must become NaN in a copy. Beyond
  // 4096 columns for_rows gives up the lane scratch, but for_dense_rows still owns its rows.
  const Case cases[] = {
      {"caller rows", data::RowSource::of(data::DenseBlock{narrow, 3}), F::Borrowed, F::Borrowed},
      {"dense, NaN marker", data::RowSource::of(dense_nan), F::Borrowed, F::Borrowed},
      {"dense, -999 marker", data::RowSource::of(dense_marker), F::Owned, F::Owned},
      {"csr, 3 columns", data::RowSource::of(csr_narrow), F::Owned, F::Owned},
      {"csr, 4096 columns", data::RowSource::of(csr_at_limit), F::Owned, F::Owned},
      {"csr, 4097 columns", data::RowSource::of(csr_wide), F::Wide, F::Owned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowBlock a = RowBlock::for_rows(c.source);
    const RowBlock b = RowBlock::for_dense_rows(c.source);
    EXPECT_EQ(a.form(), c.blocks);
    EXPECT_EQ(b.form(), c.dense_rows);
    EXPECT_EQ(a.n_cols(), c.source.n_cols());
    // Construction settles the form; the block stays empty until load().
    EXPECT_EQ(a.loaded_rows(), 0u);
    EXPECT_TRUE(a.lanes().empty());
  }
}

// Every form that has a lane scratch, over the same logical rows, loaded at
// several row counts and offsets: the keys sit lane-major, missing (NaN, the
// -999 marker, an absent CSR entry) is key 0 in both runs, and the tail is
// row-major with NaN for missing.
TEST(RowBlockLoad, LaneScratchAndTailRowsOfEveryForm) {
  constexpr std::size_t kCols = 5, kRows = 300;
  const std::vector<float> values = sample_values(kRows, kCols, 7);
  const data::DMatrix dense_nan = dense_matrix(values, kCols, kNaN);
  const data::DMatrix dense_marker = dense_matrix(values, kCols, kMarker);
  const data::DMatrix csr = csr_matrix(values, kCols, true);
  struct Source {
    const char* name;
    RowBlock block;
    RowBlock::Form form;
  };
  Source sources[] = {
      {"caller rows", RowBlock::borrowed(values, kCols), RowBlock::Form::Borrowed},
      {"dense NaN", RowBlock::for_rows(data::RowSource::of(dense_nan)), RowBlock::Form::Borrowed},
      {"dense -999", RowBlock::for_rows(data::RowSource::of(dense_marker)), RowBlock::Form::Owned},
      {"csr", RowBlock::for_rows(data::RowSource::of(csr)), RowBlock::Form::Owned},
  };
  // The counts cover no rows, a tail alone, one exact group, one row over, and 16 groups with and
  // without a tail. Starts such as 3 and 1 fall inside a group of the source, so groups must be
  // counted from the start row.
  const std::pair<std::size_t, std::size_t> loads[] = {{0, 0}, {0, 15}, {3, 16}, {1, 17}, {40, 257}, {0, 256}, {299, 1}};
  for (Source& s : sources) {
    ASSERT_EQ(s.block.form(), s.form) << s.name;
    for (const auto& [start, rows] : loads) {
      SCOPED_TRACE(std::string(s.name) + " start " + std::to_string(start) + " rows " + std::to_string(rows));
      // One block takes all loads in turn, so going from 257 rows to 256 and then to 1 also checks
      // that its sizes shrink.
      s.block.load(start, rows);
      EXPECT_EQ(s.block.start(), start);
      expect_loaded(s.block, values, kCols, start, rows);
      if (s.form == RowBlock::Form::Owned) {
        EXPECT_EQ(s.block.tail().size(), (rows % kLanes) * kCols);
      }
    }
  }
}

TEST(RowBlockLoad, ZerosShareOneKeyAndMissingIsKeyZero) {
  // One group: lane 0 -0.0, lane 1 +0.0, lane 2 NaN, lane 3 the marker.
  std::vector<float> values(16, 1.0f);
  values[0] = -0.0f;
  values[1] = 0.0f;
  values[2] = kNaN;
  const data::DMatrix m = dense_matrix(values, 1, kMarker);  // NaN stored as -999
  RowBlock b = RowBlock::for_rows(data::RowSource::of(m));
  ASSERT_EQ(b.form(), RowBlock::Form::Owned);
  b.load(0, 16);
  const auto lanes = b.lanes();
  EXPECT_EQ(lanes[0], 0x80000000u);
  EXPECT_EQ(lanes[1], 0x80000000u);
  EXPECT_EQ(lanes[16], 0x80000000u);
  EXPECT_EQ(lanes[17], 0x80000000u);
  // Had the stored -999 been keyed as a number, the second run would hold the large key of 999
  // instead of 0.
  EXPECT_EQ(lanes[2], 0u);
  EXPECT_EQ(lanes[18], 0u);
  EXPECT_EQ(lanes[3], 0xbf800000u);   // key(1.0)
  EXPECT_EQ(lanes[19], 0x407fffffu);  // key(-1.0)
}

// A reload with fewer rows, and sparser rows, shows exactly what a fresh
// block loaded the same way shows: nothing of the first load remains.
TEST(RowBlockLoad, ReloadLeavesNothingOfTheEarlierLoad) {
  constexpr std::size_t kCols = 4, kRows = 64;
  std::vector<float> values = sample_values(kRows, kCols, 11);
  for (std::size_t r = 0; r < 32; ++r) {  // dense first half, all-missing rows later
    for (std::size_t c = 0; c < kCols; ++c) values[r * kCols + c] = static_cast<float>(r + c);
  }
  for (std::size_t r = 40; r < kRows; ++r) {
    for (std::size_t c = 0; c < kCols; ++c) values[r * kCols + c] = kNaN;
  }
  const data::DMatrix dense_marker = dense_matrix(values, kCols, kMarker);
  const data::DMatrix csr = csr_matrix(values, kCols, true);
  for (const data::DMatrix* m : {&dense_marker, &csr}) {
    RowBlock reused = RowBlock::for_rows(data::RowSource::of(*m));
    // These 47 rows make two groups and 15 tail rows. The next 19 make one group and 3, so both
    // parts must shrink.
    reused.load(0, 47);
    // Rows 40 to 58 are all missing. A CSR row without entries has nothing to write over old keys,
    // so values of rows 0 to 15 would show through if the scratch were not reset.
    reused.load(40, 19);
    RowBlock fresh = RowBlock::for_rows(data::RowSource::of(*m));
    fresh.load(40, 19);
    EXPECT_EQ(testing::bytes_of(std::vector<std::uint32_t>(reused.lanes().begin(), reused.lanes().end())),
              testing::bytes_of(std::vector<std::uint32_t>(fresh.lanes().begin(), fresh.lanes().end())));
    EXPECT_EQ(bits_of(reused.tail()), bits_of(fresh.tail()));
    expect_loaded(reused, values, kCols, 40, 19);
  }
  RowBlock borrowed = RowBlock::borrowed(values, kCols);
  borrowed.load(0, 64);
  borrowed.load(40, 20);
  expect_loaded(borrowed, values, kCols, 40, 20);
}

TEST(RowBlockLoad, RangeBeyondTheSourceFails) {
  const std::vector<float> values = sample_values(20, 2, 3);
  const data::DMatrix dense_marker = dense_matrix(values, 2, kMarker);
  const data::DMatrix csr = csr_matrix(values, 2, true);
  RowBlock blocks[] = {RowBlock::borrowed(values, 2),
                       RowBlock::for_rows(data::RowSource::of(dense_marker)),
                       RowBlock::for_rows(data::RowSource::of(csr))};
  for (RowBlock& b : blocks) {
    // Rows 5 to 20 are requested and the last valid index is 19, so the text names 20, the first
    // one outside.
    EXPECT_EQ(internal_failure_text([&] { b.load(5, 16); }), "index out of bounds: the len is 20 but the index is 20");
    // A start past the end fails even when no rows are requested.
    EXPECT_EQ(internal_failure_text([&] { b.load(21, 0); }), "index out of bounds: the len is 20 but the index is 21");
    // 4 + 16 ends exactly at the source's 20 rows. The failed loads before it must leave the block
    // usable.
    EXPECT_NO_THROW(b.load(4, 16));
  }
}

TEST(RowBlockDenseRow, OwnedRefusesLaneRowsWideHasNone) {
  constexpr std::size_t kRows = 20;
  const std::vector<float> values = sample_values(kRows, 4097, 5);
  const data::DMatrix wide_csr = csr_matrix(values, 4097, true);
  RowBlock owned = RowBlock::for_dense_rows(data::RowSource::of(wide_csr));
  ASSERT_EQ(owned.form(), RowBlock::Form::Owned);
  // 18 rows make one group, rows 0 to 15, and the tail rows 16 and 17. Row 15 exists only as keys,
  // so reading it as floats is an internal failure and not an empty result.
  owned.load(2, 18);
  EXPECT_EQ(internal_failure_text([&] { (void)owned.dense_row(15); }),
            "row-major access to a lane-major scratch row");
  ASSERT_TRUE(owned.dense_row(17).has_value());
  // Loaded row 17 is source row 2 + 17 = 19.
  EXPECT_EQ(bits_of(*owned.dense_row(17)), bits_of(std::span<const float>(values).subspan(19 * 4097, 4097)));

  RowBlock wide = RowBlock::for_rows(data::RowSource::of(wide_csr));
  ASSERT_EQ(wide.form(), RowBlock::Form::Wide);
  wide.load(2, 18);
  // Here an empty optional is the normal answer, even though rows are loaded.
  EXPECT_FALSE(wide.dense_row(0).has_value());
  EXPECT_TRUE(wide.lanes().empty());
}

TEST(RowBlockWideValue, LooksUpEntriesAndReadsEverythingElseAsMissing) {
  constexpr std::size_t kCols = 5000, kRows = 3;
  std::vector<float> values(kRows * kCols, kNaN);
  values[0 * kCols + 7] = 1.5f;
  values[0 * kCols + 4999] = -0.0f;
  values[1 * kCols + 0] = -2.0f;  // row 1 stores its columns descending
  values[1 * kCols + 4096] = 3.0f;
  const data::DMatrix m = csr_matrix(values, kCols, true);
  RowBlock b = RowBlock::for_rows(data::RowSource::of(m));
  ASSERT_EQ(b.form(), RowBlock::Form::Wide);
  // Block row 0 is now matrix row 1, and block row 2 would be matrix row 3, past the last one.
  b.load(1, 2);
  EXPECT_EQ(b.wide_value(0, 0), -2.0f);
  EXPECT_EQ(b.wide_value(0, 4096), 3.0f);
  EXPECT_TRUE(std::isnan(b.wide_value(0, 7)));     // absent
  EXPECT_TRUE(std::isnan(b.wide_value(1, 7)));     // an empty row
  EXPECT_TRUE(std::isnan(b.wide_value(2, 0)));     // beyond the matrix's rows
  EXPECT_TRUE(std::isnan(b.wide_value(0, 5000)));  // beyond its columns
  // The load moves block row 0 to matrix row 0, so column 7, missing a moment ago, now reads 1.5.
  b.load(0, 1);
  EXPECT_EQ(b.wide_value(0, 7), 1.5f);
  // Compared by bits because -0.0 == 0.0 holds, and the lookup must keep the sign.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(b.wide_value(0, 4999)), 0x80000000u);
}

}  // namespace
}  // namespace tarnvelde::tree::compact::row_block_test
