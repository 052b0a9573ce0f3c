// A node's histogram replaced with values made elsewhere: every value lands
// bit for bit whatever the length (whole lines streamed, the rest stored
// one by one), and the copies that shared the old buffer keep it as it was.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "tree/builder/online/stats.hpp"

namespace tarnvelde::tree::builder::online {
namespace {

// Values whose bits a copy through arithmetic would change: signed zeros,
// a NaN with a payload, subnormals.
double value_at(std::size_t i) {
  std::uint64_t nan_bits = 0x7FF4000000000000ULL | i;
  double nan;
  std::memcpy(&nan, &nan_bits, sizeof nan);
  switch (i % 5) {
    case 0: return -0.0;
    case 1: return nan;
    case 2: return std::numeric_limits<double>::denorm_min() * static_cast<double>(i);
    case 3: return -1.5 * static_cast<double>(i);
    default: return 0.1 + static_cast<double>(i);
  }
}

TEST(NodeStatsTest, AssignedHistogramHoldsTheValuesAndLeavesTheSharedOne) {
  for (const std::size_t bins : {1, 3, 4, 5, 8, 9, 63, 64, 67}) {
    for (const std::size_t offset : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << bins << " bins, source offset " << offset);
      NodeStats a;
      const std::span<double> old = a.histogram_mut(bins);
      for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<double>(i);
      const NodeStats b = a;
      ASSERT_TRUE(a.shares_histogram());

      std::vector<double> source(offset + 2 * bins);
      for (std::size_t i = 0; i < 2 * bins; ++i) source[offset + i] = value_at(i);
      a.assign_histogram(std::span<const double>(source).subspan(offset));

      EXPECT_FALSE(a.shares_histogram());
      EXPECT_FALSE(b.shares_histogram());
      const std::span<const double> got = a.histogram();
      ASSERT_EQ(got.size(), 2 * bins);
      EXPECT_EQ(std::memcmp(got.data(), source.data() + offset, got.size() * sizeof(double)), 0);
      const std::span<const double> kept = b.histogram();
      ASSERT_EQ(kept.size(), 2 * bins);
      for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], static_cast<double>(i)) << i;
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::online
