/*
 * Checks that per-node histograms of vector gradients come out the same whichever way they are
 * filled. The fill helper runs one chosen path into a buffer of junk values, and same_bits
 * compares two results byte for byte. A hand-computed matrix pins down the serial sums first, then
 * random data holds the feature-parallel path, the automatic choice and a copy in global bin ids
 * to the serial result. The last test covers a row id with no gradients behind it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pool/sized.hpp"
#include "tree/builder/multi/multi_builder.hpp"
#include "tree/multi_support.hpp"

namespace tarnvelde::tree::builder::multi {
namespace {

using hist::HistogramBin;
using objective::GradientPair;
using testing::multi::kNaN;
using Path = MultiTreeBuilder::HistogramPath;

MultiHistogram fill(const data::BinnedIndex& b, const MultiGradients& g,
                    std::span<const std::uint32_t> rows, Path path) {
  // The junk start values prove that node_histograms_into overwrites the buffer: a fill that
  // merely added to it would leave 123 and 456 in the sums.
  MultiHistogram out(b.total_bins() * g.split_width, HistogramBin{123.0, 456.0});
  MultiTreeBuilder::node_histograms_into(b, g, rows, out, path);
  return out;
}

bool same_bits(const MultiHistogram& a, const MultiHistogram& b) {
  // Comparing bytes is stricter than ==, since 0.0 and -0.0 differ here. The size test comes first
  // so that memcmp stays within both buffers.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(HistogramBin)) == 0;
}

TEST(MultiHistogram, HandMadeMatrixSumsEveryOutputOfEveryBin) {
  // 3 rows x 2 features, row 2 missing feature 0; two outputs.
  const auto d = testing::multi::make_data({0.0f, 5.0f, 1.0f, 5.0f, kNaN, 7.0f}, 3, 2);
  const std::vector<GradientPair> pairs = {{1, 2}, {3, 4}, {10, 20}, {30, 40}, {100, 200}, {300, 400}};
  const MultiGradients g = testing::multi::split_only(pairs, 2);
  const std::vector<std::uint32_t> rows = {2, 0, 1};
  const MultiHistogram h = fill(d.index, g, rows, Path::Serial);
  MultiHistogram want(d.index.total_bins() * 2);
  auto add = [&](std::uint32_t bin, std::uint32_t row) {
    for (int k = 0; k < 2; ++k) {
      // Bins are laid out with their outputs side by side, so output k of a bin sits at bin * 2 +
      // k. The bin of 5.0 receives rows 0 and 1: gradients 1 + 10 = 11 for output 0 and 3 + 30 =
      // 33 for output 1.
      want[bin * 2 + k].grad_sum += pairs[row * 2 + k].grad;
      want[bin * 2 + k].hess_sum += pairs[row * 2 + k].hess;
    }
  };
  const auto& cuts = d.index.cuts;
  add(cuts.search_bin(0, 0.0f), 0);
  add(cuts.search_bin(0, 1.0f), 1);
  add(cuts.search_bin(1, 5.0f), 0);
  add(cuts.search_bin(1, 5.0f), 1);
  add(cuts.search_bin(1, 7.0f), 2);
  EXPECT_EQ(h, want);
}

// Serial and feature-parallel fills agree bit for bit, for a copy with and
// without missing cells, on a shuffled subset of rows.
TEST(MultiHistogram, SerialAndFeatureParallelAreBitIdentical) {
  struct Shape {
    double missing;
    std::size_t cols;
    std::uint32_t levels;
  };
  // The last: 300 x 256 bins, 32-bit ids, a copy of two-byte local bins.
  for (const auto [missing, cols, levels] :
       {Shape{0.0, 7, 200}, Shape{0.15, 7, 200}, Shape{0.15, 300, 1000}}) {
    const auto d = testing::multi::random_data(3000, cols, missing, 11, levels);
    ASSERT_TRUE(d.index.columns.has_value());
    EXPECT_EQ(d.index.columns->local16, cols == 300);
    EXPECT_EQ(d.index.columns->kind,
              missing == 0.0 ? data::ColumnsKind::Full : data::ColumnsKind::WithMissing);
    for (const std::uint64_t width : {2u, 3u, 7u}) {
      const auto pairs = testing::multi::random_pairs(3000 * width, 5 + width);
      const MultiGradients g = testing::multi::split_only(pairs, width);
      std::vector<std::uint32_t> rows;
      rng::Rng r = rng::Rng::seed_from_u64(3);
      for (std::uint32_t i = 0; i < 3000; ++i)
        if (r.next_f64() < 0.7) rows.push_back(i);
      // Float sums depend on the order of addition, so an unsorted row list shows that both paths
      // add rows in the same order within a bin.
      r.shuffle(std::span<std::uint32_t>(rows));
      const MultiHistogram serial = fill(d.index, g, rows, Path::Serial);
      auto parallel = pool::run_with_nthread(8, [&]() -> Result<MultiHistogram> {
        return fill(d.index, g, rows, Path::FeatureParallel);
      });
      ASSERT_TRUE(parallel.has_value());
      EXPECT_TRUE(same_bits(serial, *parallel)) << "missing " << missing << " width " << width;
      auto automatic = pool::run_with_nthread(8, [&]() -> Result<MultiHistogram> {
        return MultiTreeBuilder::node_histograms(d.index, g, rows);
      });
      ASSERT_TRUE(automatic.has_value());
      EXPECT_TRUE(same_bits(serial, *automatic));
      // The copy in global ids gives the same bits as the local copy.
      ASSERT_TRUE(d.index.columns->local);
      data::BinnedIndex global = d.index;
      global.columns = data::global_columns(d.index);
      auto wide = pool::run_with_nthread(8, [&]() -> Result<MultiHistogram> {
        return fill(global, g, rows, Path::FeatureParallel);
      });
      ASSERT_TRUE(wide.has_value());
      EXPECT_TRUE(same_bits(serial, *wide));
    }
  }
}

TEST(MultiHistogram, RowBeyondThePairsIsAnInternalFailure) {
  const auto d = testing::multi::make_data({0.0f, 1.0f, 2.0f}, 3, 1);
  const std::vector<GradientPair> pairs(4, GradientPair{1.0f, 1.0f});  // two rows of width 2
  const MultiGradients g = testing::multi::split_only(pairs, 2);
  // Row 2 exists in the matrix, but its pairs would start at 2 * 2 = 4, just past the four given.
  const std::vector<std::uint32_t> rows = {0, 2};
  EXPECT_THROW(MultiTreeBuilder::node_histograms(d.index, g, rows), error::InternalError);
}

}  // namespace
}  // namespace tarnvelde::tree::builder::multi
