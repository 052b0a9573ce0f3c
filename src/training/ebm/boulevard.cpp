/*
 * Grows a round's trees from gradients taken once at a fixed point, so no term sees what another
 * term fitted in the same round. Randomness comes first: the calling thread draws the row samples
 * and then the tree seeds, before any parallel work. Growing and centring then run per term, each
 * job filling its own slots, and the outputs are summed over rows in term order. Evaluation sums,
 * the tree list and the training sum are updated last, on the calling thread.
 */
#include "training/ebm/boulevard.hpp"

#include <algorithm>
#include <optional>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "training/row_sampling.hpp"
#include "training/tasks.hpp"

namespace tarnvelde::training::ebm {

namespace {

// Rows per task of the round accumulator.
constexpr std::size_t kAccumulateChunkRows = 16384;

}  // namespace

std::vector<float> fit_boulevard_ebm_stage(const BoulevardEbmRound& round, std::span<const double> offsets,
                                           rng::Rng& rng) {
  const ClassicContext& ctx = round.ctx;
  const config::TrainingParams& params = ctx.params;
  const data::DMatrix& dtrain = ctx.dtrain;
  const std::size_t n_rows = dtrain.n_rows();
  // If the two lengths differ, margins cover only the shorter one.
  const std::size_t d = std::min(offsets.size(), round.base.size());
  std::vector<float> margins(d);
  for (std::size_t j = 0; j < d; ++j) margins[j] = static_cast<float>(round.base[j] + offsets[j]);
  const std::vector<objective::GradientPair> gradients = term_gradients(ctx, margins, round.gradient_round);

  const std::size_t n = round.terms.size();
  // Without a draw every term's sample is all rows: one list for all.
  const bool every_row = draws_every_row(params);
  // With no terms the list is empty, so nothing is drawn from the stream.
  std::vector<std::vector<std::uint32_t>> samples(every_row ? std::min<std::size_t>(n, 1) : n);
  for (std::vector<std::uint32_t>& s : samples)
    s = draw_row_sample(static_cast<std::uint32_t>(n_rows), params, ctx.labels, ctx.positive_labels, rng);
  auto sample_of = [&](std::size_t k) -> const std::vector<std::uint32_t>& {
    error::check_index(every_row ? 0 : k, samples.size());
    return samples[every_row ? 0 : k];
  };
  // Seeds follow all the samples in the stream; drawing them inside the jobs would tie each tree
  // to thread timing.
  std::vector<std::uint64_t> seeds(n);
  for (std::size_t k = 0; k < n; ++k) seeds[k] = rng.next_u64();

  // The shared bins are filled here from the full gradients, before the jobs that grow trees at
  // the same time.
  if (n > 0 && approx_constant_hessian(ctx.updater)) {
    if (tree::builder::BinnedCell* cell = approx_shared_cell(ctx.updater); cell != nullptr && !cell->filled()) {
      cell->get_or_fill([&] {
        auto binned = data::BinnedIndex::from_dmatrix(params.max_bin, dtrain, gradients, true);
        TARNVELDE_ASSERT(binned.has_value(), "binning a training set that passed its checks failed");
        return std::move(*binned);
      });
    }
  }

  // Each term's job grows its tree and centres it: the shift comes from the
  // tree's own outputs on the training rows, summed in row order.
  std::vector<std::optional<tree::RegTree>> grown(n);
  std::vector<std::optional<TermTreeReader>> readers(n);
  std::vector<std::vector<float>> walked(n);  // outputs of trees without a reader
  auto fit_term = [&](std::size_t k) {
    error::check_index(k, seeds.size());
    const TermTreeExtras extras{k < round.hist_pools.size() ? round.hist_pools[k] : nullptr};
    grown[k].emplace(fit_term_tree(params, dtrain, ctx.updater, gradients, sample_of(k), round.terms[k].features,
                                   seeds[k], extras));
    tree::RegTree& tree = *grown[k];
    std::vector<float>& p = walked[k];
    p.resize(n_rows);
    term_tree_outputs(ctx.outputs, tree, dtrain, p);
    // Negative zero is the exact identity of addition: starting from +0.0 would turn a sum of only
    // -0.0 outputs into +0.0.
    double sum = -0.0;
    for (const float v : p) sum += static_cast<double>(v);
    // The shift is minus the mean over all training rows, not just the sampled ones: outputs 1, 2
    // and 6 sum to 9, so every leaf moves by -3 and the rows give -2, -1 and 3.
    const float shift = static_cast<float>((-sum) / static_cast<double>(n_rows));
    for (tree::Node& node : tree.nodes)
      if (node.is_leaf()) node.leaf_value += shift;
    // Taken after the shift, so the reader sees the centred leaves.
    readers[k] = ctx.outputs != nullptr ? ctx.outputs->reader(tree) : std::nullopt;
    if (readers[k]) {
      // Swapping with an empty vector releases the memory, which clear() would keep.
      std::vector<float>().swap(p);
    } else {
      // The buffer still holds the outputs from before the shift, so they are computed again.
      term_tree_outputs(nullptr, tree, dtrain, p);
    }
  };
  const std::size_t threads = pool::current_num_threads();
  if (params.device == config::Device::Cpu && n >= 2 && threads >= 2) {
    // With a term per worker or more, each term's work stays on its worker.
    const bool serial_terms = n >= threads;
    pool::for_each_index(0, n, [&](std::size_t k) {
      if (serial_terms) {
        const pool::SerialScope serial;
        fit_term(k);
      } else {
        fit_term(k);
      }
    });
  } else {
    for (std::size_t k = 0; k < n; ++k) fit_term(k);
  }

  // The centred outputs into the round accumulator, term after term for
  // every row.
  std::vector<double> acc(n_rows, 0.0);
  // Chunks cover disjoint rows and each row adds its terms in the same order, so the chunking does
  // not change the rounding.
  auto accumulate = [&](std::size_t lo, std::size_t hi) {
    std::vector<float> buf(hi - lo);
    for (std::size_t k = 0; k < n; ++k) {
      const float* out = nullptr;
      if (readers[k]) {
        readers[k]->predict(lo, hi, buf.data());
        out = buf.data();
      } else {
        out = walked[k].data() + lo;
      }
      for (std::size_t j = lo; j < hi; ++j) acc[j] += static_cast<double>(out[j - lo]);
    }
  };
  if (n_rows >= 2 * kAccumulateChunkRows && threads >= 2) {
    pool::for_each_chunk(0, n_rows, kAccumulateChunkRows, accumulate);
  } else {
    accumulate(0, n_rows);
  }
  const std::size_t n_sets = std::min(round.eval_sums.size(), round.eval_sets.size());
  for (std::size_t k = 0; k < n; ++k) {
    tree::RegTree& tree = *grown[k];
    for (std::size_t l = 0; l < n_sets; ++l) {
      const std::vector<float> e = tree.predict_rows(*round.eval_sets[l].matrix);
      std::vector<double>& sums = round.eval_sums[l];
      for (std::size_t j = 0; j < std::min(sums.size(), e.size()); ++j) sums[j] += static_cast<double>(e[j]);
    }
    // The reader is dropped before its tree is moved away.
    readers[k].reset();
    round.trees.push_back(TermTree{std::move(tree), round.counter, round.terms[k].id});
  }
  // The running sum takes the double values; only the returned copy is rounded to float.
  for (std::size_t j = 0; j < std::min(round.train_sum.size(), acc.size()); ++j) round.train_sum[j] += acc[j];
  std::vector<float> out(acc.size());
  for (std::size_t j = 0; j < acc.size(); ++j) out[j] = static_cast<float>(acc[j]);
  return out;
}

}  // namespace tarnvelde::training::ebm
