#include "training/ebm/term_outputs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "data/quantile.hpp"
#include "rng/rng.hpp"

namespace tarnvelde::training::ebm {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A numeric column (about 10 % missing), a categorical one of codes 0..5
// and a numeric one without missing values; `rows` is odd so that the
// vector loops leave a tail.
struct TermData {
  data::DMatrix matrix;
  data::BinnedIndex binned;
};

TermData term_data(std::size_t rows, float missing) {
  rng::Rng g = rng::Rng::seed_from_u64(17);
  std::vector<float> v(rows * 3);
  for (std::size_t r = 0; r < rows; ++r) {
    v[r * 3] = g.next_f64() < 0.1 ? missing : static_cast<float>(g.next_f64() * 4.0 - 2.0);
    v[r * 3 + 1] = static_cast<float>(g.below(6));
    v[r * 3 + 2] = static_cast<float>(g.below(40)) * 0.25f;
  }
  auto m = data::DMatrix::from_dense(v, rows, 3, missing);
  EXPECT_TRUE(m.has_value());
  const std::uint8_t types[] = {0, data::kCategoricalFeature, 0};
  auto typed = data::DMatrix::set_feature_types(std::move(*m), types);
  EXPECT_TRUE(typed.has_value());
  auto cuts = data::QuantileCuts::build(*typed, 32);
  EXPECT_TRUE(cuts.has_value());
  data::BinnedIndex b = data::BinnedIndex::build(*typed, std::move(*cuts));
  return TermData{std::move(*typed), std::move(b)};
}

float cut_of(const data::BinnedIndex& b, std::uint32_t f, std::uint32_t j) {
  return b.cuts.cut_values[b.cuts.feature_offsets[f] + j];
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Term tree outputs read from the bins are the value walk's bit for bit for
// numeric thresholds on bin boundaries, missing-only splits, categorical
// splits and two-feature trees; a threshold inside a bin leaves the tree to
// the value walk, with the same outputs.
TEST(TermOutputs, BinnedOutputsEqualTheValueWalk) {
  const TermData d = term_data(1003, kNaN);
  const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
  for (std::uint32_t f = 0; f < 3; ++f) EXPECT_TRUE(outputs.usable(f)) << f;

  using tree::RegTree;
  using tree::SplitRule;
  auto numeric = [&](std::uint32_t f, float threshold, bool default_left) {
    RegTree t = RegTree::single_leaf(1.0f);
    t.expand_node(0, SplitRule::numeric(f, threshold, default_left), -0.5f, 1.0f, 0.25f, 1.0f);
    return t;
  };
  RegTree pair = numeric(0, cut_of(d.binned, 0, 10), false);
  pair.expand_node(2, SplitRule::categorical(1, {1, 3, 4}, true), 1.5f, 1.0f, -2.0f, 1.0f);
  RegTree categorical = RegTree::single_leaf(1.0f);
  categorical.expand_node(0, SplitRule::categorical(1, {0, 5}, false), 0.75f, 1.0f, -0.125f, 1.0f);
  const float inside = std::nextafter(cut_of(d.binned, 2, 5), -1.0f);
  const std::uint32_t last_bin = d.binned.cuts.feature_offsets[3] - d.binned.cuts.feature_offsets[2] - 1;

  struct Case {
    const char* name;
    RegTree tree;
    bool from_bins;
  };
  const Case cases[] = {
      {"numeric threshold on a cut, missing left", numeric(0, cut_of(d.binned, 0, 7), true), true},
      {"the last cut", numeric(2, cut_of(d.binned, 2, last_bin), false), true},
      {"missing only", numeric(0, std::numeric_limits<float>::lowest(), true), true},
      {"categorical", std::move(categorical), true},
      {"two features", std::move(pair), true},
      {"one leaf", RegTree::single_leaf(1.0f), true},
      {"threshold inside a bin", numeric(2, inside, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outputs.reader(c.tree).has_value(), c.from_bins);
    const std::vector<float> want = c.tree.predict_rows(d.matrix);
    std::vector<float> got(d.matrix.n_rows(), 9.0f);
    term_tree_outputs(&outputs, c.tree, d.matrix, got);
    EXPECT_TRUE(same_bits(got, want));
    std::vector<float> margins(d.matrix.n_rows(), 0.5f);
    add_term_tree_outputs(&outputs, c.tree, d.matrix, margins);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(margins[i], 0.5f + want[i]) << i;
    // Onto other margins into a stale buffer: the same sums, every row written.
    std::vector<float> base(d.matrix.n_rows());
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = 0.25f * static_cast<float>(i % 7);
    std::vector<float> moved(d.matrix.n_rows(), kNaN);
    add_term_tree_outputs(&outputs, c.tree, d.matrix, base, moved);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(moved[i], base[i] + want[i]) << i;
  }
}

// A feature qualifies only when every training value lies in its bin as the
// value walk sees it. Cuts made from other rows whose range ends below the
// training values put the largest ones in the top bin beyond its cut, so
// that feature is walked by value (with the same outputs); a missing marker
// other than NaN changes nothing; without binned data nothing qualifies.
TEST(TermOutputs, FeaturesWhoseValuesLeaveTheirBinsAreWalked) {
  struct Case {
    const char* name;
    float missing;
    bool narrow_cuts;
    bool usable;
  };
  const Case cases[] = {
      {"missing as NaN", kNaN, false, true},
      {"missing as -999", -999.0f, false, true},
      {"cuts from a narrower range", kNaN, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermData d = term_data(301, c.missing);
    if (c.narrow_cuts) {
      std::vector<float> v(d.matrix.dense_values().begin(), d.matrix.dense_values().end());
      for (std::size_t r = 0; r < 301; ++r)
        if (!std::isnan(v[r * 3])) v[r * 3] = std::clamp(v[r * 3], -0.1f, 0.1f);
      auto narrow = data::DMatrix::from_dense(v, 301, 3, c.missing);
      ASSERT_TRUE(narrow.has_value());
      const std::uint8_t types[] = {0, data::kCategoricalFeature, 0};
      auto typed = data::DMatrix::set_feature_types(std::move(*narrow), types);
      ASSERT_TRUE(typed.has_value());
      auto cuts = data::QuantileCuts::build(*typed, 32);
      ASSERT_TRUE(cuts.has_value());
      d.binned = data::BinnedIndex::build(d.matrix, std::move(*cuts));
    }
    const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
    EXPECT_EQ(outputs.usable(0), c.usable);
    EXPECT_TRUE(outputs.usable(1));
    const std::uint32_t last = d.binned.cuts.feature_offsets[1] - d.binned.cuts.feature_offsets[0] - 1;
    tree::RegTree t = tree::RegTree::single_leaf(1.0f);
    t.expand_node(0, tree::SplitRule::numeric(0, cut_of(d.binned, 0, last), true), 1.0f, 1.0f, 2.0f, 1.0f);
    EXPECT_EQ(outputs.reader(t).has_value(), c.usable);
    std::vector<float> got(d.matrix.n_rows());
    term_tree_outputs(&outputs, t, d.matrix, got);
    EXPECT_TRUE(same_bits(got, t.predict_rows(d.matrix)));
  }
  const TermData d = term_data(301, kNaN);
  EXPECT_FALSE(TermOutputs::build(d.matrix, nullptr).usable(0));
}

}  // namespace
}  // namespace tarnvelde::training::ebm
