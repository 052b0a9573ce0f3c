/*
 * Turns one grown tree into its final form by adjusting the leaves in place, in a fixed order:
 * Langevin values, linear fits, then scaling. The first two work from the leaf rows that growth
 * returned.
 */
#include "tree/builder/group_fit.hpp"

#include "tree/linear_fit.hpp"

namespace tarnvelde::tree::builder {

std::pair<RegTree, std::vector<LeafRows>> fit_group_tree(const GroupRound& round,
                                                         const GroupTask& task,
                                                         const TreeInputs& inputs,
                                                         ColumnSampler& sampler,
                                                         std::uint64_t rounding_seed,
                                                         ReuseState* reuse) {
  const config::TrainingParams& params = round.params;
  TreeInputs tree_inputs = inputs;
  tree_inputs.leaf_sides = task.leaf_rows_to_margins;
  auto grown = round.updater.grow(params, round.matrix, tree_inputs, sampler, reuse, rounding_seed,
                                  task.keep_leaf_rows);
  // A reference into the pair, so later edits are part of what is returned.
  RegTree& tree = grown.first;
  const std::vector<LeafRows>& leaf_rows = grown.second;

  if (round.sglb != nullptr) {
    const training::SglbLeafContext context{
        round.matrix,
        round.gradients,
        inputs.rows,
        leaf_rows,
        round.n_outputs,
        round.round,
        static_cast<std::uint64_t>(task.group) * params.num_parallel_tree + task.parallel_index,
    };
    training::sglb_leaf_values(*round.sglb, tree, false, task.group, context);
  }

  if (params.linear_tree && round.round != 0 && tree.nodes.size() > 1) {
    const std::vector<LeafRowsView> views = leaf_rows_views(leaf_rows);
    fit_linear_leaves(tree, views, inputs.rows, round.matrix, inputs.gradients,
                      *params.linear_tree);
  }

  // Comes last so that it scales the replaced leaves too; eta 0.3 with 4 parallel trees multiplies
  // by 0.075.
  scale_tree_output(tree, params.eta, params.num_parallel_tree);
  return grown;
}

}  // namespace tarnvelde::tree::builder
