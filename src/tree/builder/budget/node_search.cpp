#include "tree/builder/budget/node_search.hpp"

#include <algorithm>

#include "pool/pool.hpp"
#include "tree/builder/budget/builder.hpp"

namespace tarnvelde::tree::builder::budget {

namespace {

// Every feature's best candidate, by feature index.
std::vector<std::optional<BudgetSplit>> search_features(const data::BinnedIndex& binned,
                                                        std::span<const FoldStats> histogram,
                                                        std::span<const std::uint64_t> occupied,
                                                        const BudgetNodeContext& ctx, bool parallel) {
  const std::size_t n_features = static_cast<std::size_t>(binned.n_features);
  std::vector<std::optional<BudgetSplit>> found(n_features);
  auto one = [&](std::size_t f) {
    found[f] = budget_split_search(binned, histogram, occupied, ctx, static_cast<std::uint32_t>(f));
  };
  if (parallel) {
    pool::for_each_index(0, n_features, one);
  } else {
    for (std::size_t f = 0; f < n_features; ++f) one(f);
  }
  return found;
}

// The histogram back to zeros after a node: through the node's own entries
// when they are few, else whole.
void clear_histogram(const data::BinnedIndex& binned, std::span<const std::uint32_t> rows,
                     std::span<FoldStats> histogram) {
  const std::uint64_t entries = static_cast<std::uint64_t>(rows.size()) * std::max<std::uint64_t>(binned.n_features, 1);
  if (entries * 4 >= histogram.size()) {
    std::fill(histogram.begin(), histogram.end(), FoldStats{});
    return;
  }
  const data::RowExtents extents = binned.row_extents();
  binned.global_bins().visit([&]<class T>(const T* bins, std::size_t) {
    for (const std::uint32_t r : rows)
      for (std::uint64_t e = extents.begin(r), end = extents.end(r); e < end; ++e) histogram[bins[e]] = FoldStats{};
  });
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
  std::vector<std::optional<BudgetSplit>> found = search_features(binned_, histogram_, occupied_, ctx, parallel);
  clear_histogram(binned_, rows, histogram_);
  std::fill(occupied_.begin(), occupied_.end(), std::uint64_t{0});
  std::optional<BudgetSplit>* chosen = nullptr;
  for (auto& c : found) {
    if (!c) continue;
    if (chosen == nullptr || c->score > (*chosen)->score) chosen = &c;
  }
  if (chosen == nullptr) return std::nullopt;
  return std::move(*chosen);
}

}  // namespace tarnvelde::tree::builder::budget
