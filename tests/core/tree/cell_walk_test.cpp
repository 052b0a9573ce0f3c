#include "tree/hist/cell_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "support/pool_run.hpp"
#include "tree/hist/quantized.hpp"
#include "tree/hist/walk.hpp"
#include "tree/hist_support.hpp"

namespace tarnvelde::tree::hist {
namespace {

using detail::add_cells_generic;
using detail::CellPass;
using detail::kCellGroupMinRows;
using detail::kCellRowBlock;
using detail::kTrashSlots;
using testing::hist::iota_rows;
using testing::hist::random_gradients;
using testing::hist::random_rows;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The same dense values with missing cells indexed in both forms: 280
// features, most of 256 bins (more than 65,536 bins in all, so 32-bit ids),
// feature 3 of three levels, feature 7 always missing, feature 11 never.
struct TwoForms {
  data::BinnedIndex ids;
  data::BinnedIndex cells;
};

TwoForms two_forms(std::size_t rows) {
  constexpr std::size_t kCols = 280;
  rng::Rng g = rng::Rng::seed_from_u64(41);
  std::vector<float> v(rows * kCols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t f = 0; f < kCols; ++f) {
      float x = static_cast<float>(g.next_f64());
      if (f == 3) x = static_cast<float>(g.next_u64() % 3);
      if (f != 11 && (f == 7 || g.next_f64() < 0.1)) x = kNaN;
      v[r * kCols + f] = x;
    }
  }
  auto m = data::DMatrix::from_dense(v, rows, kCols, kNaN);
  EXPECT_TRUE(m.has_value());
  auto cuts = data::QuantileCuts::build(*m, 256);
  EXPECT_TRUE(cuts.has_value());
  TwoForms t{data::BinnedIndex::build(*m, *cuts, data::RowIdForm::Global),
             data::BinnedIndex::build(*m, *cuts, data::RowIdForm::LocalWhenFits)};
  EXPECT_TRUE(t.cells.local_cells);
  EXPECT_FALSE(t.ids.local_cells);
  EXPECT_EQ(t.ids.bins.width, data::BinWidth::U32);
  return t;
}

std::string bytes(const auto& v) { return testing::bytes_of(v); }

// Lists of every shape the walk cuts differently: one pass below
// kCellGroupMinRows rows, groups from it, several blocks with a partial
// last one, unsorted and repeated rows.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> lists_of(std::uint32_t n) {
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> out;
  out.emplace_back("one row", std::vector<std::uint32_t>{n - 1});
  out.emplace_back("a row twice", std::vector<std::uint32_t>{5, 9, 5});
  const std::vector<std::uint32_t> shuffled = random_rows(n, 1.0, 8);
  for (const std::size_t len : {std::size_t{7}, kCellGroupMinRows - 1, kCellGroupMinRows,
                                std::size_t{1001}, kCellRowBlock + 3})
    out.emplace_back(std::to_string(len) + " shuffled rows",
                     std::vector<std::uint32_t>(shuffled.begin(), shuffled.begin() + len));
  out.emplace_back("every row in order", iota_rows(0, n));
  return out;
}

// The cell walk gives the id walk's bins bit for bit: f64 pairs, and the
// integer walks into i32, i64 and i128 bins; added onto what the bins hold.
TEST(CellWalk, RowListsGiveTheIdWalksBins) {
  const std::uint32_t n = 2 * kCellRowBlock + 500;
  const TwoForms t = two_forms(n);
  const auto g = random_gradients(n, 3);
  std::vector<std::int32_t> packed(n);
  for (std::uint32_t r = 0; r < n; ++r)
    packed[r] = static_cast<std::int32_t>((r * 2654435761u) >> 7);
  const QuantizedGradients q = QuantizedGradients::build(g, 63, false, 1);
  const std::size_t S = t.ids.total_bins();
  for (const auto& [name, rows] : lists_of(n)) {
    SCOPED_TRACE(name);
    Histogram want(S), got(S);
    for (int twice = 0; twice < 2; ++twice) {
      walk_histogram(t.ids, rows, g, want);
      walk_histogram(t.cells, rows, g, got);
    }
    ASSERT_EQ(bytes(got), bytes(want));
    std::vector<std::int32_t> want32(S), got32(S);
    walk_histogram_quantized(t.ids, rows, packed, want32);
    walk_histogram_quantized(t.cells, rows, packed, got32);
    ASSERT_EQ(bytes(got32), bytes(want32));
    std::vector<std::int64_t> want64(S), got64(S);
    accumulate_quantized_chunked<std::int64_t>(q, t.ids, rows, want64);
    accumulate_quantized_chunked<std::int64_t>(q, t.cells, rows, got64);
    ASSERT_EQ(bytes(got64), bytes(want64));
    std::vector<i128> want128(S), got128(S);
    accumulate_quantized_chunked<i128>(q, t.ids, rows, want128);
    accumulate_quantized_chunked<i128>(q, t.cells, rows, got128);
    ASSERT_EQ(bytes(got128), bytes(want128));
  }
  // A row past the index is refused before any bin is touched.
  Histogram h(S);
  const std::vector<std::uint32_t> bad = {0, n};
  EXPECT_THROW(walk_histogram(t.cells, bad, g, h), error::InternalError);
}

// The backend's builds (a run, lists read from the feature-major copy and
// row-chunked lists) give the same bits on both forms, at 1 and 4 workers.
TEST(CellWalk, BackendBuildsMatchTheIdIndex) {
  const std::uint32_t n = 9000;
  const TwoForms t = two_forms(n);
  const auto g = random_gradients(n, 5);
  const std::size_t S = t.ids.total_bins();
  std::vector<std::uint32_t> most = random_rows(n, 0.95, 4);
  std::sort(most.begin(), most.end());
  const std::vector<std::uint32_t> lists[] = {iota_rows(0, n), most, random_rows(n, 0.3, 6)};
  for (const std::size_t workers : {1, 4}) {
    testing::in_pool(workers, [&] {
      for (const auto& rows : lists) {
        Histogram want(S), got(S);
        CpuHistogramBackend::instance().build_histogram(t.ids, rows, g, want);
        CpuHistogramBackend::instance().build_histogram(t.cells, rows, g, got);
        EXPECT_EQ(bytes(got), bytes(want)) << rows.size() << " rows, " << workers << " workers";
        if (rows.size() < kParallelRows) continue;
        Histogram chunked(S);
        merge_partial_histograms(t.cells, rows, g, chunked, workers);
        EXPECT_EQ(bytes(chunked), bytes(want)) << rows.size() << " rows row-chunked";
      }
    });
  }
}

// The row-chunked build of several chunks (the last one short) walks the
// cells group by group, folding each chunk into the output as it goes: the
// same bits as the id index's partials merged in chunk order, for shuffled
// and sorted lists, with the rows' pairs given in list order or gathered,
// at 1 and 3 workers; the serial build of a short list is the same walk.
TEST(CellWalk, GroupByGroupChunkedBuildMatchesMergedPartials) {
  const std::uint32_t n = 14000;
  const TwoForms t = two_forms(n);
  const auto g = random_gradients(n, 9);
  const std::size_t S = t.ids.total_bins();
  std::vector<std::uint32_t> sorted = random_rows(n, 0.7, 12);
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::uint32_t> lists[] = {random_rows(n, 0.95, 11), sorted};
  for (const auto& rows : lists) {
    ASSERT_GE(plan_row_chunks(rows.size(), 1).chunks, 2u);
    std::vector<GradientPair> ordered;
    for (const std::uint32_t r : rows) ordered.push_back(g[r]);
    for (const std::size_t workers : {1, 3}) {
      testing::in_pool(workers, [&] {
        Histogram want(S), got(S), from_ordered(S, HistogramBin{1.0, 1.0});
        merge_partial_histograms(t.ids, rows, g, want, workers);
        merge_partial_histograms(t.cells, rows, g, got, workers);
        merge_partial_histograms(t.cells, rows, g, from_ordered, workers, ordered);
        EXPECT_EQ(bytes(got), bytes(want)) << rows.size() << " rows, " << workers << " workers";
        EXPECT_EQ(bytes(from_ordered), bytes(want)) << rows.size() << " rows, ordered pairs";
      });
    }
  }
  // Serial builds (one chunk) overwrite every bin of a reused buffer.
  for (const std::size_t len : {std::size_t{1}, kCellGroupMinRows - 1, std::size_t{3000}}) {
    const std::vector<std::uint32_t> rows(lists[0].begin(), lists[0].begin() + len);
    Histogram want(S), got(S, HistogramBin{7.0, -7.0});
    CpuHistogramBackend::instance().build_histogram(t.ids, rows, g, want);
    CpuHistogramBackend::instance().build_histogram(t.cells, rows, g, got);
    EXPECT_EQ(bytes(got), bytes(want)) << len << " rows";
  }
  // A row past the index is refused.
  std::vector<std::uint32_t> bad = iota_rows(0, kParallelRows);
  bad.back() = n;
  Histogram h(S);
  EXPECT_THROW(merge_partial_histograms(t.cells, bad, g, h, 2), error::InternalError);
}

// Both kernels add a cell inside its feature's bins into its bin and any
// other cell (the marker, a value past the feature's bins, a padding lane)
// into the trash.
TEST(CellWalk, KernelsAgreeAndSendOtherCellsToTrash) {
  // Two rows of 16 cells: lanes 0-2 are features of 4, 3 and 1 bins, the
  // rest padding.
  const std::uint16_t cells[] = {3, 2, 0, 7, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                 4, 0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::uint32_t rows[] = {0, 1, 0};
  const HistogramBin values[] = {{1.0, 10.0}, {2.0, 20.0}, {4.0, 40.0}};
  auto run = [&](auto kernel) {
    std::vector<HistogramBin> hist(8);
    std::vector<HistogramBin> slots(kTrashSlots);
    const auto h = reinterpret_cast<std::uint64_t>(hist.data());
    const std::uint64_t first[] = {0, 4, 7};
    const std::uint64_t len[] = {4, 3, 1};
    std::vector<std::uint64_t> base(16, h), limit(16, 0), trash(16);
    for (std::size_t k = 0; k < 16; ++k) {
      if (k < 3) {
        base[k] = h + first[k] * sizeof(HistogramBin);
        limit[k] = len[k];
      }
      trash[k] = reinterpret_cast<std::uint64_t>(slots.data() + k);
    }
    CellPass<HistogramBin> p;
    p.cells = cells;
    p.stride = 16;
    p.rows = rows;
    p.values = values;
    p.m = 3;
    p.base = base.data();
    p.limit = limit.data();
    p.trash = trash.data();
    p.lanes = 16;
    kernel(p);
    return hist;
  };
  // Row 0 twice: feature 0 bin 3, feature 1 bin 2, feature 2 bin 0; row 1:
  // its 4 is past feature 0's bins, its marker missing, feature 2 bin 0.
  std::vector<HistogramBin> want(8);
  want[3] = {5.0, 50.0};
  want[6] = {5.0, 50.0};
  want[7] = {7.0, 70.0};
  EXPECT_EQ(run([](const auto& p) { add_cells_generic(p); }), want);
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_EQ(run([](const auto& p) { detail::add_cells_avx2(p); }), want);
  }
#endif
}

}  // namespace
}  // namespace tarnvelde::tree::hist
