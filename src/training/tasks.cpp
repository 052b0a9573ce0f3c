/*
 * Grows a round's trees, one per task, and decides how their leaf rows are used. grow_tree_tasks
 * picks a road: the serial one calls next_tree_task until the list, an error or a stop ends it,
 * while the parallel one draws the samplers, lays the gradients out by group, fills the binned
 * cells and runs build_group_trees on the pool. Both roads end in fit_group_tree. They take the
 * seeds from the round stream in the same order, so a change to the draws of one road must be made
 * in the other.
 */
#include "training/tasks.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "util/page_map.hpp"
#include "util/stop.hpp"

namespace tarnvelde::training {

using objective::GradientPair;
using tree::builder::BinnedCell;
using tree::builder::TreeUpdater;

// A new updater alternative needs its own test here, since whatever is neither Exact nor Approx is
// reported as Hist.
UpdaterKind updater_kind(const TreeUpdater& updater) noexcept {
  const auto& v = updater.variant();
  if (std::holds_alternative<TreeUpdater::Exact>(v)) return UpdaterKind::Exact;
  if (std::holds_alternative<TreeUpdater::Approx>(v)) return UpdaterKind::Approx;
  return UpdaterKind::Hist;
}

bool approx_constant_hessian(const TreeUpdater& updater) noexcept {
  const auto* a = std::get_if<TreeUpdater::Approx>(&updater.variant());
  return a != nullptr && a->constant_hessian;
}

// The pointer is borrowed from the updater. It is also null when an approximate updater holds no
// cell, so callers test it even after approx_constant_hessian returned true.
BinnedCell* approx_shared_cell(const TreeUpdater& updater) noexcept {
  const auto* a = std::get_if<TreeUpdater::Approx>(&updater.variant());
  return a != nullptr ? a->cell.get() : nullptr;
}

bool gradient_sampling(const config::TrainingParams& params) noexcept {
  return params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0;
}

bool no_zero_weight(const data::DMatrix& dtrain) noexcept {
  const auto weights = dtrain.weights();
  if (!weights) return true;
  for (float w : *weights) {
    // Negative zero compares equal to 0 and counts as a zero weight; NaN does not.
    if (w == 0.0f) return false;
  }
  return true;
}

void set_task_flags(TreeTask& task, const TaskFlagInputs& in, std::size_t n_rows) noexcept {
  if (in.kind == UpdaterKind::Approx) {
    task.keep_leaf_rows = false;
    task.update_from_leaf_rows = false;
    task.leaf_rows_to_margins = false;
    return;
  }
  // Linear leaves of the histogram updater are fitted from the leaf rows when
  // no row weight is 0 (a zero-weight row would still sit in a leaf's list).
  const bool a = in.kind == UpdaterKind::Hist && in.linear_tree && in.no_zero_weight;
  // Rows are compared by count alone. A tree grown on 800 of 1000 rows lists just those 800 in its
  // leaves, so updating margins from the lists would miss the other 200.
  const bool all_rows = task.rows.size() == n_rows;
  task.update_from_leaf_rows =
      !in.dropped && all_rows && !in.gradient_sampling && (a || !in.linear_tree);
  // Langevin leaf values and linear leaves read the lists too, so they are kept in those cases
  // even when the margins are updated another way.
  task.keep_leaf_rows = in.sglb || a || task.update_from_leaf_rows;
  // Handing the lists straight to the margins is allowed only when neither the Langevin step nor a
  // linear fit still has to change the leaves.
  task.leaf_rows_to_margins =
      task.update_from_leaf_rows && !in.sglb && !in.linear_tree && in.kind == UpdaterKind::Hist;
}

// A reuse state is one object handed from tree to tree, and gradient-based sampling draws from the
// round stream while the trees grow, so both force the serial road. A single task or a single
// thread has nothing to run side by side.
bool use_parallel_road(std::size_t n_tasks, bool has_reuse, bool gradient_sampling,
                       config::Device device, std::size_t pool_threads) noexcept {
  return n_tasks >= 2 && !has_reuse && !gradient_sampling && device == config::Device::Cpu &&
         pool_threads > 1;
}

// The Langevin settings are passed as a pointer into the context's optional, null when unset, so
// the context must outlive the returned value.
tree::builder::GroupRound RoundContext::group_round() const {
  return tree::builder::GroupRound{
      context.params,
      context.dtrain,
      context.sglb ? &*context.sglb : nullptr,
      updater,
      exact_gradients,
      n_outputs,
      round,
  };
}

BinnedCell* RoundContext::cell_of(std::size_t group) const {
  if (cells.empty()) return nullptr;
  error::check_index(group, cells.size());
  return cells[group].get();
}

// The feature weights are copied into a vector of the sampler's own; without them the sampler gets
// an empty optional, not a list of ones.
tree::ColumnSampler make_column_sampler(const config::TrainingParams& params,
                                        const data::DMatrix& dtrain, std::uint64_t seed) {
  std::optional<std::vector<float>> weights;
  if (const auto fw = dtrain.feature_weights()) weights.emplace(fw->begin(), fw->end());
  return tree::ColumnSampler(dtrain.n_cols(), std::move(weights), params.colsample_bytree,
                             params.colsample_bylevel, params.colsample_bynode, seed);
}

namespace {

// Output group `group`'s pairs: the whole list with one group, else the
// strided column copied into `column`.
std::span<const GradientPair> group_column(std::span<const GradientPair> gradients, std::size_t rows,
                                           std::size_t g, std::size_t group,
                                           std::span<GradientPair> column) {
  // With one group the scratch is not touched and may be empty. Otherwise the result aliases
  // `column`, and the next call overwrites it, so the pairs of one group must be finished with
  // before the next group is fetched. For g = 3 and group 1, rows 0 and 1 come from elements 1 and
  // 4.
  if (g == 1) return gradients;
  TARNVELDE_ASSERT(column.size() >= rows, "column scratch shorter than the training rows");
  TARNVELDE_ASSERT(gradients.size() >= rows * g, "gradient buffer shorter than rows x outputs");
  for (std::size_t r = 0; r < rows; ++r) column[r] = gradients[r * g + group];
  return column.first(rows);
}

}  // namespace

std::optional<TreeResult> next_tree_task(SerialTreeTasks& s) {
  if (s.error || s.cursor >= s.tasks.size()) return std::nullopt;
  TARNVELDE_ASSERT(s.round != nullptr && s.stream != nullptr, "serial tree tasks without a round");
  // The cursor moves before the work starts, so a task that fails is not tried again; the stored
  // error ends later calls at once.
  const TreeTask& task = s.tasks[s.cursor++];
  const RoundContext& round = *s.round;
  const config::TrainingParams& params = round.context.params;
  const data::DMatrix& dtrain = round.context.dtrain;
  const std::size_t rows = dtrain.n_rows();

  std::span<const GradientPair> pairs =
      group_column(round.tree_gradients, rows, round.n_outputs, task.group, s.column);
  std::span<const std::uint32_t> task_rows = task.rows;
  std::optional<GradientSample> own;
  const GradientSample* sample = nullptr;
  if (gradient_sampling(params)) {
    const bool shared = updater_kind(round.updater) == UpdaterKind::Approx;
    // The approximate updater draws at parallel index 0 and reuses that sample for the group's
    // later trees, which depends on the group-major task order. With 2 groups of 3 parallel trees
    // it draws 2 samples; the other updaters draw 6.
    if (!shared || task.parallel_index == 0) {
      auto drawn = gradient_based_sample(pairs, 1, params.subsample, *s.stream);
      if (!drawn) {
        s.error = std::move(drawn.error());
        return std::nullopt;
      }
      if (shared) {
        s.shared_sample = std::move(*drawn);
      } else {
        own = std::move(*drawn);
      }
    }
    sample = shared ? (s.shared_sample ? &*s.shared_sample : nullptr) : (own ? &*own : nullptr);
    // The sample replaces both rows and pairs, so the builder sees the sample's gradients instead
    // of the group column.
    if (sample != nullptr) {
      task_rows = sample->rows;
      pairs = sample->gradients;
    }
  }

  // The column seed comes first and the quantization seed second, the latter drawn only when
  // quantization is on. An extra or swapped draw would shift the seeds of the trees that follow.
  tree::ColumnSampler sampler = make_column_sampler(params, dtrain, s.stream->next_u64());
  const std::uint64_t quantization_seed = params.use_quantized_grad ? s.stream->next_u64() : 0;
  const tree::builder::TreeInputs inputs{pairs, task_rows, round.cell_of(task.group), round.context.stop};
  auto grown = tree::builder::fit_group_tree(
      round.group_round(),
      tree::builder::GroupTask{task.group, task.parallel_index, task.keep_leaf_rows,
                                 task.leaf_rows_to_margins}, inputs,
      sampler, quantization_seed, s.reuse);
  return TreeResult{std::move(grown.first), std::move(grown.second)};
}

void transpose_group_gradients(std::span<const GradientPair> source, std::size_t rows,
                               std::size_t g, std::span<GradientPair> destination,
                               const util::StopSignal& stop) {
  TARNVELDE_ASSERT(source.size() >= rows * g && destination.size() >= rows * g,
                   "transposed gradients shorter than rows x outputs");
  // Rows copied between two polls: each one reads its own cache line.
  constexpr std::size_t kPollRows = std::size_t{1} << 16;
  // Group k writes only elements k * rows up to (k + 1) * rows, so the pool's threads never share
  // a destination element.
  pool::for_each_index(0, g, [&](std::size_t k) {
    GradientPair* out = destination.data() + k * rows;
    for (std::size_t lo = 0; lo < rows && !stop.requested(); lo += kPollRows) {
      const std::size_t hi = std::min(rows, lo + kPollRows);
      for (std::size_t r = lo; r < hi; ++r) out[r] = source[r * g + k];
    }
  });
}

Status init_group_binned_index(BinnedCell& cell, const config::TrainingParams& params,
                               const data::DMatrix& dtrain, std::span<const GradientPair> gradients,
                               std::size_t n_outputs, std::size_t group) {
  // A filled cell is left alone, so calling this again for the same cell costs nothing and keeps
  // the first matrix.
  if (cell.filled()) return {};
  const std::size_t rows = dtrain.n_rows();
  std::span<const GradientPair> pairs = gradients;
  if (n_outputs > 1) {
    TARNVELDE_ASSERT(gradients.size() >= (group + 1) * rows, "group column outside the gradients");
    // With 4 rows, group 2 takes elements 8 to 11 and needs a list of at least 12.
    pairs = gradients.subspan(group * rows, rows);
  }
  // The matrix is built outside get_or_fill so that a failure can be returned, with the cell still
  // empty.
  auto binned = data::BinnedIndex::from_dmatrix(params.max_bin, dtrain, pairs, false);
  if (!binned) return fail(std::move(binned.error()));
  cell.get_or_fill([&] { return std::move(*binned); });
  return {};
}

std::vector<TreeResult> build_group_trees(std::span<const TreeTask> tasks,
                                          std::span<PreparedSampler> samplers,
                                          std::span<const GradientPair> group_gradients,
                                          const RoundContext& round) {
  TARNVELDE_ASSERT(samplers.size() == tasks.size(), "one prepared sampler per task");
  const std::size_t rows = round.context.dtrain.n_rows();
  const tree::builder::GroupRound group_round = round.group_round();
  // Each task writes the slot of its own index, so the results keep task order whichever tree
  // finishes first, and no lock is needed.
  std::vector<std::optional<TreeResult>> slots(tasks.size());
  const util::StopSignal& stop = round.context.stop;
  pool::for_each_index(0, tasks.size(), [&](std::size_t i) {
    if (stop.requested()) return;
    const TreeTask& task = tasks[i];
    std::span<const GradientPair> pairs = group_gradients;
    if (round.n_outputs > 1) pairs = group_gradients.subspan(task.group * rows, rows);
    const tree::builder::TreeInputs inputs{pairs, task.rows, round.cell_of(task.group), stop};
    // The sampler is handed over by its task index, so one tree's column draws cannot disturb
    // another's. No reuse state is passed, as this road is not taken with one.
    auto grown = tree::builder::fit_group_tree(
        group_round, tree::builder::GroupTask{task.group, task.parallel_index, task.keep_leaf_rows,
                                 task.leaf_rows_to_margins},
        inputs, samplers[i].sampler, samplers[i].quantization_seed, nullptr);
    slots[i].emplace(TreeResult{std::move(grown.first), std::move(grown.second)});
  });
  // Trees skipped or cut short once the signal was set.
  if (stop.requested()) return {};
  std::vector<TreeResult> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    // The stop check has to come before this assertion, because a skipped task leaves its slot
    // empty.
    TARNVELDE_ASSERT(slot.has_value(), "a tree task produced no tree");
    out.push_back(std::move(*slot));
  }
  return out;
}

Result<std::vector<TreeResult>> grow_tree_tasks(const RoundContext& round,
                                                std::span<const TreeTask> tasks,
                                                std::span<GradientPair> column,
                                                std::vector<GradientPair>& transposed,
                                                tree::builder::ReuseState* reuse, rng::Rng& stream) {
  const config::TrainingParams& params = round.context.params;
  const data::DMatrix& dtrain = round.context.dtrain;
  const std::size_t rows = dtrain.n_rows();
  const std::size_t g = round.n_outputs;

  if (!use_parallel_road(tasks.size(), reuse != nullptr, gradient_sampling(params), params.device,
                         pool::current_num_threads())) {
    SerialTreeTasks state;
    state.tasks = tasks;
    state.round = &round;
    state.column = column;
    state.reuse = reuse;
    state.stream = &stream;
    std::vector<TreeResult> out;
    out.reserve(tasks.size());
    // The signal is polled before each tree. It is read again after the loop because a stop during
    // the last tree may have cut that tree short; the trees grown so far are then dropped.
    while (!round.context.stop.requested()) {
      auto next = next_tree_task(state);
      if (!next) break;
      out.push_back(std::move(*next));
    }
    if (state.error) return fail(std::move(*state.error));
    if (round.context.stop.requested()) return fail(util::stopped_error());
    return out;
  }

  // A constant hessian lets one binned matrix, sketched from output group 0,
  // serve every tree of the run; build it before the trees share it.
  if (approx_constant_hessian(round.updater)) {
    BinnedCell* cell = approx_shared_cell(round.updater);
    if (cell != nullptr && !cell->filled()) {
      const auto pairs = group_column(round.tree_gradients, rows, g, 0, column);
      auto binned = data::BinnedIndex::from_dmatrix(params.max_bin, dtrain, pairs, true);
      if (!binned) return fail(std::move(binned.error()));
      cell->get_or_fill([&] { return std::move(*binned); });
    }
  }

  std::vector<PreparedSampler> samplers;
  samplers.reserve(tasks.size());
  // Drawing here, before the pool starts, fixes which seed goes to which tree. With quantized
  // gradients task i gets draws 2i and 2i + 1 of this loop; without them it gets draw i.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tree::ColumnSampler sampler = make_column_sampler(params, dtrain, stream.next_u64());
    const std::uint64_t quantization_seed = params.use_quantized_grad ? stream.next_u64() : 0;
    samplers.push_back(PreparedSampler{std::move(sampler), quantization_seed});
  }

  std::span<const GradientPair> group_gradients = round.tree_gradients;
  if (g >= 2) {
    // Memory is reserved only while the buffer is empty; later rounds reuse the storage it already
    // has.
    if (transposed.empty()) util::reserve_huge_pages(transposed, rows * g);
    transposed.resize(rows * g);
    transpose_group_gradients(round.tree_gradients, rows, g, transposed, round.context.stop);
    // A stopped transpose leaves part of the buffer unwritten, so it must not reach the binning
    // below.
    if (round.context.stop.requested()) return fail(util::stopped_error());
    group_gradients = transposed;
  }
  // Parallel trees of a group share its cell, so the cells are filled on the calling thread before
  // the trees start.
  for (std::size_t k = 0; k < round.cells.size(); ++k) {
    if (auto filled = init_group_binned_index(*round.cells[k], params, dtrain, group_gradients, g, k);
        !filled)
      return fail(std::move(filled.error()));
  }
  std::vector<TreeResult> trees = build_group_trees(tasks, samplers, group_gradients, round);
  // After a stop build_group_trees returns an empty list, which must become an error and not pass
  // for a round without trees.
  if (round.context.stop.requested()) return fail(util::stopped_error());
  return trees;
}

Error split_gradient_refusal() {
  return Error::invalid_parameter(
      "objective",
      "reduced split gradients require `multi_strategy=multi_output_tree` with more than one output");
}

Status reject_split_gradients(const objective::Objective& objective, std::uint64_t round,
                              std::span<const GradientPair> gradients) {
  // Only the presence of a split gradient matters here; its contents are dropped.
  if (objective.split_gradient(round, gradients)) return fail(split_gradient_refusal());
  return {};
}

}  // namespace tarnvelde::training
