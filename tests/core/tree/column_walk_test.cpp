#include "tree/hist/column_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pool/sized.hpp"
#include "simd/mod.hpp"
#include "tree/hist/column_walk_avx2.hpp"
#include "tree/hist/column_walk_avx512.hpp"
#include "support/pool_run.hpp"
#include "tree/hist/walk.hpp"
#include "tree/hist_support.hpp"

namespace tarnvelde::tree::hist {
namespace {

using testing::hist::iota_rows;
using testing::hist::random_gradients;
using testing::hist::random_index;

using testing::in_pool;

using testing::failure_of;

// What build_histogram gave for a run before it read the copy: the serial
// walk below kParallelRows rows, else the row-chunked build.
Histogram by_rows(const data::BinnedIndex& b, std::span<const std::uint32_t> rows,
                  std::span<const GradientPair> g, std::size_t threads) {
  Histogram h(b.total_bins());
  if (rows.size() < kParallelRows) {
    walk_histogram(b, rows, g, h);
  } else {
    merge_partial_histograms(b, rows, g, h, threads);
  }
  return h;
}

// Runs read from the copy with missing markers give the serial walk's or
// the row-chunked build's sums bit for bit, for 16- and 32-bit copies, at
// every worker count, through build_histogram too.
TEST(ColumnWalk, RunsMatchTheRowWalksBitForBit) {
  struct Case {
    const char* name;
    std::size_t rows, cols;
    std::uint64_t max_bin;
    double missing;
    std::uint32_t levels;
    bool local;  // a copy of local bins: one byte, or two over 32-bit ids
  };
  const Case cases[] = {
      {"16-bit, 30% missing", 20'000, 9, 64, 0.3, 1000, true},
      {"16-bit, few levels", 12'000, 21, 256, 0.1, 5, true},
      {"16-bit, 255 levels", 12'000, 5, 1024, 0.1, 255, true},
      {"16-bit, 256 levels", 12'000, 5, 1024, 0.1, 256, false},
      {"32-bit, 10% missing", 9'000, 300, 256, 0.1, 100000, true},
      {"32-bit, 200 levels", 9'000, 400, 256, 0.1, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::BinnedIndex built = random_index(c.rows, c.cols, c.max_bin, c.missing, 7, c.levels);
    ASSERT_TRUE(has_missing_copy(built));
    EXPECT_EQ(built.bins.width, std::string(c.name).starts_with("32") ? data::BinWidth::U32
                                                                      : data::BinWidth::U16);
    ASSERT_EQ(built.columns->local, c.local);
    EXPECT_EQ(built.columns->local16, c.local && built.bins.width == data::BinWidth::U32 &&
                                          std::string(c.name).find("10%") != std::string::npos);
    // A local copy, and the same copy in global ids.
    std::vector<data::BinnedIndex> forms{built};
    if (c.local) {
      forms.push_back(built);
      forms.back().columns = data::global_columns(built);
    }
    for (const data::BinnedIndex& b : forms) {
    const auto g = random_gradients(c.rows, 11);
    const std::uint32_t n = static_cast<std::uint32_t>(c.rows);
    for (const auto& rows : {iota_rows(0, n), iota_rows(3, n - 2), iota_rows(100, 8291),
                             iota_rows(17, 8208), iota_rows(5, 6)}) {
      for (const std::size_t t : {1u, 3u, 8u}) {
        const Histogram want = by_rows(b, rows, g, t);
        Histogram out(b.total_bins(), HistogramBin{9.0, 9.0});
        in_pool(t, [&] { build_run_from_columns(b, rows[0], rows.size(), g, out, t); });
        EXPECT_EQ(testing::bytes_of(out), testing::bytes_of(want)) << rows.size() << " rows, " << t << " threads";
        Histogram via(b.total_bins(), HistogramBin{9.0, 9.0});
        in_pool(t, [&] { CpuHistogramBackend::instance().build_histogram(b, rows, g, via); });
        EXPECT_EQ(testing::bytes_of(via), testing::bytes_of(want)) << rows.size() << " rows, " << t << " threads";
      }
    }
    Histogram out(b.total_bins(), HistogramBin{9.0, 9.0});
    build_run_from_columns(b, 4, 0, g, out, 1);
    EXPECT_EQ(testing::bytes_of(out), testing::bytes_of(Histogram(b.total_bins())));
    }
  }
}

// Listed rows read from the copy give the serial walk's or the row-chunked
// build's sums bit for bit, in ascending or shuffled order, with or without
// their pairs in list order, for one- and two-byte local copies and global
// ones, at every worker count, through build_histogram too.
TEST(ColumnWalk, ListsMatchTheRowWalksBitForBit) {
  struct Case {
    const char* name;
    std::size_t rows, cols;
    std::uint64_t max_bin;
    double missing;
    std::uint32_t levels;
  };
  const Case cases[] = {
      {"one-byte local, 30% missing", 20'000, 9, 64, 0.3, 1000},
      {"16-bit global", 12'000, 5, 1024, 0.1, 256},
      {"two-byte local over 32-bit ids", 12'000, 300, 256, 0.1, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::BinnedIndex built = random_index(c.rows, c.cols, c.max_bin, c.missing, 7, c.levels);
    ASSERT_TRUE(has_missing_copy(built));
    EXPECT_EQ(built.columns->local16, c.cols == 300);
    std::vector<data::BinnedIndex> forms{built};
    if (built.columns->local) {
      forms.push_back(built);
      forms.back().columns = data::global_columns(built);
    }
    const auto g = random_gradients(c.rows, 11);
    const std::uint32_t n = static_cast<std::uint32_t>(c.rows);
    std::vector<std::vector<std::uint32_t>> lists;
    for (const double fraction : {0.8, 0.3}) {
      lists.push_back(testing::hist::random_rows(n, fraction, 13));
      lists.push_back(lists.back());
      std::sort(lists.back().begin(), lists.back().end());
    }
    for (const data::BinnedIndex& b : forms) {
      for (const auto& rows : lists) {
        std::vector<GradientPair> ordered;
        for (const std::uint32_t r : rows) ordered.push_back(g[r]);
        for (const std::size_t t : {1u, 3u, 8u}) {
          const Histogram want = by_rows(b, rows, g, t);
          for (const bool with_pairs : {false, true}) {
            const std::span<const GradientPair> pairs =
                with_pairs ? std::span<const GradientPair>(ordered) : std::span<const GradientPair>();
            Histogram out(b.total_bins(), HistogramBin{9.0, 9.0});
            if (rows.size() >= kParallelRows) {
              in_pool(t, [&] { build_list_from_columns(b, rows, g, pairs, out, t); });
              EXPECT_EQ(testing::bytes_of(out), testing::bytes_of(want))
                  << rows.size() << " rows, " << t << " threads, pairs " << with_pairs;
            }
            Histogram via(b.total_bins(), HistogramBin{9.0, 9.0});
            in_pool(t, [&] {
              CpuHistogramBackend::instance().build_histogram_ordered(b, rows, g, pairs, via);
            });
            EXPECT_EQ(testing::bytes_of(via), testing::bytes_of(want))
                << rows.size() << " rows, " << t << " threads, pairs " << with_pairs;
          }
        }
      }
    }
  }
  // A row past the index, and a row past the gradients when no pairs are
  // given.
  const data::BinnedIndex b = random_index(9'000, 3, 16, 0.2, 5);
  const auto g = random_gradients(9'000, 6);
  Histogram h(b.total_bins());
  std::vector<std::uint32_t> rows = iota_rows(0, 8'500);
  rows[4'000] = 9'000;
  EXPECT_NE(failure_of([&] { build_list_from_columns(b, rows, g, {}, h, 1); })
                .find("index out of bounds"),
            std::string::npos);
  rows[4'000] = 4'000;
  const auto short_g = random_gradients(8'000, 6);
  EXPECT_NE(failure_of([&] { build_list_from_columns(b, rows, short_g, {}, h, 1); })
                .find("index out of bounds"),
            std::string::npos);
}

TEST(ColumnWalk, Failures) {
  data::BinnedIndex b = random_index(9'000, 3, 16, 0.2, 5);
  ASSERT_TRUE(has_missing_copy(b));
  ASSERT_TRUE(b.columns->local);
  const auto g = random_gradients(9'000, 6);
  Histogram h(b.total_bins());
  const auto& off = b.cuts.feature_offsets;
  const std::uint32_t len1 = off[2] - off[1];
  // A cell of feature 1 holding the id just past its bins (local len1, or
  // feature 2's first global id), in the middle of a block and in the tail
  // past the last whole block of eight.
  for (const std::size_t row : {std::size_t{4321}, std::size_t{8'999}}) {
    data::BinnedIndex bad = b;
    bad.columns->local_ids[1 * 9'000 + row] = static_cast<std::uint8_t>(len1);
    data::BinnedIndex bad_global = b;
    bad_global.columns = data::global_columns(b);
    ASSERT_EQ(bad_global.columns->ids.width, data::BinWidth::U16);
    bad_global.columns->ids.u16[1 * 9'000 + row] = static_cast<std::uint16_t>(off[2]);
    for (const data::BinnedIndex* x : std::initializer_list<const data::BinnedIndex*>{&bad, &bad_global}) {
      EXPECT_EQ(failure_of([&] { build_run_from_columns(*x, 0, 9'000, g, h, 1); }),
                failure_of([&] { error::index_out_of_bounds(len1, len1); }))
          << row;
      const std::vector<std::uint32_t> all = iota_rows(0, 9'000);
      EXPECT_EQ(failure_of([&] { build_list_from_columns(*x, all, g, {}, h, 1); }),
                failure_of([&] { error::index_out_of_bounds(len1, len1); }))
          << row;
    }
  }
  EXPECT_NE(failure_of([&] { build_run_from_columns(b, 10, 8'991, g, h, 1); })
                .find("index out of bounds"),
            std::string::npos);
  Histogram short_h(b.total_bins() - 1);
  EXPECT_NE(failure_of([&] { build_run_from_columns(b, 0, 10, g, short_h, 1); })
                .find("histogram length must equal the binned index's bin count"),
            std::string::npos);
  data::BinnedIndex full = random_index(100, 3, 16, 0.0, 5);
  EXPECT_FALSE(has_missing_copy(full));
}

// The vector slot offsets of every width against their definition: a cell
// inside the feature's range [first, first + len) gives (cell - first) * 16,
// any other cell (len + j % 4) * 16, and the call is refused when such a
// cell is not the marker. Cells just below first and at first + len, the
// marker itself, and a bad cell in the last lane of the last vector.
template <class Id>
void check_cell_offsets(std::uint32_t first, std::uint32_t len, std::uint32_t marker) {
  std::vector<Id> col;
  for (std::uint32_t i = 0; i < len; ++i) col.push_back(static_cast<Id>(first + (i * 7) % len));
  while (col.size() % 16 != 0 || col.size() < 48) col.push_back(static_cast<Id>(marker));
  col[3] = static_cast<Id>(first);
  col[5] = static_cast<Id>(first + len - 1);
  col[9] = static_cast<Id>(marker);
  std::vector<std::uint32_t> want(col.size());
  for (std::size_t j = 0; j < col.size(); ++j) {
    const std::uint32_t local = static_cast<std::uint32_t>(col[j]) - first;
    want[j] = 16 * (local < len ? local : len + static_cast<std::uint32_t>(j % 4));
  }
  struct Kernel {
    const char* name;
    bool (*run)(const Id*, std::size_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*);
    bool available;
  };
  const Kernel kernels[] = {
      {"avx2", &detail::cell_offsets_avx2, simd::cpu_has_avx2_fma()},
      {"avx512", &detail::cell_offsets_avx512, simd::cpu_has_avx512()},
  };
  for (const Kernel& k : kernels) {
    if (!k.available) continue;
    std::vector<std::uint32_t> got(col.size(), 0xdeadbeef);
    ASSERT_TRUE(k.run(col.data(), col.size(), first, len, marker, got.data()))
        << k.name << " width " << sizeof(Id);
    EXPECT_EQ(got, want) << k.name << " width " << sizeof(Id);
    for (const std::uint64_t bad : {std::uint64_t{first} + len, std::uint64_t{first} - 1}) {
      if (bad == marker || bad > std::uint64_t{static_cast<Id>(-1)}) continue;
      std::vector<Id> damaged = col;
      damaged.back() = static_cast<Id>(bad);
      EXPECT_FALSE(k.run(damaged.data(), damaged.size(), first, len, marker, got.data()))
          << k.name << " width " << sizeof(Id) << " cell " << bad;
    }
  }
}

TEST(ColumnWalk, VectorSlotOffsets) {
  check_cell_offsets<std::uint8_t>(0, 37, 255);
  check_cell_offsets<std::uint8_t>(10, 200, 255);
  check_cell_offsets<std::uint16_t>(300, 256, 65535);
  check_cell_offsets<std::uint32_t>(70000, 256, 0xffffffffu);
  check_cell_offsets<std::uint32_t>(1, 5, 0xffffffffu);
}

TEST(ColumnWalk, FeaturesPerTask) {
  struct Case {
    std::uint64_t f;
    std::size_t t, want;
  };
  for (const Case& e : {Case{500, 8, 16}, Case{500, 2, 16}, Case{500, 6, 14}, Case{100, 8, 4}, Case{3, 8, 1},
                        Case{0, 8, 1}, Case{40, 0, 10}}) {
    EXPECT_EQ(column_features_per_task(e.f, e.t), e.want) << e.f << " " << e.t;
  }
}

}  // namespace
}  // namespace tarnvelde::tree::hist
