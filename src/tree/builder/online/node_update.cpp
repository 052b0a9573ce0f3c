#include "tree/builder/online/node_update.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "tree/builder/online/candidate_count.hpp"
#include "tree/builder/online/replay.hpp"
#include "tree/builder/tree_updater.hpp"
#include "tree/hist/mod.hpp"
#include "tree/sampler.hpp"
#include "util/sorted_search.hpp"

namespace tarnvelde::tree::builder::online {

namespace {

constexpr float kLowest = std::numeric_limits<float>::lowest();

tree::SplitRule rule_of(const RegTree& tree, const Node& n) {
  if (n.is_categorical) {
    std::vector<std::uint32_t> cats(tree.categories.begin() + n.cat_begin, tree.categories.begin() + n.cat_end);
    return tree::SplitRule::categorical(n.split_feature, std::move(cats), n.default_left);
  }
  return tree::SplitRule::numeric(n.split_feature, n.split_cond, n.default_left);
}

// Expands new node `m` with old node `o`'s split and queues both children
// with their deltas.
void keep_split(TreeUpdateState& st, const NodeTask& task, const Node& o, float hess, float gain,
                std::vector<RowDelta> left, std::vector<RowDelta> right) {
  const auto [l, r] = st.tree.expand_node(task.new_node, rule_of(*st.old_tree, o), 0.0f, 0.0f, 0.0f, 0.0f);
  // The split node keeps the weight it was grown with (no prediction reads
  // it).
  st.tree.nodes[task.new_node].leaf_value = o.leaf_value;
  st.tree.nodes[task.new_node].sum_hess = hess;
  st.tree.nodes[task.new_node].split_gain = gain;
  st.stats.resize(st.tree.nodes.size());
  st.queue.push_back(NodeTask{static_cast<std::uint32_t>(o.left), l, task.depth + 1, std::move(left), task.listed});
  st.queue.push_back(NodeTask{static_cast<std::uint32_t>(o.right), r, task.depth + 1, std::move(right), task.listed});
  ++st.kept_nodes;
}

// Calls f(d) for each delta of `task`, in order.
template <class F>
void for_each_delta(const TreeUpdateState& st, const NodeTask& task, F&& f) {
  if (!task.listed) {
    for (const RowDelta& d : task.deltas) f(d);
    return;
  }
  const DeltaLists& lists = *st.lists;
  for (std::uint32_t k = lists.offsets[task.old_node]; k < lists.offsets[task.old_node + 1]; ++k)
    f(st.listed_root[lists.index[k]]);
}

bool has_deltas(const TreeUpdateState& st, const NodeTask& task) {
  if (!task.listed) return !task.deltas.empty();
  return st.lists->offsets[task.old_node] != st.lists->offsets[task.old_node + 1];
}

std::optional<float> delta_value(const TreeUpdateInputs& in, const RowDelta& d, std::uint32_t feature) {
  const data::DMatrix* m = d.source == DeltaSource::Deleted ? in.deleted : in.updated;
  if (d.cells != kNoCells) return feature < m->n_cols() ? in.cells[d.cells + feature] : std::nullopt;
  return m->is_present(d.row, feature);
}

// Grows the subtree under new node `m` anew from the rows now reaching it.
// It is grown over an index of those rows alone (row i of it is rows[i]),
// laid out as an index of every row: the same tree as from that index.
void regrow(const TreeUpdateInputs& in, TreeUpdateState& st, const NodeTask& task) {
  std::vector<std::uint32_t> rows = in.rows_reaching(task.old_node);
  config::TrainingParams params = *in.params;
  params.max_depth = task.depth > params.max_depth ? 0 : params.max_depth - task.depth;
  RegTree grown = RegTree::single_leaf(0.0f);
  std::optional<data::BinnedIndex> binned;
  std::vector<objective::GradientPair> gradients;
  if (!rows.empty()) {
    binned.emplace(in.bin_rows(rows));
    gradients = in.gradients_of(rows);
    std::vector<std::uint32_t> local(rows.size());
    for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<std::uint32_t>(i);
    ColumnSampler sampler(static_cast<std::size_t>(in.cuts->n_features), std::nullopt, 1.0, 1.0, 1.0, params.seed);
    const TreeInputs inputs{gradients, local, nullptr};
    grown = TreeUpdater::grow_hist(params, inputs, *binned, hist::CpuHistogramBackend::instance(), nullptr,
                                   sampler, 0, false)
                .first;
  }
  const std::uint32_t m = task.new_node;
  const std::size_t first_new = st.tree.nodes.size();
  st.tree.graft_subtree(m, grown, 0, in.reg.eta);
  st.stats.resize(st.tree.nodes.size());
  st.stats[m] = NodeStats{};
  for (std::size_t i = first_new; i < st.stats.size(); ++i) st.stats[i] = NodeStats{};

  if (binned) {
    ReplayRows replay;
    replay.data = in.updated;
    replay.data_rows = rows;
    replay.binned = &*binned;
    replay.gradients = gradients;
    replay.n_rows = rows.size();
    replay_subtree(st.tree, m, replay, st.stats);
  }
  st.regrown_rows.insert(st.regrown_rows.end(), rows.begin(), rows.end());
  ++st.regrown_subtrees;
}

}  // namespace

std::uint64_t keep_limit(std::uint64_t candidates, double tolerance) noexcept {
  const double product = static_cast<double>(candidates) * tolerance;
  std::uint64_t limit = 0;
  if (product >= 18446744073709551615.0) {
    limit = std::numeric_limits<std::uint64_t>::max();
  } else if (product > 0.0) {
    limit = static_cast<std::uint64_t>(product);
  }
  return limit < 1 ? 1 : limit;
}

namespace {

// The gain of split `old` on its feature's scan, when its position is a
// candidate: its threshold in the scan that sends missing values its
// default way (the forward scan sends them right, the reverse one left).
// The running sums are formed in the full scan's order, and a gain only at
// the positions whose threshold matches (the last one wins).
void match_split(const Node& old, const data::QuantileCuts& cuts, std::span<const double> histogram, double g,
                 double h, bool all_present, const Regularization& reg, float parent, SplitScore& out) {
  const std::uint64_t f = old.split_feature;
  const std::uint32_t b0 = cuts.feature_offsets[f];
  const std::uint32_t end = cuts.feature_offsets[f + 1];
  if (cuts.categorical[f] || end - b0 < 2) return;
  auto try_position = [&](double gl, double hl, double gr, double hr) {
    float gain;
    if (candidate_gain(reg, gl, hl, gr, hr, parent, gain)) {
      out.found = true;
      out.gain = gain;
    }
  };
  // The reverse scan's thresholds, and whether it runs: only for a split
  // that sends missing values left, when some are missing.
  auto reverse_cut = [&](std::uint32_t j) { return j == b0 ? kLowest : cuts.cut_values[j - 1]; };
  if (old.default_left && all_present) return;
  double gl = 0.0;
  double hl = 0.0;
  if (!old.default_left) {
    // The sums run up to the last matching position only: no later one is
    // tried, and nothing else reads them.
    std::uint32_t stop = end;
    while (stop > b0 && cuts.cut_values[stop - 1] != old.split_cond) --stop;
    for (std::uint32_t j = b0; j < stop; ++j) {
      gl += histogram[2 * static_cast<std::size_t>(j)];
      hl += histogram[2 * static_cast<std::size_t>(j) + 1];
      if (cuts.cut_values[j] == old.split_cond) try_position(gl, hl, g - gl, h - hl);
    }
    return;
  }
  for (std::uint32_t j = b0; j < end; ++j) {
    gl += histogram[2 * static_cast<std::size_t>(j)];
    hl += histogram[2 * static_cast<std::size_t>(j) + 1];
  }
  if (gl == g && hl == h) return;
  // Down to the last matching position of the reverse scan.
  std::uint32_t stop = b0;
  while (stop < end && reverse_cut(stop) != old.split_cond) ++stop;
  double gr = 0.0;
  double hr = 0.0;
  for (std::uint32_t j = end; j-- > stop;) {
    gr += histogram[2 * static_cast<std::size_t>(j)];
    hr += histogram[2 * static_cast<std::size_t>(j) + 1];
    if (reverse_cut(j) == old.split_cond) try_position(g - gr, h - hr, gr, hr);
  }
}

// Features per task of a parallel count.
constexpr std::uint64_t kCountChunk = 4;

// What the count of a chunk of features leaves open: its fused scans and
// the blocks of their positions not counted yet.
struct OpenCount {
  ForwardScans4 scans;
  OpenBlock* blocks = nullptr;  // room for the longest feature's positions / kScreenBlock
  std::size_t n = 0;
};

// The candidates of features [f0, f1) (at most kCountChunk; the forward
// scan, then the reverse one unless every value is present or the forward
// sums reach the node's) and those whose gain is strictly greater than
// `beat`, added to `out`, but for the blocks of positions that the fused
// scans leave in `open`. The forward running sums of the features are
// formed side by side (each in its own bin order), so that their additions
// overlap.
void count_features(std::uint64_t f0, std::uint64_t f1, const data::QuantileCuts& cuts,
                    std::span<const double> histogram, double g, double h, bool all_present, const Regularization& reg,
                    float parent, float beat, std::vector<double>& sums, CandidateCount& out, OpenCount& open) {
  std::array<std::uint32_t, kCountChunk> first{};
  std::array<std::size_t, kCountChunk> len{};
  std::array<std::size_t, kCountChunk> at{};
  std::size_t k = 0;
  std::size_t total = 0;
  std::size_t shortest = std::numeric_limits<std::size_t>::max();
  for (std::uint64_t f = f0; f < f1; ++f) {
    const std::uint32_t b0 = cuts.feature_offsets[f];
    const std::uint32_t end = cuts.feature_offsets[f + 1];
    if (cuts.categorical[f] || end - b0 < 2) continue;
    first[k] = b0;
    len[k] = end - b0;
    at[k] = total;
    total += 2 * len[k];
    shortest = std::min(shortest, len[k]);
    ++k;
  }
  if (k == 0) return;
  sums.resize(total);
  std::array<double, kCountChunk> sg{};
  std::array<double, kCountChunk> sh{};
  const double* hist = histogram.data();
  double* dst = sums.data();
  std::size_t j = 0;
  CandidateCountInputs in;
  in.g = g;
  in.h = h;
  in.parent = parent;
  in.beat = beat;
  // Positions counted with their running sums (the fused kernel's).
  std::size_t fused = 0;
#if defined(__x86_64__)
  if (k == kCountChunk && simd::cpu_has_avx2_fma()) {
    ForwardScans4& scans = open.scans;
    for (std::size_t q = 0; q < kCountChunk; ++q) scans.bins[q] = hist + 2 * static_cast<std::size_t>(first[q]);
    scans.positions = shortest;
    scans.g = g;
    scans.h = h;
    scans.parent = parent;
    scans.beat = beat;
    open.n = count_forward_scans4_avx2(scans, reg, out, sg.data(), sh.data(), open.blocks);
    j = shortest;
    fused = shortest;
  }
#endif
  if (k == kCountChunk && fused == 0) {
    const double* __restrict s0 = hist + 2 * static_cast<std::size_t>(first[0]);
    const double* __restrict s1 = hist + 2 * static_cast<std::size_t>(first[1]);
    const double* __restrict s2 = hist + 2 * static_cast<std::size_t>(first[2]);
    const double* __restrict s3 = hist + 2 * static_cast<std::size_t>(first[3]);
    double* __restrict d0 = dst + at[0];
    double* __restrict d1 = dst + at[1];
    double* __restrict d2 = dst + at[2];
    double* __restrict d3 = dst + at[3];
    double g0 = 0.0, h0 = 0.0, g1 = 0.0, h1 = 0.0, g2 = 0.0, h2 = 0.0, g3 = 0.0, h3 = 0.0;
    for (; j < shortest; ++j) {
      g0 += s0[2 * j];
      h0 += s0[2 * j + 1];
      g1 += s1[2 * j];
      h1 += s1[2 * j + 1];
      g2 += s2[2 * j];
      h2 += s2[2 * j + 1];
      g3 += s3[2 * j];
      h3 += s3[2 * j + 1];
      d0[2 * j] = g0;
      d0[2 * j + 1] = h0;
      d1[2 * j] = g1;
      d1[2 * j + 1] = h1;
      d2[2 * j] = g2;
      d2[2 * j + 1] = h2;
      d3[2 * j] = g3;
      d3[2 * j + 1] = h3;
    }
    sg = {g0, g1, g2, g3};
    sh = {h0, h1, h2, h3};
  }
  for (std::size_t q = 0; q < k; ++q) {
    for (std::size_t i = j; i < len[q]; ++i) {
      sg[q] += hist[2 * (first[q] + i)];
      sh[q] += hist[2 * (first[q] + i) + 1];
      dst[at[q] + 2 * i] = sg[q];
      dst[at[q] + 2 * i + 1] = sh[q];
    }
  }
  for (std::size_t q = 0; q < k; ++q) {
    in.sums = dst + at[q] + 2 * fused;
    in.positions = len[q] - fused;
    in.scanned_right = false;
    count_candidates(in, reg, out);
    if (all_present || (sg[q] == g && sh[q] == h)) continue;
    double rg = 0.0;
    double rh = 0.0;
    const std::size_t n = len[q];
    for (std::size_t i = n; i-- > 0;) {
      rg += hist[2 * (first[q] + i)];
      rh += hist[2 * (first[q] + i) + 1];
      dst[at[q] + 2 * (n - 1 - i)] = rg;
      dst[at[q] + 2 * (n - 1 - i) + 1] = rh;
    }
    in.sums = dst + at[q];
    in.positions = n;
    in.scanned_right = true;
    count_candidates(in, reg, out);
  }
}

// Bins from which the count runs in parallel.
constexpr std::uint64_t kParallelCountBins = 2048;

}  // namespace

std::optional<bool> near_top(std::uint64_t candidates, std::uint64_t greater, std::uint64_t open,
                             double tolerance) noexcept {
  // The limit never falls as candidates are added, and below these bounds
  // it rises by at most one per candidate (the product's rounding adds less
  // than 2^-12): the open positions all beating the split is then the
  // nearest it comes to failing, whatever number of them are candidates.
  const std::uint64_t all = candidates + open;
  const bool steps_by_one = tolerance <= 0.999 && all <= (std::uint64_t{1} << 40);
  if (greater + open < keep_limit(steps_by_one ? all : candidates, tolerance)) return true;
  if (greater >= keep_limit(all, tolerance)) return false;
  return std::nullopt;
}

SplitScore score_split(const Node& old, const data::QuantileCuts& cuts, std::span<const double> histogram,
                       double g, double h, bool all_present, const Regularization& reg, double tolerance,
                       bool parallel) {
  SplitScore out;
  const float parent = reg.parent_term(g, h);
  if (!old.is_leaf() && old.split_feature < cuts.n_features) {
    match_split(old, cuts, histogram, g, h, all_present, reg, parent, out);
  }
  // With tolerance 1 or more the limit is the candidate count, which a
  // found split always ranks below; a gain below gamma is not kept anyway.
  if (!out.found || !(tolerance < 1.0) || !(static_cast<double>(out.gain) >= reg.gamma)) return out;
  const std::uint64_t n_features = cuts.n_features;
  const std::uint64_t chunks = (n_features + kCountChunk - 1) / kCountChunk;
  std::size_t longest = 0;
  for (std::uint64_t f = 0; f < n_features; ++f)
    longest = std::max<std::size_t>(longest, cuts.feature_offsets[f + 1] - cuts.feature_offsets[f]);
  const std::size_t room = longest / kScreenBlock;
  const bool on_pool =
      parallel && chunks > 1 && cuts.total_bins() >= kParallelCountBins && pool::current_num_threads() > 1;
  // The open blocks and the counts of every chunk; kept per thread for a
  // count that runs no task meanwhile (one on the pool may run another
  // node's count on this thread while it waits).
  struct ChunkCounts {
    std::vector<OpenBlock> blocks;
    std::vector<CandidateCount> partial;
    std::vector<OpenCount> open;
  };
  thread_local ChunkCounts kept;
  ChunkCounts own;
  ChunkCounts& counts = on_pool ? own : kept;
  std::vector<OpenBlock>& blocks = counts.blocks;
  std::vector<CandidateCount>& partial = counts.partial;
  std::vector<OpenCount>& open = counts.open;
  blocks.resize(static_cast<std::size_t>(chunks) * room);
  partial.assign(static_cast<std::size_t>(chunks), CandidateCount{});
  open.assign(static_cast<std::size_t>(chunks), OpenCount{});
  auto count_chunk = [&](std::size_t k) {
    // The running sums' buffer of this thread (count_features runs no task,
    // so no other count on this thread uses it meanwhile).
    thread_local std::vector<double> sums;
    const std::uint64_t f1 = std::min<std::uint64_t>(n_features, (k + 1) * kCountChunk);
    open[k].blocks = blocks.data() + k * room;
    count_features(k * kCountChunk, f1, cuts, histogram, g, h, all_present, reg, parent, out.gain, sums, partial[k],
                   open[k]);
  };
  if (on_pool) {
    pool::for_each_index(0, static_cast<std::size_t>(chunks), count_chunk);
  } else {
    for (std::size_t k = 0; k < chunks; ++k) count_chunk(k);
  }
  CandidateCount counted;
  std::uint64_t open_positions = 0;
  for (std::size_t k = 0; k < chunks; ++k) {
    counted.candidates += partial[k].candidates;
    counted.greater += partial[k].greater;
    for (std::size_t b = 0; b < open[k].n; ++b)
      open_positions += kScreenBlock * static_cast<std::uint64_t>(std::popcount(open[k].blocks[b].scans));
  }
  // The open blocks counted one at a time until the ranking is decided.
  std::optional<bool> decided = near_top(counted.candidates, counted.greater, open_positions, tolerance);
#if defined(__x86_64__)
  for (std::size_t k = 0; k < chunks && !decided; ++k) {
    for (std::size_t b = 0; b < open[k].n && !decided; ++b) {
      const OpenBlock& block = open[k].blocks[b];
      count_open_block_avx2(open[k].scans, block, reg, counted);
      open_positions -= kScreenBlock * static_cast<std::uint64_t>(std::popcount(block.scans));
      decided = near_top(counted.candidates, counted.greater, open_positions, tolerance);
    }
  }
#endif
  // With nothing open the ranking is decided.
  out.near_top = decided.value_or(counted.greater < keep_limit(counted.candidates, tolerance));
  out.counted = true;
  return out;
}

namespace {

// What a split task with deltas computes from its own node alone: the
// updated statistics, the score, the decision and, for a kept split, the
// deltas of each child.
struct SplitRefresh {
  NodeStats stats;
  SplitScore score;
  bool keep = false;
  std::vector<RowDelta> left;
  std::vector<RowDelta> right;
};

// Deltas from which a division by a split runs in parallel, and per task.
constexpr std::size_t kParallelRoute = 4096;
constexpr std::size_t kRouteChunk = 2048;

// Deltas looked ahead: their bins and cells are read from stores far larger
// than the caches, at addresses the hardware prefetchers do not follow.
constexpr std::size_t kDeltaPrefetch = 16;

// The first two cache lines of a delta's bins (a bound that depends on the
// delta's length keeps the compiler from emitting either).
void prefetch_bins(const std::uint32_t* store, const RowDelta& d) noexcept {
  const char* b = reinterpret_cast<const char*>(store + d.bins_begin);
  __builtin_prefetch(b);
  __builtin_prefetch(b + 64);
}

// Bins added to from which a node's change runs over bin ranges in
// parallel: each range's thread pulls the histogram lines that the node's
// own thread has just copied from that thread's cache, which costs more
// than adding a few tens of thousands of bins alone.
constexpr std::uint64_t kParallelAddBins = std::uint64_t{1} << 16;

// Whether the deltas add to at least `bins` bins in all (counted only that
// far).
bool touch_at_least(std::span<const RowDelta> deltas, std::uint64_t bins) noexcept {
  std::uint64_t touched = 0;
  for (const RowDelta& d : deltas) {
    touched += d.bins_len;
    if (touched >= bins) return true;
  }
  return false;
}

// Adds the deltas, in order, to their bins of `hist` and to the node sums
// (g, h), each delta's bins fetched ahead; for many bins in parallel over
// ranges of bins, each range taking every delta in order (the first one
// adding to the sums as well).
void add_delta_bins(std::span<double> hist, const std::uint32_t* store, std::span<const RowDelta> deltas,
                    const data::QuantileCuts& cuts, bool split, double& g, double& h) {
  const std::uint64_t total_bins = cuts.total_bins();
  const std::size_t n = deltas.size();
  const std::size_t threads = pool::current_num_threads();
  if (!split || threads <= 1 || total_bins < 2 || !touch_at_least(deltas, kParallelAddBins)) {
    // The node sums in registers (the histogram's stores could alias them).
    double sg = g;
    double sh = h;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kDeltaPrefetch < n) prefetch_bins(store, deltas[i + kDeltaPrefetch]);
      const RowDelta& d = deltas[i];
      sg += d.dg;
      sh += d.dh;
      NodeStats::add_to_bins(hist, store + d.bins_begin, d.bins_len, d.dg, d.dh);
    }
    g = sg;
    h = sh;
    return;
  }
  // Over ranges of bins, each range taking every delta in order; a delta's
  // bins ascend, so its share of a range starts at the first bin not below
  // the range, tried first where a delta with one bin per feature has it:
  // at the index of the feature holding the range's first bin, or just
  // after.
  const std::uint64_t parts = std::min<std::uint64_t>(threads, total_bins);
  const std::span<const std::uint32_t> offsets(cuts.feature_offsets);
  auto feature_of = [&](std::uint64_t bin) {
    const auto it = std::upper_bound(offsets.begin(), offsets.end(), bin);
    return static_cast<std::size_t>(it == offsets.begin() ? 0 : it - offsets.begin() - 1);
  };
  pool::for_each_index(0, static_cast<std::size_t>(parts), [&](std::size_t k) {
    const std::uint64_t lo = total_bins * k / parts;
    const std::uint64_t hi = total_bins * (k + 1) / parts;
    const std::size_t guess_lo = feature_of(lo);
    const std::size_t guess_hi = feature_of(hi);
    double sg = g;
    double sh = h;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kDeltaPrefetch < n) prefetch_bins(store, deltas[i + kDeltaPrefetch]);
      const RowDelta& d = deltas[i];
      if (k == 0) {
        sg += d.dg;
        sh += d.dh;
      }
      const std::uint32_t* b = store + d.bins_begin;
      const std::size_t start = util::first_not_below(b, 0, d.bins_len, guess_lo, static_cast<std::uint32_t>(lo));
      const std::size_t stop =
          hi >= total_bins ? d.bins_len : util::first_not_below(b, 0, d.bins_len, guess_hi, static_cast<std::uint32_t>(hi));
      if (stop > start) NodeStats::add_to_bins(hist, b + start, stop - start, d.dg, d.dh);
    }
    if (k == 0) {
      g = sg;
      h = sh;
    }
  });
}

// Divides `deltas` by `goes_left(i)` (delta i's side), keeping their order
// on each side; for many deltas in parallel chunks (each chunk's sides, then
// its share of each side written at its offset).
template <class GoesLeft>
void divide_deltas(std::span<const RowDelta> deltas, std::vector<RowDelta>& left, std::vector<RowDelta>& right,
                   const GoesLeft& goes_left) {
  const std::size_t n = deltas.size();
  if (n < kParallelRoute || pool::current_num_threads() <= 1) {
    // Each side sized once.
    std::vector<std::uint8_t> sides(n);
    std::size_t lefts = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sides[i] = goes_left(i) ? 1 : 0;
      lefts += sides[i];
    }
    left.reserve(left.size() + lefts);
    right.reserve(right.size() + (n - lefts));
    for (std::size_t i = 0; i < n; ++i) (sides[i] ? left : right).push_back(deltas[i]);
    return;
  }
  const std::size_t chunks = (n + kRouteChunk - 1) / kRouteChunk;
  std::vector<std::uint8_t> sides(n);
  std::vector<std::size_t> lefts(chunks + 1, 0);
  pool::for_each_index(0, chunks, [&](std::size_t k) {
    std::size_t count = 0;
    for (std::size_t i = k * kRouteChunk, end = std::min(n, (k + 1) * kRouteChunk); i < end; ++i) {
      sides[i] = goes_left(i) ? 1 : 0;
      count += sides[i];
    }
    lefts[k + 1] = count;
  });
  for (std::size_t k = 0; k < chunks; ++k) lefts[k + 1] += lefts[k];
  left.resize(lefts[chunks]);
  right.resize(n - lefts[chunks]);
  pool::for_each_index(0, chunks, [&](std::size_t k) {
    std::size_t l = lefts[k];
    std::size_t r = k * kRouteChunk - lefts[k];
    for (std::size_t i = k * kRouteChunk, end = std::min(n, (k + 1) * kRouteChunk); i < end; ++i) {
      if (sides[i]) {
        left[l++] = deltas[i];
      } else {
        right[r++] = deltas[i];
      }
    }
  });
}

// Divides `deltas` by old split `o`, keeping their order on each side.
void route_deltas(const TreeUpdateInputs& in, const RegTree& old_tree, const Node& o, std::span<const RowDelta> deltas,
                  std::vector<RowDelta>& left, std::vector<RowDelta>& right) {
  const std::size_t n = deltas.size();
  // Delta i's side, with the split's cell of delta i + kDeltaPrefetch
  // fetched ahead.
  divide_deltas(deltas, left, right, [&](std::size_t i) {
    if (i + kDeltaPrefetch < n) {
      const RowDelta& a = deltas[i + kDeltaPrefetch];
      if (a.cells != kNoCells) __builtin_prefetch(in.cells.data() + a.cells + o.split_feature);
    }
    return Node::goes_left(old_tree.categories, o, delta_value(in, deltas[i], o.split_feature));
  });
}

// A change of a shared histogram is deferred to the fold when it adds to at
// most 1/kDeferBinsPart of its bins: the fold reads and writes the lines it
// adds to at scattered addresses, a sixteenth of them at most then (four
// bins a line), which costs less than streaming every line of the changed
// scratch copy into a buffer of its own; for more bins (from about five
// rows of one bin per feature) the streaming costs less.
constexpr std::uint64_t kDeferBinsPart = 64;

// Whether the deltas add to at most `bins` bins in all.
bool touch_at_most(std::span<const RowDelta> deltas, std::uint64_t bins) noexcept {
  std::uint64_t touched = 0;
  for (const RowDelta& d : deltas) {
    touched += d.bins_len;
    if (touched > bins) return false;
  }
  return true;
}

// A histogram-sized buffer of this thread's, for the duration of a node's
// refresh: kept from one refresh to the next so that its lines stay in the
// core's cache. A refresh that runs pool tasks may run another refresh on
// the same thread meanwhile, which takes the next buffer of the thread's
// stack.
class ScratchHistogram {
 public:
  explicit ScratchHistogram(std::size_t size) {
    Stack& stack = stack_of_thread();
    if (stack.used == stack.buffers.size()) stack.buffers.emplace_back();
    buffer_ = &stack.buffers[stack.used];
    buffer_->resize(size);
    ++stack.used;
  }
  ~ScratchHistogram() { --stack_of_thread().used; }
  ScratchHistogram(const ScratchHistogram&) = delete;
  ScratchHistogram& operator=(const ScratchHistogram&) = delete;
  std::span<double> values() noexcept { return *buffer_; }

 private:
  struct Stack {
    std::deque<std::vector<double>> buffers;  // stable addresses
    std::size_t used = 0;
  };
  static Stack& stack_of_thread() {
    thread_local Stack stack;
    return stack;
  }
  std::vector<double>* buffer_;
};

// The refresh of old split `old_node` from its deltas; `alone`: the node is
// not refreshed side by side with others, so its changes and its count run
// in parallel themselves; `route`: a kept split's deltas are divided between
// its children here (else the caller gives them).
SplitRefresh refresh_split(const TreeUpdateInputs& in, const RegTree& old_tree, std::uint32_t old_node,
                           std::span<const RowDelta> deltas, NodeStats stats, bool alone, bool route) {
  const Node& o = old_tree.nodes[old_node];
  SplitRefresh out;
  // A shared histogram is changed and scored in scratch (its lines stay in
  // this core's cache): a change that adds to few of its bins is kept as
  // the additions made, for the fold at the commit, any other is streamed
  // into a buffer of the node's own. A histogram of the node's own, or none
  // yet, is changed in place (histogram_mut).
  const bool shared = stats.shares_histogram();
  const bool deferred = shared && touch_at_most(deltas, in.cuts->total_bins() / kDeferBinsPart);
  std::optional<ScratchHistogram> scratch;
  std::span<double> hist;
  if (shared) {
    const std::span<const double> base = stats.histogram();
    TARNVELDE_ASSERT(base.size() == 2 * static_cast<std::size_t>(in.cuts->total_bins()),
                     "a cached histogram of another size than the cuts'");
    scratch.emplace(base.size());
    hist = scratch->values();
    std::copy(base.begin(), base.end(), hist.begin());
  } else {
    hist = stats.histogram_mut(in.cuts->total_bins());
  }
  add_delta_bins(hist, in.bin_store->data(), deltas, *in.cuts, alone, stats.grad_sum, stats.hess_sum);
  out.score = score_split(o, *in.cuts, hist, stats.grad_sum, stats.hess_sum, in.all_present, in.reg, in.tolerance,
                          alone);
  if (deferred) {
    auto adds = std::make_shared<DeferredAdds>();
    adds->bins = in.bin_store;
    adds->adds.reserve(deltas.size());
    for (const RowDelta& d : deltas) adds->adds.push_back(DeferredAdd{d.dg, d.dh, d.bins_begin, d.bins_len});
    stats.defer_adds(std::move(adds));
  } else if (shared) {
    stats.assign_histogram(hist);
  }
  out.keep = out.score.found && (!out.score.counted || out.score.near_top) &&
             static_cast<double>(out.score.gain) >= in.reg.gamma;
  if (out.keep && route) route_deltas(in, old_tree, o, deltas, out.left, out.right);
  out.stats = std::move(stats);
  return out;
}

bool is_split_with_deltas(const TreeUpdateState& st, const NodeTask& task) {
  return !st.old_tree->nodes[task.old_node].is_leaf() && has_deltas(st, task);
}

void apply_task(const TreeUpdateInputs& in, TreeUpdateState& st, NodeTask task, std::optional<SplitRefresh> pre) {
  const RegTree& old_tree = *st.old_tree;
  error::check_index(task.old_node, old_tree.nodes.size());
  const Node& o = old_tree.nodes[task.old_node];
  const std::uint32_t m = task.new_node;

  if (o.is_leaf()) {
    NodeStats stats = std::move(st.old_stats[task.old_node]);
    Node& n = st.tree.nodes[m];
    if (!has_deltas(st, task)) {
      n.leaf_value = o.leaf_value;
    } else {
      for_each_delta(st, task, [&](const RowDelta& d) {
        stats.grad_sum += d.dg;
        stats.hess_sum += d.dh;
        if (d.source == DeltaSource::Updated) st.leaf_rows.emplace_back(d.row, m);
      });
      stats.drop_histogram();
      n.leaf_value = in.reg.leaf_value(stats.grad_sum, stats.hess_sum);
    }
    n.sum_hess = static_cast<float>(stats.hess_sum);
    st.stats[m] = std::move(stats);
    ++st.kept_nodes;
    return;
  }

  if (!has_deltas(st, task)) {
    NodeStats stats = std::move(st.old_stats[task.old_node]);
    const float hess = static_cast<float>(stats.hess_sum);
    st.stats[m] = std::move(stats);
    keep_split(st, task, o, hess, o.split_gain, {}, {});
    return;
  }

  // Every listed split with deltas was scored up front.
  TARNVELDE_ASSERT(pre || !task.listed, "a listed split task without its score");
  if (!pre)
    pre.emplace(refresh_split(in, old_tree, task.old_node, task.deltas, std::move(st.old_stats[task.old_node]), true,
                              true));
  if (!pre->keep) {
    regrow(in, st, task);
    return;
  }
  const float hess = static_cast<float>(pre->stats.hess_sum);
  st.stats[m] = std::move(pre->stats);
  keep_split(st, task, o, hess, pre->score.gain, std::move(pre->left), std::move(pre->right));
}

}  // namespace

void process_node_task(const TreeUpdateInputs& in, TreeUpdateState& st, NodeTask task) {
  apply_task(in, st, std::move(task), std::nullopt);
}

namespace {

// Sets each delta's path bits: its sides at the old tree's splits from the
// root, down to depth kPathDepths (its split cells read once per tree).
void set_paths(const TreeUpdateInputs& in, const RegTree& old_tree, std::span<RowDelta> deltas) {
  const std::size_t n = deltas.size();
  const std::size_t n_nodes = old_tree.nodes.size();
  auto walk = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (i + kDeltaPrefetch < n) {
        const RowDelta& a = deltas[i + kDeltaPrefetch];
        if (a.cells != kNoCells) {
          const char* c = reinterpret_cast<const char*>(in.cells.data() + a.cells);
          __builtin_prefetch(c);
          __builtin_prefetch(c + 64);
          __builtin_prefetch(c + 128);
        }
      }
      RowDelta& d = deltas[i];
      // The sides down from the root, each split's value from `value_of`.
      auto path_bits = [&](auto&& value_of) {
        std::uint32_t bits = 0;
        std::size_t node = 0;
        for (std::uint32_t t = 0; t < kPathDepths; ++t) {
          const Node& o = old_tree.nodes[node];
          if (o.is_leaf()) break;
          const bool left = Node::goes_left(old_tree.categories, o, value_of(o.split_feature));
          bits |= static_cast<std::uint32_t>(left) << t;
          node = static_cast<std::size_t>(left ? o.left : o.right);
          error::check_index(node, n_nodes);
        }
        return bits;
      };
      if (d.cells != kNoCells) {
        // The delta's cells, looked up once.
        const std::optional<float>* cells = in.cells.data() + d.cells;
        const std::uint64_t width = (d.source == DeltaSource::Deleted ? in.deleted : in.updated)->n_cols();
        d.path = path_bits([&](std::uint32_t f) { return f < width ? cells[f] : std::optional<float>(); });
      } else {
        d.path = path_bits([&](std::uint32_t f) { return delta_value(in, d, f); });
      }
    }
  };
  if (n < kParallelRoute || pool::current_num_threads() <= 1) {
    walk(0, n);
  } else {
    pool::for_each_chunk(0, n, kRouteChunk, walk);
  }
}

// Delta `d`'s side at old split `o` at depth `t`: from its path bits, below
// them from its cell.
bool path_goes_left(const TreeUpdateInputs& in, const RegTree& old_tree, const Node& o, std::uint32_t t,
                    const RowDelta& d) {
  if (t < kPathDepths) return ((d.path >> t) & 1U) != 0;
  return Node::goes_left(old_tree.categories, o, delta_value(in, d, o.split_feature));
}

// A split node of the old tree that deltas reach, and its depth.
struct Reached {
  std::uint32_t node = 0;
  std::uint32_t depth = 0;
};

// Divides `root_deltas` (moved into deltas_of[0]) down the old tree as kept
// splits would, level by level: deltas_of[o] receives the deltas reaching old
// node o when every split above it is kept (each split dividing its deltas
// by its own decision, keeping their order). Returns the split nodes with
// deltas, breadth first. Path bits are set from delta `paths_from` on.
std::vector<Reached> divide_down_tree(const TreeUpdateInputs& in, const RegTree& old_tree,
                                      std::vector<RowDelta> root_deltas, std::size_t paths_from,
                                      std::vector<std::vector<RowDelta>>& deltas_of) {
  const std::size_t n_nodes = old_tree.nodes.size();
  if (paths_from < root_deltas.size()) set_paths(in, old_tree, std::span(root_deltas).subspan(paths_from));
  deltas_of.assign(n_nodes, {});
  deltas_of[0] = std::move(root_deltas);
  std::vector<Reached> tasks;  // split nodes with deltas, breadth first
  std::vector<Reached> level{Reached{0, 0}};
  while (!level.empty()) {
    std::vector<Reached> splits;
    for (const Reached& t : level) {
      error::check_index(t.node, n_nodes);
      const Node& o = old_tree.nodes[t.node];
      if (o.is_leaf() || deltas_of[t.node].empty()) continue;
      error::check_index(static_cast<std::size_t>(o.left), n_nodes);
      error::check_index(static_cast<std::size_t>(o.right), n_nodes);
      splits.push_back(t);
    }
    // Each split divides its deltas on its own (its children are no other
    // split's), side by side when the level holds many.
    auto route = [&](std::size_t k) {
      const Node& o = old_tree.nodes[splits[k].node];
      const std::uint32_t depth = splits[k].depth;
      const std::span<const RowDelta> mine = deltas_of[splits[k].node];
      divide_deltas(mine, deltas_of[static_cast<std::size_t>(o.left)], deltas_of[static_cast<std::size_t>(o.right)],
                    [&](std::size_t i) { return path_goes_left(in, old_tree, o, depth, mine[i]); });
    };
    std::size_t level_deltas = 0;
    for (const Reached& t : splits) level_deltas += deltas_of[t.node].size();
    if (splits.size() > 1 && level_deltas >= kParallelRoute) {
      pool::for_each_index(0, splits.size(), route);
    } else {
      for (std::size_t k = 0; k < splits.size(); ++k) route(k);
    }
    std::vector<Reached> next;
    for (const Reached& t : splits) {
      const Node& o = old_tree.nodes[t.node];
      next.push_back(Reached{static_cast<std::uint32_t>(o.left), t.depth + 1});
      next.push_back(Reached{static_cast<std::uint32_t>(o.right), t.depth + 1});
      tasks.push_back(t);
    }
    level = std::move(next);
  }
  return tasks;
}

// Scores every split node of the old tree that deltas reach, side by side,
// each with the deltas it receives when every split above it is kept. A
// node the walk then reaches has exactly these deltas, since it is reached
// only through kept splits; the scores of nodes under a regrown split go
// unused. pre[o] receives old node o's refresh. The root's deltas are
// borrowed and given back (their path bits set).
void score_whole_tree(const TreeUpdateInputs& in, TreeUpdateState& st, std::vector<RowDelta>& root_deltas,
                      std::vector<std::optional<SplitRefresh>>& pre) {
  const RegTree& old_tree = *st.old_tree;
  std::vector<std::vector<RowDelta>> deltas_of;
  const std::vector<Reached> tasks = divide_down_tree(in, old_tree, std::move(root_deltas), st.paths_set, deltas_of);
  pool::for_each_index(0, tasks.size(), [&](std::size_t k) {
    const Reached& t = tasks[k];
    pre[t.node].emplace(refresh_split(in, old_tree, t.node, deltas_of[t.node], std::move(st.old_stats[t.node]),
                                      t.depth == 0, false));
  });
  // A kept split's children receive the deltas divided above.
  for (const Reached& t : tasks) {
    SplitRefresh& p = *pre[t.node];
    if (!p.keep) continue;
    const Node& o = old_tree.nodes[t.node];
    p.left = std::move(deltas_of[static_cast<std::size_t>(o.left)]);
    p.right = std::move(deltas_of[static_cast<std::size_t>(o.right)]);
  }
  root_deltas = std::move(deltas_of[0]);
}

// Copies of the deltas root[index[i]], in order, in storage that is not
// value-initialised first (each delta is copied in once).
class GatheredDeltas {
 public:
  GatheredDeltas(std::span<const RowDelta> root, std::span<const std::uint32_t> index)
      : n_(index.size()), p_(n_ > 0 ? std::allocator<RowDelta>().allocate(n_) : nullptr) {
    static_assert(std::is_trivially_copyable_v<RowDelta> && std::is_trivially_destructible_v<RowDelta>);
    for (std::size_t i = 0; i < n_; ++i) std::construct_at(p_ + i, root[index[i]]);
  }
  ~GatheredDeltas() {
    if (p_ != nullptr) std::allocator<RowDelta>().deallocate(p_, n_);
  }
  GatheredDeltas(const GatheredDeltas&) = delete;
  GatheredDeltas& operator=(const GatheredDeltas&) = delete;
  std::span<const RowDelta> deltas() const noexcept { return {p_, n_}; }

 private:
  std::size_t n_;
  RowDelta* p_;
};

// score_whole_tree from deltas listed by node: each split's task gathers
// its own deltas from the root's, so that no division runs before the
// scores, and the walk then reads every node's deltas from the lists (the
// root's deltas move to st.listed_root, and the root task becomes listed).
void score_listed_tree(const TreeUpdateInputs& in, TreeUpdateState& st, NodeTask& root_task,
                       std::vector<std::optional<SplitRefresh>>& pre) {
  const RegTree& old_tree = *st.old_tree;
  const DeltaLists& lists = *st.lists;
  st.listed_root = std::move(root_task.deltas);
  root_task.deltas = {};
  root_task.listed = true;
  const std::span<const RowDelta> root = st.listed_root;
  pool::for_each_index(0, lists.splits.size(), [&](std::size_t k) {
    const std::uint32_t node = lists.splits[k];
    // The root's list is every delta in order.
    const std::span<const std::uint32_t> listed(lists.index.data() + lists.offsets[node],
                                                lists.offsets[node + 1] - lists.offsets[node]);
    const GatheredDeltas mine(root, node != 0 ? listed : std::span<const std::uint32_t>());
    pre[node].emplace(refresh_split(in, old_tree, node, node != 0 ? mine.deltas() : root,
                                    std::move(st.old_stats[node]), lists.depths[k] == 0, false));
  });
}

}  // namespace

void list_deltas(const RegTree& old_tree, std::span<const std::uint32_t> paths, DeltaLists& out) {
  out.deltas.reset();
  out.index.clear();
  out.splits.clear();
  out.depths.clear();
  const std::size_t n_nodes = old_tree.nodes.size();
  const std::size_t n = paths.size();
  // Each delta is listed at most once per depth.
  if (n_nodes == 0 || n > std::numeric_limits<std::uint32_t>::max() / (kPathDepths + 1)) return;
  // Level by level, each split with deltas divides its list (in delta
  // order) by the bit of its depth between its children, keeping the order
  // on each side; the lists of a level follow those of the level before in
  // `lists`. Nothing is listed when a delta reaches a split below the path
  // bits, or a node is reached twice.
  std::vector<std::uint32_t> lists(n);
  for (std::size_t i = 0; i < n; ++i) lists[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> begin(n_nodes, 0);
  std::vector<std::uint32_t> size(n_nodes, 0);
  std::vector<std::uint8_t> reached(n_nodes, 0);
  size[0] = static_cast<std::uint32_t>(n);
  reached[0] = 1;
  std::vector<std::uint32_t> lefts(n + 1);
  std::vector<std::uint32_t> rights(n + 1);
  std::vector<std::uint32_t> level{0};
  for (std::uint32_t depth = 0; !level.empty(); ++depth) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t node : level) {
      const Node& o = old_tree.nodes[node];
      if (o.is_leaf() || size[node] == 0) continue;
      if (depth >= kPathDepths) return;
      const auto l = static_cast<std::size_t>(o.left);
      const auto r = static_cast<std::size_t>(o.right);
      error::check_index(l, n_nodes);
      error::check_index(r, n_nodes);
      if (reached[l] || reached[r] || l == r) return;
      reached[l] = 1;
      reached[r] = 1;
      out.splits.push_back(node);
      out.depths.push_back(depth);
      // Both sides written for every delta, the side it takes kept.
      std::size_t nl = 0;
      std::size_t nr = 0;
      const std::uint32_t* mine = lists.data() + begin[node];
      for (std::size_t k = 0; k < size[node]; ++k) {
        const std::uint32_t i = mine[k];
        const std::size_t bit = (paths[i] >> depth) & 1U;
        lefts[nl] = i;
        rights[nr] = i;
        nl += bit;
        nr += bit ^ 1U;
      }
      begin[l] = static_cast<std::uint32_t>(lists.size());
      size[l] = static_cast<std::uint32_t>(nl);
      lists.insert(lists.end(), lefts.begin(), lefts.begin() + static_cast<std::ptrdiff_t>(nl));
      begin[r] = static_cast<std::uint32_t>(lists.size());
      size[r] = static_cast<std::uint32_t>(nr);
      lists.insert(lists.end(), rights.begin(), rights.begin() + static_cast<std::ptrdiff_t>(nr));
      next.push_back(static_cast<std::uint32_t>(l));
      next.push_back(static_cast<std::uint32_t>(r));
    }
    level = std::move(next);
  }
  // Node by node in id order.
  out.offsets.assign(n_nodes + 1, 0);
  for (std::size_t o = 0; o < n_nodes; ++o) out.offsets[o + 1] = out.offsets[o] + size[o];
  out.index.resize(out.offsets[n_nodes]);
  for (std::size_t o = 0; o < n_nodes; ++o)
    std::copy_n(lists.begin() + begin[o], size[o], out.index.begin() + out.offsets[o]);
  out.deltas = n;
}

void prepare_tree(const TreeUpdateInputs& in, const RegTree& old_tree, std::vector<RowDelta> deleted,
                  std::span<RowDelta> probes, PreparedTree& out) {
  out.deleted = std::move(deleted);
  out.probe_paths.clear();
  out.lists.deltas.reset();
  if (old_tree.nodes.empty()) return;
  set_paths(in, old_tree, out.deleted);
  set_paths(in, old_tree, probes);
  out.probe_paths.reserve(probes.size());
  for (const RowDelta& d : probes) out.probe_paths.push_back(d.path);
  // The deltas by node: the deleted rows' first, then the probes', as the
  // tree's deltas are ordered.
  std::vector<std::uint32_t> paths;
  paths.reserve(out.deleted.size() + probes.size());
  for (const RowDelta& d : out.deleted) paths.push_back(d.path);
  paths.insert(paths.end(), out.probe_paths.begin(), out.probe_paths.end());
  list_deltas(old_tree, paths, out.lists);
}

void process_queue(const TreeUpdateInputs& in, TreeUpdateState& st) {
  const RegTree& old_tree = *st.old_tree;
  std::vector<std::optional<SplitRefresh>> pre(old_tree.nodes.size());
  // The tree and its statistics grow node by node, most often to the old
  // tree's size.
  st.tree.nodes.reserve(old_tree.nodes.size());
  st.stats.reserve(old_tree.nodes.size());
  // Most updated-data deltas end at kept leaves.
  if (!st.queue.empty()) st.leaf_rows.reserve(st.queue.front().deltas.size());
  if (pool::current_num_threads() > 1 && st.queue.size() == 1 && st.queue.front().old_node == 0 &&
      is_split_with_deltas(st, st.queue.front())) {
    // The root's task with all deltas: every split is scored up front, and
    // the walk below then decides in order.
    NodeTask& root = st.queue.front();
    if (st.lists != nullptr && st.lists->deltas == root.deltas.size() && st.paths_set >= root.deltas.size()) {
      score_listed_tree(in, st, root, pre);
    } else {
      score_whole_tree(in, st, root.deltas, pre);
    }
  }
  while (!st.queue.empty()) {
    // The queue holds one depth at a time. Its split tasks with deltas that
    // are not scored yet are scored side by side; the tree then changes
    // task by task in queue order, as if each had been processed alone.
    std::vector<NodeTask> batch(std::make_move_iterator(st.queue.begin()), std::make_move_iterator(st.queue.end()));
    st.queue.clear();
    std::vector<std::size_t> scored;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      error::check_index(batch[i].old_node, old_tree.nodes.size());
      if (is_split_with_deltas(st, batch[i]) && !pre[batch[i].old_node]) scored.push_back(i);
    }
    if (scored.size() > 1 && pool::current_num_threads() > 1) {
      // At most half as many nodes as workers: large changes are split too.
      const bool alone = 2 * scored.size() <= pool::current_num_threads();
      pool::for_each_index(0, scored.size(), [&](std::size_t k) {
        const NodeTask& t = batch[scored[k]];
        pre[t.old_node].emplace(
            refresh_split(in, old_tree, t.old_node, t.deltas, std::move(st.old_stats[t.old_node]), alone, true));
      });
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::optional<SplitRefresh> p;
      if (is_split_with_deltas(st, batch[i])) p = std::move(pre[batch[i].old_node]);
      apply_task(in, st, std::move(batch[i]), std::move(p));
    }
  }
}

}  // namespace tarnvelde::tree::builder::online
