#include "tree/builder/budget/node_search.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "pool/pool.hpp"
#include "tree/builder/budget/builder.hpp"

namespace tarnvelde::tree::builder::budget {

namespace {

// The node's choice: scanning features in index order, the first candidate
// and then any with a strictly greater score. Each feature's search skips
// the candidates that cannot beat a score another feature has reached (the
// best so far in feature order serially, the best any finished job has
// published in parallel); either way the choice is that of unpruned
// searches.
std::optional<BudgetSplit> choose_split(const data::BinnedIndex& binned, std::span<const FoldStats> histogram,
                                        std::span<const std::uint64_t> occupied, const BudgetNodeContext& ctx,
                                        bool parallel) {
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  std::optional<BudgetSplit> chosen;
  if (!parallel) {
    for (std::size_t f = 0; f < n_features; ++f) {
      std::optional<BudgetSplit> c = budget_split_search(binned, histogram, occupied, ctx,
                                                         static_cast<std::uint32_t>(f),
                                                         chosen ? chosen->score : -std::numeric_limits<double>::infinity());
      if (c && (!chosen || c->score > chosen->score)) chosen = std::move(c);
    }
    return chosen;
  }
  std::vector<std::optional<BudgetSplit>> found(n_features);
  std::atomic<double> beaten{-std::numeric_limits<double>::infinity()};
  pool::for_each_index(0, n_features, [&](std::size_t f) {
    found[f] = budget_split_search(binned, histogram, occupied, ctx, static_cast<std::uint32_t>(f),
                                   beaten.load(std::memory_order_relaxed));
    if (!found[f]) return;
    const double score = found[f]->score;
    double seen = beaten.load(std::memory_order_relaxed);
    while (seen < score && !beaten.compare_exchange_weak(seen, score, std::memory_order_relaxed)) {
    }
  });
  for (auto& c : found)
    if (c && (!chosen || c->score > chosen->score)) chosen = std::move(c);
  return chosen;
}

// The histogram and the occupancy bits back to zeros after a node: through
// the set bits when the walk marked the bins it filled, else whole.
void clear_histogram(std::span<FoldStats> histogram, std::span<std::uint64_t> occupied, bool marked) {
  if (!marked) {
    std::fill(histogram.begin(), histogram.end(), FoldStats{});
    std::fill(occupied.begin(), occupied.end(), std::uint64_t{0});
    return;
  }
  for (std::size_t w = 0; w < occupied.size(); ++w) {
    std::uint64_t bits = occupied[w];
    occupied[w] = 0;
    while (bits != 0) {
      histogram[(w << 6) + static_cast<std::size_t>(std::countr_zero(bits))].clear();
      bits &= bits - 1;
    }
  }
}

}  // namespace

BudgetNodeSearch::BudgetNodeSearch(const data::BinnedIndex& binned)
    : binned_(binned),
      histogram_(static_cast<std::size_t>(binned.total_bins())),
      occupied_((histogram_.size() + 63) / 64) {}

std::optional<BudgetSplit> BudgetNodeSearch::run(std::span<const objective::GradientPair> gradients,
                                           std::span<const std::uint32_t> rows, const BudgetNodeContext& ctx) {
  const bool parallel = rows.size() >= kParallelNodeRows && pool::current_num_threads() > 1;
  build_fold_histogram(binned_, gradients, rows, histogram_, parallel, occupied_);
  std::optional<BudgetSplit> chosen = choose_split(binned_, histogram_, occupied_, ctx, parallel);
  clear_histogram(histogram_, occupied_, !(parallel && binned_.columns));
  return chosen;
}

}  // namespace tarnvelde::tree::builder::budget
