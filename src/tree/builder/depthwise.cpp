// Depth-wise growth: every expandable node of a level is split, the level's
// splits applied in level order before any child is built, the children
// built together (tree/builder/step_batch.hpp) and kept in level order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tree/builder/grow.hpp"
#include "tree/builder/grow_loops.hpp"
#include "tree/builder/step_batch.hpp"

namespace tarnvelde::tree::builder {

void grow_depthwise(GrowthRun& run, OpenNode root) {
  const std::span<const float> cut_values(run.binned.cuts.cut_values);
  std::vector<OpenNode> level;
  level.push_back(std::move(root));
  std::vector<OpenNode> next;
  std::vector<PendingSplit> pending;
  std::vector<std::pair<OpenNode, OpenNode>> children;

  // A stop closes the level's nodes as the depth limit would.
  for (std::uint64_t depth = 0;
       (run.max_depth == 0 || depth < run.max_depth) && !level.empty() && !run.builder.stop.requested(); ++depth) {
    // Every split of the level is written (tree, tables, reuse record)
    // before any child's search, so the searches see all of them.
    pending.clear();
    for (OpenNode& node : level) {
      if (!is_expandable(node, run.split_params, run.min_split_loss)) {
        run.state.close_leaf(std::move(node));
        continue;
      }
      std::optional<PendingSplit> p = run.builder.apply_split(run.tree, run.state, cut_values,
                                                              run.sampler, std::move(node));
      if (p) pending.push_back(std::move(*p));
    }
    level.clear();

    children.clear();
    children.resize(pending.size());
    run_split_steps(run.builder, run.binned, run.gradients, pending, children);

    next.clear();
    next.reserve(2 * children.size());
    for (auto& [left, right] : children) {
      next.push_back(std::move(left));
      next.push_back(std::move(right));
    }
    std::swap(level, next);
  }

  for (OpenNode& node : level) run.state.close_leaf(std::move(node));
}

}  // namespace tarnvelde::tree::builder
