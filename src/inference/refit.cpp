#include "inference/refit.hpp"

#include <cmath>
#include <utility>

#include "data/alloc.hpp"
#include "error/internal.hpp"
#include "inference/data_checks.hpp"
#include "training/boulevard/state.hpp"

namespace tarnvelde::inference {

namespace {

using training::boulevard::BoulevardState;

// What a refitted round reads.
struct RefitContext {
  std::uint64_t chains = 1;
  std::size_t n = 0;
  double subsample = 1.0;
  double reg_lambda = 0.0;
  std::vector<tree::RegTree>& trees;
  std::span<const std::uint32_t> leaves;  // n x trees
  std::span<const float> labels;
  float intercept = 0.0f;
};

// Refits the trees of one call (one per offset vector); returns each tree's
// new outputs on the rows.
std::vector<std::vector<float>> refit_round(const RefitContext& c, std::span<const std::vector<double>> offsets,
                                            rng::Rng& rng, std::uint64_t round, std::uint64_t first_tree) {
  const std::size_t t_count = c.trees.size();
  std::vector<std::vector<float>> outputs;
  outputs.reserve(offsets.size());
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    const std::vector<std::uint8_t> mask = refit_row_mask(c.n, c.subsample, rng);
    const std::size_t d = static_cast<std::size_t>(first_tree + k + round * c.chains);
    TARNVELDE_ASSERT(d < t_count, "refit: tree index beyond the model");
    tree::RegTree& t = c.trees[d];
    std::vector<double> sums(t.nodes.size(), 0.0);
    std::vector<std::uint64_t> counts(t.nodes.size(), 0);
    const double base = c.intercept;
    for (std::size_t i = 0; i < c.n; ++i) {
      if (!mask[i]) continue;
      const std::uint32_t leaf = c.leaves[i * t_count + d];
      sums[leaf] += (static_cast<double>(c.labels[i]) - base) - offsets[k][i];
      ++counts[leaf];
    }
    const std::vector<double> values = refit_leaf_values(sums, counts, t.nodes, c.reg_lambda);
    for (std::size_t j = 0; j < t.nodes.size(); ++j)
      if (t.nodes[j].is_leaf()) t.nodes[j].leaf_value = static_cast<float>(values[j]);
    std::vector<float> out(c.n);
    for (std::size_t i = 0; i < c.n; ++i) out[i] = t.nodes[c.leaves[i * t_count + d]].leaf_value;
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// One round of an EBM stage: every term tree of the round fitted against
// the same residual y - F - offsets, then centred over all rows. Returns the
// round's summed term outputs (f32) and adds them (f64) to q.
std::vector<float> refit_ebm_round(const RefitContext& c, std::uint64_t tree_begin, std::uint64_t terms,
                                   std::span<const double> fit, std::span<const double> offsets, rng::Rng& rng,
                                   std::uint64_t round, std::vector<double>& q) {
  const std::size_t t_count = c.trees.size();
  std::vector<double> round_sum(c.n, 0.0);
  for (std::uint64_t e = 0; e < terms; ++e) {
    const std::vector<std::uint8_t> mask = refit_row_mask(c.n, c.subsample, rng);
    const std::size_t d = static_cast<std::size_t>(tree_begin + round * terms + e);
    TARNVELDE_ASSERT(d < t_count, "refit: tree index beyond the model");
    tree::RegTree& t = c.trees[d];
    std::vector<double> sums(t.nodes.size(), 0.0);
    std::vector<std::uint64_t> counts(t.nodes.size(), 0);
    for (std::size_t i = 0; i < c.n; ++i) {
      if (!mask[i]) continue;
      const std::uint32_t leaf = c.leaves[i * t_count + d];
      sums[leaf] += (static_cast<double>(c.labels[i]) - fit[i]) - offsets[i];
      ++counts[leaf];
    }
    const std::vector<double> values = refit_leaf_values(sums, counts, t.nodes, c.reg_lambda);
    double centre = 0.0;
    for (std::size_t i = 0; i < c.n; ++i) centre += values[c.leaves[i * t_count + d]];
    centre /= static_cast<double>(c.n);
    for (std::size_t j = 0; j < t.nodes.size(); ++j)
      if (t.nodes[j].is_leaf()) t.nodes[j].leaf_value = static_cast<float>(values[j] - centre);
    for (std::size_t i = 0; i < c.n; ++i)
      round_sum[i] += static_cast<double>(t.nodes[c.leaves[i * t_count + d]].leaf_value);
  }
  std::vector<float> out(c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    q[i] += round_sum[i];
    out[i] = static_cast<float>(round_sum[i]);
  }
  return out;
}

void add_to(std::vector<double>& sum, const std::vector<float>& out) {
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += static_cast<double>(out[i]);
}

}  // namespace

std::vector<std::uint8_t> refit_row_mask(std::size_t n, double subsample, rng::Rng& rng) {
  if (subsample >= 1.0) return std::vector<std::uint8_t>(n, 1);
  std::vector<std::uint8_t> mask(n, 0);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (subsample > rng.next_f64()) {
      mask[i] = 1;
      any = true;
    }
  }
  if (!any && n > 0) mask[static_cast<std::size_t>(rng.below(n))] = 1;
  return mask;
}

std::vector<double> refit_leaf_values(std::span<const double> sums, std::span<const std::uint64_t> counts,
                                      std::span<const tree::Node> nodes, double lambda) {
  std::vector<double> out(nodes.size(), 0.0);
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    if (!nodes[j].is_leaf()) continue;
    const double v = static_cast<double>(counts[j]) + lambda;
    out[j] = v > 0.0 ? sums[j] / v : 0.0;
  }
  return out;
}

void set_refit_cover(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaf_table,
                     const util::StopSignal& stop) {
  const std::size_t t_count = trees.size();
  const std::size_t n = t_count == 0 ? 0 : leaf_table.size() / t_count;
  for (std::size_t d = 0; d < t_count && !stop.requested(); ++d) {
    auto& nodes = trees[d].nodes;
    std::vector<std::uint64_t> count(nodes.size(), 0);
    for (std::size_t i = 0; i < n; ++i) ++count[leaf_table[i * t_count + d]];
    // Children are appended after their parent: a reverse walk sees both first.
    for (std::size_t j = nodes.size(); j-- > 0;) {
      if (nodes[j].is_leaf()) continue;
      count[j] = count[static_cast<std::size_t>(nodes[j].left)] + count[static_cast<std::size_t>(nodes[j].right)];
    }
    for (std::size_t j = 0; j < nodes.size(); ++j) nodes[j].sum_hess = static_cast<float>(count[j]);
  }
}

namespace {

Status check_finite_nodes(const std::vector<tree::RegTree>& trees) {
  for (const tree::RegTree& t : trees)
    for (const tree::Node& nd : t.nodes)
      if (!std::isfinite(nd.leaf_value)) return fail(Error::invalid_data("values", "the refitted leaves overflow f32"));
  return {};
}

Result<model::BoostedModel> plain_refit(const model::BoostedModel& model, const data::DMatrix& values,
                                        std::span<const float> labels, double mu, const model::LeafIds& table,
                                        const util::StopSignal& stop) {
  const std::size_t n = values.n_rows();
  model::BoostedModel copy = model;
  std::vector<tree::RegTree>& trees = copy.trees_mut();
  const model::BoulevardInfo& info = *model.boulevard;
  const float c = info.intercept_from_labels ? static_cast<float>(mu) : model.base_score.at(0);
  const std::uint64_t chains = model.num_parallel_tree;
  BoulevardState state = BoulevardState::create(info.truncation, info.dropout, info.learning_rate, chains,
                                                info.seed, kRefitStream, n);
  const std::uint64_t per_round = model.trees_per_round();
  const std::uint64_t rounds = per_round == 0 ? 0 : trees.size() / per_round;
  const RefitContext ctx{chains, n, info.subsample, info.reg_lambda, trees, table.ids, labels, c};
  for (std::uint64_t m = 0; m < rounds; ++m) {
    if (stop.requested()) return fail(util::stopped_error());
    rng::Rng rng = state.round_rng();
    if (chains == 1) {
      std::vector<std::vector<double>> offsets{training::boulevard::apply_boulevard_dropout(state, rng)};
      auto out = refit_round(ctx, offsets, rng, m, 0);
      add_to(state.chain_sums[0], out[0]);
      if (info.dropout > 0.0) state.stored_rounds.push_back(std::move(out[0]));
    } else if (m > 0) {
      std::vector<std::vector<double>> offsets(chains, std::vector<double>(n, 0.0));
      for (std::size_t j = 0; j < chains; ++j)
        training::boulevard::update_boulevard_rows(offsets[j], state.chain_sums, j, info.truncation,
                                                   1.0 / static_cast<double>(m));
      auto out = refit_round(ctx, offsets, rng, m, 0);
      for (std::size_t j = 0; j < chains; ++j) add_to(state.chain_sums[j], out[j]);
    } else {
      std::vector<double> acc(n, 0.0);
      for (std::size_t j = 0; j < chains; ++j) {
        std::vector<std::vector<double>> offsets{std::vector<double>(n)};
        for (std::size_t i = 0; i < n; ++i) offsets[0][i] = training::boulevard::clamp_offset(acc[i], info.truncation);
        auto out = refit_round(ctx, offsets, rng, m, j);
        add_to(acc, out[0]);
        add_to(state.chain_sums[j], out[0]);
      }
    }
    state.rounds = m + 1;
  }
  const double a = chains > 1 ? 1.0 : 1.0 + info.learning_rate * (1.0 - info.dropout);
  const float f = static_cast<float>(a / static_cast<double>(rounds > 0 ? rounds : 1));
  for (tree::RegTree& t : trees) t.scale_leaves(f);
  set_refit_cover(trees, table.ids, stop);
  if (stop.requested()) return fail(util::stopped_error());
  copy.base_score.assign(1, c);
  if (auto ok = check_finite_nodes(trees); !ok) return fail(std::move(ok.error()));
  return copy;
}

Result<model::BoostedModel> ebm_refit(const model::BoostedModel& model, const data::DMatrix& values,
                                      std::span<const float> labels, double mu, const model::LeafIds& table,
                                      const util::StopSignal& stop) {
  const std::size_t n = values.n_rows();
  const ebm::EbmInfo& info = *model.ebm;
  const ebm::EbmBoulevard& b = *info.boulevard;
  auto stages = info.check_boulevard_layout();
  if (!stages) return fail(std::move(stages.error()));
  model::BoostedModel copy = model;
  std::vector<tree::RegTree>& trees = copy.trees_mut();
  const RefitContext ctx{1, n, b.subsample, b.reg_lambda, trees, table.ids, labels, 0.0f};
  std::vector<double> fit(n, mu);
  for (const ebm::EbmStage& st : *stages) {
    const std::uint64_t terms = st.term_end - st.term_begin;
    BoulevardState state =
        BoulevardState::create(std::nullopt, 0.0, b.learning_rate, 1, 0, st.stage ^ kRefitStream, n);
    std::vector<double> q(n, 0.0);
    for (std::uint64_t m = 0; m < st.rounds; ++m) {
      if (stop.requested()) return fail(util::stopped_error());
      rng::Rng rng = state.round_rng();
      const std::vector<double> offsets = training::boulevard::apply_boulevard_dropout(state, rng);
      const std::vector<float> out = refit_ebm_round(ctx, st.tree_begin, terms, fit, offsets, rng, m, q);
      add_to(state.chain_sums[0], out);
      state.rounds = m + 1;
    }
    const double x = (1.0 + b.learning_rate) / static_cast<double>(st.rounds > 0 ? st.rounds : 1);
    for (std::uint64_t d = st.tree_begin; d < st.tree_end; ++d) trees[d].scale_leaves(static_cast<float>(x));
    for (std::size_t i = 0; i < n; ++i) fit[i] += x * q[i];
  }
  set_refit_cover(trees, table.ids, stop);
  if (stop.requested()) return fail(util::stopped_error());
  copy.base_score.assign(1, static_cast<float>(mu));
  if (auto ok = check_finite_nodes(trees); !ok) return fail(std::move(ok.error()));
  ebm::EbmInfo record = info;
  auto means = record.compute_term_means(trees, values);
  if (!means) return fail(std::move(means.error()));
  record.term_means = std::move(*means);
  copy.ebm = std::move(record);
  return copy;
}

}  // namespace

Result<model::BoostedModel> honest_refit(const model::BoostedModel& model, const data::DMatrix& values,
                                         const util::StopSignal& stop) {
  const bool ebm = model.ebm && model.ebm->boulevard;
  if (!ebm && !model.boulevard) {
    return fail(Error::incompatible_model(
        "model", "not a Boulevard fit: train it with `booster = boulevard` (or `booster = ebm` with `ebm_boulevard`)"));
  }
  if (auto ok = check_inference_data(model, values, "values", true); !ok) return fail(std::move(ok.error()));
  const std::span<const float> labels = *values.labels();
  for (const float y : labels)
    if (!std::isfinite(y)) return fail(Error::invalid_data("values", "labels must be finite"));
  double sum = -0.0;
  for (const float y : labels) sum += static_cast<double>(y);
  const double mu = sum / static_cast<double>(values.n_rows());
  auto table = model.predict_leaf(values, stop);
  if (!table) return fail(std::move(table.error()));
  return ebm ? ebm_refit(model, values, labels, mu, *table, stop)
             : plain_refit(model, values, labels, mu, *table, stop);
}

}  // namespace tarnvelde::inference
