#include "tree/hist/dense_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "rng/rng.hpp"
#include "support/pool_run.hpp"
#include "text/cat.hpp"
#include "tree/hist/walk.hpp"
#include "tree/hist_support.hpp"

namespace tarnvelde::tree::hist::detail {
namespace {

using testing::failure_of;
using testing::in_pool;

std::string bytes(const std::vector<HistogramBin>& h) { return testing::bytes_of(h); }

struct Matrix {
  std::size_t rows, features;
  std::uint32_t bins_per_feature;  // local bins of a one-byte matrix
};

// One-byte local bins and two-byte global ids, with features around the
// vector kernel's eight-cell groups and its limit (33 goes to the portable
// walk either way).
const Matrix kMatrices[] = {
    {37, 1, 3},   {41, 3, 256}, {29, 7, 5},    {53, 8, 256}, {31, 9, 17},
    {17, 15, 2},  {43, 16, 256}, {19, 17, 200}, {61, 28, 256}, {23, 31, 7},
    {47, 32, 256}, {13, 33, 9},
};

// The AVX2 walk and the portable one give the same bytes: over lists that
// repeat rows and end on the matrix's last rows (whose vector reads would
// pass its end), with pairs by row id and in list order, into bins that
// already hold sums, with a NaN and an infinite pair among them.
TEST(DenseRows, FastestKernelsEqualThePortableOnes) {
  for (const Matrix& m : kMatrices) {
    SCOPED_TRACE(text::cat(m.rows, " rows x ", m.features, " features"));
    rng::Rng g = rng::Rng::seed_from_u64(m.rows * 131 + m.features);
    std::vector<std::uint32_t> first(m.features + 1);
    for (std::size_t k = 0; k <= m.features; ++k)
      first[k] = static_cast<std::uint32_t>(k) * m.bins_per_feature;
    const std::size_t n_bins = first[m.features];
    std::vector<std::uint8_t> local(m.rows * m.features);
    std::vector<std::uint16_t> global(m.rows * m.features);
    for (std::size_t r = 0; r < m.rows; ++r) {
      for (std::size_t k = 0; k < m.features; ++k) {
        const auto id = static_cast<std::uint32_t>(g.next_u64() % m.bins_per_feature);
        local[r * m.features + k] = static_cast<std::uint8_t>(id);
        global[r * m.features + k] = static_cast<std::uint16_t>(first[k] + id);
      }
    }
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < 3 * m.rows; ++i)
      rows.push_back(static_cast<std::uint32_t>(g.next_u64() % m.rows));
    rows.push_back(static_cast<std::uint32_t>(m.rows - 2));
    rows.push_back(static_cast<std::uint32_t>(m.rows - 1));
    auto by_row = testing::hist::random_gradients(m.rows, m.rows);
    by_row[m.rows / 2].grad = std::numeric_limits<float>::quiet_NaN();
    by_row[m.rows - 1].hess = std::numeric_limits<float>::infinity();
    std::vector<GradientPair> ordered;
    for (const std::uint32_t r : rows) ordered.push_back(by_row[r]);
    std::vector<HistogramBin> start(n_bins);
    for (std::size_t k = 0; k < n_bins; ++k) start[k] = {0.25 * static_cast<double>(k), 1.0};
    for (const bool in_order : {false, true}) {
      const GradientPair* pairs = in_order ? ordered.data() : by_row.data();
      const std::size_t n_pairs = in_order ? ordered.size() : by_row.size();
      for (const bool one_byte : {true, false}) {
        SCOPED_TRACE(text::cat(in_order ? "ordered, " : "by row, ",
                                            one_byte ? "one-byte" : "two-byte"));
        std::vector<HistogramBin> fast = start;
        std::vector<HistogramBin> portable = start;
        for (auto* h : {&fast, &portable}) {
          const RowsKernels kernels = h == &fast ? RowsKernels::Fastest : RowsKernels::Portable;
          if (one_byte) {
            walk_dense_rows_u8(local.data(), local.size(), m.features, first.data(), rows, pairs,
                               n_pairs, in_order, h->data(), kernels);
          } else {
            walk_dense_rows_u16(global.data(), global.size(), m.features, rows, pairs, n_pairs,
                                in_order, h->data(), kernels);
          }
        }
        EXPECT_EQ(bytes(fast), bytes(portable));
        EXPECT_NE(bytes(fast), bytes(start));
      }
    }
    // A row past the matrix, or past the pairs, fails in both alike.
    for (const std::uint32_t bad : {static_cast<std::uint32_t>(m.rows), std::uint32_t{1} << 30}) {
      std::vector<std::uint32_t> list = {0, bad};
      std::vector<HistogramBin> h(n_bins);
      std::string msg[2];
      for (const RowsKernels kernels : {RowsKernels::Fastest, RowsKernels::Portable}) {
        msg[kernels == RowsKernels::Portable] = failure_of([&] {
          walk_dense_rows_u8(local.data(), local.size(), m.features, first.data(), list,
                             by_row.data(), by_row.size(), false, h.data(), kernels);
        });
      }
      EXPECT_NE(msg[0], "<no failure>");
      EXPECT_EQ(msg[0], msg[1]);
    }
  }
}

// The row-chunked build of a full one-byte index, whose chunks take the
// single-pass walk, gives at 1, 2 and 8 workers the sums of its chunks
// walked by the portable kernel and added in chunk order.
TEST(DenseRows, RowChunkedBuildOfFullRowsAtAnyWorkerCount) {
  const data::BinnedIndex b = testing::hist::random_index(
      30'011, 28, 256, 0.0, 3, 1000, data::RowIdForm::LocalWhenFits);
  ASSERT_TRUE(b.all_rows_full && b.local_rows);
  const auto g = testing::hist::random_gradients(b.n_rows, 4);
  const auto rows = testing::hist::random_rows(static_cast<std::uint32_t>(b.n_rows), 0.9, 5);
  const std::size_t n_bins = b.total_bins();
  const ChunkPlan plan = plan_row_chunks(rows.size(), 8);
  ASSERT_GT(rows.size(), 2 * plan.chunk_rows);
  std::vector<HistogramBin> want(n_bins);
  for (std::size_t lo = 0; lo < rows.size(); lo += plan.chunk_rows) {
    const std::size_t hi = std::min(rows.size(), lo + plan.chunk_rows);
    std::vector<HistogramBin> part(n_bins);
    walk_dense_rows_u8(b.row_local.data(), b.row_local.size(), b.n_features,
                       b.cuts.feature_offsets.data(), std::span(rows).subspan(lo, hi - lo),
                       g.data(), g.size(), false, part.data(), RowsKernels::Portable);
    for (std::size_t k = 0; k < n_bins; ++k) {
      if (lo == 0) {
        want[k] = part[k];
      } else {
        want[k].grad_sum += part[k].grad_sum;
        want[k].hess_sum += part[k].hess_sum;
      }
    }
  }
  for (const std::size_t t : {1u, 2u, 8u}) {
    std::vector<HistogramBin> out(n_bins, HistogramBin{9.0, 9.0});
    in_pool(t, [&] { merge_partial_histograms(b, rows, g, out, t); });
    EXPECT_EQ(bytes(out), bytes(want)) << "workers " << t;
  }
}

}  // namespace
}  // namespace tarnvelde::tree::hist::detail
