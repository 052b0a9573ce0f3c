#include "tree/hist/feature_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/pool_run.hpp"
#include "text/cat.hpp"
#include "tree/hist_support.hpp"

namespace tarnvelde::tree::hist {
namespace {

using testing::hist::iota_rows;
using testing::hist::random_gradients;
using testing::hist::random_index;
using testing::hist::random_rows;
using testing::in_pool;

bool same_bits(const HistogramBin& a, const HistogramBin& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Pairs of magnitudes 2^-40 .. 2^40, so that f64 sums round and their order
// shows in the bits (sums of pairs in [-1, 1] are mostly exact).
std::vector<GradientPair> wide_gradients(std::size_t n, std::uint64_t seed) {
  std::vector<GradientPair> out = random_gradients(n, seed);
  rng::Rng g = rng::Rng::seed_from_u64(seed + 1);
  for (GradientPair& p : out) {
    p.grad = std::ldexp(p.grad, static_cast<int>(g.below(81)) - 40);
    p.hess = std::ldexp(p.hess, static_cast<int>(g.below(81)) - 40);
  }
  return out;
}

// The listed features' bins of a partial build equal the full build's bit
// for bit, and the other bins keep what the buffer held, for complete and
// missing-marked copies of one- and two-byte cells, runs, sorted and
// shuffled lists on both sides of the parallel and row-chunked thresholds,
// with and without ordered pairs, at one and four workers.
TEST(FeatureHistograms, ListedBinsMatchTheFullBuildBitForBit) {
  struct Index {
    const char* name;
    std::size_t rows, cols;
    std::uint64_t max_bin;
    double missing;
    std::uint32_t levels;
    data::RowIdForm form;
  };
  const Index indexes[] = {
      {"complete, one-byte cells", 20'000, 5, 256, 0.0, 1000, data::RowIdForm::Global},
      {"30% missing", 20'000, 4, 64, 0.3, 1000, data::RowIdForm::Global},
      {"missing, two-byte local cells", 12'000, 3, 1024, 0.1, 100000, data::RowIdForm::LocalWhenFits},
      {"complete, beyond the feature-parallel rows", 300'000, 2, 32, 0.0, 1000, data::RowIdForm::Global},
      // One-byte local cells, a slot per cell value: bins filling every
      // byte value, the missing marker, and row-chunked sums.
      {"complete, one-byte local cells of 256 bins", 20'000, 3, 256, 0.0, 1000, data::RowIdForm::LocalWhenFits},
      {"missing, one-byte local cells", 20'000, 4, 64, 0.2, 1000, data::RowIdForm::LocalWhenFits},
      {"missing, one-byte local cells beyond the feature-parallel rows", 300'000, 2, 32, 0.05, 1000,
       data::RowIdForm::LocalWhenFits},
  };
  for (const Index& ix : indexes) {
    SCOPED_TRACE(ix.name);
    const data::BinnedIndex b = random_index(ix.rows, ix.cols, ix.max_bin, ix.missing, 11, ix.levels, ix.form);
    ASSERT_TRUE(can_build_features(b));
    const std::vector<GradientPair> g = wide_gradients(ix.rows, 5);
    const auto n = static_cast<std::uint32_t>(ix.rows);
    std::vector<std::uint32_t> sorted = random_rows(n, 0.6, 3);
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::vector<std::uint32_t>> lists = {
        iota_rows(0, n), iota_rows(7, 5000), sorted, random_rows(n, 0.3, 4), random_rows(n, 0.02, 6), {}};
    const auto last = static_cast<std::uint32_t>(ix.cols - 1);
    const std::vector<std::vector<std::uint32_t>> feature_sets = {{0}, {0, last}, {last}};
    for (const std::size_t threads : {1, 4}) {
      in_pool(threads, [&] {
        for (std::size_t l = 0; l < lists.size(); ++l) {
          const std::vector<std::uint32_t>& rows = lists[l];
          std::vector<GradientPair> ordered;
          for (const std::uint32_t r : rows) ordered.push_back(g[r]);
          Histogram full(b.total_bins());
          CpuHistogramBackend::instance().build_histogram(b, rows, g, full);
          HistogramBin want_totals;
          for (const std::uint32_t r : rows) {
            want_totals.grad_sum += static_cast<double>(g[r].grad);
            want_totals.hess_sum += static_cast<double>(g[r].hess);
          }
          for (const auto& features : feature_sets) {
            for (const bool with_ordered : {false, true}) {
              SCOPED_TRACE(text::cat("threads ", threads, ", list ", l, ", first feature ", features[0],
                                     ", ordered ", with_ordered ? 1 : 0));
              Histogram part(b.total_bins(), HistogramBin{-7.0, -7.0});
              const HistogramBin totals = build_feature_histograms(
                  b, rows, g, with_ordered ? std::span<const GradientPair>(ordered) : std::span<const GradientPair>(),
                  features, part, true);
              EXPECT_TRUE(same_bits(totals, want_totals));
              for (std::uint64_t f = 0; f < b.n_features; ++f) {
                const bool listed = std::find(features.begin(), features.end(), f) != features.end();
                for (std::uint64_t k = b.cuts.feature_offsets[f]; k < b.cuts.feature_offsets[f + 1]; ++k) {
                  if (listed) {
                    ASSERT_TRUE(same_bits(part[k], full[k])) << "bin " << k;
                  } else {
                    ASSERT_TRUE(same_bits(part[k], HistogramBin{-7.0, -7.0})) << "bin " << k;
                  }
                }
              }
            }
          }
        }
      });
    }
  }
}

// A damaged one-byte local copy fails the build with a clear internal error
// wherever the cell lies (the list's first row, a later chunk's): a cell
// past the feature's bins in a complete copy and in one with missing cells,
// while the missing marker itself is an absent cell in no bin.
TEST(FeatureHistograms, OneByteCellOutsideItsFeatureFails) {
  struct Case {
    const char* name;
    double missing;
    std::size_t rows;
    std::size_t row;     // the damaged cell's row
    std::uint32_t past;  // how far past the feature's last bin; marker: the missing marker
    bool fails;
  };
  constexpr std::uint32_t kMarker = 1000;
  const Case cases[] = {
      {"complete, first row", 0.0, 5'000, 0, 0, true},
      {"complete, far past", 0.0, 5'000, 4'321, 100, true},
      {"missing, just past", 0.1, 5'000, 17, 0, true},
      {"missing, a later chunk's row", 0.1, 300'000, 299'990, 3, true},
      {"missing, the marker", 0.1, 5'000, 17, kMarker, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data::BinnedIndex b = random_index(c.rows, 2, 64, c.missing, 13, 1000, data::RowIdForm::LocalWhenFits);
    ASSERT_TRUE(b.columns->local && !b.columns->local16);
    const auto& off = b.cuts.feature_offsets;
    const std::uint32_t len = off[2] - off[1];
    b.columns->local_ids[c.rows + c.row] =
        static_cast<std::uint8_t>(c.past == kMarker ? data::kMissingLocal8 : len + c.past);
    const std::vector<GradientPair> g = random_gradients(c.rows, 3);
    const std::vector<std::uint32_t> rows = iota_rows(0, static_cast<std::uint32_t>(c.rows));
    const std::vector<std::uint32_t> features{1};
    Histogram h(b.total_bins());
    const std::string failure = testing::failure_of([&] { build_feature_histograms(b, rows, g, {}, features, h, true); });
    if (c.fails) {
      EXPECT_NE(failure.find("outside its feature's bins"), std::string::npos) << failure;
    } else {
      EXPECT_EQ(failure, "<no failure>");
      // The absent row is in none of the feature's bins.
      Histogram want(b.total_bins());
      std::vector<std::uint32_t> others;
      for (const std::uint32_t r : rows)
        if (r != c.row) others.push_back(r);
      build_feature_histograms(b, others, g, {}, features, want, false);
      for (std::uint64_t k = off[1]; k < off[2]; ++k) ASSERT_TRUE(same_bits(h[k], want[k])) << "bin " << k;
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::hist
