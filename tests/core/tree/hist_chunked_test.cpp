// The row-chunked build's batches and its reused partial buffers: whatever
// the batch size, the worker count or what an earlier build left in the
// buffers, the sums are chunk 0's, then each later chunk's added in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pool/sized.hpp"
#include "tree/hist/mod.hpp"
#include "tree/hist/walk.hpp"
#include "support/pool_run.hpp"
#include "tree/hist_support.hpp"

namespace tarnvelde::tree::hist {
namespace {

using testing::failure_of;
using testing::in_pool;
using testing::hist::for_each_entry;
using testing::hist::random_gradients;
using testing::hist::random_index;
using testing::hist::random_rows;

// Chunk by chunk in list order, then the chunks' sums in chunk order.
Histogram chunk_order(const data::BinnedIndex& b, std::span<const std::uint32_t> rows,
                      std::span<const GradientPair> g, std::size_t threads) {
  const ChunkPlan plan = plan_row_chunks(rows.size(), threads);
  Histogram want(b.total_bins());
  for (std::size_t lo = 0; lo < rows.size(); lo += plan.chunk_rows) {
    Histogram part(b.total_bins());
    for (std::size_t i = lo; i < std::min(rows.size(), lo + plan.chunk_rows); ++i) {
      const std::uint32_t r = rows[i];
      for_each_entry(b, r, [&](std::uint32_t id) {
        part[id].grad_sum += static_cast<double>(g[r].grad);
        part[id].hess_sum += static_cast<double>(g[r].hess);
      });
    }
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (lo == 0) {
        want[k] = part[k];
      } else {
        want[k].grad_sum += part[k].grad_sum;
        want[k].hess_sum += part[k].hess_sum;
      }
    }
  }
  return want;
}

TEST(HistRowChunked, BatchSizesAndBlocks) {
  struct Batch {
    std::size_t chunks, partials, bins, want;
  };
  const std::size_t big = kBatchPartialBytes / sizeof(HistogramBin);
  // Small histograms: four partials per worker at most; large ones: as many
  // as kBatchPartialBytes holds, but one per worker at least.
  for (const Batch& e : {Batch{195, 8, 7168, 32}, Batch{97, 2, 7168, 8}, Batch{5, 2, 7168, 5},
                         Batch{39, 8, 128'000, 16}, Batch{39, 8, big, 8}, Batch{3, 2, big * 4, 2},
                         Batch{1, 1, 0, 1}}) {
    EXPECT_EQ(chunks_per_batch(e.chunks, e.partials, e.bins), e.want)
        << e.chunks << " " << e.partials << " " << e.bins;
  }
  struct Block {
    std::size_t bins, threads, want;
  };
  for (const Block& e : {Block{1330, 8, kMinMergeBlock}, Block{128'000, 8, kMergeBlock},
                         Block{20'000, 8, 625}, Block{20'000, 0, kMergeBlock}}) {
    EXPECT_EQ(merge_block_bins(e.bins, e.threads), e.want) << e.bins << " " << e.threads;
  }
}

TEST(HistRowChunked, SumsInChunkOrderWhateverTheBatchesAndBuffers) {
  // Two indexes of different bin counts built in turn, so that buffers kept
  // from one build (holding its sums) serve the next. About 24,000 rows make
  // 5 chunks, about 54,000 rows 13; fewer chunks held at once than walked
  // make the build reuse its partials.
  const data::BinnedIndex wide = random_index(60'000, 6, 1024, 0.2, 5, 100000);
  const data::BinnedIndex narrow = random_index(60'000, 3, 16, 0.0, 8, 100);
  const auto g = random_gradients(60'000, 6);
  for (const double fraction : {0.4, 0.9}) {
    const auto rows = random_rows(60'000, fraction, 9);
    for (const data::BinnedIndex* b : {&wide, &narrow, &wide}) {
      for (const std::size_t t : {1u, 2u, 3u, 4u, 5u, 8u}) {
        const Histogram want = chunk_order(*b, rows, g, t);
        for (const std::size_t batch : {0u, 1u, 2u, 5u, 100u}) {
          SCOPED_TRACE(::testing::Message() << rows.size() << " rows, bins " << b->total_bins()
                                            << " threads " << t << " batch " << batch);
          Histogram out(b->total_bins(), HistogramBin{9.0, 9.0});
          in_pool(t, [&] { merge_partial_histograms_batched(*b, rows, g, out, t, batch); });
          EXPECT_EQ(testing::bytes_of(out), testing::bytes_of(want));
        }
      }
    }
  }
  // No rows: every bin zero.
  Histogram out(narrow.total_bins(), HistogramBin{9.0, 9.0});
  merge_partial_histograms(narrow, {}, g, out, 4);
  EXPECT_EQ(testing::bytes_of(out), testing::bytes_of(Histogram(narrow.total_bins())));
}

TEST(HistRowChunked, ABadRowInAnyChunkIsReportedAndTheBuildReturns) {
  // A row id past the index in the first, a middle or the last of 13
  // chunks: its walker fails, the chunks after it are never added, and the
  // other workers run out of work and return instead of waiting for it.
  // A good build right after it sums as ever, whatever the failed build
  // left in the partial buffers it kept.
  const data::BinnedIndex b = random_index(60'000, 3, 16, 0.0, 8, 100);
  const auto g = random_gradients(60'000, 6);
  const auto good = random_rows(60'000, 0.9, 9);
  const std::size_t c = plan_row_chunks(good.size(), 1).chunk_rows;
  ASSERT_EQ((good.size() + c - 1) / c, 13u);
  for (const std::size_t at : {std::size_t{0}, 6 * c + 17, good.size() - 1}) {
    auto rows = good;
    rows[at] = 60'000;
    for (const std::size_t t : {1u, 2u, 5u, 8u}) {
      const Histogram want = chunk_order(b, good, g, t);
      for (const std::size_t batch : {0u, 1u, 3u}) {
        Histogram out(b.total_bins());
        EXPECT_NE(failure_of([&] {
                    in_pool(t, [&] { merge_partial_histograms_batched(b, rows, g, out, t, batch); });
                  }).find("index out of bounds"),
                  std::string::npos)
            << "row " << at << ", " << t << " workers, batch " << batch;
        Histogram again(b.total_bins());
        in_pool(t, [&] { merge_partial_histograms_batched(b, good, g, again, t, batch); });
        EXPECT_EQ(testing::bytes_of(again), testing::bytes_of(want))
            << "after row " << at << ", " << t << " workers, batch " << batch;
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::hist
