// first_not_below against std::lower_bound over ascending lists, with every
// value and guess around and past them: guesses right, one short, far short
// and far past, on lists with repeated, missing and empty stretches, and
// long enough lists that the doubling steps run both ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/sorted_search.hpp"

namespace tarnvelde::util {
namespace {

TEST(SortedSearch, FindsWhatLowerBoundFinds) {
  std::vector<std::uint32_t> long_list;
  for (std::uint32_t i = 0; i < 90; ++i) long_list.push_back(i < 40 ? i / 3 : 2 * i);
  const std::vector<std::vector<std::uint32_t>> lists = {
      {},
      {5},
      {0, 4, 8, 12, 16},        // one bin per feature of four bins
      {1, 2, 9, 10, 11, 30},    // features without a bin
      {3, 3, 3, 7, 7, 20, 21},  // repeated bins
      long_list,
  };
  for (const std::vector<std::uint32_t>& bins : lists) {
    for (std::size_t from : {std::size_t{0}, std::size_t{2}}) {
      if (from > bins.size()) continue;
      for (std::uint32_t v = 0; v <= 200; ++v) {
        const std::size_t want =
            static_cast<std::size_t>(std::lower_bound(bins.begin() + from, bins.end(), v) - bins.begin());
        for (std::size_t guess = 0; guess <= bins.size() + 2; ++guess) {
          EXPECT_EQ(first_not_below(bins.data(), from, bins.size(), guess, v), want)
              << "list of " << bins.size() << " from " << from << ", value " << v << ", guess " << guess;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::util
