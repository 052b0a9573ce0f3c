/*
 * Fits the trees of one averaging round and returns their unscaled outputs on the training rows.
 * Offsets become margins and then gradient pairs; row samples and column seeds are drawn from the
 * round's generator before growth starts, so growing trees in parallel cannot change the draws.
 * Each grown tree hands back the rows of its leaves where the updater provides them, which spares
 * most of the tree walks when outputs are computed. Evaluation sums and the model are updated
 * last, in tree order, on one thread of control.
 */
#include "training/boulevard/round.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "training/row_sampling.hpp"
#include "training/tasks.hpp"

namespace tarnvelde::training::boulevard {

using objective::GradientPair;

namespace {

// Rows per piece of the parallel output passes, and per chunk of the
// margin pass.
constexpr std::size_t kOutputPieceRows = 1024;
constexpr std::size_t kOutputChunkRows = 4096;

}  // namespace

tree::RegTree fit_boulevard_tree(const BoulevardRoundContext& context, const BoulevardTreeInputs& inputs,
                                 std::size_t t, tree::ColumnSampler& sampler, tree::builder::ReuseState* reuse,
                                 std::vector<tree::builder::LeafRows>* leaf_rows) {
  error::check_index(t, inputs.gradients.size());
  error::check_index(t, inputs.rows.size());
  const tree::builder::TreeInputs tree_inputs{inputs.gradients[t], inputs.rows[t], nullptr};
  // Leaf rows are requested only when the caller wants them and the updater is not approx.
  // Otherwise the output below is emptied, which sends raw_tree_outputs down its full prediction
  // path.
  const bool keep = leaf_rows != nullptr && updater_kind(context.updater) != UpdaterKind::Approx;
  auto grown = context.updater.grow(context.params, context.dtrain, tree_inputs, sampler, reuse, 0, keep);
  if (leaf_rows != nullptr) *leaf_rows = keep ? std::move(grown.second) : std::vector<tree::builder::LeafRows>{};
  return std::move(grown.first);
}

std::vector<float> raw_tree_outputs(const tree::RegTree& tree, const data::DMatrix& matrix,
                                    std::span<const tree::builder::LeafRows> leaf_rows) {
  if (leaf_rows.empty()) return tree.predict_rows(matrix);
  const std::size_t rows = matrix.n_rows();
  std::size_t n_covered = 0;
  for (const tree::builder::LeafRows& leaf : leaf_rows) n_covered += leaf.rows.size();
  // Because leaves are disjoint, equal counts mean full coverage. With 10 rows, leaves of 4 and 6
  // need no flags, while leaves of 4 and 3 leave 3 rows to walk the tree, as happens when rows
  // were sampled out.
  const bool all = n_covered == rows;
  std::vector<float> out(rows);
  // Bytes, not vector<bool>: leaves are written concurrently, and packed bits of different rows
  // would share a word and race.
  std::vector<std::uint8_t> covered(all ? 0 : rows, 0);
  // Leaves hold disjoint rows: each writes its own entries.
  pool::for_each_index(0, leaf_rows.size(), [&](std::size_t k) {
    const tree::builder::LeafRows& leaf = leaf_rows[k];
    error::check_index(leaf.node_id, tree.nodes.size());
    const float v = tree.nodes[leaf.node_id].leaf_value;
    for (const std::uint32_t r : leaf.rows) {
      error::check_index(r, rows);
      out[r] = v;
      if (!all) covered[r] = 1;
    }
  });
  if (!all) {
    pool::for_range(0, rows, kOutputPieceRows, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        if (!covered[r]) out[r] = tree.predict_row(matrix, r);
      }
    });
  }
  return out;
}

std::vector<std::vector<float>> fit_boulevard_round(const BoulevardRoundContext& context,
                                                    const BoulevardRoundSpec& spec) {
  const config::TrainingParams& params = context.params;
  const data::DMatrix& dtrain = context.dtrain;
  const std::size_t rows = dtrain.n_rows();
  const std::size_t k = spec.offsets.size();
  const double intercept = static_cast<double>(context.intercept);

  // 1. Gradients at f32(offset + intercept).
  BoulevardRoundBuffers own_buffers;
  BoulevardRoundBuffers& buffers = context.buffers != nullptr ? *context.buffers : own_buffers;
  // Grows but never shrinks, so buffers kept from a larger round stay allocated; the span below
  // exposes just the first k.
  if (buffers.gradients.size() < k) buffers.gradients.resize(k);
  std::span<std::vector<GradientPair>> gradients = std::span(buffers.gradients).first(k);
  std::vector<float>& margins = buffers.margins;
  margins.resize(rows);
  for (std::size_t t = 0; t < k; ++t) {
    const std::vector<double>& offsets = spec.offsets[t];
    TARNVELDE_ASSERT(offsets.size() == rows, "one offset per fitting row");
    std::vector<GradientPair>& pairs = gradients[t];
    // Kept buffers still hold the previous round's pairs, so the chunk loop resets them before the
    // objective sees them.
    pairs.resize(rows);
    pool::for_each_chunk(0, rows, kOutputChunkRows, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        margins[i] = static_cast<float>(offsets[i] + intercept);
        pairs[i] = GradientPair{0.0f, 0.0f};
      }
    });
    // Must run before the next tree's pass, which overwrites the single margin buffer shared by
    // all k trees.
    context.objective.gradient_info(margins, context.info, pairs);
  }
  // 2-3. Every tree's row sample, then every tree's column seed.
  std::vector<std::vector<std::uint32_t>> samples(k);
  for (std::size_t t = 0; t < k; ++t) {
    // For k = 2 the generator serves sample 0, sample 1, seed 0, seed 1. Merging this loop with
    // the sampler loop would change the trees a given seed produces.
    samples[t] = draw_row_sample(static_cast<std::uint32_t>(rows), params, context.labels, context.positive_labels,
                                 spec.rng);
  }
  std::vector<tree::ColumnSampler> samplers;
  samplers.reserve(k);
  for (std::size_t t = 0; t < k; ++t) samplers.push_back(make_column_sampler(params, dtrain, spec.rng.next_u64()));

  // 4. The run-wide binned matrix of the approx updater, from the first
  // tree's pairs, before any tree grows.
  if (k > 0 && approx_constant_hessian(context.updater)) {
    tree::builder::BinnedCell* cell = approx_shared_cell(context.updater);
    // The cell is filled once and later rounds skip the binning. Doing it here also means parallel
    // trees find it ready instead of competing to fill it.
    if (cell != nullptr && !cell->filled()) {
      auto binned = data::BinnedIndex::from_dmatrix(params.max_bin, dtrain, gradients[0], true);
      TARNVELDE_ASSERT(binned.has_value(), "binning a training set that passed its checks failed");
      cell->get_or_fill([&] { return std::move(*binned); });
    }
  }

  // 5. Growth.
  const BoulevardTreeInputs inputs{std::span<const std::vector<GradientPair>>(gradients.data(), k), samples};
  // Optional slots let each task construct its tree in place at its own index, whatever order the
  // tasks finish in.
  std::vector<std::optional<tree::RegTree>> grown(k);
  std::vector<std::vector<tree::builder::LeafRows>> leaf_rows(k);
  // A reuse state is handed from tree to tree, so its presence forces the sequential branch, as do
  // a non-CPU device, a single tree or a single thread.
  if (k >= 2 && context.reuse == nullptr && params.device == config::Device::Cpu &&
      pool::current_num_threads() >= 2) {
    pool::for_each_index(0, k, [&](std::size_t t) {
      grown[t].emplace(fit_boulevard_tree(context, inputs, t, samplers[t], nullptr, &leaf_rows[t]));
    });
  } else {
    for (std::size_t t = 0; t < k; ++t)
      grown[t].emplace(fit_boulevard_tree(context, inputs, t, samplers[t], context.reuse, &leaf_rows[t]));
  }

  // 6. In tree order: raw outputs, evaluation sums, the model.
  std::vector<std::vector<float>> outputs;
  outputs.reserve(k);
  const std::size_t n_sets = std::min(context.eval_sums.size(), context.eval_sets.size());
  for (std::size_t t = 0; t < k; ++t) {
    tree::RegTree& tree = *grown[t];
    // Outputs and evaluation sums read the tree, so both must precede the move into the model at
    // the end of this iteration.
    outputs.push_back(raw_tree_outputs(tree, dtrain, leaf_rows[t]));
    // Frees this tree's row lists now rather than holding all k until the round ends.
    leaf_rows[t] = {};
    for (std::size_t l = 0; l < n_sets; ++l) {
      const std::vector<float> raw = tree.predict_rows(*context.eval_sets[l].matrix);
      std::vector<double>& sums = context.eval_sums[l];
      const std::size_t n = std::min(sums.size(), raw.size());
      // Sums take raw leaf values; learning rate and averaging are left to the caller.
      for (std::size_t i = 0; i < n; ++i) sums[i] += static_cast<double>(raw[i]);
    }
    context.model.push_tree(std::move(tree), 1.0f);
  }
  return outputs;
}

}  // namespace tarnvelde::training::boulevard
