/*
 * Tests the search for a tree node's best split, from the gain of a single node up to whole
 * searches over gradient histograms. Small cuts and histograms are laid out by hand, or a larger
 * node is drawn from fixed seeds, and the chosen split is compared with worked values, a serial
 * reference search, other thread counts or an equivalent call. Cuts and histogram must list the
 * features in the same order, because a bin is addressed by its global position across them. Many
 * tests first check that a split with positive gain exists, so that two empty results cannot pass
 * as agreement.
 */
#include "tree/builder/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "data/ghist.hpp"
#include "error/internal.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/settings.hpp"
#include "tree/hist_support.hpp"
#include "support/float_values.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::tree::builder {
namespace {

using List = std::vector<std::uint32_t>;
using Bins = std::vector<HistogramBin>;

using ::tarnvelde::testing::kInf64;
using ::tarnvelde::testing::kNaN64;

// The static local keeps the parameters alive for the whole run, so the returned reference stays
// valid.
const config::TrainingParams& default_params() {
  static const config::TrainingParams params{};
  return params;
}

// The smoothing strength is independent of the mode, so a caller that picks the path smoothing
// mode passes a positive path_smooth as well. Constraints start from the default parameters, and
// tests that depend on lambda, the minimum child weight or monotone directions overwrite them
// afterwards.
HistTreeBuilder make_builder(SearchMode mode = SearchMode::standard(), double path_smooth = 0.0) {
  HistTreeBuilder b;
  b.search_mode = mode;
  b.path_smooth = path_smooth;
  b.constraints = SplitConstraints::from_params(default_params());
  b.backend = &hist::CpuHistogramBackend::instance();
  return b;
}

// A binned index that carries only cuts: feature f has one bin per entry of
// cuts[f] (for a categorical feature, the bin's category value).
data::BinnedIndex index_of(const std::vector<std::vector<float>>& cuts,
                           const std::vector<std::uint8_t>& categorical, bool no_missing) {
  data::BinnedIndex b;
  // The leading 0 gives one offset more than there are features, so feature f covers bins
  // offsets[f] up to but excluding offsets[f + 1]. Cuts {5, 7, 9} and {1, 2} give offsets 0, 3, 5.
  b.cuts.feature_offsets.push_back(0);
  for (const auto& c : cuts) {
    b.cuts.cut_values.insert(b.cuts.cut_values.end(), c.begin(), c.end());
    b.cuts.feature_offsets.push_back(static_cast<std::uint32_t>(b.cuts.cut_values.size()));
  }
  b.cuts.categorical = categorical;
  // Pads the flags with 0, so an empty list means that each feature is numeric.
  b.cuts.categorical.resize(cuts.size(), 0);
  b.cuts.n_features = cuts.size();
  b.n_features = cuts.size();
  // With this set, the search may skip the candidates that send missing values left. When it is
  // false, missing values show up as the difference between the node's totals and a feature's
  // bins.
  b.all_rows_full = no_missing;
  return b;
}

// Cut values 0, 1, .. for features of the given bin counts.
std::vector<std::vector<float>> plain_cuts(const std::vector<std::size_t>& counts) {
  std::vector<std::vector<float>> out;
  for (std::size_t n : counts) {
    std::vector<float> c;
    for (std::size_t k = 0; k < n; ++k) c.push_back(static_cast<float>(k));
    out.push_back(c);
  }
  return out;
}

// The order must match the cuts: with two features of four bins, bin 0 of the second one lands at
// index 4, where its offset points.
Bins concat(const std::vector<Bins>& features) {
  Bins out;
  for (const Bins& f : features) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Sets the sums and the row count and leaves the bounds, weight, node id and tree seed at their
// defaults. The row count matters under path smoothing, which weighs a child by its rows against
// the smoothing strength.
NodeContext root_of(double grad, double hess, std::uint64_t rows = 100) {
  NodeContext n;
  n.grad = grad;
  n.hess = hess;
  n.rows = rows;
  return n;
}

NodeSplit search_node(const HistTreeBuilder& b, const data::BinnedIndex& binned, const Bins& hist,
                 const List& features, const NodeContext& node,
                 const InteractionState* interaction = nullptr) {
  // Starting from values that no test expects means that a search returning early without writing
  // its result would fail the comparisons with NodeSplit::initial().
  NodeSplit best;
  best.gain = 123.0;  // the value passed in is never read
  best.feature = 77;
  find_best_splits(best, b, binned, hist, features, interaction, node);
  return best;
}

// Runs f under a pool of n threads. A pool error is recorded as a test failure and replaced by the
// initial split, so the caller can carry on without reading an empty result.
template <class F>
NodeSplit with_threads(std::size_t n, F&& f) {
  auto r = pool::run_with_nthread(n, [&]() -> Result<NodeSplit> { return f(); });
  EXPECT_TRUE(r.has_value());
  return r ? *r : NodeSplit::initial();
}

// Every numeric candidate of every listed feature through evaluate_split, in
// list order, forward then backward, with the replacement rule.
NodeSplit brute_force(const HistTreeBuilder& b, const data::BinnedIndex& binned, const Bins& hist,
                      const List& features, const NodeContext& node) {
  NodeSplit best = NodeSplit::initial();
  const SplitParams& p = b.constraints.split_params;
  const float parent = node_gain(p, node.grad, node.hess, node.lower, node.upper);
  for (std::uint32_t f : features) {
    const std::uint64_t lo = binned.cuts.feature_offsets[f];
    const std::uint64_t hi = binned.cuts.feature_offsets[f + 1];
    // Categorical features are passed over, so this reference is valid only for tests whose listed
    // features are numeric.
    if (binned.cuts.categorical[f] || hi - lo < 2) continue;
    const EvaluationContext ctx{p, node.lower, node.upper, parent, b.constraints.monotone_of(f)};
    // Takes the child sums of one candidate and keeps it if it wins. The best gain so far is
    // narrowed to float for the comparison, and the feature index goes in with it so that equal
    // gains can be settled by feature.
    auto offer = [&](NumericRule rule, ChildSums s, std::uint8_t dl) {
      const SplitEvaluation e = evaluate_split(ctx, s);
      // Dropping non-finite gains before the comparison keeps a NaN from becoming the best gain,
      // against which later comparisons would be meaningless.
      if (!e.valid || !std::isfinite(e.gain)) return;
      if (!replaces(e.gain, f, static_cast<float>(best.gain), best.feature)) return;
      best = NodeSplit{SplitRule::of(rule), e.gain, s.left_grad, s.left_hess, s.right_grad,
                       s.right_hess, e.left_weight, e.right_weight, f, dl, 0};
    };
    double lg = 0, lh = 0;
    // Forward pass: the left child holds bins lo to k and the right child is the node total less
    // that, so missing values fall to the right. The last k puts all bins on the left and leaves
    // only the missing values on the right.
    for (std::uint64_t k = lo; k < hi; ++k) {
      lg += hist[k].grad_sum;
      lh += hist[k].hess_sum;
      offer(NumericRule::bin_threshold(k), {lg, lh, node.grad - lg, node.hess - lh}, 0);
    }
    // After the forward pass lg and lh cover the whole feature. If they equal the node's totals
    // there are no missing values to move, and the backward pass is left out. The comparison is
    // exact, so a rounding difference alone is enough to run it unless all_rows_full is set.
    if (binned.all_rows_full || (lg == node.grad && lh == node.hess)) continue;
    double rg = 0, rh = 0;
    // Backward pass: the right child holds bins k to hi - 1 and the missing values go left with
    // the rest. For three bins starting at 0 this offers thresholds 1 and 0; the loop stops before
    // the first bin, which is handled below.
    for (std::uint64_t k = hi - 1; k > lo; --k) {
      rg += hist[k].grad_sum;
      rh += hist[k].hess_sum;
      offer(NumericRule::bin_threshold(k - 1), {node.grad - rg, node.hess - rh, rg, rh}, 1);
    }
    // Adding the first bin puts every binned value on the right, so the left child is the missing
    // values alone. No bin threshold can express that, hence the separate rule.
    rg += hist[lo].grad_sum;
    rh += hist[lo].hess_sum;
    offer(NumericRule::missing_only(lo), {node.grad - rg, node.hess - rh, rg, rh}, 1);
  }
  return best;
}

// A random node of 20 features x ~256 bins and its histogram.
struct RandomNode {
  data::BinnedIndex binned;
  Bins hist;
  NodeContext node;
};

// The index, the gradients and the row sample use seed, seed + 1 and seed + 2, so a node is
// reproducible while its parts come from different seeds.
RandomNode random_node(double missing_rate, double row_fraction, std::uint64_t seed) {
  RandomNode r;
  const std::uint32_t rows = 3000;
  r.binned = testing::hist::random_index(rows, 20, 256, missing_rate, seed);
  const auto grads = testing::hist::random_gradients(rows, seed + 1);
  const List node_rows = row_fraction < 1.0 ? testing::hist::random_rows(rows, row_fraction, seed + 2)
                                            : testing::hist::iota_rows(0, rows);
  r.hist.assign(r.binned.total_bins(), HistogramBin{});
  hist::CpuHistogramBackend::instance().build_histogram(r.binned, node_rows, grads, r.hist);
  // The totals are summed over rows and not over bins. A row whose value is missing in some
  // feature is in none of that feature's bins, and the search finds such rows through this
  // difference.
  double g = 0, h = 0;
  for (std::uint32_t i : node_rows) {
    g += grads[i].grad;
    h += grads[i].hess;
  }
  r.node = root_of(g, h, node_rows.size());
  return r;
}

// A permutation of 0 to n - 1 fixed by the seed. Searching an unsorted list shows whether the
// result depends on the order of the features.
List shuffled_features(std::uint32_t n, std::uint64_t seed) {
  List l = testing::hist::iota_rows(0, n);
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  g.shuffle(std::span<std::uint32_t>(l));
  return l;
}

// ---------------------------------------------------------------------------

TEST(NodeGain, StandardTermWithRoundingBoundsAndEmptyNodes) {
  // The fields are lambda, alpha, max_delta_step and min_child_weight. With G = -2 and H = 4 the
  // weight is 2 / 5 = 0.4 and the gain -(5 * 0.16 - 1.6) = 0.8. Squaring the weight in float gives
  // 0.16000001, which is enough to move the result to the float below 0.8, and the test pins that
  // rounding.
  SplitParams p{1.0, 0.0, 0.0, 1.0};
  EXPECT_EQ(node_gain(p, -2.0, 4.0, -kInf64, kInf64), 0.79999995f);
  // Bounds [0.1, 0.2] turn the weight 0.4 into 0.2: -(5 * f32(0.04) - 0.8).
  const float w = 0.2f;
  const float clamped = -static_cast<float>(5.0 * static_cast<double>(w * w) - 4.0 * w);
  EXPECT_EQ(node_gain(p, -2.0, 4.0, 0.1, 0.2), clamped);
  // A hessian sum of zero or less gives 0 whatever lambda is. The plain formula would give 4 / 1 =
  // 4 here, and the next line would divide by -1 + 1 = 0.
  EXPECT_EQ(node_gain(p, -2.0, 0.0, -kInf64, kInf64), 0.0f);
  EXPECT_EQ(node_gain(p, 3.0, -1.0, -kInf64, kInf64), 0.0f);
  // |G| <= alpha: weight 0, term 0.
  p.reg_alpha = 3.0;
  // -0.0f and 0.0f compare equal, so the sign of the zero is not part of what is checked.
  EXPECT_EQ(node_gain(p, -2.0, 4.0, -kInf64, kInf64), -0.0f);
}

TEST(SmoothedNodeGain, ZeroUnlessHessianPositiveAndAtLeastMinChildWeight) {
  const SplitParams p{1.0, 0.0, 0.0, 1.0};
  struct Case {
    double hess;
    bool zero;
  };
  // The minimum child weight is 1. A hessian of 0.5 is positive but too light, 1.0 sits on the
  // bound and counts as enough, and NaN is treated like a hessian that is too small.
  const Case cases[] = {{0.0, true}, {-1.0, true}, {0.5, true}, {kNaN64, true}, {1.0, false}, {3.0, false}};
  for (const Case& c : cases) {
    NodeContext n = root_of(-2.0, c.hess, 10);
    n.weight = 0.1;
    const double g = smoothed_node_gain(p, n, 2.0);
    if (c.zero) {
      EXPECT_EQ(g, 0.0) << c.hess;
    } else {
      EXPECT_NE(g, 0.0) << c.hess;
    }
  }
  // G = -2, H = 3: w = 0.5, smoothed 0.5 * 10/12 + 0.1 * 2/12 = 0.4333..
  NodeContext n = root_of(-2.0, 3.0, 10);
  n.weight = 0.1;
  // The rows give the factor 10 / (10 + 2), and the rest comes from the node's own weight field.
  // The gain is -(2 * G * w + (H + lambda) * w * w) = 1.73333 - 0.75111 = 0.98222, a little below
  // the 1.0 that the unsmoothed weight 0.5 would give.
  EXPECT_NEAR(smoothed_node_gain(p, n, 2.0), 0.98222222222, 1e-10);
}

TEST(ExtraTreesSeed, ThreeChainedSplitMix64Outputs) {
  // First output of SplitMix64 from state 0.
  EXPECT_EQ(rng::splitmix64(0), 0xe220a8397b1dcdafULL);
  // A separate copy of the mixing step, so the chaining is checked without relying on
  // rng::splitmix64. The addition wraps modulo 2^64, which the input ~0 exercises.
  auto sm = [](std::uint64_t x) {
    std::uint64_t z = x + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  for (std::uint64_t e : {0ULL, 7ULL, ~0ULL})
    for (std::uint64_t t : {0ULL, 99ULL})
      for (std::uint64_t n : {0ULL, 1ULL, 12345ULL})
        EXPECT_EQ(extra_trees_seed(e, t, n), sm(sm(sm(e) ^ t) ^ n));
  // Swapping the tree seed and the node id must change the result: the chaining depends on order,
  // unlike a plain xor of the three values.
  EXPECT_NE(extra_trees_seed(1, 2, 3), extra_trees_seed(1, 3, 2));
}

// ---------------------------------------------------------------------------

TEST(FindBestSplits, EqualsBruteForceAndDoesNotDependOnThreadCount) {
  struct Case {
    const char* name;
    double missing;
    double rows;
    SplitParams params;
    bool monotone;
    double lower, upper;
  };
  const Case cases[] = {
      {"dense", 0.0, 1.0, {1.0, 0.0, 0.0, 1.0}, false, -kInf64, kInf64},
      {"missing", 0.2, 1.0, {1.0, 0.0, 0.0, 1.0}, false, -kInf64, kInf64},
      {"child", 0.1, 0.3, {1.0, 0.0, 0.0, 1.0}, false, -kInf64, kInf64},
      {"alpha and max_delta_step", 0.2, 1.0, {1.0, 0.5, 0.3, 1.0}, false, -kInf64, kInf64},
      {"monotone and bounds", 0.2, 1.0, {1.0, 0.0, 0.0, 1.0}, true, -0.05, 0.08},
      {"no lambda", 0.1, 1.0, {0.0, 0.0, 0.0, 0.0}, false, -kInf64, kInf64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RandomNode r = random_node(c.missing, c.rows, 11);
    // The node has to reach this bin count for the comparison of thread counts to mean something;
    // a smaller one could be searched the same way at one and at eight threads.
    ASSERT_GE(r.binned.total_bins(), kPresearchParallelBins);
    HistTreeBuilder b = make_builder();
    b.constraints.split_params = c.params;
    // The list has 8 entries for 20 features. Features 8 to 19 have no entry, so the search must
    // also cope with a list shorter than the feature count.
    if (c.monotone) b.constraints.monotone = {1, -1, 0, 1, -1, 1, 0, -1};
    r.node.lower = c.lower;
    r.node.upper = c.upper;
    const List features = shuffled_features(20, 5);
    auto run = [&] { return search_node(b, r.binned, r.hist, features, r.node); };
    const NodeSplit one = with_threads(1, run);
    const NodeSplit eight = with_threads(8, run);
    // The comparisons are for equality and not for closeness, so a parallel search may not add up
    // a feature's bins in a different order if that changes a sum. Together the two lines tie both
    // thread counts to the serial reference.
    EXPECT_EQ(one, eight);
    EXPECT_EQ(one, brute_force(b, r.binned, r.hist, features, r.node));
    // Without this check, a search and a reference that both found nothing would count as
    // agreement.
    EXPECT_GT(one.gain, 0.0);
    // With no missing values there is no backward pass, and forward candidates carry default_left
    // 0.
    if (c.missing == 0.0) {
      EXPECT_EQ(one.default_left, 0);
    }
  }
}

// The sibling's search forms its bins from the parent's and the built
// child's as it scans: the split and every byte of the sibling's histogram
// are those of subtracting first, for ascending lists with gaps, other lists
// (subtracted first), interaction states and the sequential branch.
TEST(FindBestSplits, SiblingSearchEqualsSubtractingFirst) {
  const std::uint32_t rows = 3000;
  data::BinnedIndex binned = testing::hist::random_index(rows, 20, 256, 0.1, 31);
  // Integer-valued cuts of a numeric feature serve as categories here.
  for (std::uint32_t f : {6u, 13u}) binned.cuts.categorical[f] = 1;
  const auto grads = testing::hist::random_gradients(rows, 32);
  const List all = testing::hist::iota_rows(0, rows);
  const List child_rows = testing::hist::random_rows(rows, 0.3, 33);
  const auto& backend = hist::CpuHistogramBackend::instance();
  Bins parent(binned.total_bins());
  Bins child(binned.total_bins());
  backend.build_histogram(binned, all, grads, parent);
  backend.build_histogram(binned, child_rows, grads, child);
  // The reference result: the parent's histogram with the child's subtracted up front, which is
  // then searched in the ordinary way.
  Bins sibling = parent;
  hist::subtract_histogram(sibling, child);
  // The sibling's totals are summed from the rows that are not in the child, so they do not depend
  // on the histograms.
  double g = 0, h = 0;
  std::set<std::uint32_t> in_child(child_rows.begin(), child_rows.end());
  for (std::uint32_t i = 0; i < rows; ++i) {
    if (in_child.count(i) != 0) continue;
    g += grads[i].grad;
    h += grads[i].hess;
  }
  const NodeContext node = root_of(g, h, rows - child_rows.size());
  // The second list holds the features that may be searched. It leaves gaps in the ascending
  // feature list, so skipped features lie between searched ones.
  const InteractionState interaction{{3}, {0, 3, 7, 8, 15}};
  struct Case {
    const char* name;
    List features;
    const InteractionState* interaction;
    bool extra_trees;
  };
  const Case cases[] = {
      {"every feature", testing::hist::iota_rows(0, 20), nullptr, false},
      {"ascending with gaps", {1, 4, 5, 9, 17}, nullptr, false},
      {"one feature", {19}, nullptr, false},
      {"shuffled", shuffled_features(20, 5), nullptr, false},
      {"repeated", {2, 2, 8}, nullptr, false},
      {"none", {}, nullptr, false},
      {"interaction", testing::hist::iota_rows(0, 20), &interaction, false},
      {"extra trees", testing::hist::iota_rows(0, 20), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HistTreeBuilder b =
        c.extra_trees ? make_builder(SearchMode::extra_trees(9)) : make_builder();
    const NodeSplit want = search_node(b, binned, sibling, c.features, node, c.interaction);
    for (const std::size_t t : {1u, 8u}) {
      SCOPED_TRACE(t);
      // Each run needs a fresh copy of the parent, because the search turns this buffer into the
      // sibling's histogram in place.
      Bins buffer = parent;
      const NodeSplit got = with_threads(t, [&] {
        NodeSplit best;
        find_best_splits_of_sibling(best, b, binned, buffer, child, c.features, c.interaction,
                                    node);
        return best;
      });
      EXPECT_EQ(got, want);
      // The whole buffer is compared, including features that were not searched. For {1, 4, 5, 9,
      // 17} and even for the empty list, the bins of the unlisted features must be subtracted too.
      // Comparing bytes also tells 0.0 from -0.0.
      EXPECT_EQ(testing::bytes_of(buffer), testing::bytes_of(sibling));
    }
  }
  // One bin too few must raise an internal error.
  Bins short_buffer(parent.size() - 1);
  NodeSplit best;
  EXPECT_THROW(find_best_splits_of_sibling(best, make_builder(), binned, short_buffer, child,
                                           testing::hist::iota_rows(0, 20), nullptr, node),
               error::InternalError);
}

// The serial reference does not cover categorical features, so here the two thread counts are
// checked against each other.
TEST(FindBestSplits, CategoricalFeaturesSameAtOneAndEightThreads) {
  RandomNode r = random_node(0.1, 1.0, 23);
  // Integer-valued cuts of a numeric feature serve as categories here.
  for (std::uint32_t f : {2u, 9u, 14u}) r.binned.cuts.categorical[f] = 1;
  HistTreeBuilder b = make_builder();
  const List features = shuffled_features(20, 8);
  auto run = [&] { return search_node(b, r.binned, r.hist, features, r.node); };
  EXPECT_EQ(with_threads(1, run), with_threads(8, run));
  // Restricted to the categorical features, the winner is one of them.
  const List cats = {14, 2, 9};
  auto run_cats = [&] { return search_node(b, r.binned, r.hist, cats, r.node); };
  const NodeSplit one = with_threads(1, run_cats);
  EXPECT_EQ(one, with_threads(8, run_cats));
  EXPECT_TRUE(one.rule.categorical);
  // A categorical winner from the standard branch reports 1 here, whereas the extra trees search
  // further down expects 0.
  EXPECT_EQ(one.monotone_flipped, 1);
}

TEST(FindBestSplits, NothingToSearchGivesTheInitialSplit) {
  const data::BinnedIndex binned = index_of(plain_cuts({4, 4}), {}, true);
  const Bins hist = concat({{{-4, 1}, {-4, 1}, {4, 1}, {4, 1}}, {{-4, 1}, {4, 1}, {-4, 1}, {4, 1}}});
  const NodeContext node = root_of(0.0, 4.0);
  // An empty list of allowed features rules out all of them; it does not mean that there is no
  // restriction. The second state allows only features that are not in the searched list, which
  // comes to the same.
  const InteractionState none{{}, {}};
  const InteractionState unlisted{{}, {5, 9}};
  for (SearchMode mode : {SearchMode::standard(), SearchMode::path_smoothing_only(),
                          SearchMode::extra_trees(3)}) {
    const HistTreeBuilder b = make_builder(mode, mode.sequential() ? 1.0 : 0.0);
    // Shows that the data does split in this mode, so the empty results below come from the lists
    // and not from weak bins.
    ASSERT_GT(search_node(b, binned, hist, {0, 1}, node).gain, 0.0);
    EXPECT_EQ(search_node(b, binned, hist, {}, node), NodeSplit::initial());
    EXPECT_EQ(search_node(b, binned, hist, {0, 1}, node, &none), NodeSplit::initial());
    EXPECT_EQ(search_node(b, binned, hist, {0, 1}, node, &unlisted), NodeSplit::initial());
  }
  // The initial split names feature 0 and a missing-only rule, both of which a real split can
  // have. A caller therefore has to tell "no split" by the gain of 0.
  const NodeSplit init = NodeSplit::initial();
  EXPECT_EQ(init.gain, 0.0);
  EXPECT_FALSE(init.rule.categorical);
  EXPECT_EQ(init.rule.numeric.kind, NumericKind::MissingOnly);
  EXPECT_EQ(init.default_left, 1);
  EXPECT_EQ(init.feature, 0u);
}

TEST(FindBestSplits, InteractionStateKeepsOnlyAllowedFeaturesInListOrder) {
  // Split strength: feature 0 > 2 > 3 > 1.
  const data::BinnedIndex binned = index_of(plain_cuts({2, 2, 2, 2}), {}, true);
  // The sides have equal hessians, so the strength follows the size of the gradients: 8, 6, 3 and
  // 1.
  const Bins hist = concat({{{-8, 2}, {8, 2}}, {{-1, 2}, {1, 2}}, {{-6, 2}, {6, 2}}, {{-3, 2}, {3, 2}}});
  const NodeContext node = root_of(0.0, 4.0);
  const HistTreeBuilder b = make_builder();
  const List list = {3, 2, 1, 0};
  EXPECT_EQ(search_node(b, binned, hist, list, node).feature, 0u);
  struct Case {
    List allowed;
    List equivalent;
    std::uint32_t winner;
  };
  // Filtering {3, 2, 1, 0} by {1, 2, 7} leaves {2, 1}: the order is that of the searched list, and
  // feature 7, which is not listed, adds nothing.
  const Case cases[] = {{{1, 3}, {3, 1}, 3}, {{1}, {1}, 1}, {{1, 2, 7}, {2, 1}, 2}};
  for (const Case& c : cases) {
    // Feature 0, the strongest, is in the first list but not among the allowed ones, so it must
    // not win.
    const InteractionState state{{0}, c.allowed};
    const NodeSplit got = search_node(b, binned, hist, list, node, &state);
    EXPECT_EQ(got, search_node(b, binned, hist, c.equivalent, node));
    EXPECT_EQ(got.feature, c.winner);
  }
}

TEST(FindBestSplits, EqualGainsGoToTheLowerFeatureWhateverTheListOrder) {
  struct Case {
    const char* name;
    SearchMode mode;
    double path_smooth;
    Bins bins;
  };
  const Bins eight = {{-3, 1}, {-2, 1}, {-4, 1}, {1, 1}, {3, 1}, {2, 1}, {1, 1}, {2, 1}};
  // Extra trees gets two bins per feature on purpose. The draw then has a single possible
  // threshold, so features 1 and 2 tie exactly even though each takes its own value from the
  // stream.
  const Case cases[] = {
      {"standard", SearchMode::standard(), 0.0, eight},
      {"path smoothing", SearchMode::path_smoothing_only(), 2.0, eight},
      {"extra trees", SearchMode::extra_trees(5), 0.0, {{-3, 1}, {3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.bins.size();
    const data::BinnedIndex binned = index_of(plain_cuts({n, n, n}), {}, true);
    double g = 0, h = 0;
    for (const auto& bin : c.bins) g += bin.grad_sum, h += bin.hess_sum;
    // Feature 0 spreads the node's totals evenly over its bins. It has the lowest index but no
    // useful split, so the tie is between features 1 and 2.
    const Bins weak(n, HistogramBin{g / n, h / n});
    const Bins hist = concat({weak, c.bins, c.bins});
    const HistTreeBuilder b = make_builder(c.mode, c.path_smooth);
    const NodeContext node = root_of(g, h, 40);
    const NodeSplit a = search_node(b, binned, hist, {2, 1, 0}, node);
    const NodeSplit z = search_node(b, binned, hist, {0, 1, 2}, node);
    EXPECT_GT(a.gain, 0.0);
    EXPECT_EQ(a.feature, 1u);
    EXPECT_EQ(a, z);
  }
}

TEST(FindBestSplits, NonFiniteBinsNeverBeatAFiniteSplit) {
  // Feature 0 has a NaN (or infinite) gradient sum in its first bin, so each
  // of its candidates has a NaN gain (under path smoothing a NaN gradient
  // weighs 0 through the soft threshold; an infinite one gives inf - inf).
  // It is listed after feature 1 and has the lower index.
  const data::BinnedIndex binned = index_of(plain_cuts({4, 4}), {}, true);
  const NodeContext node = root_of(0.0, 4.0, 40);
  struct Case {
    const char* name;
    SearchMode mode;
    double path_smooth;
    bool reuse;
  };
  const Case cases[] = {
      {"standard", SearchMode::standard(), 0.0, false},
      {"standard with reuse", SearchMode::standard(), 0.0, true},
      {"path smoothing", SearchMode::path_smoothing_only(), 1.0, false},
      {"extra trees", SearchMode::extra_trees(9), 0.0, false},
      {"extra trees with path smoothing", SearchMode::extra_trees(9), 1.0, false},
  };
  // No feature penalty and a threshold penalty of 0.25 for two features, with no earlier trees to
  // reuse from.
  const auto state = ReuseState::from_trees(0.0, 0.25, 2, {});
  ASSERT_TRUE(state.has_value());
  for (double bad : {kNaN64, kInf64}) {
    const Bins hist =
        concat({{{bad, 1}, {-1, 1}, {2, 1}, {1, 1}}, {{-4, 1}, {-3, 1}, {4, 1}, {3, 1}}});
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " " << bad);
      HistTreeBuilder b = make_builder(c.mode, c.path_smooth);
      if (c.reuse) b.reuse = std::make_unique<BinReuseState>(*state, binned.cuts);
      const NodeSplit got = search_node(b, binned, hist, {1, 0}, node);
      EXPECT_EQ(got.feature, 1u);
      EXPECT_TRUE(std::isfinite(got.gain));
      EXPECT_GT(got.gain, 0.0);
      // Feature 1 is first in both lists, so under extra trees it takes the same draw each time
      // and the results can be compared exactly.
      EXPECT_EQ(got, search_node(b, binned, hist, {1}, node));
    }
  }
}

TEST(FindBestSplits, FeatureWithANaNBinIsRescannedExactly) {
  // Feature 0's best threshold (bin 1) lies before its NaN bin (bin 5); its
  // later candidates are NaN. With missing values, backward candidates that
  // do not reach bin 5 count too.
  const Bins f0 = {{-6, 1}, {-5, 1}, {4, 1}, {3, 1}, {2, 1}, {kNaN64, 1}, {1, 1}, {1, 1}};
  const Bins f1 = {{-1, 1}, {1, 1}, {-1, 1}, {1, 1}, {-1, 1}, {1, 1}, {-1, 1}, {1, 1}};
  for (bool no_missing : {true, false}) {
    SCOPED_TRACE(no_missing);
    const data::BinnedIndex binned = index_of(plain_cuts({8, 8}), {}, no_missing);
    const Bins hist = concat({f0, f1});
    // The bins of feature 1 add up to (0, 8). Totals of (0.5, 9) therefore leave (0.5, 1) for its
    // missing values, while (0, 8) leaves none.
    const NodeContext node = no_missing ? root_of(0.0, 8.0) : root_of(0.5, 9.0);
    const HistTreeBuilder b = make_builder();
    const NodeSplit got = search_node(b, binned, hist, {1, 0}, node);
    EXPECT_EQ(got.feature, 0u);
    EXPECT_EQ(got.rule, SplitRule::of(NumericRule::bin_threshold(1)));
    EXPECT_EQ(got, brute_force(b, binned, hist, {1, 0}, node));
  }
}

TEST(FindBestSplits, NoMissingMeansNoBackwardCandidates) {
  // Under an increasing constraint every forward candidate of this feature
  // is invalid; of the backward ones the missing values alone on the left
  // (G = 10) are best. Without missing values none of them is tried.
  const data::BinnedIndex with = index_of(plain_cuts({3}), {}, false);
  const data::BinnedIndex without = index_of(plain_cuts({3}), {}, true);
  const Bins hist = {{-1, 1}, {-1, 1}, {-1, 1}};
  // The bins add up to (-3, 3), so the missing values hold 7 + 3 = 10 and 5 - 3 = 2. Their
  // positive gradient gives a negative weight, which an increasing constraint accepts only on the
  // left.
  const NodeContext node = root_of(7.0, 5.0);
  for (SearchMode mode : {SearchMode::standard(), SearchMode::path_smoothing_only()}) {
    HistTreeBuilder b = make_builder(mode, mode.sequential() ? 1.0 : 0.0);
    b.constraints.monotone = {1};
    const NodeSplit a = search_node(b, with, hist, {0}, node);
    EXPECT_EQ(a.rule, SplitRule::of(NumericRule::missing_only(0)));
    EXPECT_EQ(a.default_left, 1);
    EXPECT_EQ(a.left_grad, 10.0);
    EXPECT_EQ(a.left_hess, 2.0);
    EXPECT_GT(a.gain, 0.0);
    EXPECT_EQ(search_node(b, without, hist, {0}, node), NodeSplit::initial());
  }
}

// ---------------------------------------------------------------------------

TEST(FindBestSplitsExtraTrees, OnePositionDrawnBetweenTheFirstAndLastNonEmptyBins) {
  // Bins 2..6 are non-empty: the draw is below 4 and the threshold 2 + r.
  const data::BinnedIndex binned = index_of(plain_cuts({9}), {}, true);
  const Bins hist = {{0, 0}, {0, 0}, {-5, 1}, {-4, 1}, {6, 1}, {-3, 1}, {7, 1}, {0, 0}, {0, 0}};
  HistTreeBuilder b = make_builder(SearchMode::extra_trees(42));
  // Bins have a hessian of 1 at most, so the minimum is lifted to keep light children from making
  // a drawn threshold invalid.
  b.constraints.split_params.min_child_weight = 0.0;
  std::set<std::uint64_t> seen;
  for (std::uint64_t id = 0; id < 24; ++id) {
    NodeContext node = root_of(1.0, 5.0);
    node.node_id = id;
    node.tree_seed = 17;
    // Repeats what the search does for this node: a stream seeded from the mode's seed, the tree
    // seed and the node id. Its first value picks one of the thresholds 2 to 5; a threshold of 6
    // would leave nothing on the right.
    rng::Rng stream = rng::Rng::seed_from_u64(extra_trees_seed(42, 17, id));
    const std::uint64_t bin = 2 + stream.below(4);
    const NodeSplit got = search_node(b, binned, hist, {0}, node);
    // A second search must give the same split, so no random state may be carried over from one
    // call to the next.
    EXPECT_EQ(got, search_node(b, binned, hist, {0}, node));
    if (got.gain > 0.0) {
      EXPECT_EQ(got.rule, SplitRule::of(NumericRule::bin_threshold(bin))) << id;
      seen.insert(bin);
    }
  }
  // Over 24 node ids at least three of the four thresholds must turn up. This fails for a fixed
  // threshold, and also if too few nodes split for the check above to run.
  EXPECT_GE(seen.size(), 3u);
}

TEST(FindBestSplitsExtraTrees, FeaturesWithoutARangeTakeNoDraw) {
  // Feature 0 draws the stream's value; features in front of it either take
  // a draw (and yield no valid split) or take none.
  const data::BinnedIndex binned =
      index_of({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2, 3}, {3, 5, 8}, {4, 6}},
               {0, 0, 0, 0, 1, 1}, true);
  const Bins hist = concat({
      {{-5, 1}, {-4, 1}, {6, 1}, {-3, 1}, {7, 1}, {-2, 1}, {5, 1}, {-4, 1}},
      {{0, 0}, {0, 0}, {0, 0}},                                // 1: every H = 0
      {{0, 0}, {2, 3}, {0, 0}},                                // 2: one non-empty bin
      {{1, 0.01}, {-1, 0.01}, {1, 0.01}, {-1, 0.01}},          // 3: draws, children too light
      {{0, 0}, {3, 5}, {0, 0}},                                // 4: one non-empty category
      {{1, 0.01}, {-1, 0.01}},                                 // 5: two categories, too light
  });
  HistTreeBuilder b = make_builder(SearchMode::extra_trees(7));
  // Features 3 and 5 have hessians of 0.01 per bin, so their left children stay below 0.5. They
  // use up a draw without offering a split that could win.
  b.constraints.split_params.min_child_weight = 0.5;
  bool any_differs = false;
  for (std::uint64_t id = 0; id < 24; ++id) {
    NodeContext node = root_of(0.0, 8.0);
    node.node_id = id;
    node.tree_seed = 3;
    const NodeSplit alone = search_node(b, binned, hist, {0}, node);
    ASSERT_GT(alone.gain, 0.0);
    // Features 1, 2 and 4 have fewer than two non-empty bins. They must leave the stream
    // untouched, so feature 0 still gets its first value and the split is the same as when it is
    // searched alone.
    EXPECT_EQ(search_node(b, binned, hist, {1, 2, 4, 0}, node), alone) << id;
    for (const List& drawing : {List{3, 0}, List{5, 0}}) {
      const NodeSplit after = search_node(b, binned, hist, drawing, node);
      EXPECT_TRUE(after.feature == 0u || after == NodeSplit::initial());
      // Here feature 0 gets the second value of the stream. Two draws can land on the same
      // threshold for some node, so a difference is required only once over all the searches.
      if (after != alone) any_differs = true;
    }
  }
  EXPECT_TRUE(any_differs);
}

// ---------------------------------------------------------------------------

struct SequentialCategoricalCase {
  const char* name;
  // Indexed by feature; the list may be empty or longer than the one feature searched.
  std::vector<std::int8_t> monotone;
  bool splits;
  double left_weight, right_weight;
};

TEST(FindBestSplitsSequentialCategorical, PrefixOfTheRatioOrderGoesLeft) {
  // Categories 5, 7, 9 (7 empty) and missing values (0.5, 1). Ordered by
  // G/(H + 1), 9 comes first: the set {9} against 5, 7 and the missing ones.
  const data::BinnedIndex binned = index_of({{5, 7, 9}}, {1}, false);
  const Bins hist = {{4, 2}, {0, 0}, {-3, 2}};
  const NodeContext node = root_of(1.5, 5.0);
  const SplitParams p{1.0, 0.0, 0.0, 0.0};
  // The left side is {9} with (-3, 2), giving 9 / 3. The right side is (1.5 + 3, 5 - 2) = (4.5,
  // 3), giving 4.5 * 4.5 / 4. The node's own gain is then subtracted.
  const double expected_gain =
      9.0 / 3.0 + 4.5 * 4.5 / 4.0 - static_cast<double>(node_gain(p, 1.5, 5.0, -kInf64, kInf64));
  // The weights are 3 / 3 = 1 on the left and -4.5 / 4 = -1.125 on the right. They fall from left
  // to right, which suits a decreasing constraint and rules out an increasing one. Any monotone
  // list, even one that sets nothing for this feature, makes the search report them.
  const SequentialCategoricalCase cases[] = {
      {"no monotone: weights reported as 0", {}, true, 0.0, 0.0},
      {"monotone elsewhere: the clamped weights", {0, 1}, true, 1.0, -1.125},
      {"decreasing on the feature", {-1}, true, 1.0, -1.125},
      {"increasing on the feature", {1}, false, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistTreeBuilder b = make_builder(SearchMode::extra_trees(1));
    b.constraints.split_params = p;
    b.constraints.monotone = c.monotone;
    const NodeSplit got = search_node(b, binned, hist, {0}, node);
    if (!c.splits) {
      EXPECT_EQ(got, NodeSplit::initial());
      continue;
    }
    EXPECT_EQ(got.rule, SplitRule::category_set({9}));
    EXPECT_DOUBLE_EQ(got.gain, expected_gain);
    EXPECT_EQ(got.left_grad, -3.0);
    EXPECT_EQ(got.left_hess, 2.0);
    EXPECT_EQ(got.right_grad, 4.5);
    EXPECT_EQ(got.right_hess, 3.0);
    EXPECT_EQ(got.left_weight, c.left_weight);
    EXPECT_EQ(got.right_weight, c.right_weight);
    EXPECT_EQ(got.default_left, 0);
    EXPECT_EQ(got.monotone_flipped, 0);
  }
}

TEST(FindBestSplitsSequentialCategorical, EveryPrefixTriedAndSetStoredAscending) {
  // Ratios: cat 8 -> -2, cat 2 -> -1.5, cat 4 -> 2, cat 6 -> 2.5. The best
  // prefix is {8, 2}, stored as [2, 8].
  const data::BinnedIndex binned = index_of({{2, 4, 6, 8}}, {1}, true);
  // The ratios use H + 1 = 2 in each category, for example -3 / 2 = -1.5 for category 2. The
  // prefix {8, 2} collects -4 - 3 = -7 and leaves 4 + 5 = 9.
  const Bins hist = {{-3, 1}, {4, 1}, {5, 1}, {-4, 1}};
  const NodeContext node = root_of(2.0, 4.0);
  HistTreeBuilder b = make_builder(SearchMode::path_smoothing_only(), 0.5);
  b.constraints.split_params.min_child_weight = 0.0;
  const NodeSplit got = search_node(b, binned, hist, {0}, node);
  EXPECT_EQ(got.rule, SplitRule::category_set({2, 8}));
  EXPECT_EQ(got.left_grad, -7.0);
  EXPECT_EQ(got.right_grad, 9.0);
  // Under path smoothing the weights are reported without a monotone list, unlike in the extra
  // trees case above.
  EXPECT_NE(got.left_weight, 0.0);
}

TEST(FindBestSplitsSequentialCategorical, ACandidateWithin1e6OfTheBestDoesNotReplaceIt) {
  // Two categorical features with two categories each; feature 0 gains
  // `delta` more than feature 1. There is no feature tie-break: listed
  // second, feature 0 replaces feature 1 only when delta > 1e-6.
  const data::BinnedIndex binned = index_of({{1, 2}, {1, 2}}, {1, 1}, true);
  const NodeContext node = root_of(0.0, 4.0, 20);
  struct Case {
    double scale;  // of feature 0's gradients
    std::uint32_t winner;
  };
  for (SearchMode mode : {SearchMode::extra_trees(2), SearchMode::path_smoothing_only()}) {
    HistTreeBuilder b = make_builder(mode, mode.kind == SearchMode::Kind::ExtraTrees ? 0.0 : 1.0);
    const NodeSplit base = search_node(b, binned, concat({{{-4, 2}, {4, 2}}, {{-4, 2}, {4, 2}}}), {1}, node);
    ASSERT_GT(base.gain, 1.0);
    // The gain grows roughly with the square of the gradients. A scale of 1 + 1e-9 raises it by
    // about 2e-9 of itself, far below the margin; 1 + 1e-3 raises it by about 2e-3 of itself,
    // which exceeds 1e-6 because the base gain is above 1.
    for (const Case& c : {Case{1.0, 1}, Case{1.0 + 1e-9, 1}, Case{1.0 + 1e-3, 0}}) {
      const Bins hist = concat({{{-4 * c.scale, 2}, {4 * c.scale, 2}}, {{-4, 2}, {4, 2}}});
      const NodeSplit got = search_node(b, binned, hist, {1, 0}, node);
      EXPECT_EQ(got.feature, c.winner) << c.scale;
    }
  }
}

TEST(FindBestSplitsSequentialCategorical, DisorderedBoundsAreAnInternalFailure) {
  const data::BinnedIndex binned = index_of({{1, 2}}, {1}, true);
  const Bins hist = {{-4, 2}, {4, 2}};
  HistTreeBuilder b = make_builder(SearchMode::extra_trees(2));
  // The constraint names feature 1, which does not exist here. A non-empty list is enough to bring
  // the clamped weights, and with them the node's bounds, into the search.
  b.constraints.monotone = {0, 1};
  NodeContext node = root_of(0.0, 4.0);
  node.lower = 0.5;
  node.upper = -0.5;
  try {
    search_node(b, binned, hist, {0}, node);
    ADD_FAILURE() << "no failure";
  } catch (const error::InternalError& e) {
    EXPECT_EQ(e.message(), "min > max, or either was NaN. min = 0.5, max = -0.5");
  }
}

TEST(FindBestSplits, SingleBinCategoricalSplitsOnlyInTheStandardBranch) {
  // One category (3) against the missing values.
  const data::BinnedIndex binned = index_of({{3}}, {1}, false);
  const Bins hist = {{-4, 3}};
  // The missing values hold -1 + 4 = 3 and 6 - 3 = 3, so category 3 against the missing values is
  // a strong split.
  const NodeContext node = root_of(-1.0, 6.0, 30);
  const NodeSplit standard = search_node(make_builder(), binned, hist, {0}, node);
  EXPECT_EQ(standard.rule, SplitRule::category_set({3}));
  EXPECT_GT(standard.gain, 0.0);
  // The same node yields nothing in the other two modes, which need two categories in a feature
  // even when missing values could form the other side.
  EXPECT_EQ(search_node(make_builder(SearchMode::extra_trees(4)), binned, hist, {0}, node),
            NodeSplit::initial());
  EXPECT_EQ(search_node(make_builder(SearchMode::path_smoothing_only(), 1.0), binned, hist, {0}, node),
            NodeSplit::initial());
}

TEST(FindBestSplits, ReusePenaltiesChangeTheWinner) {
  // Feature 0 categorical (strongest), 1 and 2 numeric (1 slightly ahead).
  const data::BinnedIndex binned = index_of({{1, 2, 3, 4}, {0.5f, 1.5f, 2.5f, 3.5f},
                                             {0.5f, 1.5f, 2.5f, 3.5f}},
                                            {1, 0, 0}, true);
  // All bins have hessian 1, so strength follows the gradients. Grouping the categories gives -10
  // against 10, while the best thresholds give -8 and -7.96 against their opposites.
  const Bins hist = concat({{{-5, 1}, {5, 1}, {-5, 1}, {5, 1}},
                            {{-4, 1}, {-4, 1}, {4, 1}, {4, 1}},
                            {{-3.98, 1}, {-3.98, 1}, {3.98, 1}, {3.98, 1}}});
  const NodeContext node = root_of(0.0, 4.0);
  const HistTreeBuilder plain = make_builder();
  const NodeSplit free = search_node(plain, binned, hist, {0, 1, 2}, node);
  ASSERT_TRUE(free.rule.categorical);
  const NodeSplit numeric_only = search_node(plain, binned, hist, {1, 2}, node);
  ASSERT_EQ(numeric_only.feature, 1u);
  const NodeSplit f2_only = search_node(plain, binned, hist, {2}, node);

  struct Case {
    const char* name;
    double pf, pt;
    bool use_f2_threshold;  // feature 2 used at its winning threshold
    bool use_f0_set;
    std::uint32_t winner;
    float penalty;
  };
  // In the first case each candidate pays 0.25 + 0.5 = 0.75, so the order stays as it was. In the
  // others a new threshold or set costs 50, more than these gains can cover, so only a reused one
  // can win; with both reused, the stronger feature 0 does.
  const Case cases[] = {
      {"all new: equal penalty everywhere", 0.25, 0.5, false, false, 0, 0.75f},
      {"threshold reused on feature 2", 0.0, 50.0, true, false, 2, 0.0f},
      {"category set reused on feature 0", 0.0, 50.0, true, true, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = ReuseState::from_trees(c.pf, c.pt, 3, {});
    ASSERT_TRUE(state.has_value());
    if (c.use_f2_threshold) state->add_numeric_split(2, 1.5f);  // the cut of feature 2's bin 1
    if (c.use_f0_set) state->add_categorical_split(0, free.rule.categories);
    HistTreeBuilder b = make_builder();
    // Built after the used splits have been added to the state. The cuts are needed because the
    // state holds cut values such as 1.5, while the search works with bins.
    b.reuse = std::make_unique<BinReuseState>(*state, binned.cuts);
    const NodeSplit got = search_node(b, binned, hist, {0, 1, 2}, node);
    EXPECT_EQ(got.feature, c.winner);
    const NodeSplit& unpenalised = c.winner == 0 ? free : f2_only;
    EXPECT_EQ(got.rule, unpenalised.rule);
    // Both gains are narrowed to float before the comparison, and the penalty is taken off in
    // float as well.
    EXPECT_EQ(static_cast<float>(got.gain), static_cast<float>(unpenalised.gain) - c.penalty);
  }
}

TEST(FindBestSplits, ListedFeaturesOutsideTheCutsOrHistogramAreInternalFailures) {
  const data::BinnedIndex binned = index_of(plain_cuts({2, 2}), {}, true);
  const Bins full = concat({{{-1, 1}, {1, 1}}, {{-1, 1}, {1, 1}}});
  // Three bins where the cuts call for four. Feature 1 covers bins 2 and 3, so its last bin lies
  // past the end of the histogram.
  const Bins short_hist(3, HistogramBin{0, 1});
  const NodeContext node = root_of(0.0, 2.0);
  const HistTreeBuilder b = make_builder();
  // Feature 0 is valid and comes first, but the unknown feature 2 after it must still make the
  // whole search fail.
  EXPECT_THROW(search_node(b, binned, full, {0, 2}, node), error::InternalError);
  EXPECT_THROW(search_node(b, binned, short_hist, {1}, node), error::InternalError);
}

}  // namespace
}  // namespace tarnvelde::tree::builder
