/*
 * Runs the boosting loop for gbtree models, whether it grows new trees or refreshes old ones.
 * `boost_gbtree` prepares the updater or the list of old trees, the margins, the evaluation state
 * and the shared buffers, then lets each round compute gradients from the margins, add its trees
 * to the model and bring the margins up to date. Because every round starts from the margins the
 * last one left, model and margins have to change together. Model shrinkage scales the margins
 * during the loop and is folded into the stored weights and intercepts at the end.
 */
#include "training/round.hpp"

#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/ghist.hpp"
#include "data/rows.hpp"
#include "error/internal.hpp"
#include "model/shrinkage.hpp"
#include "training/dart.hpp"
#include "training/margins.hpp"
#include "training/refresh.hpp"
#include "training/row_sampling.hpp"
#include "training/sampling.hpp"
#include "training/sglb.hpp"
#include "training/tasks.hpp"
#include "training/vector_round.hpp"
#include "tree/builder/reuse.hpp"
#include "tree/builder/tree_updater.hpp"
#include "util/page_map.hpp"
#include "util/stop.hpp"

namespace tarnvelde::training {

using objective::GradientPair;
using tree::builder::BinnedCell;
using tree::builder::TreeUpdater;

// Factor applied to everything learnt before `round`. A decreasing rate of 0.5 gives 0.75 at round
// 2; the constant mode with rate 0.1 and eta 0.3 gives 0.97 at every later round. Round 0 returns
// early, which also keeps the division away from zero.
double shrink_factor(const ModelShrinkSettings& settings, std::uint64_t round) noexcept {
  if (round == 0) return 1.0;
  if (settings.mode == config::ShrinkMode::Decreasing)
    return 1.0 - settings.rate / static_cast<double>(round);
  return 1.0 - settings.rate * settings.eta;
}

namespace {

// The run state every round of the loop shares.
struct RunBuffers {
  std::vector<GradientPair> gradients;  // rows x n_outputs, row-major
  std::vector<GradientPair> column;     // one pair per row; empty with one output
  std::vector<std::uint32_t> all_rows;  // 0 .. rows - 1
  std::vector<GradientPair> noisy;      // Langevin copy of the gradients
  std::vector<GradientPair> transposed; // group-major copy (parallel road)
};

// Continued training with approx, a constant hessian and gradient-based
// sampling: bin the data as round 0 of a fresh run would, from the gradients
// at the starting margins, before the first new tree fills the shared cell.
Status continued_training_binning(const TrainContext& context, const model::BoostedModel& model,
                                  const TreeUpdater& updater, RunBuffers& buffers,
                                  std::size_t n_outputs) {
  const config::TrainingParams& params = context.params;
  const data::DMatrix& dtrain = context.dtrain;
  const std::size_t rows = dtrain.n_rows();
  const std::vector<float> start = model.accumulate_margins(data::RowSource::of(dtrain), 0, 0);
  context.objective->gradient_info(start, context.info, buffers.gradients);
  std::span<const GradientPair> column = buffers.gradients;
  if (n_outputs > 1) {
    // Takes output 0 of each row, so with several outputs the bins are derived from the first
    // one's gradients.
    for (std::size_t r = 0; r < rows; ++r) buffers.column[r] = buffers.gradients[r * n_outputs];
    column = std::span<const GradientPair>(buffers.column).first(rows);
  }
  // Uses the stream of round 0, not of the round about to run, to draw the sample a fresh run
  // would draw.
  rng::Rng stream = round_stream(params, 0);
  auto sample = gradient_based_sample(column, 1, params.subsample, stream);
  if (!sample) return fail(std::move(sample.error()));
  BinnedCell* cell = approx_shared_cell(updater);
  // An updater without a shared cell, or with one already filled, needs no binning; the sampling
  // above then has no lasting effect here.
  if (cell != nullptr && !cell->filled()) {
    // Without a sample the full column supplies the pairs.
    const std::span<const GradientPair> pairs =
        *sample ? std::span<const GradientPair>((*sample)->gradients) : column;
    auto binned = data::BinnedIndex::from_dmatrix(params.max_bin, dtrain, pairs, true);
    if (!binned) return fail(std::move(binned.error()));
    cell->get_or_fill([&] { return std::move(*binned); });
  }
  return {};
}

// One tree per output group and parallel index.
Status one_tree_per_output_round(TrainContext& context, model::BoostedModel& model,
                                 const TreeUpdater& updater, tree::builder::ReuseState* reuse,
                                 TrainingMargins& margins, RunBuffers& buffers,
                                 bool no_zero_weight_rows, std::uint64_t t) {
  const config::TrainingParams& params = context.params;
  const objective::Objective& objective = *context.objective;
  const std::size_t g = objective.n_outputs();
  const std::size_t p = static_cast<std::size_t>(params.num_parallel_tree);
  const std::size_t rows = context.dtrain.n_rows();

  // Overwrites `buffers.gradients` and returns the round's random stream and, for DART, the
  // dropped trees. The same stream is later handed to row sampling and then to tree growth, so
  // swapping those steps would change the random draws.
  RoundGradients rg = round_gradients(context, model, t, margins.train, buffers.gradients);
  if (auto refused = reject_split_gradients(objective, t, buffers.gradients); !refused)
    return refused;
  // With dropped trees the weight depends on how many were dropped; otherwise new trees count in
  // full.
  const float weight = rg.drops ? dart_new_tree_weight(params.eta, rg.drops->k) : 1.0f;

  std::span<const GradientPair> tree_gradients = buffers.gradients;
  if (context.sglb) {
    sglb_gradient_noise(context.sglb->noise_scale, context.sglb->seed, buffers.gradients, t,
                        buffers.noisy);
    // The noise goes to a copy, because tree growth below receives both the noisy and the original
    // gradients.
    tree_gradients = buffers.noisy;
  }

  const UpdaterKind kind = updater_kind(updater);
  const auto samples = sample_rows_for_round(params, kind == UpdaterKind::Approx,
                                             row_sampling_inputs(context), rows, rg.stream);

  // One cell per output group, made just for approx with two or more parallel trees and a hessian
  // that is not constant; in the other cases the list stays empty. The cells live until the round
  // ends, past the growth that uses them.
  std::vector<std::unique_ptr<BinnedCell>> cells;
  if (kind == UpdaterKind::Approx && p >= 2 && !approx_constant_hessian(updater)) {
    cells.reserve(g);
    for (std::size_t k = 0; k < g; ++k) cells.push_back(std::make_unique<BinnedCell>());
  }

  const TaskFlagInputs flag_inputs{kind,
                                   params.linear_tree.has_value(),
                                   no_zero_weight_rows,
                                   rg.drops.has_value(),
                                   gradient_sampling(params),
                                   context.sglb.has_value()};
  std::vector<TreeTask> tasks(g * p);
  // The position in `tasks` fixes the tree order in the model: with 3 outputs and 2 parallel
  // trees, task 3 is group 1, parallel index 1. `refresh_round` relies on the same layout.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    TreeTask& task = tasks[i];
    task.group = i / p;
    task.parallel_index = i % p;
    if (samples && !samples->empty()) {
      // The modulo lets a single sample serve all parallel trees. Trees of different outputs with
      // the same parallel index get the same rows.
      task.rows = (*samples)[task.parallel_index % samples->size()];
    } else {
      task.rows = buffers.all_rows;
    }
    set_task_flags(task, flag_inputs, rows);
  }

  const RoundContext round{context, updater, tree_gradients, buffers.gradients, cells, g, t};
  auto trees = grow_tree_tasks(round, tasks, buffers.column, buffers.transposed, reuse, rg.stream);
  if (!trees) return fail(std::move(trees.error()));

  for (std::size_t i = 0; i < trees->size(); ++i) {
    TreeResult& result = (*trees)[i];
    // With dropped trees the margins are left alone here, and `dart_normalize` settles them once
    // all new trees are in the model.
    if (!rg.drops) {
      std::span<const tree::builder::LeafRows> leaf_rows;
      // When the flag is off the span stays empty, and the leaf rows in the result are not used
      // for the margins.
      if (tasks[i].update_from_leaf_rows) leaf_rows = result.leaf_rows;
      add_tree_to_margins(margins, result.tree, false, tasks[i].group, leaf_rows);
    }
    model.push_tree(std::move(result.tree), weight);
  }
  if (rg.drops) dart_normalize(model, params.eta, *rg.drops, margins);
  return {};
}

}  // namespace

// Takes the model by value, so a failure returns an error and the partly trained model is
// discarded. Without an error the model goes to `finish_training` together with the evaluation
// state.
Result<TrainResult> boost_gbtree(model::BoostedModel model, TrainContext& context,
                                 EvalState eval_state) {
  const config::TrainingParams& params = context.params;
  const data::DMatrix& dtrain = context.dtrain;
  const std::size_t rows = dtrain.n_rows();

  // Set-up.
  const std::size_t n_outputs = context.objective->n_outputs();
  std::optional<TreeUpdater> updater;
  std::vector<tree::RegTree> refresh_list;
  const bool refresh = params.process_type.is_update();
  if (!refresh) {
    // Only the vector-leaf growth reads the hist index's row-major ids in
    // global form.
    const data::RowIdForm row_ids = params.multi_strategy == config::MultiStrategy::MultiOutputTree
                                        ? data::RowIdForm::Global
                                        : data::RowIdForm::LocalWhenFits;
    auto made = TreeUpdater::create(params, dtrain, *context.objective, row_ids, context.stop);
    if (!made) return fail(std::move(made.error()));
    updater.emplace(std::move(*made));
  } else {
    // Taking the trees out makes the model look new: `first_round` becomes 0 and the margins below
    // start without the old trees, which return one by one as they are refreshed. The explicit
    // clear is needed because a moved-from vector has no guaranteed content.
    model.tree_weights.reset();
    refresh_list = std::move(model.trees_mut());
    model.trees_mut().clear();
  }
  const std::uint64_t per_round = model.trees_per_round();
  // Continued training numbers its rounds after the existing ones: 20 trees at 2 per round make
  // the first new round 10.
  const std::uint64_t first_round = per_round == 0 ? 0 : model.trees().size() / per_round;
  // Built from the trees already present, so continued training carries on with the features and
  // thresholds they use.
  std::optional<tree::builder::ReuseState> reuse = tree::builder::ReuseState::from_trees(
      params.toad_penalty_feature, params.toad_penalty_threshold, dtrain.n_cols(), model.trees());
  TrainingMargins margins = init_model_margins(model, dtrain, context.evals);
  auto setup = setup_evaluation(context);
  if (!setup) return fail(std::move(setup.error()));
  eval_state.init(std::move(*setup), context.early_stopping_rounds.value_or(0), first_round);

  RunBuffers buffers;
  // The size goes through a checked helper because rows times outputs times pair size could
  // overflow.
  const std::size_t pairs = config::checked_buffer_size(rows, n_outputs, sizeof(GradientPair));
  // Reserving comes first so that the assignment fills the memory already set aside.
  util::reserve_huge_pages(buffers.gradients, pairs);
  buffers.gradients.assign(pairs, GradientPair{0.0f, 0.0f});
  if (n_outputs >= 2) {
    util::reserve_huge_pages(buffers.column, rows);
    buffers.column.assign(rows, GradientPair{0.0f, 0.0f});
  }
  util::reserve_huge_pages(buffers.all_rows, rows);
  buffers.all_rows.resize(rows);
  std::iota(buffers.all_rows.begin(), buffers.all_rows.end(), std::uint32_t{0});

  // The refresh test must stay in front: a refresh has no updater, and the later conditions
  // dereference it.
  if (!refresh && first_round >= 1 && updater_kind(*updater) == UpdaterKind::Approx &&
      approx_constant_hessian(*updater) && gradient_sampling(params)) {
    if (auto binned = continued_training_binning(context, model, *updater, buffers, n_outputs);
        !binned)
      return fail(std::move(binned.error()));
  }
  const bool vector_leaf =
      params.multi_strategy == config::MultiStrategy::MultiOutputTree && n_outputs >= 2;
  // Copied before the loop, as the shrinkage record at the end needs the unshrunk intercepts while
  // `base_score` is replaced by the folded ones.
  const std::vector<float> intercepts = model.base_score;
  const bool no_zero_weight_rows = no_zero_weight(dtrain);
  std::vector<double> shrink_factors;
  // Set-up can be long and was given the stop signal too, so a stop raised there ends the run
  // before any round starts.
  if (context.stop.requested()) return fail(util::stopped_error());

  // Rounds.
  for (std::uint64_t m = 0; m < context.num_boost_round; ++m) {
    const std::uint64_t t = first_round + m;
    if (context.shrink) {
      const double f = shrink_factor(*context.shrink, t);
      if (!(f == 1.0)) {
        // Must happen before the round's gradients, which have to see the shrunken predictions.
        // Training and evaluation margins are scaled alike; the trees in the model keep their
        // weights until the fold at the end.
        scale_margins(margins.train, n_outputs, f);
        for (std::vector<float>& e : margins.evals) scale_margins(e, n_outputs, f);
      }
      // Recorded even when it is 1.0, so the list keeps one entry per round run.
      shrink_factors.push_back(f);
    }
    if (refresh) {
      if (auto done = refresh_round(context, model, refresh_list, params.process_type.refresh_leaf, t,
                                    margins, buffers.gradients, buffers.column);
          !done)
        return fail(std::move(done.error()));
    } else if (vector_leaf && updater_kind(*updater) == UpdaterKind::Hist) {
      const VectorRoundBuffers round_buffers{buffers.gradients, buffers.all_rows, buffers.noisy};
      if (auto done = vector_leaf_round(context, model, *updater, margins, round_buffers, t); !done)
        return fail(std::move(done.error()));
    } else {
      if (auto done = one_tree_per_output_round(context, model, *updater,
                                                reuse ? &*reuse : nullptr, margins, buffers,
                                                no_zero_weight_rows, t);
          !done)
        return fail(std::move(done.error()));
    }
    // A round whose trees were cut short by the stop signal ends the run.
    if (context.stop.requested()) return fail(util::stopped_error());
    // Early stopping leaves the loop normally, so the shrinkage fold below still runs on the
    // rounds done so far.
    if (eval_state.after_round(t, margins.evals)) break;
  }

  // The shrinkage record: the factors folded into the tree weights and the
  // intercepts, so the stored model predicts without replaying the rounds.
  if (context.shrink) {
    const std::uint64_t tpr = model.trees_per_round();
    // Counted from the trees in the model, not from `num_boost_round`, because the loop may have
    // ended early.
    const std::uint64_t rounds = tpr == 0 ? 0 : model.trees().size() / tpr;
    model::Shrinkage record{std::move(shrink_factors), intercepts};
    model::Shrinkage::Folded folded =
        record.effective_weights(static_cast<std::size_t>(rounds), static_cast<std::size_t>(tpr == 0 ? 1 : tpr));
    // No weights from the fold means the model stores none at all, rather than an empty list.
    if (folded.weights.empty()) {
      model.tree_weights.reset();
    } else {
      model.tree_weights = std::move(folded.weights);
    }
    model.base_score = std::move(folded.intercepts);
    // Moved in last, after the folded values have been computed from it.
    model.shrinkage = std::move(record);
  }
  return finish_training(std::move(eval_state), std::move(model));
}

}  // namespace tarnvelde::training
