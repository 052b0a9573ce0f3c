/*
 * Runs one boosting round in which each new tree's leaves carry a value for every output.
 * Gradients are computed once, before the first tree, so the parallel trees of a round are all
 * fitted to the same pairs even though margins may change between them. The search pairs, possibly
 * reduced or noised, choose the splits; under a split gradient the exact pairs are handed over
 * separately for the leaves. Row samples, gradient samples and column seeds come from one round
 * stream, so the order of the draws is part of the result.
 */
#include "training/vector_round.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "training/dart.hpp"
#include "training/row_sampling.hpp"
#include "training/sampling.hpp"
#include "training/sglb.hpp"
#include "training/tasks.hpp"
#include "tree/builder/constraints.hpp"
#include "tree/builder/multi/multi_builder.hpp"
#include "tree/linear_fit.hpp"

namespace tarnvelde::training {

using objective::GradientPair;

Status check_split_gradient(const objective::SplitGradient& split, std::size_t n_rows,
                            const config::TrainingParams& params) {
  std::size_t expected = 0;
  // Zero columns count as one in this product, so the error reports n_rows as the expected length
  // rather than 0. The test below still refuses them, even when pairs is empty.
  const bool overflow = __builtin_mul_overflow(n_rows, std::max<std::size_t>(split.n_columns, 1), &expected);
  if (overflow) expected = std::numeric_limits<std::size_t>::max();
  if (split.n_columns == 0 || overflow || split.pairs.size() != expected)
    return fail(Error::dimension_mismatch("split gradient length (n_rows * split n_targets)", expected,
                                          split.pairs.size()));
  if (params.has_monotone_constraint())
    return fail(Error::invalid_parameter("monotone_constraints",
                                         "monotone constraints are not supported with reduced split gradients"));
  return {};
}

std::vector<GradientPair> sampled_leaf_gradients(std::span<const GradientPair> exact, std::size_t n_outputs,
                                                 std::span<const std::uint32_t> rows,
                                                 std::span<const float> ratios) {
  std::vector<GradientPair> out(exact.size(), GradientPair{0.0f, 0.0f});
  const std::size_t n = std::min(rows.size(), ratios.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = static_cast<std::size_t>(rows[i]) * n_outputs;
    TARNVELDE_ASSERT(at + n_outputs <= exact.size(), "a sampled row outside the gradients");
    const float ratio = ratios[i];
    // A ratio of 1 or more copies the pairs unchanged, so a kept row is never scaled down.
    if (ratio >= 1.0f) {
      std::copy_n(exact.begin() + static_cast<std::ptrdiff_t>(at), n_outputs,
                  out.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    // The reciprocal makes up for similar rows left out: a ratio of 0.25 turns the pair (0.5, 1)
    // into (2, 4).
    const float inv = 1.0f / ratio;
    for (std::size_t k = at; k < at + n_outputs; ++k) out[k] = GradientPair{exact[k].grad * inv, exact[k].hess * inv};
  }
  return out;
}

Status vector_leaf_round(TrainContext& context, model::BoostedModel& model,
                         const tree::builder::TreeUpdater& updater, TrainingMargins& margins,
                         const VectorRoundBuffers& buffers, std::uint64_t t) {
  const config::TrainingParams& params = context.params;
  const data::DMatrix& dtrain = context.dtrain;
  const objective::Objective& objective = *context.objective;
  const std::size_t n_outputs = objective.n_outputs();
  const std::size_t rows = dtrain.n_rows();
  const auto* hist = std::get_if<tree::builder::TreeUpdater::Hist>(&updater.variant());
  TARNVELDE_ASSERT(hist != nullptr, "the vector-leaf round needs the histogram updater");

  // This call comes first because it fills buffers.gradients, which the exact view and the split
  // gradient read, and yields the stream and the DART drops used below.
  RoundGradients rg = round_gradients(context, model, t, margins.train, buffers.gradients);
  const std::span<const GradientPair> exact = buffers.gradients;
  std::optional<objective::SplitGradient> split = objective.split_gradient(t, exact);
  if (split) {
    if (auto ok = check_split_gradient(*split, rows, params); !ok) return ok;
  }
  const float weight = rg.drops ? dart_new_tree_weight(params.eta, rg.drops->k) : 1.0f;

  // The search pairs: the split gradient or the exact gradients, with
  // Langevin noise when the run has it.
  std::span<const GradientPair> search = split ? std::span<const GradientPair>(split->pairs) : exact;
  const std::size_t search_width = split ? split->n_columns : n_outputs;
  if (context.sglb) {
    // The noise goes into a separate buffer, so exact keeps the noise-free gradients that the leaf
    // step reads later.
    sglb_gradient_noise(context.sglb->noise_scale, context.sglb->seed, search, t, buffers.noisy);
    search = buffers.noisy;
  }

  const auto samples = sample_rows_for_round(params, false, row_sampling_inputs(context), rows, rg.stream);
  const bool sampling = gradient_sampling(params);
  const std::size_t n_parallel = static_cast<std::size_t>(params.num_parallel_tree);
  for (std::size_t p = 0; p < n_parallel; ++p) {
    std::span<const std::uint32_t> tree_rows = buffers.all_rows;
    // Trees share the samples in turn when there are fewer samples than trees: with 2 samples,
    // trees 0 to 3 use samples 0, 1, 0, 1.
    if (samples && !samples->empty()) tree_rows = (*samples)[p % samples->size()];
    std::span<const GradientPair> tree_search = search;
    std::optional<std::span<const GradientPair>> leaf;
    if (split) leaf = exact;

    // Both owners are declared outside the branch because tree_rows, tree_search and leaf become
    // views into them and must stay valid through growth and the Langevin step.
    std::optional<GradientSample> sample;
    std::vector<GradientPair> sampled_leaf;
    if (sampling) {
      auto drawn = gradient_based_sample(search, search_width, params.subsample, rg.stream);
      if (!drawn) return fail(std::move(drawn.error()));
      sample = std::move(*drawn);
      if (sample) {
        tree_rows = sample->rows;
        tree_search = sample->gradients;
        if (split) {
          sampled_leaf = sampled_leaf_gradients(exact, n_outputs, sample->rows, sample->ratios);
          leaf = std::span<const GradientPair>(sampled_leaf);
        }
      }
    }

    // The seed is drawn after this tree's gradient sample; swapping the two draws would change the
    // rows and columns of this tree and of those after it.
    tree::ColumnSampler sampler = make_column_sampler(params, dtrain, rg.stream.next_u64());
    const tree::builder::SplitConstraints constraints = tree::builder::SplitConstraints::from_params(params);
    const tree::builder::multi::MultiGradients gradients{tree_search, search_width, leaf, n_outputs};
    auto grown = tree::builder::multi::MultiTreeBuilder::grow(constraints, hist->binned, gradients, tree_rows,
                                                              sampler, context.stop);
    tree::RegTree& tree = grown.first;
    const std::vector<tree::builder::LeafRows>& leaf_rows = grown.second;

    if (context.sglb) {
      // The leaves are computed with the exact gradients over the rows this tree grew on, before
      // scaling, so that eta and the parallel tree count apply to the final values.
      const SglbLeafContext leaf_context{dtrain, exact, tree_rows, leaf_rows, n_outputs, t, 0};
      sglb_leaf_values(*context.sglb, tree, true, 0, leaf_context);
    }
    tree::scale_tree_output(tree, params.eta, params.num_parallel_tree);

    if (!rg.drops) {
      std::span<const tree::builder::LeafRows> by_leaf;
      // The leaf row lists cover only the rows the tree was grown on. They are passed on just when
      // no gradient sampling ran and the row count is the full one; otherwise the span stays
      // empty.
      if (tree_rows.size() == rows && !sampling) by_leaf = leaf_rows;
      add_tree_to_margins(margins, tree, true, 0, by_leaf);
    }
    model.push_tree(std::move(tree), weight);
  }
  // With dropped trees the loop leaves the margins alone, and they are brought up to date here,
  // once all new trees are in the model.
  if (rg.drops) dart_normalize(model, params.eta, *rg.drops, margins);
  return {};
}

}  // namespace tarnvelde::training
