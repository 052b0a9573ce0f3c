// first_not_below against std::lower_bound over short ascending lists, with
// every value and guess around and past them: guesses right, one short, far
// short and far past, on lists with repeated, missing and empty stretches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tree/builder/online/sorted_search.hpp"

namespace tarnvelde::tree::builder::online {
namespace {

TEST(OnlineSortedSearch, FindsWhatLowerBoundFinds) {
  const std::vector<std::vector<std::uint32_t>> lists = {
      {},
      {5},
      {0, 4, 8, 12, 16},        // one bin per feature of four bins
      {1, 2, 9, 10, 11, 30},    // features without a bin
      {3, 3, 3, 7, 7, 20, 21},  // repeated bins
  };
  for (const std::vector<std::uint32_t>& bins : lists) {
    for (std::uint32_t v = 0; v <= 32; ++v) {
      const std::size_t want =
          static_cast<std::size_t>(std::lower_bound(bins.begin(), bins.end(), v) - bins.begin());
      for (std::size_t guess = 0; guess <= bins.size() + 2; ++guess) {
        EXPECT_EQ(first_not_below(bins.data(), bins.size(), guess, v), want)
            << "list of " << bins.size() << ", value " << v << ", guess " << guess;
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::online
