// Growth of one vector-leaf tree: the root, the queue of nodes waiting to be
// split, batch by batch expansion and children searches, and the leaf
// vectors that close the tree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/builder/multi/multi_builder.hpp"
#include "tree/builder/partition.hpp"
#include "tree/builder/split_step.hpp"
#include "tree/builder/tree_updater.hpp"

namespace tarnvelde::tree::builder::multi {

namespace {

using hist::HistogramBin;

// Open bounds are the extreme finite floats, so clamping to them leaves a finite weight as it is.
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kHighest = std::numeric_limits<float>::max();

double hess_total(std::span<const HistogramBin> sums) noexcept {
  double h = 0.0;
  for (const HistogramBin& s : sums) h += s.hess_sum;
  return h;
}

}  // namespace

// A batch limit of 0 is raised to 1: with 0, next_batch could take no entry from a waiting queue
// and its loop would not end.
MultiTreeBuilder::MultiTreeBuilder(const SplitConstraints& constraints_,
                                   const data::BinnedIndex& binned_,
                                   const MultiGradients& gradients_, std::size_t batch_limit_)
    : constraints(constraints_),
      binned(binned_),
      gradients(gradients_),
      n(gradients_.split_width),
      batch_limit(std::max<std::size_t>(batch_limit_, 1)) {
  TARNVELDE_ASSERT(constraints.params != nullptr, "split constraints carry the training parameters");
  TARNVELDE_ASSERT(n >= 1, "vector-leaf trees need at least one split output");
  TARNVELDE_ASSERT(gradients.leaf_width >= 2, "vector-leaf trees need a leaf width of at least 2");
  // finish copies leaf_width values per node out of a table that is n wide, so without leaf pairs
  // the two widths must agree.
  TARNVELDE_ASSERT(gradients.leaf_pairs.has_value() || gradients.leaf_width == n,
                   "without leaf pairs the leaf width must equal the split width");
}

MultiTreeBuilder::Output MultiTreeBuilder::grow(const SplitConstraints& constraints,
                                                const data::BinnedIndex& binned,
                                                const MultiGradients& gradients,
                                                std::span<const std::uint32_t> rows,
                                                ColumnSampler& sampler, const util::StopSignal& stop) {
  MultiTreeBuilder builder(constraints, binned, gradients);
  builder.stop = stop;
  return builder.run(rows, sampler);
}

MultiTreeBuilder::Output MultiTreeBuilder::grow(const SplitConstraints& constraints,
                                                const TreeUpdater& updater,
                                                const MultiGradients& gradients,
                                                std::span<const std::uint32_t> rows,
                                                ColumnSampler& sampler, const util::StopSignal& stop) {
  const auto* hist = std::get_if<TreeUpdater::Hist>(&updater.variant());
  TARNVELDE_ASSERT(hist != nullptr, "vector-leaf trees grow on the hist updater's binned matrix");
  return grow(constraints, hist->binned, gradients, rows, sampler, stop);
}

// Must run after the tree gains nodes and before set_node or the bounds are written for them.
// Resizing keeps the earlier nodes' entries; new nodes start at zero sums and open bounds.
void MultiTreeBuilder::grow_node_tables(std::size_t nodes) {
  node_sums.resize(nodes * n, HistogramBin{});
  node_weights.resize(nodes * n, 0.0f);
  node_scores.resize(nodes, 0.0);
  if (has_bounds()) {
    lower_bounds.resize(nodes * n, kLowest);
    upper_bounds.resize(nodes * n, kHighest);
  }
}

// Stores the weights as given, already clamped or tied by the caller, and derives the score from
// them, so the score matches the weights the node really has.
void MultiTreeBuilder::set_node(std::uint64_t node, std::span<const HistogramBin> sums,
                                std::span<const float> weights) {
  error::check_index(node, node_scores.size());
  std::copy_n(sums.begin(), std::min<std::size_t>(sums.size(), n), node_sums.begin() + node * n);
  std::copy_n(weights.begin(), std::min<std::size_t>(weights.size(), n),
              node_weights.begin() + node * n);
  node_scores[node] = node_score(weights, sums);
}

// A NaN gain fails the first test. The limits can be tested with equality because depth and
// leaf_count grow by one at a time and no entry is taken once the limit is met.
bool MultiTreeBuilder::expandable(const MultiExpandEntry& entry) const noexcept {
  const config::TrainingParams& p = *constraints.params;
  const float gain = entry.best.gain;
  if (!(static_cast<double>(gain) > kMinGain)) return false;
  if (!(gain >= static_cast<float>(p.gamma))) return false;
  if (p.max_depth != 0 && entry.depth == p.max_depth) return false;
  if (p.max_leaves != 0 && leaf_count == p.max_leaves) return false;
  return true;
}

// Closes a node as a final leaf: its rows are kept for the output and its histogram buffer goes
// back for reuse.
void MultiTreeBuilder::finish_entry(MultiExpandEntry&& entry) {
  finished.push_back(LeafRows{std::move(entry.rows), entry.node_id});
  give_histogram(std::move(entry.histogram));
}

// Reuses a returned buffer of the right size and drops spares of other sizes. A reused buffer
// still holds another node's sums, so it must be filled before it is read. The lock is there
// because searches on several threads call this, and it is released before a fresh allocation.
MultiHistogram MultiTreeBuilder::take_histogram() const {
  const std::size_t entries = binned.total_bins() * n;
  {
    const std::lock_guard<std::mutex> lock(spare_mutex_);
    while (!spare_.empty()) {
      MultiHistogram h = std::move(spare_.back());
      spare_.pop_back();
      if (h.size() == entries) return h;
    }
  }
  return MultiHistogram(entries);
}

// Leaves the caller's histogram empty, and ignores one that is already empty, so a moved-from
// buffer never enters the spare list.
void MultiTreeBuilder::give_histogram(MultiHistogram&& h) const {
  MultiHistogram kept = std::move(h);
  h = MultiHistogram();
  if (kept.empty()) return;
  const std::lock_guard<std::mutex> lock(spare_mutex_);
  spare_.push_back(std::move(kept));
}

// Takes the next nodes to split out of the queue. Loss-guided growth yields one node per batch,
// the one with the largest gain; otherwise a batch holds up to batch_limit nodes of a single
// depth, in order_key order. An empty result means the queue is empty.
std::vector<MultiExpandEntry> MultiTreeBuilder::next_batch(std::vector<MultiExpandEntry>& queue) {
  std::vector<MultiExpandEntry> batch;
  const bool lossguide = constraints.params->grow_policy == config::GrowPolicy::Lossguide;
  // An entry that cannot be split becomes a leaf and taking goes on: growth
  // ends only when the queue runs dry, never on an empty batch while nodes
  // wait. A stop makes every entry a leaf.
  auto take = [&](MultiExpandEntry&& e) {
    if (!stop.requested() && expandable(e)) {
      // Counted when taken, not when split, so later entries of the same batch see the new total.
      // Splitting turns one leaf into two, a net gain of one: with max_leaves 4 and a count
      // starting at 1, three nodes are taken in all.
      ++leaf_count;
      batch.push_back(std::move(e));
    } else {
      finish_entry(std::move(e));
    }
  };
  while (batch.empty() && !queue.empty()) {
    if (lossguide) {
      std::size_t at = 0;
      for (std::size_t i = 1; i < queue.size(); ++i) {
        const MultiExpandEntry& c = queue[i];
        const MultiExpandEntry& b = queue[at];
        // Equal gains go to the lower order_key, so the choice does not depend on where an entry
        // sits in the queue.
        if (c.best.gain > b.best.gain || (c.best.gain == b.best.gain && c.order_key < b.order_key))
          at = i;
      }
      MultiExpandEntry e = std::move(queue[at]);
      // The last entry fills the gap, which avoids shifting the rest. The test keeps the last
      // entry from being moved onto itself.
      if (at + 1 != queue.size()) queue[at] = std::move(queue.back());
      queue.pop_back();
      take(std::move(e));
      continue;
    }
    // Descending keys put the lowest at the back, where it can be popped without moving the
    // others.
    std::stable_sort(queue.begin(), queue.end(),
                     [](const MultiExpandEntry& a, const MultiExpandEntry& b) {
                       return a.order_key > b.order_key;
                     });
    const std::uint64_t depth = queue.back().depth;
    // Entries that turn into leaves do not fill the batch, so taking goes on past them until the
    // limit or a change of depth.
    while (!queue.empty() && batch.size() < batch_limit && queue.back().depth == depth) {
      MultiExpandEntry e = std::move(queue.back());
      queue.pop_back();
      take(std::move(e));
    }
  }
  return batch;
}

// Builds the histogram of one child from its rows and gets the other's by subtracting it from the
// parent's, whose buffer is reused for the result. Several jobs may run this at once: each changes
// only its own job and entries, and the spare buffers are behind a mutex.
std::pair<MultiExpandEntry, MultiExpandEntry> MultiTreeBuilder::search_children(
    ChildrenJob job) const {
  const std::size_t entries = binned.total_bins() * n;
  TARNVELDE_ASSERT(job.histogram.size() == entries, "a parent histogram holds total bins x outputs entries");
  error::check_index(job.a.node_id, node_scores.size());
  error::check_index(job.b.node_id, node_scores.size());
  const double ha = hess_total(std::span<const HistogramBin>(node_sums).subspan(job.a.node_id * n, n));
  const double hb = hess_total(std::span<const HistogramBin>(node_sums).subspan(job.b.node_id * n, n));
  // The child with the smaller hessian total is built, whatever the row counts: totals of 10 and 4
  // build b, and a tie builds a.
  const bool build_a = !(hb < ha);

  MultiHistogram built = take_histogram();
  node_histograms_into(binned, gradients, build_a ? job.a.rows : job.b.rows, built,
                       HistogramPath::Auto);
  MultiHistogram& other = job.histogram;
  for (std::size_t i = 0; i < entries; ++i) {
    other[i].grad_sum -= built[i].grad_sum;
    other[i].hess_sum -= built[i].hess_sum;
  }

  MultiExpandEntry a;
  MultiExpandEntry b;
  a.histogram = build_a ? std::move(built) : std::move(other);
  b.histogram = build_a ? std::move(other) : std::move(built);
  // Both children share the state reached by splitting on this feature. The pointer to the allowed
  // list aims into a, so a must stay in place until both searches are done.
  a.interaction = child_interaction_state(constraints.interaction_sets,
                                          job.interaction ? &*job.interaction : nullptr, job.feature);
  b.interaction = a.interaction;
  const std::vector<std::uint32_t>* allowed = a.interaction ? &a.interaction->allowed : nullptr;
  auto search_a = [&] {
    a.best = search_node(job.a.node_id, a.histogram, job.a.features.ids(), allowed, job.a.rows.size());
  };
  auto search_b = [&] {
    b.best = search_node(job.b.node_id, b.histogram, job.b.features.ids(), allowed, job.b.rows.size());
  };
  // The two searches write to different entries, so they can run side by side; below the row
  // threshold they run one after the other.
  if (job.a.rows.size() + job.b.rows.size() >= kParallelChildrenRows &&
      pool::current_num_threads() > 1) {
    pool::join(search_a, search_b);
  } else {
    search_a();
    search_b();
  }
  // The rows move only now because the searches above read their counts.
  a.rows = std::move(job.a.rows);
  b.rows = std::move(job.b.rows);
  a.node_id = job.a.node_id;
  b.node_id = job.b.node_id;
  // The first side gets the smaller key even when it is the right child. For a categorical split
  // with left 3 and right 4, a is node 4 with key 3, so among equals it still comes before b.
  a.order_key = std::min(job.a.node_id, job.b.node_id);
  b.order_key = std::max(job.a.node_id, job.b.node_id);
  a.depth = job.depth + 1;
  b.depth = job.depth + 1;
  return {std::move(a), std::move(b)};
}

// Grows the tree in rounds: take a batch, split its nodes one by one on this thread, then search
// the children, possibly in parallel. All tree, table and sampler changes happen in the serial
// part; the parallel part only reads them.
MultiTreeBuilder::Output MultiTreeBuilder::run(std::span<const std::uint32_t> rows,
                                               ColumnSampler& sampler) {
  const config::TrainingParams& params = *constraints.params;
  const std::span<const objective::GradientPair> pairs = gradients.split_pairs;

  // Root sums, in row-list order.
  std::vector<HistogramBin> root(n);
  for (const std::uint32_t r : rows) {
    // Widened before multiplying, so a large row number cannot wrap. Row 5 with n = 3 covers pairs
    // 15 to 17 and needs at least 18 of them.
    const std::size_t at = static_cast<std::size_t>(r) * n;
    if (at + n > pairs.size()) [[unlikely]]
      error::index_out_of_bounds(at + n - 1, pairs.size());
    for (std::size_t k = 0; k < n; ++k) {
      root[k].grad_sum += static_cast<double>(pairs[at + k].grad);
      root[k].hess_sum += static_cast<double>(pairs[at + k].hess);
    }
  }
  float root_hess = 0.0f;
  // Each output is narrowed to f32 before it is added; summing in f64 first could round to a
  // different root value.
  for (const HistogramBin& s : root) root_hess += static_cast<float>(s.hess_sum);
  tree = RegTree::single_leaf(root_hess, gradients.leaf_width);
  finished.clear();
  leaf_count = 1;
  node_sums.clear();
  node_weights.clear();
  node_scores.clear();
  lower_bounds.clear();
  upper_bounds.clear();
  // Bounds exist only when some feature is monotone. The root's must be in place before its weight
  // is computed, as leaf_weight reads them.
  if (constraints.any_monotone()) {
    lower_bounds.assign(n, kLowest);
    upper_bounds.assign(n, kHighest);
  }
  grow_node_tables(1);
  {
    std::vector<float> w(n);
    for (std::size_t k = 0; k < n; ++k) w[k] = leaf_weight(0, k, root[k].grad_sum, root[k].hess_sum);
    set_node(0, root, w);
  }

  std::vector<MultiExpandEntry> queue;
  {
    MultiExpandEntry e;
    e.rows.assign(rows.begin(), rows.end());
    e.histogram = node_histograms(binned, gradients, rows);
    const NodeFeatures features = sampler.node_features(0);
    e.best = search_node(0, e.histogram, features.ids(), nullptr, rows.size());
    // The root is queued whatever its gain; if it cannot be split, next_batch closes it and the
    // tree stays a single leaf.
    queue.push_back(std::move(e));
  }

  const bool bounded = has_bounds();
  std::vector<float> wa(n);
  std::vector<float> wb(n);
  for (;;) {
    std::vector<MultiExpandEntry> batch = next_batch(queue);
    if (batch.empty()) break;
    // Read after the whole batch has been counted. Once the limit is reached, no child of this
    // batch can be split, so none needs a histogram or a search.
    const bool can_expand_leaves = params.max_leaves == 0 || leaf_count < params.max_leaves;

    std::vector<ChildrenJob> jobs;
    jobs.reserve(batch.size());
    for (MultiExpandEntry& entry : batch) {
      const MultiSplitCandidate& s = entry.best;
      const std::uint64_t node = entry.node_id;
      const std::uint32_t f = s.feature;
      const std::int8_t d = constraints.monotone_of(f);
      TARNVELDE_ASSERT(s.first.size() == n && s.second.size() == n,
                       "a split candidate holds both sides' sums");
      for (std::size_t k = 0; k < n; ++k) {
        // The child weights are recomputed from the stored sums under the parent's bounds, the way
        // split_score does it with bounds, including the tie below.
        wa[k] = leaf_weight(node, k, s.first[k].grad_sum, s.first[k].hess_sum);
        wb[k] = leaf_weight(node, k, s.second[k].grad_sum, s.second[k].hess_sum);
        if (d != 0 && bounded && ((d > 0 && wb[k] < wa[k]) || (d < 0 && wa[k] < wb[k])))
          wa[k] = wb[k] = tied_weight(node, k, s.first[k], s.second[k]);
      }
      const double h_first = hess_total(s.first);
      const double h_second = hess_total(s.second);

      // The split as the tree stores it.
      const bool categorical = s.rule.categorical;
      std::uint8_t default_left = s.default_left;
      std::uint64_t left_id = 0;
      std::uint64_t right_id = 0;
      if (categorical) {
        // The tree sends the rule's categories left, and those belong to the second side, so the
        // first side becomes the right child. The missing direction flips with it: missing rows on
        // the first side (1) are stored as default_left 0.
        default_left = static_cast<std::uint8_t>(1 - s.default_left);
        const auto [l, r] = tree.expand_node(
            node, tree::SplitRule::categorical(f, s.rule.categories, default_left != 0), 0.0f,
            static_cast<float>(h_second), 0.0f, static_cast<float>(h_first));
        left_id = l;
        right_id = r;
      } else {
        float threshold = 0.0f;
        switch (s.rule.numeric.kind) {
          case NumericKind::BinThreshold:
            error::check_index(s.rule.numeric.position, binned.cuts.cut_values.size());
            threshold = binned.cuts.cut_values[s.rule.numeric.position];
            break;
          case NumericKind::MissingOnly:
            // No finite value lies below the lowest float, so only the missing direction separates
            // the rows.
            threshold = kLowest;
            break;
          case NumericKind::ValueThreshold:
            threshold = s.rule.numeric.value;
            break;
        }
        const auto [l, r] = tree.expand_node(
            node, tree::SplitRule::numeric(f, threshold, default_left != 0), 0.0f,
            static_cast<float>(h_first), 0.0f, static_cast<float>(h_second));
        left_id = l;
        right_id = r;
      }
      tree.nodes[node].split_gain = s.gain;
      tree.nodes[node].sum_hess = static_cast<float>(h_first + h_second);
      // From here on, a is the first side and b the second, whichever child each became. Mixing
      // these up with left and right would swap the sums and weights of categorical splits.
      const std::uint64_t id_a = categorical ? right_id : left_id;
      const std::uint64_t id_b = categorical ? left_id : right_id;

      // The new ids index these tables, so they grow first; otherwise set_node fails its index
      // check.
      grow_node_tables(tree.nodes.size());
      set_node(id_a, s.first, wa);
      set_node(id_b, s.second, wb);
      if (bounded) {
        for (std::size_t k = 0; k < n; ++k) {
          const float lo = lower_bounds[node * n + k];
          const float up = upper_bounds[node * n + k];
          // The midpoint of the two weights separates the subtrees: with d > 0 and weights 1 and
          // 3, nothing under a may exceed 2 and nothing under b may fall below 2. When d is 0 both
          // children inherit the parent's bounds unchanged.
          const float mid = (wb[k] - wa[k]) * 0.5f + wa[k];
          float a_lo = lo, a_up = up, b_lo = lo, b_up = up;
          if (d > 0) {
            a_up = mid;
            b_lo = mid;
          } else if (d < 0) {
            a_lo = mid;
            b_up = mid;
          }
          lower_bounds[id_a * n + k] = a_lo;
          upper_bounds[id_a * n + k] = a_up;
          lower_bounds[id_b * n + k] = b_lo;
          upper_bounds[id_b * n + k] = b_up;
        }
      }

      // Uses default_left as stored in the tree, already flipped for a categorical split, so the
      // left rows here belong to the tree's left child.
      RowPartition parts =
          categorical ? partition_rows(binned, entry.rows, SplitRule::category_set(s.rule.categories),
                                       f, default_left)
                      : partition_rows(binned, entry.rows, SplitRule::of(s.rule.numeric), f,
                                       default_left);
      // The parent's list is released now, so it does not stay alive beside its children's lists
      // for the rest of the batch.
      entry.rows = RowList();
      RowList rows_a = categorical ? std::move(parts.right_rows) : std::move(parts.left_rows);
      RowList rows_b = categorical ? std::move(parts.left_rows) : std::move(parts.right_rows);

      // The children sit one level below the entry: with max_depth 3, those of a node at depth 2
      // are already at the limit and become leaves.
      const bool can_expand =
          (params.max_depth == 0 || entry.depth + 1 < params.max_depth) && can_expand_leaves;
      // The children's weights were stored by set_node, so closing them takes only their rows.
      if (!can_expand) {
        finished.push_back(LeafRows{std::move(rows_a), id_a});
        finished.push_back(LeafRows{std::move(rows_b), id_b});
        give_histogram(std::move(entry.histogram));
        continue;
      }
      ChildrenJob job;
      job.histogram = std::move(entry.histogram);
      job.interaction = std::move(entry.interaction);
      job.depth = entry.depth;
      job.feature = f;
      job.a.node_id = id_a;
      job.a.rows = std::move(rows_a);
      // Feature sets are drawn here, on one thread, a before b and in batch order, so the draws do
      // not depend on how the parallel searches are scheduled.
      job.a.features = sampler.node_features(entry.depth + 1);
      job.b.node_id = id_b;
      job.b.rows = std::move(rows_b);
      job.b.features = sampler.node_features(entry.depth + 1);
      jobs.push_back(std::move(job));
    }
    batch.clear();

    // Each job writes to its own slot, so the queue is filled in job order whichever search ends
    // first.
    std::vector<std::optional<std::pair<MultiExpandEntry, MultiExpandEntry>>> results(jobs.size());
    if (jobs.size() >= 2 && pool::current_num_threads() > 1) {
      pool::for_each_index(0, jobs.size(),
                           [&](std::size_t i) { results[i].emplace(search_children(std::move(jobs[i]))); });
    } else {
      for (std::size_t i = 0; i < jobs.size(); ++i) results[i].emplace(search_children(std::move(jobs[i])));
    }
    jobs.clear();
    for (auto& r : results) {
      for (MultiExpandEntry* e : {&r->first, &r->second}) {
        // A child without a worthwhile gain, or with a NaN one, is closed at once, which frees its
        // histogram for the next round.
        if (static_cast<double>(e->best.gain) > kMinGain)
          queue.push_back(std::move(*e));
        else
          finish_entry(std::move(*e));
      }
    }
  }
  return finish(queue);
}

MultiTreeBuilder::Output MultiTreeBuilder::finish(std::vector<MultiExpandEntry>& queue) {
  for (MultiExpandEntry& e : queue) finish_entry(std::move(e));
  queue.clear();
  // Leaves were closed in the order growth reached them; sorting gives the caller ascending node
  // ids.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const LeafRows& a, const LeafRows& b) { return a.node_id < b.node_id; });
  const std::size_t lw = gradients.leaf_width;
  // Every node gets a vector, so a node's values start at node_id * lw; nodes that were split keep
  // zeros.
  tree.leaf_vectors.assign(tree.nodes.size() * lw, 0.0f);
  if (!gradients.leaf_pairs) {
    for (const LeafRows& leaf : finished) {
      error::check_index(leaf.node_id, node_scores.size());
      // The weights were computed when the node was made, so bounds and ties are already in them.
      std::copy_n(node_weights.begin() + leaf.node_id * n, lw,
                  tree.leaf_vectors.begin() + leaf.node_id * lw);
    }
  } else {
    // The splits were searched on other pairs, so each leaf's sums are gathered again from its
    // rows over the leaf pairs. The result is not clamped: the bounds are kept per split output,
    // not per leaf value.
    const std::span<const objective::GradientPair> pairs = *gradients.leaf_pairs;
    const SplitParams& p = constraints.split_params;
    std::vector<HistogramBin> sums(lw);
    for (const LeafRows& leaf : finished) {
      error::check_index(leaf.node_id, tree.nodes.size());
      std::fill(sums.begin(), sums.end(), HistogramBin{});
      for (const std::uint32_t r : leaf.rows) {
        const std::size_t at = static_cast<std::size_t>(r) * lw;
        if (at + lw > pairs.size()) [[unlikely]]
          error::index_out_of_bounds(at + lw - 1, pairs.size());
        for (std::size_t k = 0; k < lw; ++k) {
          sums[k].grad_sum += static_cast<double>(pairs[at + k].grad);
          sums[k].hess_sum += static_cast<double>(pairs[at + k].hess);
        }
      }
      for (std::size_t k = 0; k < lw; ++k)
        tree.leaf_vectors[leaf.node_id * lw + k] = unbounded_weight(p, sums[k].grad_sum, sums[k].hess_sum);
    }
  }
  Output out{std::move(tree), std::move(finished)};
  // The moved-from members are reset so that the builder holds a valid empty state. The spare list
  // needs no lock here, as every search has finished.
  tree = RegTree();
  finished.clear();
  spare_.clear();
  return out;
}

}  // namespace tarnvelde::tree::builder::multi
