#include "training/ebm/term_outputs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "objective/logistic.hpp"
#include "rng/rng.hpp"
#include "support/pool_run.hpp"
#include "training/ebm/term_pass.hpp"
#include "tree/hist/feature_build.hpp"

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

// The 3-column matrix of `v` with these feature types, binned over cuts of
// at most `max_bin` bins a feature.
TermData typed_term_data(const std::vector<float>& v, std::size_t rows, float missing,
                         const std::uint8_t (&types)[3], int max_bin) {
  auto m = data::DMatrix::from_dense(v, rows, 3, missing);
  EXPECT_TRUE(m.has_value());
  auto typed = data::DMatrix::set_feature_types(std::move(*m), types);
  EXPECT_TRUE(typed.has_value());
  auto cuts = data::QuantileCuts::build(*typed, max_bin);
  EXPECT_TRUE(cuts.has_value());
  data::BinnedIndex b = data::BinnedIndex::build(*typed, std::move(*cuts));
  return TermData{std::move(*typed), std::move(b)};
}

TermData term_data(std::size_t rows, float missing, int max_bin = 32) {
  rng::Rng g = rng::Rng::seed_from_u64(17);
  std::vector<float> v(rows * 3);
  for (std::size_t r = 0; r < rows; ++r) {
    v[r * 3] = g.next_f64() < 0.1 ? missing : static_cast<float>(g.next_f64() * 4.0 - 2.0);
    v[r * 3 + 1] = static_cast<float>(g.below(6));
    v[r * 3 + 2] = static_cast<float>(g.below(40)) * 0.25f;
  }
  const std::uint8_t types[] = {0, data::kCategoricalFeature, 0};
  return typed_term_data(v, rows, missing, types, max_bin);
}

float cut_of(const data::BinnedIndex& b, std::uint32_t f, std::uint32_t j) {
  return b.cuts.cut_values[b.cuts.feature_offsets[f] + j];
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Labels (1 with probability `positive`) and base margins spread evenly over
// [-spread, spread), drawn row by row from `g`.
void draw_labels_and_base(rng::Rng& g, double positive, double spread, std::vector<float>& labels,
                          std::vector<float>& base) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    labels[i] = g.next_f64() < positive ? 1.0f : 0.0f;
    base[i] = static_cast<float>(g.next_f64() * (2.0 * spread) - spread);
  }
}

// The metadata of `labels` alone.
data::InfoView label_info(const std::vector<float>& labels) {
  data::InfoView info;
  info.labels = std::span<const float>(labels);
  info.n_rows = labels.size();
  return info;
}

// What a step's pass forms over every row: `t`'s outputs added to `base`,
// and the objective's pairs at those margins.
struct StepWant {
  std::vector<float> margins;
  std::vector<objective::GradientPair> pairs;
};
StepWant step_want(const TermOutputs& outputs, const tree::RegTree& t, const data::DMatrix& matrix,
                   std::span<const float> base, const objective::LogisticObjective& objective,
                   const data::InfoView& info) {
  StepWant w{std::vector<float>(base.size(), kNaN), std::vector<objective::GradientPair>(base.size())};
  add_term_tree_outputs(&outputs, t, matrix, base, w.margins);
  objective.gradient_at_round(w.margins, info, w.pairs, 0);
  return w;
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

// The one-byte kernel of slot runs against the value walk on shapes the
// small set lacks: a 256-bin column (every cell a bin) with and without a
// missing marker in the copy, a categorical column of 40 codes (runs found
// by bounds) and one of 12 (codes looked up per slot), trees whose runs
// exceed the kernel's bounds (left to the other kernels), two splits on one
// feature, pairs, and a row count that leaves tails of 32 and of 8.
TEST(TermOutputs, SlotRunsEqualTheValueWalk) {
  for (const bool with_missing : {false, true}) {
    SCOPED_TRACE(with_missing ? "with missing cells" : "no missing cells");
    const std::size_t rows = 4099;
    rng::Rng g = rng::Rng::seed_from_u64(29);
    std::vector<float> v(rows * 3);
    for (std::size_t r = 0; r < rows; ++r) {
      v[r * 3] = with_missing && r % 11 == 4 ? kNaN : static_cast<float>(g.next_f64() * 8.0 - 4.0);
      v[r * 3 + 1] = static_cast<float>(g.below(40));
      v[r * 3 + 2] = static_cast<float>(g.below(12));
    }
    const std::uint8_t types[] = {0, data::kCategoricalFeature, data::kCategoricalFeature};
    const TermData d = typed_term_data(v, rows, kNaN, types, with_missing ? 255 : 256);
    const data::DMatrix* const matrix = &d.matrix;
    const data::BinnedIndex& binned = d.binned;
    ASSERT_TRUE(binned.columns->local && !binned.columns->local16);
    const TermOutputs outputs = TermOutputs::build(*matrix, &binned);
    for (std::uint32_t f = 0; f < 3; ++f) ASSERT_TRUE(outputs.usable(f)) << f;

    using tree::RegTree;
    using tree::SplitRule;
    std::vector<std::uint32_t> evens;
    std::vector<std::uint32_t> blocks;  // codes 5..14 and 30..33
    for (std::uint32_t c = 0; c < 40; c += 2) evens.push_back(c);
    for (std::uint32_t c = 5; c < 15; ++c) blocks.push_back(c);
    for (std::uint32_t c = 30; c < 34; ++c) blocks.push_back(c);
    const std::uint32_t f0_bins = binned.cuts.feature_offsets[1] - binned.cuts.feature_offsets[0];
    auto one = [](SplitRule rule) {
      RegTree t = RegTree::single_leaf(1.0f);
      t.expand_node(0, std::move(rule), -0.5f, 1.0f, 0.25f, 1.0f);
      return t;
    };
    auto two = [](SplitRule first, SplitRule second) {
      RegTree t = RegTree::single_leaf(1.0f);
      t.expand_node(0, std::move(first), -0.5f, 1.0f, 0.25f, 1.0f);
      t.expand_node(2, std::move(second), 1.5f, 1.0f, -2.0f, 1.0f);
      return t;
    };
    const SplitRule low = SplitRule::numeric(0, cut_of(binned, 0, 3), true);
    const SplitRule high = SplitRule::numeric(0, cut_of(binned, 0, f0_bins - 2), false);
    struct Case {
      const char* name;
      RegTree tree;
    };
    const Case cases[] = {
        {"numeric, 256 bins or 255", one(SplitRule::numeric(0, cut_of(binned, 0, 100), false))},
        {"two thresholds on one feature", two(low, high)},
        {"categorical runs by bounds", one(SplitRule::categorical(1, blocks, false))},
        {"categorical, too many runs", one(SplitRule::categorical(1, evens, true))},
        {"categorical per slot", one(SplitRule::categorical(2, {1, 2, 7, 11}, false))},
        {"pair numeric by categorical", two(high, SplitRule::categorical(2, {0, 3, 4, 10}, true))},
        {"pair categorical by categorical", two(SplitRule::categorical(2, {3, 6}, false),
                                                SplitRule::categorical(1, blocks, true))},
        {"pair, too many runs", two(SplitRule::categorical(1, evens, false), low)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(outputs.reader(c.tree).has_value());
      const std::vector<float> want = c.tree.predict_rows(*matrix);
      std::vector<float> got(rows, 9.0f);
      term_tree_outputs(&outputs, c.tree, *matrix, got);
      EXPECT_TRUE(same_bits(got, want));
      std::vector<float> base(rows);
      for (std::size_t i = 0; i < rows; ++i) base[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
      std::vector<float> moved(rows, kNaN);
      add_term_tree_outputs(&outputs, c.tree, *matrix, base, moved);
      for (std::size_t i = 0; i < rows; ++i) ASSERT_EQ(moved[i], base[i] + want[i]) << i;
      // Row ranges that start and end off a multiple of 32.
      const std::optional<TermTreeReader> reader = outputs.reader(c.tree);
      std::vector<float> part(rows, kNaN);
      for (std::size_t lo = 0; lo < rows;) {
        const std::size_t hi = std::min(rows, lo + 45 + lo % 17);
        reader->add(lo, hi, base.data() + lo, part.data() + lo);
        lo = hi;
      }
      EXPECT_TRUE(same_bits(part, moved));
    }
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
      const std::uint8_t types[] = {0, data::kCategoricalFeature, 0};
      TermData narrow = typed_term_data(v, 301, c.missing, types, 32);
      d.binned = data::BinnedIndex::build(d.matrix, std::move(narrow.binned.cuts));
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

// Outputs over the training rows in another order (a bag's own layout, its
// binned rows copied in that order) are each row's own, bit for bit: read
// from the reordered bins, walked by value without them, and walked by
// value for a feature whose values leave their bins (which stays so).
TEST(TermOutputs, RowsInAnotherOrderAreEachRowsOwn) {
  const TermData d = term_data(301, kNaN);
  const std::size_t n = d.matrix.n_rows();
  std::vector<std::uint32_t> order;  // odd rows, then even rows from the last
  for (std::uint32_t r = 1; r < n; r += 2) order.push_back(r);
  for (std::uint32_t r = static_cast<std::uint32_t>(n - 1) + 1; r-- > 0;)
    if (r % 2 == 0) order.push_back(r);
  const data::BinnedIndex local = data::BinnedIndex::with_leading_rows(d.binned, order, d.matrix);
  const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
  const TermOutputs reordered = outputs.reordered(&local);
  // Feature 0's values past the cuts of a narrower range leave its bins.
  std::vector<float> v(d.matrix.dense_values().begin(), d.matrix.dense_values().end());
  for (std::size_t r = 0; r < n; ++r)
    if (!std::isnan(v[r * 3])) v[r * 3] = std::clamp(v[r * 3], -0.1f, 0.1f);
  const std::uint8_t types[] = {0, data::kCategoricalFeature, 0};
  TermData narrow = typed_term_data(v, n, kNaN, types, 32);
  data::BinnedIndex wide = data::BinnedIndex::build(d.matrix, std::move(narrow.binned.cuts));
  const TermOutputs off = TermOutputs::build(d.matrix, &wide);
  const data::BinnedIndex wide_local = data::BinnedIndex::with_leading_rows(wide, order, d.matrix);
  const TermOutputs off_reordered = off.reordered(&wide_local);
  EXPECT_FALSE(off_reordered.usable(0));
  EXPECT_TRUE(off_reordered.usable(1));

  tree::RegTree t = tree::RegTree::single_leaf(1.0f);
  t.expand_node(0, tree::SplitRule::numeric(0, cut_of(d.binned, 0, 4), true), 1.0f, 1.0f, 2.0f, 1.0f);
  t.expand_node(1, tree::SplitRule::categorical(1, {0, 2}, false), -1.5f, 1.0f, 0.5f, 1.0f);
  std::vector<float> base(n);
  for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<float>(i % 11) * 0.375f - 1.0f;
  std::vector<float> want(n);
  for (std::size_t i = 0; i < n; ++i) want[i] = base[i] + t.predict_row(d.matrix, order[i]);
  const struct {
    const char* name;
    const TermOutputs* outputs;
    bool read;
  } cases[] = {{"reordered bins", &reordered, true}, {"no bins", nullptr, false}, {"bins left", &off_reordered, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outputs != nullptr && c.outputs->reader(t).has_value(), c.read);
    std::vector<float> got(n, kNaN);
    add_term_tree_outputs(c.outputs, t, d.matrix, order, base, got);
    EXPECT_TRUE(same_bits(got, want));
  }
}

// The row pass between two term steps gives what its separate passes give,
// bit for bit: the margins of add_term_tree_outputs, the pairs of the full
// gradient call, the root bins and totals of build_feature_histograms over
// the sample, and the held rows' margins. Cases: one, two and three root
// features (with missing cells and a categorical one), one- and two-byte
// cells, a sample of every row, a thinned one, none, rows in the first or
// the last block alone, and the thinned one with every row twice, each
// checked row by row and vouched for by the caller (every row also vouched
// to be every row, walked by blocks without the list, and each sample
// vouched to be fixed, its cells read from copies in list order), margins
// beyond the vector gradient's limit, and a tree read from the bins onto
// other margins.
TEST(TermPass, EqualsItsSeparatePasses) {
  using tree::hist::HistogramBin;
  for (const int max_bin : {32, 600}) {
    const TermData d = term_data(5003, kNaN, max_bin);
    const std::size_t n = d.matrix.n_rows();
    const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
    tree::RegTree t = tree::RegTree::single_leaf(1.0f);
    t.expand_node(0, tree::SplitRule::numeric(0, cut_of(d.binned, 0, 10), false), -0.5f, 1.0f, 0.25f, 1.0f);
    t.expand_node(2, tree::SplitRule::categorical(1, {1, 3, 4}, true), 1.5f, 1.0f, -2.0f, 1.0f);
    const std::optional<TermTreeReader> reader = outputs.reader(t);
    ASSERT_TRUE(reader.has_value());

    rng::Rng g = rng::Rng::seed_from_u64(23);
    std::vector<float> labels(n);
    std::vector<float> base(n);
    draw_labels_and_base(g, 0.4, 3.0, labels, base);
    base[100] = 120.0f;
    const data::InfoView info = label_info(labels);
    const objective::LogisticObjective objective(1.5f, objective::LogisticKind::BinaryLogistic);
    std::vector<std::uint32_t> all(n);
    std::vector<std::uint32_t> thinned;
    std::vector<std::uint32_t> held;
    for (std::uint32_t i = 0; i < n; ++i) {
      all[i] = i;
      if (g.next_f64() < 0.7) thinned.push_back(i);
      if (i % 7 == 3) held.push_back(i);
    }
    const std::vector<std::uint32_t> none;
    // Rows in the first block only, and in the last only (the blocks before
    // it hold none).
    const std::vector<std::uint32_t> head{0, 1, 5, 6, 2047};
    const std::vector<std::uint32_t> tail{static_cast<std::uint32_t>(n - 9), static_cast<std::uint32_t>(n - 1)};
    // Each thinned row twice: more of a block's rows than the block has.
    std::vector<std::uint32_t> repeated;
    for (const std::uint32_t r : thinned) repeated.insert(repeated.end(), {r, r});
    const std::vector<std::uint32_t> feature_sets[] = {{0}, {1}, {0, 2}, {0, 1, 2}};
    for (const std::vector<std::uint32_t>& features : feature_sets) {
      const std::vector<std::uint32_t>* const samples[] = {&all, &thinned, &none, &head, &tail, &repeated};
      for (const std::vector<std::uint32_t>* sample : samples) {
        for (const int vouch : {0, 1, 2, 3}) {
          const bool vouched = vouch >= 1;
          const bool every_row = vouch == 2;
          const bool fixed = vouch == 3;
          if (every_row && sample != &all) continue;
          SCOPED_TRACE(::testing::Message() << "max_bin " << max_bin << ", " << features.size() << " features, "
                                            << sample->size() << " rows" << (vouched ? ", vouched for" : "")
                                            << (every_row ? " as every row" : "") << (fixed ? " as fixed" : ""));
          const auto [want_margins, want_pairs] = step_want(outputs, t, d.matrix, base, objective, info);
          const std::size_t bins = d.binned.total_bins();
          std::vector<HistogramBin> want_hist(bins, HistogramBin{kNaN, kNaN});
          const HistogramBin want_totals =
              tree::hist::build_feature_histograms(d.binned, *sample, want_pairs, {}, features, want_hist, true);

          std::vector<float> margins(n, kNaN);
          std::vector<objective::GradientPair> pairs(n, objective::GradientPair{kNaN, kNaN});
          std::vector<HistogramBin> hist(bins, HistogramBin{kNaN, kNaN});
          std::vector<float> held_margins(held.size(), kNaN);
          PassRoot root{*sample, features, hist, {}};
          root.rows_ascending = vouched;
          root.rows_are_all = every_row;
          root.rows_are_fixed = fixed;
          const TermPass pass{*reader, base, margins, objective, info, 0, pairs, d.binned, root, held, held_margins};
          TermPassScratch scratch;
          scratch.bins.assign(3, HistogramBin{kNaN, kNaN});
          run_term_pass(pass, scratch);

          EXPECT_TRUE(same_bits(margins, want_margins));
          EXPECT_EQ(std::memcmp(pairs.data(), want_pairs.data(), n * sizeof(objective::GradientPair)), 0);
          EXPECT_EQ(std::memcmp(&root.totals, &want_totals, sizeof(HistogramBin)), 0);
          for (const std::uint32_t f : features)
            for (std::uint64_t b = d.binned.cuts.feature_offsets[f]; b < d.binned.cuts.feature_offsets[f + 1]; ++b)
              ASSERT_EQ(std::memcmp(&hist[b], &want_hist[b], sizeof(HistogramBin)), 0)
                  << "feature " << f << " bin " << b;
          for (std::size_t j = 0; j < held.size(); ++j) ASSERT_EQ(held_margins[j], want_margins[held[j]]) << j;
        }
      }
    }
  }
}

// A bag in its own layout: the sample the leading rows, pairs formed only
// for them (up to the gradients' alignment, the rest left as they were),
// and the held-out rows the last ones, copied as one range. The pass gives
// what its separate passes give over one- and two-byte cells, with one, two
// and three root features, for samples ending inside a block, at a block's
// end, a few rows short of the row count (whose pairs are then every row's)
// and at it, on one worker and on 8.
TEST(TermPass, LeadingSampleAndLastHeldRowsEqualTheSeparatePasses) {
  using tree::hist::HistogramBin;
  struct Case {
    std::size_t sample;  // the leading rows
    std::size_t held;    // the last rows
  };
  for (const int max_bin : {32, 600}) {
    const TermData d = term_data(20001, kNaN, max_bin);  // 10 blocks: shared on 8 workers
    const std::size_t n = d.matrix.n_rows();
    const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
    tree::RegTree t = tree::RegTree::single_leaf(1.0f);
    t.expand_node(0, tree::SplitRule::numeric(0, cut_of(d.binned, 0, 10), false), -0.5f, 1.0f, 0.25f, 1.0f);
    const std::optional<TermTreeReader> reader = outputs.reader(t);
    ASSERT_TRUE(reader.has_value());
    rng::Rng g = rng::Rng::seed_from_u64(29);
    std::vector<float> labels(n);
    std::vector<float> base(n);
    draw_labels_and_base(g, 0.4, 3.0, labels, base);
    const data::InfoView info = label_info(labels);
    const objective::LogisticObjective objective(1.5f, objective::LogisticKind::BinaryLogistic);
    const auto [want_margins, want_pairs] = step_want(outputs, t, d.matrix, base, objective, info);
    const Case cases[] = {{12001, n - 12001}, {4096, 0}, {1, n - 1}, {n - 5, 5}, {2047, 17}, {n, 0}};
    const std::vector<std::uint32_t> feature_sets[] = {{0}, {0, 2}, {0, 1, 2}};
    for (const Case& c : cases) {
      std::vector<std::uint32_t> sample(c.sample);
      for (std::size_t i = 0; i < c.sample; ++i) sample[i] = static_cast<std::uint32_t>(i);
      std::vector<std::uint32_t> held(c.held);
      for (std::size_t j = 0; j < c.held; ++j) held[j] = static_cast<std::uint32_t>(n - c.held + j);
      const std::size_t paired = c.sample + 8 > n ? n : (c.sample + 7) / 8 * 8;
      for (const std::vector<std::uint32_t>& features : feature_sets) {
        const std::size_t bins = d.binned.total_bins();
        std::vector<HistogramBin> want_hist(bins, HistogramBin{kNaN, kNaN});
        const HistogramBin want_totals =
            tree::hist::build_feature_histograms(d.binned, sample, want_pairs, {}, features, want_hist, true);
        for (const std::size_t workers : {1, 8}) {
          SCOPED_TRACE(::testing::Message() << "max_bin " << max_bin << ", " << features.size() << " features, "
                                            << c.sample << " rows, " << c.held << " held, " << workers
                                            << " workers");
          std::vector<float> margins(n, kNaN);
          std::vector<objective::GradientPair> pairs(n, objective::GradientPair{kNaN, kNaN});
          std::vector<HistogramBin> hist(bins, HistogramBin{kNaN, kNaN});
          std::vector<float> held_margins(held.size(), kNaN);
          PassRoot root{sample, features, hist, {}};
          root.rows_ascending = true;
          root.rows_are_fixed = true;
          root.rows_are_leading = true;
          TermPass pass{*reader, base, margins, objective, info, 0, pairs, d.binned, root, held, held_margins};
          pass.gradient_rows = c.sample;
          pass.held_are_last = true;
          TermPassScratch scratch;
          testing::in_pool(workers, [&] { run_term_pass(pass, scratch); });

          EXPECT_TRUE(same_bits(margins, want_margins));
          EXPECT_EQ(std::memcmp(pairs.data(), want_pairs.data(), paired * sizeof(objective::GradientPair)), 0);
          for (std::size_t r = paired; r < n; ++r) ASSERT_TRUE(std::isnan(pairs[r].grad)) << r;
          EXPECT_EQ(std::memcmp(&root.totals, &want_totals, sizeof(HistogramBin)), 0);
          for (const std::uint32_t f : features)
            for (std::uint64_t b = d.binned.cuts.feature_offsets[f]; b < d.binned.cuts.feature_offsets[f + 1]; ++b)
              ASSERT_EQ(std::memcmp(&hist[b], &want_hist[b], sizeof(HistogramBin)), 0)
                  << "feature " << f << " bin " << b;
          for (std::size_t j = 0; j < held.size(); ++j) ASSERT_EQ(held_margins[j], want_margins[held[j]]) << j;
        }
      }
    }
    // A sample vouched to be the leading rows that is not, and held-out rows
    // vouched to be the last that are not, fail.
    const std::vector<std::uint32_t> gap{0, 1, 3};
    const std::vector<std::uint32_t> last{static_cast<std::uint32_t>(n - 3), static_cast<std::uint32_t>(n - 2)};
    const std::vector<std::uint32_t> leading{0, 1, 2};
    const std::vector<std::uint32_t> features{0};
    for (const auto& [rows, held] : {std::pair{&gap, &leading}, std::pair{&leading, &last}}) {
      std::vector<float> margins(n);
      std::vector<objective::GradientPair> pairs(n);
      std::vector<HistogramBin> hist(d.binned.total_bins());
      std::vector<float> held_margins(held->size());
      PassRoot root{*rows, features, hist, {}};
      root.rows_ascending = true;
      root.rows_are_leading = true;
      TermPass pass{*reader, base, margins, objective, info, 0, pairs, d.binned, root, *held, held_margins};
      pass.held_are_last = true;
      TermPassScratch scratch;
      EXPECT_THROW(run_term_pass(pass, scratch), error::InternalError);
    }
  }
}

// One scratch kept across passes whose held-out rows change, in the same
// buffer and with the same count or another: each pass copies the margins
// of its own held-out rows (the first block's, the last's, none, and rows
// past the row count, which are left alone), on one worker and on 8.
TEST(TermPass, HeldOutRowsChangeBetweenPassesOfOneScratch) {
  using tree::hist::HistogramBin;
  const TermData d = term_data(20001, kNaN);  // 10 blocks: shared on 8 workers
  const std::size_t n = d.matrix.n_rows();
  const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
  tree::RegTree t = tree::RegTree::single_leaf(1.0f);
  t.expand_node(0, tree::SplitRule::numeric(0, cut_of(d.binned, 0, 5), true), -0.5f, 1.0f, 0.25f, 1.0f);
  const std::optional<TermTreeReader> reader = outputs.reader(t);
  ASSERT_TRUE(reader.has_value());
  std::vector<float> labels(n, 0.0f);
  std::vector<float> base(n);
  for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<float>(i % 13) * 0.125f;
  const data::InfoView info = label_info(labels);
  const objective::LogisticObjective objective(1.0f, objective::LogisticKind::BinaryLogistic);
  std::vector<float> want(n);
  add_term_tree_outputs(&outputs, t, d.matrix, base, want);
  auto every = [&](std::uint32_t from, std::uint32_t step) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = from; i < n; i += step) v.push_back(i);
    return v;
  };
  const auto n32 = static_cast<std::uint32_t>(n);
  const std::vector<std::uint32_t> held_sets[] = {
      every(3, 7), every(4, 7), every(0, 5), {}, {0, 1, 2047, 2048}, {n32 - 1}, {2047, n32 - 3, n32, n32 + 9},
      every(2, 7)};
  const std::vector<std::uint32_t> sample{0, 10, 4000, n32 - 1};
  const std::vector<std::uint32_t> features{0};
  for (const std::size_t workers : {1, 8}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    TermPassScratch scratch;
    std::vector<std::uint32_t> held;
    held.reserve(n + 2);
    for (const std::vector<std::uint32_t>& set : held_sets) {
      held.assign(set.begin(), set.end());
      SCOPED_TRACE(::testing::Message() << held.size() << " held-out rows");
      std::vector<float> margins(n);
      std::vector<objective::GradientPair> pairs(n);
      std::vector<HistogramBin> hist(d.binned.total_bins());
      std::vector<float> held_margins(held.size(), kNaN);
      PassRoot root{sample, features, hist, {}};
      const TermPass pass{*reader, base, margins, objective, info, 0, pairs, d.binned, root, held, held_margins};
      testing::in_pool(workers, [&] { run_term_pass(pass, scratch); });
      for (std::size_t j = 0; j < held.size(); ++j) {
        if (held[j] < n)
          ASSERT_EQ(held_margins[j], want[held[j]]) << j;
        else
          ASSERT_TRUE(std::isnan(held_margins[j])) << j;
      }
    }
  }
}

// One scratch kept across passes over fixed samples: the copies of a
// feature's cells in list order follow the sample (another one, the first
// again, another of as many rows) and the feature set (one feature, then two
// sharing it, then others), each pass's root equal to the build over its
// sample.
TEST(TermPass, ListedCellsFollowTheirSample) {
  using tree::hist::HistogramBin;
  const TermData d = term_data(9001, kNaN);
  const std::size_t n = d.matrix.n_rows();
  const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
  const tree::RegTree t = tree::RegTree::single_leaf(0.25f);
  const std::optional<TermTreeReader> reader = outputs.reader(t);
  ASSERT_TRUE(reader.has_value());
  rng::Rng g = rng::Rng::seed_from_u64(31);
  std::vector<float> labels(n);
  std::vector<float> base(n);
  draw_labels_and_base(g, 0.5, 2.0, labels, base);
  const data::InfoView info = label_info(labels);
  const objective::LogisticObjective objective(1.0f, objective::LogisticKind::BinaryLogistic);
  const std::vector<objective::GradientPair> want_pairs = step_want(outputs, t, d.matrix, base, objective, info).pairs;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> second;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (g.next_f64() < 0.85) first.push_back(i);
    if (g.next_f64() < 0.6) second.push_back(i);
  }
  // As many rows as `first`, in another buffer: the leading ones.
  std::vector<std::uint32_t> leading(first.size());
  for (std::size_t i = 0; i < leading.size(); ++i) leading[i] = static_cast<std::uint32_t>(i);
  struct Pass {
    const std::vector<std::uint32_t>* sample;
    std::vector<std::uint32_t> features;
  };
  const std::vector<Pass> passes = {{&first, {0}},    {&first, {0, 2}},   {&second, {0, 2}},
                                    {&first, {1, 2}}, {&leading, {1, 2}}, {&first, {0}}};
  TermPassScratch scratch;
  for (std::size_t p = 0; p < passes.size(); ++p) {
    SCOPED_TRACE(::testing::Message() << "pass " << p);
    const std::vector<std::uint32_t>& sample = *passes[p].sample;
    const std::vector<std::uint32_t>& features = passes[p].features;
    std::vector<HistogramBin> want(d.binned.total_bins());
    const HistogramBin want_totals =
        tree::hist::build_feature_histograms(d.binned, sample, want_pairs, {}, features, want, true);
    std::vector<float> out(n);
    std::vector<objective::GradientPair> pairs(n);
    std::vector<HistogramBin> hist(d.binned.total_bins());
    std::vector<float> held_margins;
    PassRoot root{sample, features, hist, {}};
    root.rows_ascending = true;
    root.rows_are_fixed = true;
    const TermPass pass{*reader, base, out, objective, info, 0, pairs, d.binned, root, {}, held_margins};
    run_term_pass(pass, scratch);
    EXPECT_EQ(std::memcmp(&root.totals, &want_totals, sizeof(HistogramBin)), 0);
    for (const std::uint32_t f : features)
      for (std::uint64_t b = d.binned.cuts.feature_offsets[f]; b < d.binned.cuts.feature_offsets[f + 1]; ++b)
        ASSERT_EQ(std::memcmp(&hist[b], &want[b], sizeof(HistogramBin)), 0) << "feature " << f << " bin " << b;
  }
}

// A damaged one-byte copy: a cell past its feature's bins (feature 2 has no
// missing cells, feature 1 is categorical) fails the pass, whichever root
// feature holds it and wherever it lies, even where no sample row reads it.
TEST(TermPass, CellOutsideItsFeatureFails) {
  using tree::hist::HistogramBin;
  TermData d = term_data(3001, kNaN);
  ASSERT_TRUE(d.binned.columns->local && !d.binned.columns->local16);
  const std::size_t n = d.matrix.n_rows();
  const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
  const tree::RegTree t = tree::RegTree::single_leaf(0.5f);
  const std::optional<TermTreeReader> reader = outputs.reader(t);
  ASSERT_TRUE(reader.has_value());
  std::vector<float> labels(n, 1.0f);
  const data::InfoView info = label_info(labels);
  const objective::LogisticObjective objective(1.0f, objective::LogisticKind::BinaryLogistic);
  std::vector<std::uint32_t> evens;
  for (std::uint32_t i = 0; i < n; i += 2) evens.push_back(i);
  struct Case {
    std::uint32_t feature;
    std::size_t row;
    std::uint32_t past;  // how far past the feature's last bin
    std::vector<std::uint32_t> features;
  };
  const Case cases[] = {{2, 0, 0, {2}}, {2, n - 1, 7, {0, 2}}, {1, 1001, 0, {1, 2, 0}}, {1, 1, 0, {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "feature " << c.feature << ", row " << c.row);
    TermData damaged = term_data(3001, kNaN);
    const auto& off = damaged.binned.cuts.feature_offsets;
    damaged.binned.columns->local_ids[c.feature * n + c.row] =
        static_cast<std::uint8_t>(off[c.feature + 1] - off[c.feature] + c.past);
    std::vector<float> base(n, 0.0f);
    std::vector<float> margins(n);
    std::vector<objective::GradientPair> pairs(n);
    std::vector<HistogramBin> hist(damaged.binned.total_bins());
    std::vector<float> held_margins;
    PassRoot root{evens, c.features, hist, {}};
    const TermPass pass{*reader, base, margins, objective, info, 0, pairs, damaged.binned, root, {}, held_margins};
    TermPassScratch scratch;
    EXPECT_NE(testing::failure_of([&] { run_term_pass(pass, scratch); }).find("outside its feature's bins"),
              std::string::npos);
  }
}

// A pass long enough to be shared with idle workers gives the bytes of the
// pass on one worker, on 2 and 8 workers: margins, pairs, root bins and
// totals, held-out margins (one- and two-byte cells, one and two root
// features with missing and categorical cells, every row and a thinned
// sample, an odd tail block, rows checked row by row and vouched for, every
// row also vouched to be every row, each sample vouched to be fixed). A
// sample out of order or past the rows
// still fails cleanly while helpers work on the blocks, a row past the rows
// also when vouched for, and a sample vouched to be every row that is not.
TEST(TermPass, SharedWithIdleWorkersEqualsTheSerialPass) {
  using tree::hist::HistogramBin;
  struct Out {
    std::vector<float> margins;
    std::vector<objective::GradientPair> pairs;
    std::vector<HistogramBin> hist;
    HistogramBin totals;
    std::vector<float> held_margins;
  };
  for (const int max_bin : {32, 600}) {
    const TermData d = term_data(60013, kNaN, max_bin);
    const std::size_t n = d.matrix.n_rows();
    const TermOutputs outputs = TermOutputs::build(d.matrix, &d.binned);
    tree::RegTree t = tree::RegTree::single_leaf(1.0f);
    t.expand_node(0, tree::SplitRule::numeric(0, cut_of(d.binned, 0, 10), true), -0.5f, 1.0f, 0.25f, 1.0f);
    t.expand_node(1, tree::SplitRule::categorical(1, {0, 2, 5}, false), 1.5f, 1.0f, -2.0f, 1.0f);
    const std::optional<TermTreeReader> reader = outputs.reader(t);
    ASSERT_TRUE(reader.has_value());
    rng::Rng g = rng::Rng::seed_from_u64(29);
    std::vector<float> labels(n);
    std::vector<float> base(n);
    draw_labels_and_base(g, 0.3, 4.0, labels, base);
    const data::InfoView info = label_info(labels);
    const objective::LogisticObjective objective(1.0f, objective::LogisticKind::BinaryLogistic);
    std::vector<std::uint32_t> all(n);
    std::vector<std::uint32_t> thinned;
    std::vector<std::uint32_t> held;
    for (std::uint32_t i = 0; i < n; ++i) {
      all[i] = i;
      if (g.next_f64() < 0.85) thinned.push_back(i);
      else held.push_back(i);
    }
    auto run = [&](std::span<const std::uint32_t> sample, std::span<const std::uint32_t> features,
                   bool vouched = false, bool every_row = false, bool fixed = false) {
      Out o{std::vector<float>(n, kNaN), std::vector<objective::GradientPair>(n, {kNaN, kNaN}),
            std::vector<HistogramBin>(d.binned.total_bins(), HistogramBin{0.0, 0.0}), {},
            std::vector<float>(held.size(), kNaN)};
      PassRoot root{sample, features, o.hist, {}};
      root.rows_ascending = vouched;
      root.rows_are_all = every_row;
      root.rows_are_fixed = fixed;
      const TermPass pass{*reader, base, o.margins, objective, info, 3, o.pairs, d.binned, root, held, o.held_margins};
      TermPassScratch scratch;
      run_term_pass(pass, scratch);
      o.totals = root.totals;
      return o;
    };
    const std::vector<std::uint32_t> feature_sets[] = {{0}, {1, 2}};
    for (const std::vector<std::uint32_t>& features : feature_sets) {
      for (const std::vector<std::uint32_t>* sample : {&all, &thinned}) {
        Out want;
        testing::in_pool(1, [&] { want = run(*sample, features); });
        for (const std::size_t workers : {1, 2, 8}) {
          for (const int vouch : {0, 1, 2, 3}) {
            const bool vouched = vouch >= 1;
            const bool every_row = vouch == 2;
            const bool fixed = vouch == 3;
            if (every_row && sample != &all) continue;
            SCOPED_TRACE(::testing::Message() << "max_bin " << max_bin << ", " << features.size() << " features, "
                                              << sample->size() << " rows, " << workers << " workers"
                                              << (vouched ? ", vouched for" : "") << (every_row ? " as every row" : "")
                                              << (fixed ? " as fixed" : ""));
            Out got;
            testing::in_pool(workers, [&] { got = run(*sample, features, vouched, every_row, fixed); });
            EXPECT_TRUE(same_bits(got.margins, want.margins));
            EXPECT_EQ(std::memcmp(got.pairs.data(), want.pairs.data(), n * sizeof(objective::GradientPair)), 0);
            EXPECT_EQ(std::memcmp(got.hist.data(), want.hist.data(), want.hist.size() * sizeof(HistogramBin)), 0);
            EXPECT_EQ(std::memcmp(&got.totals, &want.totals, sizeof(HistogramBin)), 0);
            EXPECT_TRUE(same_bits(got.held_margins, want.held_margins));
          }
        }
      }
    }
    // A row of the first block listed again halfway.
    std::vector<std::uint32_t> swapped = thinned;
    swapped[thinned.size() / 2] = thinned[5];
    std::vector<std::uint32_t> past = thinned;
    past.back() = static_cast<std::uint32_t>(n);
    testing::in_pool(8, [&] {
      EXPECT_NE(testing::failure_of([&] { run(swapped, feature_sets[1]); }).find("ascending row order"),
                std::string::npos);
      EXPECT_ANY_THROW(run(past, feature_sets[0]));
      // Ascending rows the caller vouches for: the row past the end is
      // still found.
      EXPECT_ANY_THROW(run(past, feature_sets[0], true));
      EXPECT_NE(testing::failure_of([&] { run(thinned, feature_sets[1], true, true); }).find("every row"),
                std::string::npos);
    });
  }
}

// A root with a heavy feature (a value on half the rows) is summed out of
// order while its sums are certified exact in any order, and in list order
// from the first block that fails: its bins and totals are those of the
// sums in list order bit for bit when the certificate holds throughout,
// fails in the first block, fails midway (rows whose margins give pairs
// near 1e-7 from there on, which do not sum exactly) and fails on the
// count of rows alone, for one, two and three root features, a thinned
// sample, rows vouched for or checked, on one worker and on 8.
TEST(TermPass, OutOfOrderRootEqualsTheOrderedBuild) {
  using tree::hist::HistogramBin;
  const std::size_t n = 20001;  // 10 blocks: shared on 8 workers
  rng::Rng g = rng::Rng::seed_from_u64(31);
  std::vector<float> v(n * 3);
  for (std::size_t r = 0; r < n; ++r) {
    v[r * 3] = g.next_f64() < 0.5 ? 0.0f : static_cast<float>(g.next_f64());
    v[r * 3 + 1] = static_cast<float>(g.below(5));
    v[r * 3 + 2] = g.next_f64() < 0.2 ? kNaN : static_cast<float>(g.next_f64() * 3.0);
  }
  const std::uint8_t types[] = {0, data::kCategoricalFeature, 0};
  const TermData d = typed_term_data(v, n, kNaN, types, 32);
  const data::DMatrix* const typed = &d.matrix;
  const data::BinnedIndex& binned = d.binned;
  ASSERT_TRUE(binned.columns->local && !binned.columns->local16);
  const TermOutputs outputs = TermOutputs::build(*typed, &binned);
  const tree::RegTree t = tree::RegTree::single_leaf(0.0f);
  const std::optional<TermTreeReader> reader = outputs.reader(t);
  ASSERT_TRUE(reader.has_value());
  std::vector<float> labels(n);
  for (float& y : labels) y = g.next_f64() < 0.5 ? 1.0f : 0.0f;
  const data::InfoView info = label_info(labels);
  const objective::LogisticObjective objective(1.0f, objective::LogisticKind::BinaryLogistic);
  std::vector<std::uint32_t> all(n);
  std::vector<std::uint32_t> thinned;
  for (std::uint32_t i = 0; i < n; ++i) {
    all[i] = i;
    if (g.next_f64() < 0.8) thinned.push_back(i);
  }
  // Margins within (-2, 2), or of the sign of the row's label within
  // [0.05, 0.5) (`near`: gradients within (-0.5, -0.38] or [0.38, 0.5),
  // hessians within [0.235, 0.25)); from row `from` on, every `every`-th
  // row's margin is `far`, of the sign of its label.
  struct Regime {
    const char* what;
    bool near;
    std::size_t from;
    std::size_t every;
    float far;
  };
  const Regime regimes[] = {
      {"certified throughout", false, n, 1, 0.0f},
      // Pairs near 1e-7 among ones near 0.2.
      {"fails in the first block", false, 0, 3, 16.0f},
      // Each block's pairs alone are certified, the blocks' together not.
      {"fails midway", false, 5 * 2048, 1, 16.0f},
      // Pairs near 1.4e-6 (2^-20) among the near ones: a spread of 18
      // exponents, which a block's 2048 rows pass and two blocks' do not.
      {"fails on the count", true, 0, 50, 13.5f},
  };
  const std::vector<std::uint32_t> feature_sets[] = {{0}, {0, 1}, {0, 1, 2}, {1, 2}};
  for (const Regime& regime : regimes) {
    std::vector<float> base(n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool far = i >= regime.from && i % regime.every == 0;
      const float sign = labels[i] == 1.0f ? 1.0f : -1.0f;
      if (far)
        base[i] = sign * regime.far;
      else if (regime.near)
        base[i] = sign * static_cast<float>(0.05 + 0.45 * g.next_f64());
      else
        base[i] = static_cast<float>(g.next_f64() * 4.0 - 2.0);
    }
    const std::vector<objective::GradientPair> want_pairs = step_want(outputs, t, *typed, base, objective, info).pairs;
    for (const std::vector<std::uint32_t>& features : feature_sets) {
      for (const std::vector<std::uint32_t>* sample : {&all, &thinned}) {
        // The root in list order: each row's pairs onto its bins and the
        // totals, row after row.
        std::vector<HistogramBin> want_hist(binned.total_bins(), HistogramBin{0.0, 0.0});
        HistogramBin want_totals{0.0, 0.0};
        for (const std::uint32_t r : *sample) {
          const double pg = want_pairs[r].grad;
          const double ph = want_pairs[r].hess;
          want_totals.grad_sum += pg;
          want_totals.hess_sum += ph;
          for (const std::uint32_t f : features) {
            const std::uint8_t cell = binned.columns->local_ids[f * n + r];
            if (cell == data::kMissingLocal8) continue;
            want_hist[binned.cuts.feature_offsets[f] + cell].grad_sum += pg;
            want_hist[binned.cuts.feature_offsets[f] + cell].hess_sum += ph;
          }
        }
        for (const std::size_t workers : {1, 8}) {
          for (const bool vouched : {false, true}) {
            SCOPED_TRACE(::testing::Message() << regime.what << ", "
                                              << features.size() << " features, " << sample->size() << " rows, "
                                              << workers << " workers" << (vouched ? ", vouched for" : ""));
            std::vector<float> margins(n);
            std::vector<objective::GradientPair> pairs(n);
            std::vector<HistogramBin> hist(binned.total_bins(), HistogramBin{kNaN, kNaN});
            std::vector<float> held_margins;
            PassRoot root{*sample, features, hist, {}};
            root.rows_ascending = vouched;
            const TermPass pass{*reader, base, margins, objective, info, 0, pairs, binned, root, {}, held_margins};
            TermPassScratch scratch;
            testing::in_pool(workers, [&] { run_term_pass(pass, scratch); });
            EXPECT_EQ(std::memcmp(&root.totals, &want_totals, sizeof(HistogramBin)), 0);
            for (const std::uint32_t f : features)
              for (std::uint64_t b = binned.cuts.feature_offsets[f]; b < binned.cuts.feature_offsets[f + 1]; ++b)
                ASSERT_EQ(std::memcmp(&hist[b], &want_hist[b], sizeof(HistogramBin)), 0)
                    << "feature " << f << " bin " << b;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::training::ebm
