// The GPU histogram backend's set-up: the size refusals, the slice count,
// the bin windows and the feature-major bin store.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "backend/gpu/bin_store.hpp"
#include "backend/gpu/hist_backend.hpp"
#include "backend/gpu/hist_shape.hpp"
#include "backend/gpu/context.hpp"
#include "support/test_support.hpp"
#include "tree/hist_support.hpp"
#include "backend/gpu_hist_support.hpp"

namespace tarnvelde {
namespace {

using backend::gpu::build_bin_windows;
using backend::gpu::check_backend_shape;
using backend::gpu::GpuBinStore;
using backend::gpu::GpuHistogramBackend;
using backend::gpu::pack_u16_pairs;
using backend::gpu::slice_count;
using backend::gpu::Window;

// Checks what the GPU histogram backend settles before it builds a node. The dataset's shape is
// tested against the limits first, then the bin count sets the number of slices and the feature
// offsets are cut into windows of up to 256 bins. The bins themselves are packed into a
// feature-major store, from the index's column copy when it has one and otherwise from its per-row
// entries. These steps are tested alone without a device; the last tests create the whole backend
// and need a GPU context.
constexpr std::uint64_t k30 = std::uint64_t{1} << 30;

TEST(GpuHistogramShape, RefusalsInOrderWithTheirTexts) {
  struct Case {
    std::uint64_t rows, features, bins;
    const char* error;  // nullptr: accepted
  };
  const std::string empty = "invalid data: the gpu backend needs a non-empty binned dataset";
  // The product of rows and features may be 2^30 but no more: 65536 x 16385 is 2^30 + 65536 and is
  // refused. The separate limit on bins is 2^22 = 4194304, accepted at that count and refused one
  // above it.
  const Case cases[] = {
      {0, 3, 10, empty.c_str()},
      {5, 3, 0, empty.c_str()},
      // Empty before any limit.
      {0, k30, k30 + 1, empty.c_str()},
      {k30, 1, 16, nullptr},
      {k30 + 1, 1, 16,
       "invalid data: the dataset exceeds the gpu backend's index limits (1073741825 rows x 1 "
       "features, 16 bins)"},
      {65536, 16385, 16,
       "invalid data: the dataset exceeds the gpu backend's index limits (65536 rows x 16385 "
       "features, 16 bins)"},
      // rows x features overflows 64 bits.
      {1u << 20, std::uint64_t{1} << 50, 16,
       "invalid data: the dataset exceeds the gpu backend's index limits (1048576 rows x "
       "1125899906842624 features, 16 bins)"},
      {10, 2, k30 + 1,
       "invalid data: the dataset exceeds the gpu backend's index limits (10 rows x 2 features, "
       "1073741825 bins)"},
      {10, 2, 4194304, nullptr},
      {10, 2, 4194305, "invalid data: the dataset's 4194305 bins exceed the gpu backend's limit"},
  };
  for (const Case& c : cases) {
    const auto s = check_backend_shape(c.rows, c.features, c.bins);
    if (c.error) {
      // Stops here on an unexpected success, because the next line reads an error that would not
      // exist.
      ASSERT_FALSE(s.has_value()) << c.rows << " " << c.features << " " << c.bins;
      EXPECT_EQ(s.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(s.has_value()) << testing::error_text(s);
    }
  }
}

TEST(GpuHistogramShape, SliceCountKeepsThePartialsWithin64MiB) {
  // The expected counts follow 2^22 / bins rounded down, with a cap of 64. For 65537 bins the
  // quotient is just under 64, which gives 63, and 2^20 bins give 4.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {1, 64}, {65536, 64}, {65537, 63}, {4194304, 1}, {1 << 20, 4}};
  for (auto [bins, slices] : cases) EXPECT_EQ(slice_count(bins), slices) << bins;
}

TEST(GpuBinWindows, OneWindowPer256BinsOfEachFeature) {
  // Features of 256, 257, 0 and 1 bins.
  const std::vector<std::uint32_t> offsets{0, 256, 513, 513, 514};
  auto w = build_bin_windows(offsets);
  ASSERT_TRUE(w.has_value());
  // Each window holds the feature, its first global bin, its bin count and the window's start
  // within the feature. Feature 1 has 257 bins and so a second window at 256 for a single bin;
  // feature 2 has no bins and gets no window.
  const std::vector<Window> expected{
      {0, 0, 256, 0}, {1, 256, 257, 0}, {1, 256, 257, 256}, {3, 513, 1, 0}};
  EXPECT_EQ(*w, expected);
}

TEST(GpuBinWindows, RefusesMoreThanOneDispatchDimension) {
  // 255 features of 257 bins (two windows each) and one of 256 * 25 + 1 bins.
  for (const auto& [extra_windows, ok] :
       std::vector<std::pair<std::uint32_t, bool>>{{65535 - 510, true}, {65536 - 510, false}}) {
    std::vector<std::uint32_t> offsets{0};
    // Each of these features needs two windows, 510 in all.
    for (int f = 0; f < 255; ++f) offsets.push_back(offsets.back() + 257);
    // A whole multiple of 256 bins gives exactly extra_windows windows, so the totals are 65535,
    // which is accepted, and 65536, which is refused.
    offsets.push_back(offsets.back() + 256 * extra_windows);
    auto w = build_bin_windows(offsets);
    if (ok) {
      ASSERT_TRUE(w.has_value()) << testing::error_text(w);
      EXPECT_EQ(w->size(), 65535u);
    } else {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().to_string(),
                "invalid data: the dataset's 65536 (feature, bin window) items exceed the gpu "
                "workgroup limit (65535)");
    }
  }
}

TEST(GpuBinStore, PacksPairsLowHalfFirst) {
  const std::vector<std::uint16_t> odd{1, 2, 0xFFFF, 4, 5};
  // The first value goes to the low half, so 1 and 2 make 0x00020001. With an odd count the last
  // word has a zero high half.
  EXPECT_EQ(pack_u16_pairs(odd), (std::vector<std::uint32_t>{0x00020001u, 0x0004FFFFu, 5u}));
  EXPECT_TRUE(pack_u16_pairs({}).empty());
  // The parallel packing of a long run.
  std::vector<std::uint16_t> many(1'000'001);
  // The 16-bit counter wraps to 0 after 65535, so element i holds i modulo 65536.
  std::iota(many.begin(), many.end(), std::uint16_t{0});
  const auto words = pack_u16_pairs(many);
  ASSERT_EQ(words.size(), 500'001u);
  for (std::size_t i = 0; i < many.size(); ++i)
    ASSERT_EQ((words[i / 2] >> (16 * (i % 2))) & 0xFFFF, many[i]) << i;
}

// Every element (f, r) of the store is the row's bin of feature f, or the
// store's missing marker.
void expect_store_matches(const data::BinnedIndex& b, const GpuBinStore& store) {
  const std::uint32_t marker = store.wide ? 0xFFFFFFFFu : 0xFFFFu;
  const auto& offsets = b.cuts.feature_offsets;
  for (std::uint32_t r = 0; r < b.n_rows; ++r) {
    // Each cell starts as missing and is overwritten by the row's entries in order, so a repeated
    // feature keeps its last entry, as the store must.
    std::vector<std::uint32_t> want(b.n_features, marker);
    testing::hist::for_each_entry(b, r, [&](std::uint32_t id) {
      // Finds the feature that owns the bin by walking the offsets, which also steps over features
      // without bins. The id must be below the last offset, or the walk would run past the end.
      std::uint64_t f = 0;
      while (offsets[f + 1] <= id) ++f;
      want[f] = id;
    });
    for (std::uint64_t f = 0; f < b.n_features; ++f)
      ASSERT_EQ(store.element(f * b.n_rows + r), want[f]) << "row " << r << " feature " << f;
  }
}

TEST(GpuBinStore, FromTheFeatureMajorCopy) {
  // 16-bit full copy, 16-bit copy with missing cells.
  for (double missing : {0.0, 0.2}) {
    const auto b = testing::hist::random_index(3001, 5, 64, missing, 7);
    // Makes sure this test takes the path through the column copy; without one the store would be
    // built from the row entries.
    ASSERT_TRUE(b.columns.has_value());
    const GpuBinStore store = GpuBinStore::build(b);
    EXPECT_FALSE(store.wide);
    // 3001 * 5 is 15005 cells, an odd number, so the last of the 7503 words holds just one.
    EXPECT_EQ(store.words.size(), (3001u * 5 + 1) / 2);
    expect_store_matches(b, store);
  }
}

TEST(GpuBinStore, FromPerRowEntriesByBinCount) {
  // Two features; the second one's bins end at `total`. Row 1 misses
  // feature 0, row 2 misses feature 1, row 3 repeats feature 0 (the later
  // entry stands).
  for (std::uint32_t total : {65534u, 65535u}) {
    // The two totals sit on either side of the switch: 65534 bins still pack into 16 bits, 65535
    // need 32.
    const std::uint32_t second = 10;
    const auto b = testing::gpu::per_row_index(
        {0, second, total}, {{3, total - 1}, {second}, {9}, {1, 2, 20}, {}});
    ASSERT_FALSE(b.columns.has_value());
    const GpuBinStore store = GpuBinStore::build(b);
    EXPECT_EQ(store.wide, total == 65535u) << total;
    // Two features by five rows are ten cells, one per word when wide and two per word otherwise.
    EXPECT_EQ(store.words.size(), store.wide ? 10u : 5u);
    const std::uint32_t m = store.wide ? 0xFFFFFFFFu : 0xFFFFu;
    // The first five values are feature 0 for rows 0 to 4 and the next five are feature 1. Row 3
    // lists bins 1 and 2 of feature 0, so 2 stands, and row 4 has no entries and is missing in
    // both.
    const std::vector<std::uint32_t> want{3, m, 9, 2, m, total - 1, second, m, 20, m};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(store.element(i), want[i]) << i;
  }
}

TEST(GpuHistogramBackendSetUp, RefusesEmptyAndTooManyWindows) {
  // The helper has already recorded the failure, so returning does not turn a missing adapter into
  // a pass.
  if (!testing::gpu::require_gpu()) return;
  const auto empty = testing::gpu::shape_only_index(0, {0, 4});
  auto made = GpuHistogramBackend::create(empty);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().to_string(),
            "invalid data: the gpu backend needs a non-empty binned dataset");

  // 65537 consecutive offsets describe 65536 features of one bin each. Each needs its own window,
  // one more than the limit, while the bin count stays well below 2^22.
  std::vector<std::uint32_t> offsets(65537);
  std::iota(offsets.begin(), offsets.end(), 0u);
  const auto wide = testing::gpu::shape_only_index(1, offsets);
  made = GpuHistogramBackend::create(wide);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().to_string(),
            "invalid data: the dataset's 65536 (feature, bin window) items exceed the gpu "
            "workgroup limit (65535)");
}

TEST(GpuHistogramBackendSetUp, HoldsTheIndexShapeAndOnePooledSet) {
  if (!testing::gpu::require_gpu()) return;
  const auto b = testing::hist::random_index(2000, 3, 300, 0.1, 3);
  auto made = GpuHistogramBackend::create(b);
  ASSERT_TRUE(made.has_value()) << testing::error_text(made);
  const GpuHistogramBackend& g = **made;
  EXPECT_EQ(g.rows(), 2000u);
  EXPECT_EQ(g.features(), 3u);
  EXPECT_EQ(g.bins(), b.total_bins());
  EXPECT_EQ(g.slices(), 64u);
  // Rounds each feature up to whole windows: 300 bins give (300 + 255) / 256 = 2.
  std::uint32_t windows = 0;
  for (std::uint64_t f = 0; f < 3; ++f)
    windows += (b.cuts.feature_offsets[f + 1] - b.cuts.feature_offsets[f] + 255) / 256;
  EXPECT_EQ(g.windows(), windows);
  EXPECT_FALSE(g.wide());
  // One buffer set exists as soon as the backend is created, before any node is built.
  EXPECT_EQ(g.pooled_sets(), 1u);
}

}  // namespace
}  // namespace tarnvelde
