#include "tree/builder/partition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "data/storage.hpp"
#include "error/internal.hpp"
#include "pool/sized.hpp"
#include "support/pool_run.hpp"
#include "rng/rng.hpp"
#include "support/row_list_support.hpp"
#include "support/test_support.hpp"
#include "tree/node.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::builder {
namespace {

using List = std::vector<std::uint32_t>;
using detail::PartitionKernels;

using ::tarnvelde::testing::kNaN;
constexpr PartitionKernels kKernelSets[] = {PartitionKernels::Fastest, PartitionKernels::Avx2,
                                            PartitionKernels::Portable};

const char* kernel_name(PartitionKernels k) {
  switch (k) {
    case PartitionKernels::Fastest:
      return "fastest";
    case PartitionKernels::Avx2:
      return "avx2";
    case PartitionKernels::Portable:
      break;
  }
  return "portable";
}

// The three states of the feature-major copy.
enum class Copy { Dense, Marker, None };

const char* copy_name(Copy c) {
  switch (c) {
    case Copy::Dense:
      return "dense";
    case Copy::Marker:
      return "marker";
    case Copy::None:
      return "row-wise";
  }
  return "?";
}

Copy copy_of(const data::BinnedIndex& b) {
  if (!b.columns) return Copy::None;
  return b.columns->kind == data::ColumnsKind::Full ? Copy::Dense : Copy::Marker;
}

// A matrix and its binned index, so that a partition can be checked against
// the raw values.
struct Fixture {
  data::DMatrix matrix;
  data::BinnedIndex binned;
};

Fixture bin_matrix(data::DMatrix m, std::optional<data::QuantileCuts> cuts, std::uint64_t max_bin) {
  if (!cuts) {
    auto built = data::QuantileCuts::build(m, max_bin);
    EXPECT_TRUE(built.has_value());
    cuts = std::move(*built);
  }
  data::BinnedIndex b = data::BinnedIndex::build(m, std::move(*cuts));
  return Fixture{std::move(m), std::move(b)};
}

data::DMatrix dense_matrix(const std::vector<float>& cells, std::size_t rows, std::size_t cols,
                           const std::vector<std::uint8_t>& types) {
  auto m = data::DMatrix::from_dense(cells, rows, cols, kNaN);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  if (types.empty()) return std::move(*m);
  auto typed = data::DMatrix::set_feature_types(std::move(*m), types);
  EXPECT_TRUE(typed.has_value()) << testing::error_text(typed);
  return std::move(*typed);
}

// The present cells of a row-major table as CSR, each row's entries in a
// shuffled column order.
data::DMatrix csr_matrix(const std::vector<float>& cells, std::size_t rows, std::size_t cols,
                         const std::vector<std::uint8_t>& types, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < rows; ++r) {
    List present;
    for (std::uint32_t c = 0; c < cols; ++c)
      if (!std::isnan(cells[r * cols + c])) present.push_back(c);
    g.shuffle(std::span<std::uint32_t>(present));
    for (const std::uint32_t c : present) {
      indices.push_back(c);
      values.push_back(cells[r * cols + c]);
    }
    indptr.push_back(indices.size());
  }
  auto m = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), cols);
  EXPECT_TRUE(m.has_value()) << testing::error_text(m);
  if (types.empty()) return std::move(*m);
  auto typed = data::DMatrix::set_feature_types(std::move(*m), types);
  EXPECT_TRUE(typed.has_value()) << testing::error_text(typed);
  return std::move(*typed);
}

// Whether the finished tree would send `row` left: the split as a Node, its
// threshold the cut value of the split bin (a value in bin b or below is
// below the cut of bin b), the raw value read from the matrix.
bool tree_goes_left(const Fixture& fx, std::uint32_t row, const SplitRule& rule,
                    std::uint32_t feature, std::uint8_t default_left) {
  Node node;
  node.split_feature = feature;
  node.default_left = default_left != 0;
  if (rule.categorical) {
    node.is_categorical = true;
    node.cat_begin = 0;
    node.cat_end = static_cast<std::uint32_t>(rule.categories.size());
  } else if (rule.numeric.kind == NumericKind::BinThreshold) {
    node.split_cond = fx.binned.cuts.cut_values.at(rule.numeric.position);
  } else {
    node.split_cond = -std::numeric_limits<float>::infinity();
  }
  return Node::goes_left(rule.categories, node, fx.matrix.is_present(row, feature));
}

RowPartition expected_partition(const Fixture& fx, const List& rows, const SplitRule& rule,
                                std::uint32_t feature, std::uint8_t default_left) {
  std::vector<char> left_of(fx.binned.n_rows, 0);
  std::vector<char> known(fx.binned.n_rows, 0);
  RowPartition p;
  for (const std::uint32_t r : rows) {
    if (!known[r]) {
      left_of[r] = tree_goes_left(fx, r, rule, feature, default_left) ? 1 : 0;
      known[r] = 1;
    }
    (left_of[r] ? p.left_rows : p.right_rows).push_back(r);
  }
  return p;
}

std::string describe(const SplitRule& rule, std::uint32_t feature, std::uint8_t default_left) {
  std::string s = "feature " + std::to_string(feature) + " default_left " +
                  std::to_string(int{default_left}) + " ";
  if (rule.categorical) {
    s += "categories {";
    for (const auto c : rule.categories) s += std::to_string(c) + ",";
    return s + "}";
  }
  if (rule.numeric.kind == NumericKind::BinThreshold)
    return s + "bin " + std::to_string(rule.numeric.position);
  return s + "kind " + std::to_string(static_cast<int>(rule.numeric.kind));
}

// ---- random layouts ------------------------------------------------------

struct LayoutCase {
  const char* name;
  std::size_t rows;
  // Per column: number of distinct categories (0 = numeric, integer values
  // in [0, 300)), and the chance that a cell is missing.
  std::vector<std::uint32_t> categories;
  std::vector<double> missing;
  bool csr;
  Copy copy;
  data::BinWidth width;
  bool local;  // the copy holds local bins (one byte, or two over 32-bit ids)
};

Fixture make_layout(const LayoutCase& c, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  const std::size_t cols = c.categories.size();
  std::vector<float> cells(c.rows * cols);
  std::vector<std::uint8_t> types(cols, 0);
  for (std::size_t f = 0; f < cols; ++f) {
    if (c.categories[f] > 0) types[f] = data::kCategoricalFeature;
    // A categorical column with as many categories as rows holds each once.
    List perm;
    if (c.categories[f] == c.rows) {
      perm.resize(c.rows);
      std::iota(perm.begin(), perm.end(), 0u);
      g.shuffle(std::span<std::uint32_t>(perm));
    }
    for (std::size_t r = 0; r < c.rows; ++r) {
      float v;
      if (!perm.empty()) {
        v = static_cast<float>(perm[r]);
      } else if (c.categories[f] > 0) {
        v = static_cast<float>(g.below(c.categories[f]));
      } else {
        v = static_cast<float>(g.below(300));
      }
      if (g.next_f64() < c.missing[f]) v = kNaN;
      cells[r * cols + f] = v;
    }
  }
  data::DMatrix m = c.csr ? csr_matrix(cells, c.rows, cols, types, seed + 1)
                          : dense_matrix(cells, c.rows, cols, types);
  return bin_matrix(std::move(m), std::nullopt, 64);
}

// Rules worth trying on one feature: bin thresholds at the first, the last
// and random bins, missing-only, the value threshold (which the partition
// treats like missing-only), and for a categorical feature category sets
// mixing present and absent categories.
std::vector<SplitRule> rules_for(const data::BinnedIndex& b, std::uint32_t f, rng::Rng& g) {
  const std::uint32_t begin = b.cuts.feature_offsets[f];
  const std::uint32_t end = b.cuts.feature_offsets[f + 1];
  std::vector<SplitRule> rules;
  rules.push_back(SplitRule::of(NumericRule::missing_only()));
  rules.push_back(SplitRule::of(NumericRule::value_threshold(1.5f)));
  if (b.cuts.categorical[f] != data::kCategoricalFeature) {
    rules.push_back(SplitRule::of(NumericRule::bin_threshold(begin)));
    rules.push_back(SplitRule::of(NumericRule::bin_threshold(end - 1)));
    for (int k = 0; k < 3; ++k)
      rules.push_back(SplitRule::of(NumericRule::bin_threshold(begin + g.below(end - begin))));
    return rules;
  }
  for (int k = 0; k < 4; ++k) {
    List set;
    const std::uint64_t n = 1 + g.below(std::min<std::uint64_t>(end - begin, 40));
    for (std::uint64_t i = 0; i < n; ++i) {
      const float cut = b.cuts.cut_values[begin + g.below(end - begin)];
      set.push_back(Node::category_of(cut));
    }
    set.push_back(4'000'000'000u);  // absent
    set.push_back(set.front());     // duplicate
    rules.push_back(SplitRule::category_set(std::move(set)));
  }
  rules.push_back(SplitRule::category_set({}));
  return rules;
}

// Row lists: all rows in order (runs), all rows shuffled (the last row
// included, scattered), a sorted half, a sorted nine tenths, a shuffled tenth, and a short list.
std::vector<List> lists_for(std::uint32_t n, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<List> lists;
  List all(n);
  std::iota(all.begin(), all.end(), 0u);
  lists.push_back(all);
  g.shuffle(std::span<std::uint32_t>(all));
  lists.push_back(all);
  List half;
  for (std::uint32_t r = 0; r < n; ++r)
    if (g.next_f64() < 0.5) half.push_back(r);
  lists.push_back(half);
  // Nine in ten rows, ascending: eight of them mostly lie within 16 rows.
  List most;
  for (std::uint32_t r = 0; r < n; ++r)
    if (g.next_f64() < 0.9) most.push_back(r);
  lists.push_back(most);
  // One in twenty rows, ascending: eight of them span more than a cache
  // line of cells, as a deep node's rows do.
  List sparse;
  for (std::uint32_t r = 0; r < n; ++r)
    if (g.next_f64() < 0.05) sparse.push_back(r);
  lists.push_back(sparse);
  List tenth(all.begin(), all.begin() + n / 10);
  lists.push_back(tenth);
  lists.push_back(List{n - 1, 0, n - 1, n / 2});
  return lists;
}

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class PartitionLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Every layout, width and decision agrees with Node::goes_left on the raw
// values, with either kernel set.
TEST_P(PartitionLayouts, AgreesWithTheTreeOnRawValues) {
  const LayoutCase& c = GetParam();
  const Fixture fx = make_layout(c, 17);
  const data::BinnedIndex& b = fx.binned;
  ASSERT_EQ(copy_of(b), c.copy);
  ASSERT_EQ(b.bins.width, c.width);
  ASSERT_EQ(b.columns && b.columns->local, c.local);
  // A local copy also as the copy in global ids it stands for.
  std::optional<data::BinnedIndex> global;
  if (c.local) {
    global = b;
    global->columns = data::global_columns(b);
    ASSERT_FALSE(global->columns->local);
    ASSERT_EQ(global->columns->ids.width, c.width);
  }

  rng::Rng g = rng::Rng::seed_from_u64(99);
  const std::vector<List> lists = lists_for(static_cast<std::uint32_t>(c.rows), 5);
  for (std::uint32_t f = 0; f < b.n_features; ++f) {
    for (const SplitRule& rule : rules_for(b, f, g)) {
      for (const std::uint8_t dl : {std::uint8_t{0}, std::uint8_t{1}}) {
        for (std::size_t li = 0; li < lists.size(); ++li) {
          const RowPartition want = expected_partition(fx, lists[li], rule, f, dl);
          for (const PartitionKernels k : kKernelSets) {
            const RowPartition got = detail::partition_rows(b, lists[li], rule, f, dl, k);
            ASSERT_EQ(got, want) << describe(rule, f, dl) << " list " << li << " kernels "
                                 << kernel_name(k);
            if (global) {
              ASSERT_EQ(detail::partition_rows(*global, lists[li], rule, f, dl, k), want)
                  << "global ids " << describe(rule, f, dl) << " list " << li;
            }
          }
        }
        // The side test of the same split (which the margins' update reads
        // instead of two leaves' lists) sends every row where the partition
        // does; a copy in global ids too.
        std::vector<unsigned> want_left(c.rows, 0);
        for (const std::uint32_t r : expected_partition(fx, lists[0], rule, f, dl).left_rows) want_left[r] = 1;
        const data::BinnedIndex* const indices[] = {&b, global ? &*global : nullptr};
        for (const data::BinnedIndex* index : indices) {
          if (index == nullptr) continue;
          const std::optional<LeafSides> sides = side_test(*index, rule, f, dl);
          ASSERT_EQ(sides.has_value(), c.copy != Copy::None) << describe(rule, f, dl);
          if (!sides) continue;
          sides->visit([&](auto goes_left) {
            for (std::uint32_t r = 0; r < c.rows; ++r)
              ASSERT_EQ(goes_left(r), want_left[r]) << describe(rule, f, dl) << " row " << r
                                                    << (index == &b ? "" : " global ids");
          });
        }
      }
    }
  }
}

// u32 needs more than 65,536 bins: a categorical column with one category
// per row. At 65,535 and 65,536 bins the row-wise store is still 16-bit but
// a marker copy cannot be (0xffff is a bin), so a matrix with missing
// values has no copy and bin 0xffff is an ordinary id.
INSTANTIATE_TEST_SUITE_P(
    Partition, PartitionLayouts,
    ::testing::Values(
        LayoutCase{"dense_u16", 3000, {0, 0, 40, 0, 7}, {0, 0, 0, 0, 0}, false, Copy::Dense,
                   data::BinWidth::U16, true},
        LayoutCase{"marker_u16", 3000, {0, 0, 40, 0, 7}, {0.2, 0.0, 0.3, 0.9, 0.1}, false,
                   Copy::Marker, data::BinWidth::U16, true},
        LayoutCase{"rowwise_u16_csr", 3000, {0, 0, 40, 0, 7, 0}, {0.6, 0.8, 0.5, 0.9, 0.7, 1.0},
                   true, Copy::None, data::BinWidth::U16, false},
        LayoutCase{"rowwise_u16_dense", 2000, {0, 25, 0}, {0.7, 0.6, 0.5}, false, Copy::None,
                   data::BinWidth::U16, false},
        // One-byte copies up to 256 local bins (255 beside the marker); a
        // feature of one bin among them.
        LayoutCase{"dense_256_local_bins", 3000, {256, 1, 0}, {0, 0, 0}, false, Copy::Dense,
                   data::BinWidth::U16, true},
        LayoutCase{"dense_257_local_bins", 3000, {257, 1, 0}, {0, 0, 0}, false, Copy::Dense,
                   data::BinWidth::U16, false},
        LayoutCase{"marker_255_local_bins", 3000, {255, 1, 0}, {0.2, 0.3, 0.1}, false,
                   Copy::Marker, data::BinWidth::U16, true},
        LayoutCase{"marker_256_local_bins", 3000, {256, 1, 0}, {0.2, 0.3, 0.1}, false,
                   Copy::Marker, data::BinWidth::U16, false},
        LayoutCase{"marker_local_csr", 3000, {0, 30, 0}, {0.1, 0.2, 0.3}, true, Copy::Marker,
                   data::BinWidth::U16, true},
        // Category tables of 32 entries and fewer are looked up in registers,
        // longer ones gathered: 31 categories and default_left fill 32.
        // Tables of 16 entries and fewer are also looked up by a byte
        // shuffle: 15 categories and default_left fill 16.
        LayoutCase{"dense_15_and_16_categories", 3000, {15, 16, 7}, {0, 0, 0}, false, Copy::Dense,
                   data::BinWidth::U16, true},
        LayoutCase{"marker_15_and_16_categories", 3000, {15, 16, 7}, {0.1, 0.2, 0.3}, false, Copy::Marker,
                   data::BinWidth::U16, true},
        LayoutCase{"dense_31_and_32_categories", 3000, {31, 32, 0}, {0, 0, 0}, false,
                   Copy::Dense, data::BinWidth::U16, true},
        LayoutCase{"marker_31_and_32_categories", 3000, {31, 32, 0}, {0.1, 0.1, 0.1}, false,
                   Copy::Marker, data::BinWidth::U16, true},
        LayoutCase{"dense_u16_65536_bins", 65'534, {65'534, 2}, {0, 0}, false, Copy::Dense,
                   data::BinWidth::U16, false},
        LayoutCase{"rowwise_u16_65536_bins", 65'534, {65'534, 2}, {0, 0.3}, false, Copy::None,
                   data::BinWidth::U16, false},
        LayoutCase{"dense_u32", 70'000, {70'000, 0, 9}, {0, 0, 0}, false, Copy::Dense,
                   data::BinWidth::U32, false},
        LayoutCase{"marker_u32", 70'000, {70'000, 0, 9}, {0, 0.25, 0.25}, false, Copy::Marker,
                   data::BinWidth::U32, false},
        // Two-byte local bins over 32-bit ids, up to 65,535 per feature.
        LayoutCase{"marker_u32_65535_local_bins", 65'535, {65'535, 20'000, 9}, {0, 0.25, 0.25},
                   false, Copy::Marker, data::BinWidth::U32, true},
        LayoutCase{"rowwise_u32_csr", 70'000, {70'000, 0, 9, 0}, {0, 0.9, 0.9, 0.95}, true,
                   Copy::None, data::BinWidth::U32, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- hand-built fixtures ---------------------------------------------------

// One matrix in the three copy states: `cells` (rows x cols, NaN missing)
// as given for Dense and Marker, and for None followed by enough all-missing
// columns that fewer than half the cells are present.
Fixture in_state(Copy copy, std::vector<float> cells, std::size_t rows, std::size_t cols,
                 std::optional<data::QuantileCuts> cuts = std::nullopt) {
  std::size_t width = cols;
  if (copy == Copy::None) {
    width = 3 * cols;
    std::vector<float> padded(rows * width, kNaN);
    for (std::size_t r = 0; r < rows; ++r)
      std::copy_n(cells.begin() + static_cast<std::ptrdiff_t>(r * cols), cols,
                  padded.begin() + static_cast<std::ptrdiff_t>(r * width));
    cells = std::move(padded);
    if (cuts) {
      for (std::size_t f = cols; f < width; ++f) {
        cuts->cut_values.push_back(0.0f);
        cuts->feature_offsets.push_back(static_cast<std::uint32_t>(cuts->cut_values.size()));
        cuts->categorical.push_back(0);
      }
      cuts->n_features = width;
    }
  }
  Fixture fx = bin_matrix(dense_matrix(cells, rows, width, {}), std::move(cuts), 64);
  EXPECT_EQ(copy_of(fx.binned), copy) << copy_name(copy);
  return fx;
}

RowPartition run(const Fixture& fx, List rows, const SplitRule& rule, std::uint32_t feature,
                 std::uint8_t dl, PartitionKernels k) {
  return detail::partition_rows(fx.binned, rows, rule, feature, dl, k);
}

// Both lists keep the input order: rows 2 and 1 hold the low value.
TEST(Partition, KeepsTheInputOrderOnEveryLayout) {
  for (const Copy copy : {Copy::Dense, Copy::Marker, Copy::None}) {
    std::vector<float> v = {7, 1, 1, 7, 7, 8, 7, 7, 7, 8};
    if (copy != Copy::Dense) v[0] = kNaN;
    const Fixture fx = in_state(copy, v, 10, 1);
    const std::uint32_t low_bin = fx.binned.cuts.search_bin(0, 1.0f);
    for (const PartitionKernels k : kKernelSets) {
      const RowPartition p =
          run(fx, {5, 2, 9, 1}, SplitRule::of(NumericRule::bin_threshold(low_bin)), 0, 1, k);
      EXPECT_EQ(p.left_rows, (List{2, 1})) << copy_name(copy) << " " << kernel_name(k);
      EXPECT_EQ(p.right_rows, (List{5, 9})) << copy_name(copy) << " " << kernel_name(k);
    }
  }
}

// A bin threshold b: a row in bin b goes left, one in b + 1 right, a missing
// row follows default_left; missing-only sends present rows right. Long
// enough (40 rows) for full vector steps.
TEST(Partition, BinThresholdAndMissingOnlyAtTheBoundary) {
  constexpr std::size_t n = 40;
  for (const Copy copy : {Copy::Marker, Copy::None}) {
    std::vector<float> v(n);
    for (std::size_t r = 0; r < n; ++r) v[r] = static_cast<float>(r % 4);  // bins 0..3
    for (std::size_t r = 3; r < n; r += 4) v[r] = kNaN;                    // value 3 missing
    const Fixture fx = in_state(copy, v, n, 1);
    const std::uint32_t b1 = fx.binned.cuts.search_bin(0, 1.0f);
    ASSERT_EQ(fx.binned.cuts.search_bin(0, 2.0f), b1 + 1);
    List all(n);
    std::iota(all.begin(), all.end(), 0u);
    for (const PartitionKernels k : kKernelSets) {
      for (const std::uint8_t dl : {std::uint8_t{0}, std::uint8_t{1}}) {
        const SplitRule at_b1 = SplitRule::of(NumericRule::bin_threshold(b1));
        const RowPartition p = run(fx, all, at_b1, 0, dl, k);
        const RowPartition m = run(fx, all, SplitRule::of(NumericRule::missing_only()), 0, dl, k);
        List left, right, miss_left, miss_right;
        for (std::uint32_t r = 0; r < n; ++r) {
          const bool missing = r % 4 == 3;
          ((r % 4 <= 1 || (missing && dl)) ? left : right).push_back(r);
          ((missing && dl) ? miss_left : miss_right).push_back(r);
        }
        EXPECT_EQ(p.left_rows, left) << copy_name(copy) << " dl " << int{dl} << kernel_name(k);
        EXPECT_EQ(p.right_rows, right) << copy_name(copy) << " dl " << int{dl} << kernel_name(k);
        EXPECT_EQ(m.left_rows, miss_left) << copy_name(copy) << " dl " << int{dl};
        EXPECT_EQ(m.right_rows, miss_right) << copy_name(copy) << " dl " << int{dl};
      }
    }
  }
}

// No value of a dense copy is missing: missing-only (and any other non-bin
// kind) leaves the left list empty and copies the input, in its order, to
// the right, whatever default_left says.
TEST(Partition, MissingOnlyOnADenseCopySendsEverythingRight) {
  const Fixture fx = in_state(Copy::Dense, {3, 1, 4, 1, 5, 9, 2, 6}, 8, 1);
  const List rows = {6, 0, 7, 3, 3};
  for (const NumericRule rule :
       {NumericRule::missing_only(), NumericRule::value_threshold(100.0f)}) {
    for (const std::uint8_t dl : {std::uint8_t{0}, std::uint8_t{1}}) {
      const RowPartition p = partition_rows(fx.binned, rows, SplitRule::of(rule), 0, dl);
      EXPECT_TRUE(p.left_rows.empty());
      EXPECT_EQ(p.right_rows, rows);
    }
  }
}

// Row-wise store: a row whose only entries belong to other features is
// missing for the split feature.
TEST(Partition, RowWiseRowWithOnlyOtherFeaturesFollowsDefaultLeft) {
  // Feature 0 present in rows 0 and 2 only; feature 1 in rows 1 and 3.
  const std::vector<float> v = {5, kNaN, kNaN, 2, 6, kNaN, kNaN, 3, kNaN, kNaN};
  const Fixture fx = in_state(Copy::None, v, 5, 2);
  const SplitRule rule =
      SplitRule::of(NumericRule::bin_threshold(fx.binned.cuts.search_bin(0, 6.0f)));
  for (const PartitionKernels k : kKernelSets) {
    const RowPartition l = run(fx, {0, 1, 2, 3, 4}, rule, 0, 1, k);
    EXPECT_EQ(l.left_rows, (List{0, 1, 2, 3, 4}));
    const RowPartition r = run(fx, {0, 1, 2, 3, 4}, rule, 0, 0, k);
    EXPECT_EQ(r.left_rows, (List{0, 2}));
    EXPECT_EQ(r.right_rows, (List{1, 3, 4}));
  }
}

// Categories come from the saturating conversion of the cut values: -3.0
// and 0.5 are category 0, 2.5 and 2.75 category 2, 5e9 and 6e9 saturate.
// Each category set sends left exactly the rows whose value converts into
// it; absent categories mark nothing. The cuts are built by hand (the
// matrix itself could not hold such categories).
TEST(Partition, CategoriesMatchConvertedCutValues) {
  const std::vector<float> cut = {-3.0f, 0.0f, 0.5f, 1.0f, 2.5f, 2.75f, 4.0f, 5e9f, 6e9f};
  constexpr std::size_t n = 45;
  for (const Copy copy : {Copy::Dense, Copy::Marker, Copy::None}) {
    std::vector<float> v(n);
    for (std::size_t r = 0; r < n; ++r) v[r] = cut[(r * 7) % cut.size()];
    if (copy != Copy::Dense) v[4] = v[20] = kNaN;
    data::QuantileCuts cuts;
    cuts.n_features = 1;
    cuts.feature_offsets = {0, static_cast<std::uint32_t>(cut.size())};
    cuts.cut_values = cut;
    cuts.categorical = {data::kCategoricalFeature};
    const Fixture fx = in_state(copy, v, n, 1, cuts);
    List all(n);
    std::iota(all.begin(), all.end(), 0u);
    const std::vector<List> sets = {{0}, {1}, {2}, {3}, {0xFFFFFFFFu}, {7, 8, 9}, {2, 0}, {}};
    for (const List& set : sets) {
      const SplitRule rule = SplitRule::category_set(set);
      for (const std::uint8_t dl : {std::uint8_t{0}, std::uint8_t{1}}) {
        for (const PartitionKernels k : kKernelSets) {
          const RowPartition got = run(fx, all, rule, 0, dl, k);
          EXPECT_EQ(got, expected_partition(fx, all, rule, 0, dl))
              << copy_name(copy) << " " << describe(rule, 0, dl) << " " << kernel_name(k);
        }
      }
    }
    // Spot checks of the conversion: row 0 holds -3.0, row 8 0.5, row 3 1.0
    // and row 1 5e9.
    for (const PartitionKernels k : kKernelSets) {
      EXPECT_EQ(run(fx, {0, 8, 3, 1}, SplitRule::category_set({0}), 0, 0, k).left_rows,
                (List{0, 8}));
      EXPECT_EQ(run(fx, {0, 8, 3, 1}, SplitRule::category_set({1}), 0, 0, k).left_rows,
                (List{3}));
      EXPECT_EQ(run(fx, {0, 8, 3, 1}, SplitRule::category_set({0xFFFFFFFFu}), 0, 0, k).left_rows,
                (List{1}));
    }
  }
}

// A feature whose bin range is empty has no value in any row: every rule
// sends every row to the default_left side.
TEST(Partition, EmptyBinRangeSendsEveryRowToTheDefaultSide) {
  constexpr std::size_t n = 20;
  for (const Copy copy : {Copy::Marker, Copy::None}) {
    std::vector<float> v(2 * n);
    for (std::size_t r = 0; r < n; ++r) {
      v[2 * r] = kNaN;
      v[2 * r + 1] = static_cast<float>(r % 3);
    }
    data::QuantileCuts cuts;
    cuts.n_features = 2;
    cuts.feature_offsets = {0, 0, 3};
    cuts.cut_values = {1.0f, 2.0f, 3.0f};
    cuts.categorical = {data::kCategoricalFeature, 0};
    const Fixture fx = in_state(copy, v, n, 2, cuts);
    List rows(n);
    std::iota(rows.rbegin(), rows.rend(), 0u);
    for (const std::uint8_t dl : {std::uint8_t{0}, std::uint8_t{1}}) {
      for (const SplitRule& rule :
           {SplitRule::category_set({0, 1, 2}), SplitRule::of(NumericRule::bin_threshold(0)),
            SplitRule::of(NumericRule::missing_only())}) {
        for (const PartitionKernels k : kKernelSets) {
          const RowPartition p = run(fx, rows, rule, 0, dl, k);
          EXPECT_EQ(dl ? p.left_rows : p.right_rows, rows) << copy_name(copy);
          EXPECT_TRUE((dl ? p.right_rows : p.left_rows).empty()) << copy_name(copy);
        }
      }
    }
  }
}

// With 65,536 bins a dense 16-bit copy uses every id, 0xffff included:
// there it is an ordinary bin, not a missing value.
TEST(Partition, TopIdOfADense16BitCopyIsAnOrdinaryBin) {
  data::QuantileCuts cuts;
  cuts.n_features = 1;
  cuts.feature_offsets = {0, 65'536};
  for (std::uint32_t j = 0; j < 65'536; ++j) cuts.cut_values.push_back(static_cast<float>(j + 1));
  cuts.categorical = {0};
  // Value v lands in bin v.
  std::vector<float> v(40);
  for (std::size_t r = 0; r < v.size(); ++r) v[r] = r % 3 == 0 ? 65'535.0f : static_cast<float>(r);
  const Fixture fx = in_state(Copy::Dense, v, v.size(), 1, cuts);
  ASSERT_EQ(fx.binned.columns->ids.width, data::BinWidth::U16);
  ASSERT_EQ(fx.binned.columns->ids.u16[0], 0xFFFF);
  List rows(v.size()), top, rest;
  std::iota(rows.begin(), rows.end(), 0u);
  for (const std::uint32_t r : rows) (r % 3 == 0 ? top : rest).push_back(r);
  for (const PartitionKernels k : kKernelSets) {
    const RowPartition all =
        run(fx, rows, SplitRule::of(NumericRule::bin_threshold(65'535)), 0, 0, k);
    EXPECT_EQ(all.left_rows, rows) << kernel_name(k);
    const RowPartition below =
        run(fx, rows, SplitRule::of(NumericRule::bin_threshold(65'534)), 0, 1, k);
    EXPECT_EQ(below.left_rows, rest) << kernel_name(k);
    EXPECT_EQ(below.right_rows, top) << kernel_name(k);
    // Bin 65,535 has the cut 65,536, that is category 65,536.
    const RowPartition cat = run(fx, rows, SplitRule::category_set({65'536}), 0, 1, k);
    EXPECT_EQ(cat.left_rows, top) << kernel_name(k);
    EXPECT_EQ(cat.right_rows, rest) << kernel_name(k);
  }
}

TEST(Partition, EmptyRowListGivesTwoEmptyLists) {
  for (const Copy copy : {Copy::Dense, Copy::Marker, Copy::None}) {
    std::vector<float> v = {1, 2, 3, 4};
    if (copy != Copy::Dense) v[1] = kNaN;
    const Fixture fx = in_state(copy, v, 4, 1);
    for (const SplitRule& rule :
         {SplitRule::of(NumericRule::bin_threshold(0)), SplitRule::of(NumericRule::missing_only()),
          SplitRule::category_set({1})}) {
      EXPECT_EQ(partition_rows(fx.binned, {}, rule, 0, 1), RowPartition{}) << copy_name(copy);
    }
  }
}

// ---- chunked execution ------------------------------------------------------

// The lists as one vector: left, right, then the left count.
List flatten(const RowPartition& p) {
  List out(p.left_rows.begin(), p.left_rows.end());
  out.insert(out.end(), p.right_rows.begin(), p.right_rows.end());
  out.push_back(static_cast<std::uint32_t>(p.left_rows.size()));
  return out;
}

// The lists, then the pairs carried into each side as bit patterns: from
// the parent's pairs (the round's are then all zero, so that reading them
// shows) or from the round's pairs by row id.
List partition_carrying(const data::BinnedIndex& b, std::span<const std::uint32_t> rows,
                        const SplitRule& rule, std::uint32_t f, PartitionKernels k,
                        bool from_parent, std::size_t larger_kept_below) {
  auto pair_of = [](std::uint32_t r) {
    return objective::GradientPair{static_cast<float>(r) + 0.25f, -static_cast<float>(r)};
  };
  std::vector<objective::GradientPair> by_row(b.n_rows);
  std::vector<objective::GradientPair> parent;
  if (from_parent) {
    for (const std::uint32_t r : rows) parent.push_back(pair_of(r));
  } else {
    for (std::uint32_t r = 0; r < b.n_rows; ++r) by_row[r] = pair_of(r);
  }
  RowGradients lg;
  RowGradients rg;
  // Stale contents must go.
  lg.assign(3, objective::GradientPair{9.0f, 9.0f});
  const GradientCarry carry{parent, by_row, &lg, &rg, larger_kept_below};
  List out = flatten(detail::partition_rows(b, rows, rule, f, 1, k, &carry));
  for (const auto* side : {&lg, &rg}) {
    out.push_back(static_cast<std::uint32_t>(side->size()));
    for (const auto& p : *side) {
      out.push_back(std::bit_cast<std::uint32_t>(p.grad));
      out.push_back(std::bit_cast<std::uint32_t>(p.hess));
    }
  }
  return out;
}

// The same from the expected lists: the larger side (the right one on a
// tie) carries nothing from larger_kept_below rows.
List expected_carrying(const Fixture& fx, const List& rows, const SplitRule& rule,
                       std::uint32_t f, std::size_t larger_kept_below) {
  const RowPartition p = expected_partition(fx, rows, rule, f, 1);
  List out = flatten(p);
  const bool left_larger = p.left_rows.size() > p.right_rows.size();
  const std::size_t larger = left_larger ? p.left_rows.size() : p.right_rows.size();
  for (const auto* side : {&p.left_rows, &p.right_rows}) {
    const bool is_larger = (side == &p.left_rows) == left_larger;
    if (is_larger && larger >= larger_kept_below) {
      out.push_back(0);
      continue;
    }
    out.push_back(static_cast<std::uint32_t>(side->size()));
    for (const std::uint32_t r : *side) {
      out.push_back(std::bit_cast<std::uint32_t>(static_cast<float>(r) + 0.25f));
      out.push_back(std::bit_cast<std::uint32_t>(-static_cast<float>(r)));
    }
  }
  return out;
}

// Short lists around the eight-row steps of the vector carry, one row past
// a serial block, just below the parallel threshold (serial), at it (two
// chunks), and a list of several chunks with a shorter last one: the same
// lists with 1 and 8 workers, and the tree's decisions; the carried pairs
// follow their rows, into both sides or into the smaller one only.
TEST(Partition, ChunkedRunsMatchTheSerialOne) {
  for (const auto& c :
       {LayoutCase{"dense", 50'000, {0, 30}, {0, 0}, false, Copy::Dense, data::BinWidth::U16},
        LayoutCase{"marker", 50'000, {0, 30}, {0.3, 0.2}, false, Copy::Marker, data::BinWidth::U16},
        LayoutCase{"rowwise", 50'000, {0, 30, 0}, {0.5, 0.6, 0.9}, false, Copy::None,
                   data::BinWidth::U16}}) {
    const Fixture fx = make_layout(c, 23);
    ASSERT_EQ(copy_of(fx.binned), c.copy) << c.name;
    List perm(c.rows);
    std::iota(perm.begin(), perm.end(), 0u);
    rng::Rng g = rng::Rng::seed_from_u64(4);
    g.shuffle(std::span<std::uint32_t>(perm));
    const std::uint32_t begin = fx.binned.cuts.feature_offsets[0];
    const std::vector<std::pair<SplitRule, std::uint32_t>> rules = {
        {SplitRule::of(NumericRule::bin_threshold(
             std::min(begin + 40, fx.binned.cuts.feature_offsets[1] - 1))),
         0},
        {SplitRule::of(NumericRule::missing_only()), 0},
        {SplitRule::category_set({1, 5, 7, 22}), 1}};
    for (const std::size_t len : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{12},
                                  std::size_t{15}, std::size_t{17}, std::size_t{20},
                                  std::size_t{4'097}, std::size_t{4'101}, std::size_t{32'767},
                                  std::size_t{32'768}, std::size_t{40'005}, c.rows}) {
      for (const bool sorted : {false, true}) {
        List rows(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(len));
        if (sorted) std::sort(rows.begin(), rows.end());
        for (const auto& [rule, f] : rules) {
          for (const PartitionKernels k : kKernelSets) {
            const List got = testing::expect_same_at_1_and_8(
                [&] { return flatten(detail::partition_rows(fx.binned, rows, rule, f, 1, k)); });
            EXPECT_EQ(got, flatten(expected_partition(fx, rows, rule, f, 1)))
                << c.name << " " << len << " " << describe(rule, f, 1) << kernel_name(k);
            // Both sides; for the first rule of an unsorted list also the
            // smaller one only, and both or one by the larger side's count.
            std::vector<std::size_t> kept_belows = {static_cast<std::size_t>(-1)};
            if (!sorted && &rule == &rules[0].first) {
              kept_belows.push_back(0);
              kept_belows.push_back(len * 3 / 4);
            }
            for (const std::size_t kept_below : kept_belows) {
              for (const bool from_parent : {false, true}) {
                const List carried = testing::expect_same_at_1_and_8([&] {
                  return partition_carrying(fx.binned, rows, rule, f, k, from_parent, kept_below);
                });
                EXPECT_EQ(carried, expected_carrying(fx, rows, rule, f, kept_below))
                    << c.name << " " << len << " " << describe(rule, f, 1) << kernel_name(k)
                    << (from_parent ? " from the parent's pairs" : " from the round's pairs")
                    << " larger side kept below " << kept_below;
                const auto two = pool::run_with_nthread(2, [&]() -> Result<List> {
                  return partition_carrying(fx.binned, rows, rule, f, k, from_parent, kept_below);
                });
                ASSERT_TRUE(two.has_value());
                EXPECT_EQ(*two, carried) << c.name << " " << len << " at 2 workers";
              }
            }
          }
        }
      }
    }
  }
}

// ---- invariant failures -----------------------------------------------------

using testing::failure_of;

// A row index at the row count stops every layout before it is read, also
// deep inside a chunked list on a pool of 8 workers; so does a feature
// beyond the cuts.
TEST(Partition, RowOrFeatureOutOfRangeFails) {
  const std::string row_text = "index out of bounds: the len is 40000 but the index is 40000";
  for (const auto& c :
       {LayoutCase{"dense", 40'000, {0, 30}, {0, 0}, false, Copy::Dense, data::BinWidth::U16},
        LayoutCase{"marker", 40'000, {0, 30}, {0.3, 0.2}, false, Copy::Marker, data::BinWidth::U16},
        LayoutCase{"rowwise", 40'000, {0, 30, 0}, {0.5, 0.6, 0.9}, false, Copy::None,
                   data::BinWidth::U16}}) {
    const Fixture fx = make_layout(c, 31);
    ASSERT_EQ(copy_of(fx.binned), c.copy) << c.name;
    const data::BinnedIndex& b = fx.binned;
    List rows(40'000);
    std::iota(rows.begin(), rows.end(), 0u);
    rows[33'000] = 40'000;
    const List short_list = {3, 40'000, 1};
    std::vector<std::pair<SplitRule, std::uint32_t>> rules = {
        {SplitRule::of(NumericRule::bin_threshold(3)), 0}, {SplitRule::category_set({1}), 1}};
    // A dense copy reads no column for missing-only.
    if (c.copy != Copy::Dense) rules.push_back({SplitRule::of(NumericRule::missing_only()), 0});
    const std::string beyond_features = "index out of bounds: the len is " +
                                        std::to_string(b.n_features) + " but the index is " +
                                        std::to_string(b.n_features);
    const auto last = static_cast<std::uint32_t>(b.n_features);
    for (const PartitionKernels k : kKernelSets) {
      for (const auto& [rule, f] : rules) {
        EXPECT_EQ(failure_of([&] { detail::partition_rows(b, short_list, rule, f, 1, k); }),
                  row_text)
            << c.name << " " << kernel_name(k);
        const auto r = pool::run_with_nthread(8, [&]() -> Result<std::string> {
          return failure_of([&] { detail::partition_rows(b, rows, rule, f, 1, k); });
        });
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, row_text) << c.name << " chunked " << kernel_name(k);
        EXPECT_EQ(failure_of([&] { detail::partition_rows(b, short_list, rule, last, 1, k); }),
                  beyond_features)
            << c.name << " " << kernel_name(k);
      }
    }
    // The side test of each rule checks its rows as the partition does; a
    // feature past the index gives none (the partition then reports it).
    for (const auto& [rule, f] : rules) {
      const std::optional<LeafSides> sides = side_test(b, rule, f, 1);
      ASSERT_EQ(sides.has_value(), c.copy != Copy::None) << c.name;
      EXPECT_FALSE(side_test(b, rule, last, 1).has_value()) << c.name;
      if (!sides) continue;
      EXPECT_EQ(failure_of([&] { sides->visit([](auto goes_left) { (void)goes_left(40'000); }); }), row_text)
          << c.name;
    }
  }
}

// A bad row at any position of a short list (the vector row checks' 16- and
// 8-row steps and their tails) stops the partition before it is read; a row
// the partition may read but whose pair lies past the round's pairs stops
// the carry.
TEST(Partition, BadRowAtAnyPositionOfAShortListFails) {
  const LayoutCase c{"dense", 2'000, {0, 30}, {0, 0}, false, Copy::Dense, data::BinWidth::U16};
  const Fixture fx = make_layout(c, 37);
  const data::BinnedIndex& b = fx.binned;
  const SplitRule rule = SplitRule::of(NumericRule::bin_threshold(3));
  const auto n = static_cast<std::uint32_t>(b.n_rows);
  const std::string past_rows = "index out of bounds: the len is " + std::to_string(n) +
                                " but the index is " + std::to_string(n);
  const std::string past_pairs = "index out of bounds: the len is " + std::to_string(n - 1) +
                                 " but the index is " + std::to_string(n - 1);
  const std::vector<objective::GradientPair> short_pairs(n - 1);
  for (const std::size_t len : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{24},
                                std::size_t{31}, std::size_t{33}}) {
    for (std::size_t at = 0; at < len; ++at) {
      List rows(len);
      for (std::size_t i = 0; i < len; ++i) rows[i] = static_cast<std::uint32_t>(5 * i);
      for (const PartitionKernels k : kKernelSets) {
        rows[at] = n;
        EXPECT_EQ(failure_of([&] { detail::partition_rows(b, rows, rule, 0, 1, k); }), past_rows)
            << len << " " << at << " " << kernel_name(k);
        rows[at] = n - 1;
        RowGradients lg;
        RowGradients rg;
        const GradientCarry carry{{}, short_pairs, &lg, &rg};
        EXPECT_EQ(failure_of([&] { detail::partition_rows(b, rows, rule, 0, 1, k, &carry); }),
                  past_pairs)
            << len << " " << at << " " << kernel_name(k) << " carried";
      }
    }
  }
}

// A copy too short for the feature's column, and row offsets that decrease
// or point past the store, are caught before they are followed.
TEST(Partition, CorruptIndexFails) {
  std::vector<float> v(60);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 11);
  v[5] = kNaN;
  for (const bool local : {true, false}) {
    Fixture fx = in_state(Copy::Marker, v, 30, 2);
    ASSERT_TRUE(fx.binned.columns->local);
    if (local) {
      fx.binned.columns->local_ids.resize(30 + 29);
    } else {
      fx.binned.columns = data::global_columns(fx.binned);
      fx.binned.columns->ids.u16.resize(30 + 29);
    }
    for (const PartitionKernels k : kKernelSets) {
      const std::string msg = failure_of([&] {
        detail::partition_rows(fx.binned, List{0, 1}, SplitRule::of(NumericRule::bin_threshold(3)),
                               1, 1, k);
      });
      EXPECT_NE(msg.find("extends past"), std::string::npos) << msg;
    }
  }
  for (const int fault : {0, 1}) {
    Fixture fx = in_state(Copy::None, v, 30, 2);
    auto& off = fx.binned.row_offsets;
    if (fault == 0) {
      off[8] = off[7] + 1;
      off[7] = off[8] + 1;  // row 7 ends before it starts
    } else {
      off[30] = fx.binned.bins.size() + 4;  // the last row reaches past the store
    }
    const std::uint32_t bad_row = fault == 0 ? 7 : 29;
    for (const PartitionKernels k : kKernelSets) {
      for (const SplitRule& rule :
           {SplitRule::of(NumericRule::bin_threshold(3)), SplitRule::category_set({1})}) {
        const std::string msg = failure_of(
            [&] { detail::partition_rows(fx.binned, List{0, bad_row}, rule, 0, 1, k); });
        EXPECT_NE(msg.find("of row " + std::to_string(bad_row) + " lie outside"),
                  std::string::npos)
            << msg;
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder
