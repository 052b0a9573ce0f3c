#pragma once
// The tree tasks of a one-tree-per-output round: one tree per output group
// and parallel index, in group-major order. Each task's flags decide whether
// the builder hands back the tree's leaf rows and whether the training
// margins are updated from them. The trees grow either one after another
// (the serial road, an iterator over the tasks) or all at once on the pool
// (the parallel road); every draw from the round stream is made on the
// calling thread in task order, so both roads give the same trees.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "error/error.hpp"
#include "objective/gradient.hpp"
#include "objective/objective.hpp"
#include "rng/rng.hpp"
#include "training/context.hpp"
#include "training/sampling.hpp"
#include "tree/builder/group_fit.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/tree_updater.hpp"
#include "tree/regtree.hpp"
#include "tree/sampler.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::training {

// One tree of a round.
struct TreeTask {
  std::span<const std::uint32_t> rows;  // a row sample or the run's all-rows list
  std::size_t group = 0;
  std::size_t parallel_index = 0;
  bool keep_leaf_rows = false;         // the builder returns the tree's leaf rows
  bool update_from_leaf_rows = false;  // the training margins are updated from them
  bool leaf_rows_to_margins = false;   // and nothing else reads them
};

// A grown tree of a task, leaves already scaled by f32(eta) / f32(num_parallel_tree).
struct TreeResult {
  tree::RegTree tree;
  std::vector<tree::builder::LeafRows> leaf_rows;  // empty unless keep_leaf_rows
};

enum class UpdaterKind : std::uint8_t { Exact, Approx, Hist };
UpdaterKind updater_kind(const tree::builder::TreeUpdater& updater) noexcept;
// The approximate updater's record of a constant hessian (false for the others).
bool approx_constant_hessian(const tree::builder::TreeUpdater& updater) noexcept;
// The approximate updater's run-wide binned cell (null for the others).
tree::builder::BinnedCell* approx_shared_cell(const tree::builder::TreeUpdater& updater) noexcept;

// `sampling_method=gradient_based` with `subsample` < 1.
bool gradient_sampling(const config::TrainingParams& params) noexcept;

// What the flags of a round's tasks depend on besides the task's rows.
struct TaskFlagInputs {
  UpdaterKind kind = UpdaterKind::Hist;
  bool linear_tree = false;
  bool no_zero_weight = true;  // dtrain has no row weight equal to 0
  bool dropped = false;        // DART dropped trees this round
  bool gradient_sampling = false;
  bool sglb = false;
};

// Sets the task's two flags; `n_rows` is dtrain's row count.
void set_task_flags(TreeTask& task, const TaskFlagInputs& inputs, std::size_t n_rows) noexcept;

// Whether dtrain has no row weight equal to 0 (true without weights).
bool no_zero_weight(const data::DMatrix& dtrain) noexcept;

// Whether the round's trees grow on the parallel road.
bool use_parallel_road(std::size_t n_tasks, bool has_reuse, bool gradient_sampling,
                       config::Device device, std::size_t pool_threads) noexcept;

// What every tree of a round shares.
struct RoundContext {
  const TrainContext& context;
  const tree::builder::TreeUpdater& updater;
  std::span<const objective::GradientPair> tree_gradients;   // rows x g, maybe with noise
  std::span<const objective::GradientPair> exact_gradients;  // the same before noise
  // One cell per output group, or empty when the round has none.
  std::span<const std::unique_ptr<tree::builder::BinnedCell>> cells;
  std::size_t n_outputs = 1;
  std::uint64_t round = 0;

  tree::builder::GroupRound group_round() const;
  tree::builder::BinnedCell* cell_of(std::size_t group) const;
};

// The column sampler a tree starts from, seeded by the round stream.
tree::ColumnSampler make_column_sampler(const config::TrainingParams& params,
                                        const data::DMatrix& dtrain, std::uint64_t seed);

// The serial road: the state of the iterator over a round's tasks.
struct SerialTreeTasks {
  std::span<const TreeTask> tasks;
  std::size_t cursor = 0;
  const RoundContext* round = nullptr;
  std::span<objective::GradientPair> column;  // one pair per row (g >= 2)
  tree::builder::ReuseState* reuse = nullptr;
  rng::Rng* stream = nullptr;
  // The approximate updater's gradient-based sample of the current group,
  // shared by its parallel trees; empty at the start of the round.
  std::optional<GradientSample> shared_sample;
  std::optional<Error> error;  // the failure that ended the iteration
};

// The next task's tree, or nothing after the last task or on a failure (then
// in `state.error`).
std::optional<TreeResult> next_tree_task(SerialTreeTasks& state);

// A parallel-road tree's column sampler and quantization seed.
struct PreparedSampler {
  tree::ColumnSampler sampler;
  std::uint64_t quantization_seed = 0;
};

// destination[k * rows + r] = source[r * g + k], in parallel over groups;
// `stop` is polled before each block of rows, and once it is set the rest
// is left unwritten.
void transpose_group_gradients(std::span<const objective::GradientPair> source, std::size_t rows,
                               std::size_t g, std::span<objective::GradientPair> destination,
                               const util::StopSignal& stop = {});

// Fills an empty cell with the binned matrix of one output group's pairs
// (`gradients`: the whole list when g = 1, else the group-major list).
Status init_group_binned_index(tree::builder::BinnedCell& cell, const config::TrainingParams& params,
                               const data::DMatrix& dtrain,
                               std::span<const objective::GradientPair> gradients,
                               std::size_t n_outputs, std::size_t group);

// The parallel road's trees, one per (task, sampler), in task order; none
// once the run's stop signal is set (trees are then skipped or cut short).
// `group_gradients`: the whole tree-gradient list when g = 1, else the
// group-major list.
std::vector<TreeResult> build_group_trees(std::span<const TreeTask> tasks,
                                          std::span<PreparedSampler> samplers,
                                          std::span<const objective::GradientPair> group_gradients,
                                          const RoundContext& round);

// Grows every task of the round on the road the round qualifies for; the
// results come back in task order, or stopped_error() once the run's stop
// signal is set. `column` is the run's one-pair-per-row
// scratch and `transposed` a buffer the parallel road may fill.
Result<std::vector<TreeResult>> grow_tree_tasks(const RoundContext& round,
                                                std::span<const TreeTask> tasks,
                                                std::span<objective::GradientPair> column,
                                                std::vector<objective::GradientPair>& transposed,
                                                tree::builder::ReuseState* reuse, rng::Rng& stream);

// Refuses a split gradient offered by the objective for `round`.
Status reject_split_gradients(const objective::Objective& objective, std::uint64_t round,
                              std::span<const objective::GradientPair> gradients);

// The refusal text of a split gradient outside vector-leaf rounds.
Error split_gradient_refusal();

}  // namespace tarnvelde::training
