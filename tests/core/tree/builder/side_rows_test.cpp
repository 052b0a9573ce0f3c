#include "tree/builder/side_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "rng/rng.hpp"
#include "simd/mod.hpp"
#include "support/float_values.hpp"
#include "support/test_support.hpp"
#include "tree/builder/partition.hpp"

namespace tarnvelde::tree::builder {
namespace {

using List = std::vector<std::uint32_t>;
using ::tarnvelde::testing::kNaN;

data::BinnedIndex binned_of(const std::vector<float>& cells, std::size_t rows, std::size_t cols,
                            std::uint64_t max_bin, const std::vector<std::uint8_t>& types = {}) {
  auto m = data::DMatrix::from_dense(cells, rows, cols, kNaN);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  if (!types.empty()) {
    auto typed = data::DMatrix::set_feature_types(std::move(*m), types);
    EXPECT_TRUE(typed.has_value()) << testing::error_text(typed);
    m = std::move(typed);
  }
  auto cuts = data::QuantileCuts::build(*m, max_bin);
  EXPECT_TRUE(cuts.has_value());
  return data::BinnedIndex::build(*m, std::move(*cuts));
}

// Row lists the splits meet: every row, a thinned sample (the runs and
// short gaps of a bag), a sparse one (every window read misses), the
// thinned one out of order, and the last rows alone (windows at the end).
std::vector<std::pair<std::string, List>> row_lists(std::uint32_t n) {
  std::vector<std::pair<std::string, List>> out;
  List all(n);
  for (std::uint32_t r = 0; r < n; ++r) all[r] = r;
  out.emplace_back("all", all);
  rng::Rng g = rng::Rng::seed_from_u64(n);
  List thin;
  for (std::uint32_t r = 0; r < n; ++r)
    if (g.next_f64() < 0.85) thin.push_back(r);
  out.emplace_back("thinned", thin);
  List sparse;
  for (std::uint32_t r = 0; r < n; r += 37) sparse.push_back(r);
  out.emplace_back("sparse", sparse);
  List shuffled = thin;
  g.shuffle(std::span<std::uint32_t>(shuffled));
  out.emplace_back("shuffled", shuffled);
  out.emplace_back("tail", List(all.end() - std::min<std::uint32_t>(n, 13), all.end()));
  return out;
}

// The smaller side, with both kernels and with the rows' bin counts known
// beforehand (one pass), is the list partition_rows gives that side (the
// left one on a tie), and the counts are both lists' lengths: one- and
// two-byte cells, with and without missing cells, bin thresholds below,
// inside and at the top of the feature's bins, missing-only, both
// defaults, and lists of odd lengths.
TEST(SmallerSide, IsThePartitionsSmallerList) {
  struct Shape {
    const char* name;
    std::size_t rows;
    double missing;
    std::uint64_t max_bin;  // 600: more than 255 bins, two-byte cells
  };
  const Shape shapes[] = {{"complete", 1031, 0.0, 64},     {"missing", 20'003, 0.1, 64},
                          {"small", 9, 0.2, 64},           {"two-byte", 4099, 0.0, 600},
                          {"two-byte missing", 4099, 0.05, 600}};
  for (const Shape& s : shapes) {
    constexpr std::size_t cols = 2;
    rng::Rng g = rng::Rng::seed_from_u64(s.rows);
    std::vector<float> v(s.rows * cols);
    for (float& x : v) x = g.next_f64() < s.missing ? kNaN : static_cast<float>(g.next_u64() % 1000);
    const data::BinnedIndex b = binned_of(v, s.rows, cols, s.max_bin);
    ASSERT_TRUE(b.columns.has_value());
    for (std::uint32_t f = 0; f < cols; ++f) {
      const std::uint32_t first = b.cuts.feature_offsets[f];
      const std::uint32_t last = b.cuts.feature_offsets[f + 1] - 1;
      std::vector<SplitRule> rules = {SplitRule::of(NumericRule::missing_only())};
      for (const std::uint64_t bin : {std::uint64_t{first} - (f > 0 ? 1 : 0), std::uint64_t{first},
                                      std::uint64_t{first + (last - first) / 3}, std::uint64_t{last}})
        rules.push_back(SplitRule::of(NumericRule::bin_threshold(bin)));
      for (const auto& [list_name, rows] : row_lists(static_cast<std::uint32_t>(s.rows))) {
        const List counts = rows_per_bin(b, rows);
        ASSERT_EQ(counts.size(), b.total_bins());
        for (const SplitRule& rule : rules) {
          for (const std::uint8_t dl : {std::uint8_t{0}, std::uint8_t{1}}) {
            const RowPartition want = partition_rows(b, rows, rule, f, dl);
            for (const bool lanes : {true, false}) {
              for (const bool known : {false, true}) {
                SCOPED_TRACE(std::string(s.name) + ", " + list_name + ", feature " + std::to_string(f) + ", bin " +
                             std::to_string(rule.numeric.position) + (rule.numeric.kind == NumericKind::MissingOnly
                                                                          ? " missing-only"
                                                                          : "") +
                             ", dl " + std::to_string(dl) + (lanes ? ", lanes" : ", per row") +
                             (known ? ", counts" : ""));
                const std::span<const std::uint32_t> given = known ? std::span<const std::uint32_t>(counts)
                                                                   : std::span<const std::uint32_t>{};
                const std::optional<SmallerSide> got = detail::smaller_side_rows(b, rows, rule, f, dl, lanes, given);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->left, want.left_rows.size());
                EXPECT_EQ(got->right, want.right_rows.size());
                EXPECT_EQ(got->rows, got->left_listed() ? want.left_rows : want.right_rows);
              }
            }
          }
        }
      }
    }
  }
}

// Splits by categories are left to partition_rows; a row past the matrix
// fails as it does there.
TEST(SmallerSide, LeavesCategoriesAndFailsOnARowPastTheEnd) {
  constexpr std::size_t n = 40;
  std::vector<float> v(n * 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7);
  const data::BinnedIndex b = binned_of(v, n, 2, 64, {0, data::kCategoricalFeature});
  List rows(n);
  for (std::uint32_t r = 0; r < n; ++r) rows[r] = r;
  EXPECT_FALSE(smaller_side_rows(b, rows, SplitRule::category_set({1, 3}), 1, 0).has_value());
  const SplitRule rule = SplitRule::of(NumericRule::bin_threshold(b.cuts.feature_offsets[0] + 2));
  for (const std::size_t at : {std::size_t{3}, std::size_t{17}, n - 1}) {
    for (const bool lanes : {true, false}) {
      List bad = rows;
      bad[at] = n;
      EXPECT_THROW(detail::smaller_side_rows(b, bad, rule, 0, 0, lanes), error::InternalError)
          << "at " << at << (lanes ? " lanes" : " per row");
    }
  }
}

// Bin counts that do not hold for the rows fail rather than list a wrong
// side or write past it: a count moved between bins across the threshold
// (the smaller side overflows or falls short), and counts over more rows
// than the list holds, which are not taken.
TEST(SmallerSide, FailsOnCountsThatDoNotHold) {
  constexpr std::size_t n = 301;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 10);
  const data::BinnedIndex b = binned_of(v, n, 1, 64);
  List rows(n);
  for (std::uint32_t r = 0; r < n; ++r) rows[r] = r;
  const std::uint32_t first = b.cuts.feature_offsets[0];
  const SplitRule rule = SplitRule::of(NumericRule::bin_threshold(first + 2));
  const List counts = rows_per_bin(b, rows);
  ASSERT_EQ(counts[first], 31u);
  for (const int moved : {5, -5}) {
    List wrong = counts;
    wrong[first] += moved > 0 ? moved : 0;
    wrong[first + 5] -= moved > 0 ? moved : 0;
    wrong[first + 1] -= moved < 0 ? -moved : 0;
    wrong[first + 7] += moved < 0 ? -moved : 0;
    SCOPED_TRACE("moved " + std::to_string(moved));
    const auto got = [&] { return detail::smaller_side_rows(b, rows, rule, 0, 0, true, wrong); };
    if (simd::cpu_has_avx2_fma())
      EXPECT_THROW(got(), error::InternalError);
    else
      EXPECT_EQ(got()->rows, partition_rows(b, rows, rule, 0, 0).left_rows);
  }
  List over = counts;
  over[first + 9] += 1;
  const std::optional<SmallerSide> got = detail::smaller_side_rows(b, rows, rule, 0, 0, true, over);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rows, partition_rows(b, rows, rule, 0, 0).left_rows);
}

}  // namespace
}  // namespace tarnvelde::tree::builder
