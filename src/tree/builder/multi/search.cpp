// The split search of one vector-leaf node: numeric features by a forward
// and, when rows miss the feature, a backward scan over its bins;
// categorical features one category against the rest below 4 categories,
// otherwise by prefix sets of the categories ordered by how their weight
// vectors align with the node's.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/builder/multi/multi_builder.hpp"
#include "tree/node.hpp"

namespace tarnvelde::tree::builder::multi {

namespace {

using hist::HistogramBin;

// Both sides run over the n outputs: acc sets the length, so t must point at that many readable
// bins, one category's or one threshold bin's row of the histogram.
inline void add_into(std::span<HistogramBin> acc, const HistogramBin* t) noexcept {
  for (std::size_t k = 0; k < acc.size(); ++k) {
    acc[k].grad_sum += t[k].grad_sum;
    acc[k].hess_sum += t[k].hess_sum;
  }
}

// out = s - acc, per output.
inline void difference(std::span<HistogramBin> out, std::span<const HistogramBin> s,
                       std::span<const HistogramBin> acc) noexcept {
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k].grad_sum = s[k].grad_sum - acc[k].grad_sum;
    out[k].hess_sum = s[k].hess_sum - acc[k].hess_sum;
  }
}

// Copies both sides into the candidate's own vectors, so a scan can go on reusing its scratch sums
// after a candidate is recorded. The first side is the left child: default_left is 1 exactly when
// the missing rows were counted in it.
void record(MultiSplitCandidate& best, float gain, std::uint32_t feature,
            std::span<const HistogramBin> first, std::span<const HistogramBin> second,
            NumericRule rule, std::uint8_t default_left) {
  best.first.assign(first.begin(), first.end());
  best.second.assign(second.begin(), second.end());
  best.rule.categorical = false;
  best.rule.numeric = rule;
  best.rule.categories.clear();
  best.gain = gain;
  best.feature = feature;
  best.default_left = default_left;
}

// Leaves rule.categories as it was, so the caller has to fill it afterwards: the one-against-rest
// search does so at once, the prefix scans once after their loop.
void record_categories(MultiSplitCandidate& best, float gain, std::uint32_t feature,
                       std::span<const HistogramBin> first, std::span<const HistogramBin> second,
                       std::uint8_t default_left) {
  best.first.assign(first.begin(), first.end());
  best.second.assign(second.begin(), second.end());
  best.rule.categorical = true;
  best.rule.numeric = NumericRule{};
  best.gain = gain;
  best.feature = feature;
  best.default_left = default_left;
}

// The stable order of `keys`' indices by key, ascending. A NaN key (from
// non-finite gradients) sorts after every number, keeping the order total.
std::vector<std::size_t> stable_order(const std::vector<double>& keys) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = keys[a];
    const double y = keys[b];
    // Without the NaN cases the comparison would not be a strict weak ordering, which
    // std::stable_sort requires. Keys {NaN, 2, 1} give the order {2, 1, 0}; equal keys stay in bin
    // order.
    if (std::isnan(x)) return false;
    return std::isnan(y) || x < y;
  });
  return order;
}

}  // namespace

// Narrows the features to the allowed ones, searches each on its own and folds the results into
// one candidate. When given, the allowed list must be sorted ascending, because it is probed by
// binary search.
MultiSplitCandidate MultiTreeBuilder::search_node(std::uint64_t node,
                                                  std::span<const HistogramBin> histogram,
                                                  std::span<const std::uint32_t> features,
                                                  const std::vector<std::uint32_t>* allowed,
                                                  std::uint64_t rows) const {
  std::vector<std::uint32_t> kept;
  std::span<const std::uint32_t> search = features;
  if (allowed != nullptr) {
    kept.reserve(features.size());
    for (const std::uint32_t f : features)
      if (std::binary_search(allowed->begin(), allowed->end(), f)) kept.push_back(f);
    // The span views kept's storage, so kept must outlive the search and must not grow after this
    // point.
    search = kept;
  }
  const SearchContext context{node, histogram, rows};
  MultiSplitCandidate best = MultiSplitCandidate::none();
  if (rows < kParallelSearchRows || search.size() <= 1 || pool::current_num_threads() < 2) {
    for (const std::uint32_t f : search) best.keep_better(search_feature(context, f));
    return best;
  }
  // Each task writes only its own slot, so no lock is needed. The fold below then runs in feature
  // order, as the serial loop does, whatever order the tasks finish in.
  std::vector<MultiSplitCandidate> found(search.size());
  pool::for_each_index(0, search.size(),
                       [&](std::size_t i) { found[i] = search_feature(context, search[i]); });
  for (MultiSplitCandidate& c : found) best.keep_better(std::move(c));
  return best;
}

// Makes the bounds checks for the whole feature before choosing a search; scan_numeric and
// search_categorical index the offsets, node scores and histogram without checking again.
MultiSplitCandidate MultiTreeBuilder::search_feature(const SearchContext& context,
                                                     std::uint32_t feature) const {
  const data::QuantileCuts& cuts = binned.cuts;
  // Checking feature + 1 covers both offset reads below. The cast comes before the addition so
  // that the largest 32-bit feature does not wrap to 0 and pass.
  error::check_index(static_cast<std::size_t>(feature) + 1, cuts.feature_offsets.size());
  error::check_index(feature, cuts.categorical.size());
  const std::uint64_t b0 = cuts.feature_offsets[feature];
  const std::uint64_t b1 = cuts.feature_offsets[feature + 1];
  MultiSplitCandidate best = MultiSplitCandidate::none();
  if (b0 >= b1) return best;
  // Bin b holds its n outputs at b * n to b * n + n - 1, so the feature's last bin decides the
  // size needed: with n = 3 and b1 = 10 the histogram must hold 30 entries.
  if (b1 * n > context.histogram.size()) [[unlikely]]
    error::index_out_of_bounds(b1 * n - 1, context.histogram.size());
  error::check_index(context.node, node_scores.size());
  const std::int8_t d = constraints.monotone_of(feature);
  if (cuts.categorical[feature] == 0) {
    // The backward scan differs only in sending the missing rows left, so it runs only when the
    // forward scan reports that its bins do not add up to the node's sums.
    if (scan_numeric(context, feature, true, best)) scan_numeric(context, feature, false, best);
    return best;
  }
  if (b1 - b0 < 4) {
    // One category against the rest, alone or with the missing rows.
    const std::span<const HistogramBin> s(node_sums.data() + context.node * n, n);
    // What remains of the node's sums after every bin of the feature is subtracted belongs to the
    // rows that miss it. With a node hessian of 10 and bins of 3, 4 and 1, the missing rows hold
    // 2.
    std::vector<HistogramBin> missing(s.begin(), s.end());
    for (std::uint64_t b = b0; b < b1; ++b) {
      const HistogramBin* t = context.histogram.data() + b * n;
      for (std::size_t k = 0; k < n; ++k) {
        missing[k].grad_sum -= t[k].grad_sum;
        missing[k].hess_sum -= t[k].hess_sum;
      }
    }
    std::vector<HistogramBin> first(n);
    std::vector<HistogramBin> second(n);
    const double parent = node_scores[context.node];
    for (std::uint64_t b = b0; b < b1; ++b) {
      const HistogramBin* t = context.histogram.data() + b * n;
      const std::uint32_t category = Node::category_of(cuts.cut_values[b]);
      for (int with_missing = 0; with_missing < 2; ++with_missing) {
        // The second side is rebuilt from the bin on each pass, so the missing rows are added once
        // at most. On the pass without them they fall to the first side through the difference,
        // hence default_left 1 there.
        for (std::size_t k = 0; k < n; ++k) {
          second[k] = t[k];
          if (with_missing != 0) {
            second[k].grad_sum += missing[k].grad_sum;
            second[k].hess_sum += missing[k].hess_sum;
          }
        }
        difference(first, s, second);
        const float g = static_cast<float>(split_score(context.node, d, first, second) - parent);
        if (records(g, feature, best)) {
          record_categories(best, g, feature, first, second, with_missing != 0 ? 0 : 1);
          best.rule.categories.assign(1, category);
        }
      }
    }
    return best;
  }
  best.keep_better(search_categorical(context, feature, d));
  return best;
}

// Returns whether rows miss the feature, which only the forward scan finds out; the backward scan
// returns false.
bool MultiTreeBuilder::scan_numeric(const SearchContext& context, std::uint32_t feature,
                                    bool forward, MultiSplitCandidate& best) const {
  const std::uint64_t b0 = binned.cuts.feature_offsets[feature];
  const std::uint64_t b1 = binned.cuts.feature_offsets[feature + 1];
  const std::int8_t d = constraints.monotone_of(feature);
  const std::span<const HistogramBin> s(node_sums.data() + context.node * n, n);
  const double parent = node_scores[context.node];
  std::vector<HistogramBin> scratch(2 * n);
  const std::span<HistogramBin> acc(scratch.data(), n);
  const std::span<HistogramBin> rest(scratch.data() + n, n);
  const HistogramBin* h = context.histogram.data();
  if (forward) {
    for (std::uint64_t b = b0; b < b1; ++b) {
      add_into(acc, h + b * n);
      difference(rest, s, acc);
      const float g = static_cast<float>(split_score(context.node, d, acc, rest) - parent);
      // After bin b, bins b0 to b are on the left, and the later bins and the missing rows on the
      // right. The last step sets all present rows against the missing ones alone.
      if (records(g, feature, best)) record(best, g, feature, acc, rest, NumericRule::bin_threshold(b), 0);
    }
    // The comparison is exact, so a mere rounding remainder or a NaN sum also counts as missing
    // rows and leads to the backward scan.
    for (std::size_t k = 0; k < n; ++k)
      if (acc[k].grad_sum != s[k].grad_sum || acc[k].hess_sum != s[k].hess_sum) return true;
    return false;
  }
  // The test precedes the decrement, so the unsigned counter never reaches the body wrapped: b0 =
  // 0 and b1 = 3 visit bins 2, 1, 0.
  for (std::uint64_t b = b1; b-- > b0;) {
    add_into(acc, h + b * n);
    difference(rest, s, acc);
    const float g = static_cast<float>(split_score(context.node, d, rest, acc) - parent);
    if (records(g, feature, best)) {
      // Bins b and up are on the right here, so the threshold is the last bin on the left, b - 1.
      // At b0 no bin is left over and the left child holds the missing rows alone, which needs its
      // own rule.
      const NumericRule rule = b == b0 ? NumericRule::missing_only() : NumericRule::bin_threshold(b - 1);
      record(best, g, feature, rest, acc, rule, 1);
    }
  }
  return false;
}

// Scans the ordered categories from both ends and keeps the better result. In either scan the
// recorded set names the categories of the second child, as in the one-against-rest search.
MultiSplitCandidate MultiTreeBuilder::search_categorical(const SearchContext& context,
                                                         std::uint32_t feature,
                                                         std::int8_t d) const {
  const data::QuantileCuts& cuts = binned.cuts;
  const std::uint64_t b0 = cuts.feature_offsets[feature];
  const std::uint64_t b1 = cuts.feature_offsets[feature + 1];
  const std::size_t c = b1 - b0;
  const SplitParams& p = constraints.split_params;
  const std::span<const HistogramBin> s(node_sums.data() + context.node * n, n);
  const double parent = node_scores[context.node];
  const HistogramBin* h = context.histogram.data();

  // Order the categories by the alignment of their weight vector with the
  // node's.
  std::vector<float> node_w(n);
  for (std::size_t k = 0; k < n; ++k) node_w[k] = unbounded_weight(p, s[k].grad_sum, s[k].hess_sum);
  std::vector<double> keys(c);
  for (std::size_t i = 0; i < c; ++i) {
    const HistogramBin* t = h + (b0 + i) * n;
    double key = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const float w = unbounded_weight(p, t[k].grad_sum, t[k].hess_sum);
      // The product is formed in f32 and only the sum in f64; another precision could change the
      // keys and with them the order of the categories.
      key += static_cast<double>(w * node_w[k]);
    }
    keys[i] = key;
  }
  const std::vector<std::size_t> order = stable_order(keys);
  // At least one category always stays out of acc, and at most 63 are tried from either end: 10
  // categories give 9 steps, 100 give 63. c must not be 0, or the subtraction would wrap.
  const std::size_t steps = std::min<std::size_t>(c, 64) - 1;

  std::vector<HistogramBin> scratch(2 * n);
  const std::span<HistogramBin> acc(scratch.data(), n);
  const std::span<HistogramBin> rest(scratch.data() + n, n);
  // The set of a recorded candidate: categories order[lo .. hi).
  auto set_of = [&](std::size_t lo, std::size_t hi) {
    std::vector<std::uint32_t> cats;
    cats.reserve(hi - lo);
    for (std::size_t j = lo; j < hi; ++j) cats.push_back(Node::category_of(cuts.cut_values[b0 + order[j]]));
    // The positions follow the keys, not the category numbers, so the set is sorted to come out
    // ascending.
    std::sort(cats.begin(), cats.end());
    return cats;
  };

  MultiSplitCandidate best = MultiSplitCandidate::none();
  {
    MultiSplitCandidate up = MultiSplitCandidate::none();
    std::optional<std::size_t> taken;
    std::fill(scratch.begin(), scratch.end(), HistogramBin{});
    for (std::size_t j = 0; j < steps; ++j) {
      add_into(acc, h + (b0 + order[j]) * n);
      difference(rest, s, acc);
      const float g = static_cast<float>(split_score(context.node, d, rest, acc) - parent);
      if (records(g, feature, up)) {
        record_categories(up, g, feature, rest, acc, 1);
        // Only the step is kept during the scan; the last one recorded is the best, and its set is
        // built once after the loop.
        taken = j;
      }
    }
    if (taken) {
      up.rule.categories = set_of(0, *taken + 1);
      best.keep_better(std::move(up));
    }
  }
  {
    MultiSplitCandidate down = MultiSplitCandidate::none();
    std::optional<std::size_t> taken;
    // Clears the sums left by the first scan, since acc must start from zero.
    std::fill(scratch.begin(), scratch.end(), HistogramBin{});
    for (std::size_t j = 0; j < steps; ++j) {
      add_into(acc, h + (b0 + order[c - 1 - j]) * n);
      difference(rest, s, acc);
      const float g = static_cast<float>(split_score(context.node, d, acc, rest) - parent);
      if (records(g, feature, down)) {
        record_categories(down, g, feature, acc, rest, 0);
        taken = j;
      }
    }
    if (taken) {
      // Here acc is the first child, so the set is what it did not take. With c = 6 and taken = 1,
      // acc holds order[5] and order[4], and the set is order[0 .. 4).
      down.rule.categories = set_of(0, c - 1 - *taken);
      best.keep_better(std::move(down));
    }
  }
  return best;
}

}  // namespace tarnvelde::tree::builder::multi
