/*
 * Checks histogram building by comparing it, mostly byte for byte, with sums formed by a plain
 * loop over the rows. Random indexes, gradients and row lists come from fixed seeds; the loop
 * gives the expected bins, and the same input then goes through the serial walk, the
 * feature-parallel build, the row-chunked build and the backend that chooses among them.
 * Floating-point addition depends on order, so equal bytes show that a build kept the required
 * order. Output buffers are often filled with odd values first, to tell overwriting from adding.
 * Further tests pin the planning arithmetic, the failure messages and the subtraction of one
 * histogram from another.
 */
#include "tree/hist/mod.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pool/sized.hpp"
#include "support/pool_run.hpp"
#include "rng/rng.hpp"
#include "tree/hist/walk.hpp"
#include "tree/hist_support.hpp"

namespace tarnvelde::tree::hist {
namespace {

using testing::hist::for_each_entry;
using testing::hist::iota_rows;
using testing::hist::random_gradients;
using testing::hist::random_index;
using testing::hist::random_rows;

// Rows added bin by bin in list order: the order every walk must keep.
Histogram reference(const data::BinnedIndex& b, std::span<const std::uint32_t> rows,
                    std::span<const GradientPair> g) {
  // The bins start at zero, so the result holds the sums of these rows alone and an empty list
  // gives all zeros.
  Histogram h(b.total_bins());
  for (const std::uint32_t r : rows) {
    for_each_entry(b, r, [&](std::uint32_t id) {
      // Each float is widened to double before it is added. Adding in float, or in another row
      // order, would round differently and break the byte comparisons built on this function.
      h[id].grad_sum += static_cast<double>(g[r].grad);
      h[id].hess_sum += static_cast<double>(g[r].hess);
    });
  }
  return h;
}

// Comparing bytes is stricter than comparing doubles: it tells -0.0 from 0.0, and it lets a NaN
// match the same NaN, which == never does.
std::string bytes(const Histogram& h) { return testing::bytes_of(h); }

using testing::in_pool;

using testing::failure_of;

// The shape of one random index; the fields after the name go to random_index. A case needs well
// over 15 rows, because the layout test takes its run from row 10 up to 5 rows before the end.
struct IndexCase {
  const char* name;
  std::size_t rows, cols;
  std::uint64_t max_bin;
  double missing;
  std::uint32_t levels;
};

// Two of these names are also compared as strings in the layout test, "32-bit ids" and "sparse,
// grouped rows (20 x 256 bins)". Renaming either one here alone would silently drop its extra
// checks. The 32-bit case relies on its size: 300 features of up to 256 bins can reach 76,800 ids,
// more than the 65,536 that 16 bits can number.
const IndexCase kIndexCases[] = {
    {"dense, 6 features", 3000, 6, 64, 0.0, 1000},
    {"dense, 1 feature", 500, 1, 64, 0.0, 1000},
    {"dense, 40 features (no fixed-count kernel)", 1200, 40, 16, 0.0, 1000},
    {"dense, grouped rows (20 x 256 bins)", 2500, 20, 256, 0.0, 1000},
    {"sparse with feature-major copy", 2000, 7, 32, 0.3, 1000},
    {"very sparse", 2000, 9, 32, 0.8, 1000},
    {"sparse, grouped rows (20 x 256 bins)", 15000, 20, 256, 0.3, 1000},
    {"32-bit ids", 300, 300, 256, 0.0, 100000},
    {"dense, 256 levels (widest one-byte copy)", 3000, 5, 1024, 0.0, 256},
    {"dense, 257 levels (two-byte copy)", 3000, 5, 1024, 0.0, 257},
    {"dense, 70 x 256 bins (grouped complete rows)", 1500, 70, 256, 0.0, 1000},
};

// The serial walk in every layout, and the feature-parallel walks, give the
// list-order sums bit for bit.
// The run check answers alike on one worker and on the pool (lists from
// kParallelRunCheckRows rows are read in chunks there), wherever a list
// breaks the run.
TEST(HistRunCheck, LongListsBreakingAnywhere) {
  // Longer than kParallelRunCheckRows by over a chunk, so the pool reads the list in chunks and
  // there is still a tail beyond that threshold.
  const std::size_t n = kParallelRunCheckRows + kRunCheckChunkRows + 77;
  struct Case {
    const char* name;
    std::size_t at;      // entry changed; n: none
    std::uint32_t delta; // added to that entry
    bool want;
  };
  // No case changes the last entry, so the first and last values look like a run's every time and
  // the break has to be found inside. Adding 0xFFFFFFFF wraps modulo 2^32 and so subtracts one:
  // the entry 40 + at becomes 39 + at, a duplicate of the one before it.
  const Case cases[] = {
      {"run", n, 0, true},
      {"second entry", 1, 1, false},
      {"first block's end", 255, 1, false},
      {"a later chunk", kRunCheckChunkRows + 3, 5, false},
      {"the last full chunk's end", kParallelRunCheckRows - 1, 1, false},
      {"the tail", n - 2, 1, false},
      {"wraps back", kRunCheckChunkRows, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> rows = iota_rows(40, static_cast<std::uint32_t>(40 + n));
    // An `at` of n is past the list and leaves the run whole.
    if (c.at < n) rows[c.at] += c.delta;
    for (const std::size_t t : {1u, 3u, 8u}) {
      // Starts as the wrong answer, so the case also fails if the lambda never runs.
      bool got = !c.want;
      in_pool(t, [&] { got = is_one_run(rows); });
      EXPECT_EQ(got, c.want) << c.name << ", " << t << " workers";
    }
  }
  // The last entry alone decides a list that cannot end where a run would.
  const std::vector<std::uint32_t> short_end = {5, 6, 8};
  // A run of three entries from 5 would end at 7, not 8.
  EXPECT_FALSE(is_one_run(short_end));
  // One entry, and no entry at all, both count as a run.
  EXPECT_TRUE(is_one_run(std::vector<std::uint32_t>{7}));
  EXPECT_TRUE(is_one_run(std::vector<std::uint32_t>{}));
}

// For each index shape the plain loop gives the wanted bins once per row list. The same rows are
// then walked with the feature-major copy, without it, with global ids, with one-byte rows and
// with the pairs in list order, and each result must match byte for byte. The feature-parallel
// build joins in only where every row is full.
TEST(HistWalk, LayoutsAgreeBitForBitWithListOrder) {
  for (const auto& c : kIndexCases) {
    SCOPED_TRACE(c.name);
    const data::BinnedIndex b = random_index(c.rows, c.cols, c.max_bin, c.missing, 7, c.levels);
    const auto g = random_gradients(c.rows, 11);
    // The run begins after row 0 and stops before the last row, so a walk that ignored its start
    // or end would give other sums.
    const auto run = iota_rows(10, static_cast<std::uint32_t>(c.rows - 5));
    // These rows are shuffled as well as thinned out, so a walk that visited them in ascending
    // order would be likely to round differently.
    const auto scattered = random_rows(static_cast<std::uint32_t>(c.rows), 0.6, 3);
    data::BinnedIndex no_copy = b;
    // Without the copy the walk has only the row-major bins to read.
    no_copy.columns.reset();
    // A one-byte copy also as the copy in global ids it stands for.
    data::BinnedIndex global = b;
    if (b.columns && b.columns->local) global.columns = data::global_columns(b);
    // One-byte row-major ids where every row is full and every feature
    // fits them; the global form otherwise.
    const data::BinnedIndex one_byte = random_index(c.rows, c.cols, c.max_bin, c.missing, 7,
                                                    c.levels, data::RowIdForm::LocalWhenFits);
    // The && matters: an index with missing cells may have no feature-major copy, so `columns` is
    // read only when every row is full.
    EXPECT_EQ(one_byte.local_rows, b.all_rows_full && b.columns->local);
    data::BinnedIndex one_byte_no_copy = one_byte;
    one_byte_no_copy.columns.reset();
    // Makes sure this case really gets 32-bit row ids, so that it keeps testing the width it is
    // named for.
    if (std::string(c.name) == "32-bit ids") {
      EXPECT_EQ(b.bins.width, data::BinWidth::U32);
    }
    if (std::string(c.name) == "sparse, grouped rows (20 x 256 bins)") {
      EXPECT_FALSE(b.all_rows_full);
      EXPECT_TRUE(b.entries_ascending);
      // These checks hold the case to the path it is meant for. With 15,000 rows the scattered
      // list has about 9,000, the figure compared with two row blocks; shrinking the case could
      // leave too few blocks.
      EXPECT_GT(b.total_bins(), kFloatGroupBins);
      // Several row blocks, the last one partial.
      EXPECT_GT(c.rows * 6 / 10, 2 * kSparseRowBlock);
      EXPECT_NE(c.rows % kSparseRowBlock, 0u);
    }
    for (const auto* rows : {&run, &scattered}) {
      const Histogram want = reference(b, *rows, g);
      Histogram h(b.total_bins());
      walk_histogram(b, *rows, g, h);
      EXPECT_EQ(bytes(h), bytes(want));
      Histogram h2(b.total_bins());
      walk_histogram(no_copy, *rows, g, h2);
      EXPECT_EQ(bytes(h2), bytes(want));
      Histogram h4(b.total_bins());
      walk_histogram(global, *rows, g, h4);
      EXPECT_EQ(bytes(h4), bytes(want));
      // The pairs carried in list order, and the integer walk, in every row form.
      std::vector<GradientPair> ordered;
      // Entry i is the pair of the i-th listed row, not of row i.
      for (const std::uint32_t r : *rows) ordered.push_back(g[r]);
      // Unlike `ordered`, this is indexed by row id and covers all rows of the index.
      std::vector<std::int32_t> packed(c.rows);
      // Gives fixed values of both signs without a generator. The product is formed in 64 bits,
      // shifted, then cut to 32: row 1 gives 10368889, and from row 208 the top bit is set for the
      // first time, which makes the value negative.
      for (std::size_t r = 0; r < c.rows; ++r)
        packed[r] = static_cast<std::int32_t>((r * 2654435761u) >> 8);
      std::vector<std::int32_t> want_q(b.total_bins());
      // The wanted integer sums come from the walk over b itself, so the loop below checks that
      // the row forms agree with one another.
      walk_histogram_quantized(b, *rows, packed, want_q);
      // The cast gives all three pointers one type; with the non-const one left as it is, the
      // braced list would not compile.
      for (const data::BinnedIndex* x : {&b, &one_byte, static_cast<const data::BinnedIndex*>(&one_byte_no_copy)}) {
        Histogram h5(b.total_bins());
        walk_histogram(*x, *rows, g, h5);
        EXPECT_EQ(bytes(h5), bytes(want)) << "one-byte rows " << x->local_rows;
        Histogram h6(b.total_bins());
        walk_histogram(*x, *rows, g, h6, ordered);
        EXPECT_EQ(bytes(h6), bytes(want)) << "ordered, one-byte rows " << x->local_rows;
        std::vector<std::int32_t> q(b.total_bins());
        walk_histogram_quantized(*x, *rows, packed, q);
        EXPECT_EQ(q, want_q) << "one-byte rows " << x->local_rows;
      }
      if (b.all_rows_full) {
        // The list-order sums the first task forms beside its bins.
        HistogramBin want_totals;
        for (const std::uint32_t r : *rows) {
          want_totals.grad_sum += static_cast<double>(g[r].grad);
          want_totals.hess_sum += static_cast<double>(g[r].hess);
        }
        for (const std::size_t t : {1u, 3u, 8u}) {
          // The run is passed as a half-open range, hence back() + 1; the shuffled rows have to go
          // as a list.
          const RowSelection sel = rows == &run
                                       ? RowSelection::range(run.front(), run.back() + 1)
                                       : RowSelection::of_list(*rows);
          for (const data::BinnedIndex* x : {&b, static_cast<const data::BinnedIndex*>(&global)}) {
            // Bins and totals start with values that must vanish: a build that added to them
            // instead of overwriting would fail here.
            Histogram h3(b.total_bins(), HistogramBin{1.0, 2.0});
            HistogramBin totals{3.0, 4.0};
            in_pool(t, [&] { build_feature_parallel(*x, sel, g, h3, t, &totals); });
            EXPECT_EQ(bytes(h3), bytes(want)) << "threads " << t << " local " << x->columns->local;
            // Wrapping the single pair in a histogram lets `bytes` compare it too.
            EXPECT_EQ(bytes(Histogram{totals}), bytes(Histogram{want_totals})) << "threads " << t;
          }
        }
      }
    }
  }
}

// The feature-parallel build in row blocks (from kFeatureParallelBlockThreads
// workers, twice as many tasks) gives the bins and totals of the unblocked
// walk bit for bit: blocks of one row, of odd lengths and with a short last
// block, over runs and lists, one-byte local, global and two-byte copies,
// one feature to more than the tasks.
TEST(HistWalk, BlockedFeatureParallelBuildKeepsListOrderSums) {
  struct Case {
    const char* name;
    std::size_t rows, cols;
    std::uint64_t max_bin;
    std::uint32_t levels;
  };
  // The row counts are chosen to divide badly. With 1003 rows the run covers rows 3 to 1000, which
  // is 998 rows: blocks of 7 make 142 full ones and a last block of 4, and blocks of 500 leave
  // 498. The last case has 257 levels, one more than a byte can number.
  const Case cases[] = {
      {"1 feature", 1003, 1, 64, 1000},
      {"3 features", 1003, 3, 64, 1000},
      {"9 features", 777, 9, 32, 1000},
      {"28 features", 1501, 28, 256, 1000},
      {"two-byte copy", 901, 5, 1024, 257},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::BinnedIndex b = random_index(c.rows, c.cols, c.max_bin, 0.0, 5, c.levels);
    ASSERT_TRUE(b.columns.has_value());
    data::BinnedIndex global = b;
    if (b.columns->local) global.columns = data::global_columns(b);
    const auto g = random_gradients(c.rows, 9);
    const auto run = iota_rows(3, static_cast<std::uint32_t>(c.rows - 2));
    const auto scattered = random_rows(static_cast<std::uint32_t>(c.rows), 0.7, 4);
    for (const auto* rows : {&run, &scattered}) {
      const Histogram want = reference(b, *rows, g);
      HistogramBin want_totals;
      for (const std::uint32_t r : *rows) {
        want_totals.grad_sum += static_cast<double>(g[r].grad);
        want_totals.hess_sum += static_cast<double>(g[r].hess);
      }
      const RowSelection sel = rows == &run ? RowSelection::range(run.front(), run.back() + 1)
                                            : RowSelection::of_list(*rows);
      for (const data::BinnedIndex* x : {&b, static_cast<const data::BinnedIndex*>(&global)}) {
        for (const std::size_t t : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kFeatureParallelBlockThreads,
                                    std::size_t{5}, std::size_t{8}}) {
          // A block of rows->size() holds the whole list, so the same totals are also checked with
          // no split between rows.
          for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64},
                                          std::size_t{500}, rows->size(), std::size_t{0}}) {
            Histogram h(b.total_bins(), HistogramBin{1.0, -2.0});
            HistogramBin totals{3.0, 4.0};
            in_pool(t, [&] { build_feature_parallel(*x, sel, g, h, t, &totals, block); });
            EXPECT_EQ(bytes(h), bytes(want))
                << (rows == &run ? "run" : "list") << ", " << t << " workers, blocks of " << block;
            EXPECT_EQ(bytes(Histogram{totals}), bytes(Histogram{want_totals}))
                << (rows == &run ? "run" : "list") << ", " << t << " workers, blocks of " << block;
          }
        }
      }
    }
  }
}

TEST(HistWalk, BlockedFeatureParallelBuildReportsABadCellAtAnyWorkerCount) {
  // A cell outside its feature's bins deep in the rows: the walker of its
  // block fails, and the other workers finish without waiting for its task.
  data::BinnedIndex b = random_index(3001, 11, 16, 0.0, 6);
  // The next line writes to the one-byte ids, so the copy must exist in exactly that form.
  ASSERT_TRUE(b.columns.has_value() && b.columns->local && !b.columns->local16);
  // The copy is stored feature by feature, so this is row 2500 of feature 7, at 7 * 3001 + 2500 =
  // 23507. The index is built with max_bin 16, which puts 200 far past the feature's bins. In
  // blocks of 999 rows the cell lies in the third, so good blocks come before it.
  b.columns->local_ids[7 * b.n_rows + 2500] = 200;
  const auto g = random_gradients(b.n_rows, 3);
  for (const std::size_t t : {std::size_t{4}, std::size_t{8}}) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{64}, std::size_t{999}}) {
      Histogram h(b.total_bins());
      // The failure has to come out of the pool with its message. A worker left waiting for the
      // failed task would show up as a test that never ends, not as a failed expectation.
      EXPECT_NE(failure_of([&] {
                  in_pool(t, [&] {
                    build_feature_parallel(b, RowSelection::range(0, static_cast<std::uint32_t>(b.n_rows)), g,
                                           h, t, nullptr, block);
                  });
                }).find("index out of bounds"),
                std::string::npos)
          << t << " workers, blocks of " << block;
    }
  }
}

TEST(HistWalk, ExtendsWhatTheBinsHoldAndEmptyListLeavesThem) {
  const data::BinnedIndex b = random_index(100, 3, 16, 0.0, 1);
  const auto g = random_gradients(100, 2);
  // Nonzero starting sums show that the walk adds to the bins, where the builds overwrite them.
  Histogram h(b.total_bins(), HistogramBin{0.5, 0.25});
  const Histogram before = h;
  walk_histogram(b, {}, g, h);
  EXPECT_EQ(bytes(h), bytes(before));
  const auto rows = iota_rows(0, 100);
  walk_histogram(b, rows, g, h);
  Histogram fresh(b.total_bins());
  walk_histogram(b, rows, g, fresh);
  for (std::size_t k = 0; k < h.size(); ++k) {
    // The 0.5 goes in first on one side and last on the other, yet equality is exact. Floats carry
    // 24 significant bits and doubles 53, so a hundred gradients of similar size add up without
    // rounding. Many more rows or a much wider range of gradients could need a tolerance here.
    EXPECT_EQ(h[k].grad_sum, 0.5 + fresh[k].grad_sum);
  }
}

TEST(HistWalk, Assertions) {
  const data::BinnedIndex b = random_index(50, 4, 16, 0.0, 1);
  const auto g = random_gradients(50, 2);
  Histogram short_h(b.total_bins() - 1);
  // The row list is empty on purpose: the length is checked even when there is nothing to add.
  EXPECT_NE(failure_of([&] { walk_histogram(b, {}, g, short_h); })
                .find("histogram length must equal the binned index's bin count"),
            std::string::npos);
  Histogram h(b.total_bins());
  // Row 3 is valid and 50 is one past the last of 50 rows, so the bad id is met after a good one.
  const std::vector<std::uint32_t> bad{3, 50};
  EXPECT_NE(failure_of([&] { walk_histogram(b, bad, g, h); }).find("index out of bounds"),
            std::string::npos);

  auto views = feature_bin_ranges(b, std::span<HistogramBin>(h), 1);
  // Nine copies of one view share the same bins, which is enough here because only their number is
  // being tested. Counts of 0 and 9 lie just outside the permitted one to eight.
  const std::vector<FeatureBinRange> nine(9, views[0]);
  for (const std::size_t k : {0u, 9u}) {
    EXPECT_EQ(failure_of([&] {
                walk_feature_group(std::span(nine).first(k), 0, *b.columns, b.n_rows,
                                   RowSelection::range(0, 1), g);
              }),
              "callers pass one to eight features");
  }
  const std::vector<std::uint32_t> at_end{50};
  EXPECT_NE(failure_of([&] {
              walk_feature_group(std::span(views).first(1), 0, *b.columns, b.n_rows,
                                 RowSelection::of_list(at_end), g);
            }).find("index out of bounds"),
            std::string::npos);

  // A damaged feature-major copy: an id outside its feature's range in the
  // middle of a long run is reported as the index it would have taken.
  {
    data::BinnedIndex big = random_index(5000, 3, 16, 0.0, 5);
    // Global ids number the bins of the whole histogram, so a wrong one can still be a valid bin
    // of another feature. That is why each id must be checked against its own feature's range.
    big.columns = data::global_columns(big);
    const auto g5 = random_gradients(5000, 6);
    Histogram hb(big.total_bins());
    auto vb = feature_bin_ranges(big, std::span<HistogramBin>(hb), 1);
    const std::uint64_t f1_len = vb[1].bins.size();
    // Slot 1 * 5000 + 3000 is row 3000 of feature 1. The new id is the first one after that
    // feature's bins, so its local index equals f1_len, the smallest that is out of range.
    big.columns->ids.u16[1 * 5000 + 3000] = static_cast<std::uint16_t>(vb[1].first_bin + f1_len);
    // The wanted text comes from raising the same error directly, so the test does not depend on
    // its wording.
    const std::string want =
        failure_of([&] { error::index_out_of_bounds(f1_len, f1_len); });
    EXPECT_EQ(failure_of([&] {
                walk_feature_group(std::span(vb), 0, *big.columns, big.n_rows,
                                   RowSelection::range(0, 5000), g5);
              }),
              want);
    // Below the feature's first id, the wrapped local index is reported.
    big.columns->ids.u16[1 * 5000 + 3000] = static_cast<std::uint16_t>(vb[1].first_bin - 1);
    EXPECT_EQ(failure_of([&] {
                // The views now start at feature 1, so the feature number passed beside them is 1
                // as well. Rows 2100 to 3999 still take in the damaged row 3000.
                walk_feature_group(std::span(vb).subspan(1, 2), 1, *big.columns, big.n_rows,
                                   RowSelection::range(2100, 4000), g5);
              }),
              failure_of([&] {
                error::index_out_of_bounds(static_cast<std::size_t>(-1), f1_len);
              }));
  }

  // The same in a one-byte copy: a local bin past the feature's bins.
  {
    data::BinnedIndex big = random_index(5000, 3, 16, 0.0, 5);
    ASSERT_TRUE(big.columns->local);
    const auto g5 = random_gradients(5000, 6);
    Histogram hb(big.total_bins());
    auto vb = feature_bin_ranges(big, std::span<HistogramBin>(hb), 1);
    const std::uint64_t f1_len = vb[1].bins.size();
    // Local ids count from the feature's own first bin, so no first_bin is added: f1_len itself is
    // the first bad value.
    big.columns->local_ids[1 * 5000 + 3000] = static_cast<std::uint8_t>(f1_len);
    EXPECT_EQ(failure_of([&] {
                walk_feature_group(std::span(vb), 0, *big.columns, big.n_rows,
                                   RowSelection::range(0, 5000), g5);
              }),
              failure_of([&] { error::index_out_of_bounds(f1_len, f1_len); }));
  }

  Histogram long_h(b.total_bins() + 1);
  EXPECT_EQ(failure_of([&] { feature_bin_ranges(b, std::span<HistogramBin>(long_h), 1); }),
            "feature bin ranges must cover the histogram");
  // Asks only that some failure is raised for a histogram one bin short, whatever its text.
  EXPECT_NE(failure_of([&] { feature_bin_ranges(b, std::span<HistogramBin>(short_h), 1); }),
            "<no failure>");
}

TEST(HistBackend, ChunkPlans) {
  struct Case {
    std::size_t n, t, k, c, p;
  };
  // Fields are rows, threads, chunks, rows per chunk and partials. For 100,000 rows and 8 threads,
  // 24 chunks need 100,000 / 24 rounded up, 4167 rows each. Zero threads plan like one.
  for (const Case& e : {Case{8192, 8, 2, 4096, 2}, Case{100'000, 8, 24, 4167, 8},
                        Case{20'000, 3, 4, 5000, 3}, Case{8192, 1, 2, 4096, 1},
                        Case{8192, 0, 2, 4096, 1}}) {
    const ChunkPlan p = plan_row_chunks(e.n, e.t);
    EXPECT_EQ(p.chunks, e.k) << e.n << " " << e.t;
    EXPECT_EQ(p.chunk_rows, e.c) << e.n << " " << e.t;
    EXPECT_EQ(p.partials, e.p) << e.n << " " << e.t;
    // A pass covers one chunk for each partial: 8 * 4167 = 33,336 rows in the second case, so
    // three passes cover its 24 chunks.
    EXPECT_EQ(p.pass_rows, e.c * e.p);
  }
  struct Per {
    std::uint64_t f;
    std::size_t t, want;
  };
  // 9 features over 4 threads round up to 3 per task, 100 over 8 would be 13 but are held to 4,
  // and no features still give 1.
  for (const Per& e : {Per{9, 4, 3}, Per{100, 8, 4}, Per{2, 8, 1}, Per{0, 8, 1}}) {
    EXPECT_EQ(features_per_task(e.f, e.t), e.want) << e.f << " " << e.t;
  }
  // Float feature-parallel tasks: one per worker up to eight features each,
  // the extra features in the first tasks.
  struct Bounds {
    std::uint64_t f;
    std::size_t t;
    std::vector<std::size_t> want;
  };
  // 28 features over 6 workers are 4 each with 4 left over, so the first four tasks take 5. With 2
  // workers, 14 each would pass the limit of eight, so there are four tasks of 7. No features give
  // the single bound 0 and thus no task.
  for (const Bounds& e : {Bounds{28, 6, {0, 5, 10, 15, 20, 24, 28}},
                          Bounds{28, 8, {0, 4, 8, 12, 16, 19, 22, 25, 28}},
                          Bounds{28, 2, {0, 7, 14, 21, 28}},
                          Bounds{3, 8, {0, 1, 2, 3}},
                          Bounds{17, 1, {0, 6, 12, 17}},
                          Bounds{0, 4, {0}}}) {
    EXPECT_EQ(feature_task_bounds(e.f, e.t), e.want) << e.f << " " << e.t;
  }
}

// The row-chunked sums are formed pass by pass, chunk by chunk, into
// 2048-bin blocks: a simulation of that order gives the same bits, and the
// result depends on the thread count argument only.
TEST(HistBackend, RowChunkedOrderIsFixedByRowsAndThreads) {
  const data::BinnedIndex b = random_index(40'000, 5, 1024, 0.2, 5, 100000);
  // More than 4096 bins means at least three blocks of 2048, so the merge has block borders to get
  // wrong.
  ASSERT_GT(b.total_bins(), 4096u);
  const auto g = random_gradients(b.n_rows, 6);
  const auto rows = random_rows(static_cast<std::uint32_t>(b.n_rows), 0.8, 9);
  for (const std::size_t t : {1u, 3u, 8u}) {
    SCOPED_TRACE(t);
    const ChunkPlan plan = plan_row_chunks(rows.size(), t);
    Histogram want(b.total_bins());
    // Only the first chunk of the first pass is copied into `want`; the first chunk of a later
    // pass must be added, or it would wipe out the passes before it.
    bool first = true;
    for (std::size_t lo = 0; lo < rows.size(); lo += plan.pass_rows) {
      const std::size_t hi = std::min(rows.size(), lo + plan.pass_rows);
      for (std::size_t j = 0; lo + j * plan.chunk_rows < hi; ++j) {
        const std::size_t cb = lo + j * plan.chunk_rows;
        const std::size_t ce = std::min(hi, cb + plan.chunk_rows);
        // Each chunk is summed alone from zero. Adding its rows straight into `want` would group
        // the additions differently and change the rounding.
        const Histogram part = reference(b, std::span(rows).subspan(cb, ce - cb), g);
        for (std::size_t k = 0; k < want.size(); ++k) {
          if (first && j == 0) {
            want[k] = part[k];
          } else {
            want[k].grad_sum += part[k].grad_sum;
            want[k].hess_sum += part[k].hess_sum;
          }
        }
      }
      first = false;
    }
    // The pool size varies while the thread argument stays t, so the bits may depend on the
    // argument but not on the workers that really run.
    for (const std::size_t pool_size : {1u, 8u}) {
      Histogram out(b.total_bins(), HistogramBin{9.0, 9.0});
      in_pool(pool_size, [&] { merge_partial_histograms(b, rows, g, out, t); });
      EXPECT_EQ(bytes(out), bytes(want)) << "pool " << pool_size;
    }
  }
}

// The rows' pairs given in list order give the sums of the pairs read by
// row id, in the serial walk, the row-chunked build and the backend (whose
// feature-parallel build reads them by row id); a count that is not one per
// row fails.
TEST(HistBackend, OrderedPairsGiveTheSameSums) {
  const data::BinnedIndex b = random_index(20'000, 6, 64, 0.0, 5);
  ASSERT_TRUE(b.all_rows_full);
  const auto g = random_gradients(b.n_rows, 6);
  const auto rows = random_rows(static_cast<std::uint32_t>(b.n_rows), 0.7, 9);
  std::vector<GradientPair> ordered;
  for (const std::uint32_t r : rows) ordered.push_back(g[r]);
  // The round's pairs are zero, so that reading them instead shows.
  const std::vector<GradientPair> zero(b.n_rows);
  const Histogram want = reference(b, rows, g);
  Histogram h(b.total_bins());
  walk_histogram(b, rows, zero, h, ordered);
  EXPECT_EQ(bytes(h), bytes(want));
  for (const std::size_t t : {1u, 3u}) {
    Histogram by_id(b.total_bins());
    Histogram by_list(b.total_bins(), HistogramBin{9.0, 9.0});
    in_pool(t, [&] {
      merge_partial_histograms(b, rows, g, by_id, t);
      merge_partial_histograms(b, rows, zero, by_list, t, ordered);
    });
    // Compared with the build by row id rather than with `want`: sums formed chunk by chunk may
    // round differently from one pass over the list.
    EXPECT_EQ(bytes(by_list), bytes(by_id)) << "threads " << t;
  }
  const auto& backend = CpuHistogramBackend::instance();
  Histogram via_backend(b.total_bins());
  in_pool(2, [&] { backend.build_histogram_ordered(b, rows, g, ordered, via_backend); });
  Histogram plain(b.total_bins());
  in_pool(2, [&] { backend.build_histogram(b, rows, g, plain); });
  EXPECT_EQ(bytes(via_backend), bytes(plain));
  // One pair fewer than there are rows, which must be refused rather than read past the end.
  const std::span<const GradientPair> short_pairs(ordered.data(), ordered.size() - 1);
  EXPECT_NE(failure_of([&] { backend.build_histogram_ordered(b, rows, g, short_pairs, plain); }),
            "<no failure>");
}

TEST(HistBackend, ChoosesTheWay) {
  const data::BinnedIndex big = random_index(1'000'000, 1, 16, 0.0, 1, 100);
  const data::BinnedIndex mid = random_index(262'144, 1, 16, 0.0, 1, 100);
  const data::BinnedIndex sparse = random_index(20'000, 2, 16, 0.9, 1, 100);
  ASSERT_TRUE(big.columns.has_value());
  // With nine cells in ten missing there must be no full feature-major copy, which the last case
  // of the table depends on.
  ASSERT_TRUE(!sparse.columns.has_value() || sparse.columns->kind != data::ColumnsKind::Full);
  const auto run = iota_rows(5000, 15000);
  std::vector<std::uint32_t> gap = run;
  // The last row goes from 14999 to 15000: still ascending, but with one row skipped, so no longer
  // a run.
  gap.back() += 1;
  // A const view of `gap`, so that &run and &gap_c have the same type in the braced list further
  // down.
  const std::vector<std::uint32_t>& gap_c = gap;
  auto swapped = run;
  // Rows 5003 and 5004 change places: the set and both ends stay those of the run, and only the
  // order breaks it.
  std::swap(swapped[3], swapped[4]);
  struct Case {
    const char* name;
    const data::BinnedIndex* b;
    std::vector<std::uint32_t> rows;
    std::size_t t;
    BuildWay want;
  };
  // The cases sit in pairs around each decision: 8191 against 8192 rows, one worker against eight,
  // a run against a list with a gap, and that same list on a large against a smaller index.
  // Changing a threshold in the chooser means moving the matching pair.
  const Case cases[] = {
      {"8191 rows", &big, iota_rows(0, 8191), 8, BuildWay::Serial},
      {"8192 rows", &big, iota_rows(0, 8192), 8, BuildWay::FeatureParallel},
      {"run, one worker", &big, run, 1, BuildWay::Serial},
      {"run", &big, run, 8, BuildWay::FeatureParallel},
      {"gap, large set", &big, gap, 8, BuildWay::RowChunked},
      {"reordered, large set", &big, swapped, 8, BuildWay::RowChunked},
      {"gap, 262144 rows", &mid, gap, 8, BuildWay::FeatureParallel},
      {"gap, 262144 rows, one worker", &mid, gap, 1, BuildWay::Serial},
      {"no complete copy, one worker", &sparse, iota_rows(0, 10000), 1, BuildWay::RowChunked},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_build_way(*c.b, c.rows, c.t), c.want) << c.name;
  }

  // Every way overwrites the buffer; serial and feature-parallel give the
  // list-order sums.
  const auto g = random_gradients(big.n_rows, 4);
  for (const std::size_t t : {1u, 8u}) {
    for (const auto* rows : {&run, &gap_c}) {
      Histogram out(big.total_bins(), HistogramBin{3.0, 3.0});
      in_pool(t, [&] { CpuHistogramBackend::instance().build_histogram(big, *rows, g, out); });
      const Histogram want = reference(big, *rows, g);
      // The expected precision follows the chosen way. Row-chunked sums are added in another order
      // than the list's, so they are only near the plain loop's and would fail a byte comparison.
      if (choose_build_way(big, *rows, t) != BuildWay::RowChunked) {
        EXPECT_EQ(bytes(out), bytes(want));
      } else {
        for (std::size_t k = 0; k < out.size(); ++k)
          EXPECT_NEAR(out[k].grad_sum, want[k].grad_sum, 1e-9);
      }
    }
  }
  Histogram out(big.total_bins(), HistogramBin{3.0, 3.0});
  // No rows must still clear the 3.0s: the backend overwrites its buffer, while walk_histogram
  // leaves the bins alone for an empty list.
  CpuHistogramBackend::instance().build_histogram(big, {}, g, out);
  EXPECT_EQ(bytes(out), bytes(Histogram(big.total_bins())));
}

TEST(HistBackend, SubtractionGivesTheSibling) {
  const data::BinnedIndex b = random_index(20'000, 4, 64, 0.1, 2);
  const auto g = random_gradients(b.n_rows, 3);
  const auto all = iota_rows(0, 20'000);
  std::vector<std::uint32_t> left, right;
  // Every third row goes left, 6,667 against 13,333, and each row lands on exactly one side.
  // Without that, parent minus child would not be the sibling.
  for (const std::uint32_t r : all) (r % 3 == 0 ? left : right).push_back(r);
  Histogram parent(b.total_bins()), child(b.total_bins()), sibling(b.total_bins());
  const auto& backend = CpuHistogramBackend::instance();
  backend.build_histogram(b, all, g, parent);
  backend.build_histogram(b, left, g, child);
  backend.build_histogram(b, right, g, sibling);
  // Works in place: afterwards `parent` holds the sibling's sums and the parent's own are gone.
  subtract_histogram(parent, child);
  for (std::size_t k = 0; k < parent.size(); ++k) {
    // Only near, because the parent added the rows of both sides mixed together and so rounded
    // differently from the sibling built on its own.
    EXPECT_NEAR(parent[k].grad_sum, sibling[k].grad_sum, 1e-8);
    EXPECT_NEAR(parent[k].hess_sum, sibling[k].hess_sum, 1e-8);
  }
}

// The vector kernel subtracts every sum on its own: bit for bit the scalar
// difference, at lengths that leave a tail and with signed zeros and NaNs.
TEST(HistBackend, SubtractionIsExactAtEveryLength) {
  rng::Rng r = rng::Rng::seed_from_u64(17);
  for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 37u, 1024u}) {
    SCOPED_TRACE(n);
    Histogram parent(n), child(n);
    for (std::size_t k = 0; k < n; ++k) {
      parent[k] = HistogramBin{r.next_f64() * 1e3 - 500.0, r.next_f64()};
      // The child's second sum is up to a billion times smaller than the parent's, so the
      // difference generally has to be rounded, and both computations must round it alike.
      child[k] = HistogramBin{r.next_f64() * 1e3 - 500.0, r.next_f64() * 1e-9};
    }
    // Bins 1 and 2 are written below, so shorter histograms have to skip this.
    if (n >= 3) {
      // -0.0 - 0.0 stays -0.0, while 0.0 - 0.0 is +0.0. Only a byte comparison sees the
      // difference, for example if a kernel negated the child and added in the wrong way.
      parent[1] = HistogramBin{-0.0, 0.0};
      child[1] = HistogramBin{0.0, 0.0};
      parent[2].grad_sum = std::numeric_limits<double>::quiet_NaN();
    }
    // Copied before the call, because the subtraction overwrites `parent`.
    Histogram expected = parent;
    for (std::size_t k = 0; k < n; ++k) {
      expected[k].grad_sum -= child[k].grad_sum;
      expected[k].hess_sum -= child[k].hess_sum;
    }
    subtract_histogram(parent, child);
    EXPECT_EQ(bytes(parent), bytes(expected));
  }
}

}  // namespace
}  // namespace tarnvelde::tree::hist
