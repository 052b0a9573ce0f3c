/*
 * Treats a Boulevard EBM's prediction as a linear function of the training labels and gets
 * variances from the squared length of its weight vector. Fitting builds one centred kernel per
 * term, sums them by stage and factors each stage with a shared ridge. Queries then look up grid
 * cells, form centred kernel columns, solve them against the stage's factor, correct the second
 * stage for the first, and scale the result by the noise variance. Parallel chunks keep their own
 * buffers and write separate output ranges.
 */
#include "inference/ebm.hpp"

#include <algorithm>
#include <cmath>

#include "data/alloc.hpp"
#include "ebm/record.hpp"
#include "model/predict_values.hpp"
#include "objective/mathfn.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::inference {

namespace {

// The negated test also refuses NaN. Both ends are excluded: alpha 0 would need an infinite
// quantile, and alpha 1 would give bands of zero width.
Status check_band_alpha(double alpha) {
  if (!(alpha > 0.0 && alpha < 1.0))
    return fail(Error::invalid_parameter("alpha", text::cat("must be in (0, 1), got ", text::format_f64(alpha))));
  return {};
}

Error term_error(std::size_t terms, std::size_t term) {
  return Error::incompatible_model("term", text::cat("the model has ", terms, " terms, got ", term));
}

double sum_squares(const double* v, std::size_t n) {
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

}  // namespace

// The model pointer must not be null. The noise variance comes first because it also checks the
// training rows, so unusable data fails before any kernel is built.
Result<EbmInference> EbmInference::fit(ModelRef model, const data::DMatrix& train, NoiseVariance noise,
                                       std::uint64_t landmarks, std::uint64_t seed, const util::StopSignal& stop) {
  const model::BoostedModel& m = *model;
  if (!m.ebm || !m.ebm->boulevard) {
    return fail(Error::incompatible_model(
        "model", "not a Boulevard EBM: train it with `booster = ebm` and `ebm_boulevard`"));
  }
  const ebm::EbmInfo& info = *m.ebm;
  const double lambda = info.boulevard->learning_rate;
  auto sigma2 = estimate_noise_variance(m, train, noise);
  if (!sigma2) return fail(std::move(sigma2.error()));
  // Restates reg_lambda for full row counts: with subsample 0.5 a leaf of n rows is sampled as
  // about n / 2, and n / 2 + 1 is half of n + 2, so reg_lambda 1 becomes 2.
  const double c = info.boulevard->reg_lambda / info.boulevard->subsample;
  EbmInference out;
  out.term_slots_.assign(info.terms.size(), {0, 0});
  auto layout = info.check_boulevard_layout();
  if (!layout) return fail(std::move(layout.error()));
  const double ridge = 1.0 / lambda;
  const std::size_t n = train.n_rows();
  for (const ebm::EbmStage& st : *layout) {
    const std::uint64_t s = out.stages_.size();
    StageKernel stage;
    for (std::uint64_t t = st.term_begin; t < st.term_end; ++t) {
      if (stop.requested()) return fail(util::stopped_error());
      auto k = TermKernel::build(m, train, c, static_cast<std::size_t>(t));
      if (!k) return fail(std::move(k.error()));
      out.term_slots_[t] = {s, t - st.term_begin};
      stage.term_kernels.push_back(std::move(*k));
    }
    // The stage kernel is the sum of its term kernels, so its row means are the sums of theirs.
    // They, the grand mean and n must be set before the solver build, which takes the stage as its
    // kernel.
    stage.row_means = data::detail::alloc_vector<double>(n, 0.0);
    for (const TermKernel& k : stage.term_kernels)
      for (std::size_t i = 0; i < n; ++i) stage.row_means[i] += k.row_means[i];
    double total = -0.0;
    for (const double x : stage.row_means) total += x;
    stage.grand_mean = total / static_cast<double>(std::max<std::size_t>(n, 1));
    stage.n = n;
    if (stop.requested()) return fail(util::stopped_error());
    auto solver = KernelSolver::build(n, ridge, landmarks, seed, stage, stop);
    if (!solver) return fail(std::move(solver.error()));
    stage.solver = std::move(*solver);
    out.stages_.push_back(std::move(stage));
  }
  out.model_ = std::move(model);
  out.ridge_ = ridge;
  // Pairs with the ridge: at learning rate 0.5 the ridge is 2 and the scale 3, so a kernel
  // direction of eigenvalue 1 comes back as 3 * 1 / (1 + 2) = 1, without shrinkage.
  out.scale_ = (1.0 + lambda) / lambda;
  out.n_train_ = n;
  out.noise_variance_ = *sigma2;
  return out;
}

// The intercept is treated as a mean of n labels: noise variance 4 over 100 rows gives sqrt(0.04)
// = 0.2.
double EbmInference::intercept_standard_error() const noexcept {
  return std::sqrt(noise_variance_ / static_cast<double>(n_train_));
}

Status EbmInference::check_term(std::size_t term) const {
  if (term >= term_slots_.size()) return fail(term_error(term_slots_.size(), term));
  return {};
}

// S0 is scale * K0 (K0 + ridge I)^-1 with symmetric factors, so its transpose multiplies by K0
// first and solves second. The products go to a separate buffer, leaving the input intact until
// the subtraction.
void EbmInference::correct_for_main_stage(std::span<double> vectors, std::size_t k) const {
  const StageKernel& s0 = stages_[0];
  std::vector<double> p = centred_kernel_products(s0, vectors.first(k * s0.n));
  s0.solver->solve_block(p, k, ridge_);
  for (std::size_t i = 0; i < p.size(); ++i) vectors[i] -= p[i] * scale_;
}

// Returns each prediction's variance in units of the noise variance. A chunk holds up to 32 * n
// doubles per stage, about 2.6 MB for 10,000 training rows.
Result<std::vector<double>> EbmInference::variance_factors(const data::DMatrix& data) const {
  if (auto ok = check_inference_data(*model_, data, "data", false); !ok) return fail(std::move(ok.error()));
  const std::size_t rows = data.n_rows();
  const std::size_t n = static_cast<std::size_t>(n_train_);
  // Cells per stage, term and query row.
  std::vector<std::vector<std::vector<std::uint64_t>>> cells(stages_.size());
  for (std::size_t s = 0; s < stages_.size(); ++s) {
    for (const TermKernel& k : stages_[s].term_kernels) {
      std::vector<std::uint64_t> c = data::detail::alloc_vector<std::uint64_t>(rows, 0);
      for (std::size_t i = 0; i < rows; ++i) c[i] = k.grid.cell_of_row(data, i);
      cells[s].push_back(std::move(c));
    }
  }
  std::vector<double> out = data::detail::alloc_vector<double>(rows, 0.0);
  const double nn = static_cast<double>(n_train_);
  pool::for_each_chunk(0, rows, kFactorChunk, [&](std::size_t lo, std::size_t hi) {
    const std::size_t w = hi - lo;
    KernelRowScratch scratch;
    std::vector<double> col(n);
    std::vector<std::vector<double>> blocks(stages_.size());
    for (std::size_t s = 0; s < stages_.size(); ++s) {
      std::vector<double>& b = blocks[s];
      b.assign(w * n, 0.0);
      const auto& kernels = stages_[s].term_kernels;
      for (std::size_t t = 0; t < w; ++t) {
        for (std::size_t j = 0; j < kernels.size(); ++j) {
          kernels[j].centred_column(cells[s][j][lo + t], scratch, col);
          for (std::size_t i = 0; i < n; ++i) b[t * n + i] += col[i];
        }
      }
      stages_[s].solver->solve_block(b, w, ridge_);
    }
    // The second stage is fitted to what the first leaves over, (I - S0) y, so its weights on the
    // labels themselves need the transposed correction. The blocks are added before the norm is
    // taken, because both stages draw on the same noisy labels and their errors are not
    // independent.
    if (stages_.size() == 2) {
      correct_for_main_stage(blocks[1], w);
      for (std::size_t i = 0; i < w * n; ++i) blocks[0][i] += blocks[1][i];
    }
    // The summed weights still lack the scale, so it enters squared. The intercept adds 1 / n, for
    // example 0.01 with 100 training rows.
    for (std::size_t t = 0; t < w; ++t)
      out[lo + t] = scale_ * scale_ * sum_squares(blocks[0].data() + t * n, n) + 1.0 / nn;
  });
  return out;
}

// The half-width is z * sqrt(factor * noise); a prediction interval adds 1 to the factor for the
// new label's own noise. With alpha 0.05, z is about 1.96, so a factor of 0.25 and noise variance
// 4 give 1.96, or 4.38 for prediction.
Result<IntervalPairs> EbmInference::intervals(bool prediction, const data::DMatrix& data, double alpha) const {
  if (auto ok = check_band_alpha(alpha); !ok) return fail(std::move(ok.error()));
  const double z = objective::mathfn::normal_quantile(alpha * (-0.5) + 1.0);
  auto v = variance_factors(data);
  if (!v) return fail(std::move(v.error()));
  auto p = model::predict_values(*model_, data);
  if (!p) return fail(std::move(p.error()));
  const std::size_t rows = std::min(v->size(), p->values.size());
  IntervalPairs out;
  out.n_rows = rows;
  out.bounds = data::detail::alloc_vector<double>(data::detail::alloc_product(rows, 2), 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    const double f = std::max((*v)[i], 0.0);
    const double h = z * std::sqrt((prediction ? f + 1.0 : f) * noise_variance_);
    const double pi = static_cast<double>(p->values[i]);
    out.bounds[2 * i] = pi - h;
    out.bounds[2 * i + 1] = pi + h;
  }
  return out;
}

Result<IntervalPairs> EbmInference::confidence_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(false, data, alpha);
}

Result<IntervalPairs> EbmInference::prediction_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(true, data, alpha);
}

// Solves against the factor of the whole stage, not of the term alone, so the errors account for
// the stage's other terms. No 1 / n is added, since the intercept is not part of a term. Cells
// must be indices of this term's grid and may repeat.
Result<std::vector<double>> EbmInference::term_cell_standard_errors(std::size_t term,
                                                                    std::span<const std::uint64_t> cells) const {
  if (auto ok = check_term(term); !ok) return fail(std::move(ok.error()));
  const auto [s, q] = term_slots_[term];
  const TermKernel& k = stages_[s].term_kernels[q];
  const std::size_t n = static_cast<std::size_t>(n_train_);
  std::vector<double> out = data::detail::alloc_vector<double>(cells.size(), 0.0);
  const double f = std::sqrt(noise_variance_) * scale_;
  pool::for_each_chunk(0, cells.size(), kFactorChunk, [&](std::size_t lo, std::size_t hi) {
    const std::size_t w = hi - lo;
    KernelRowScratch scratch;
    std::vector<double> b(w * n, 0.0);
    for (std::size_t t = 0; t < w; ++t) k.centred_column(cells[lo + t], scratch, std::span<double>(b.data() + t * n, n));
    stages_[s].solver->solve_block(b, w, ridge_);
    if (s != 0) correct_for_main_stage(b, w);
    for (std::size_t t = 0; t < w; ++t) out[lo + t] = std::sqrt(std::max(sum_squares(b.data() + t * n, n), 0.0)) * f;
  });
  return out;
}

Result<std::vector<double>> EbmInference::term_standard_errors(std::size_t term, const data::DMatrix& data) const {
  if (auto ok = check_inference_data(*model_, data, "data", false); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_term(term); !ok) return fail(std::move(ok.error()));
  const auto [s, q] = term_slots_[term];
  const TermKernel& k = stages_[s].term_kernels[q];
  std::vector<std::uint64_t> cells = data::detail::alloc_vector<std::uint64_t>(data.n_rows(), 0);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = k.grid.cell_of_row(data, i);
  return term_cell_standard_errors(term, cells);
}

Result<TermBands> EbmInference::term_bands(std::size_t term, double alpha) const {
  if (auto ok = check_band_alpha(alpha); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_term(term); !ok) return fail(std::move(ok.error()));
  auto shape = model_term_shape(*model_, term);
  if (!shape) return fail(std::move(shape.error()));
  // One cell per shape value, in order, so the shape's values must be numbered like the grid's
  // cells.
  std::vector<std::uint64_t> cells(shape->values.size());
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i;
  auto se = term_cell_standard_errors(term, cells);
  if (!se) return fail(std::move(se.error()));
  const double z = objective::mathfn::normal_quantile(alpha * (-0.5) + 1.0);
  TermBands out;
  const std::size_t m = std::min(se->size(), shape->values.size());
  out.lower.resize(m);
  out.upper.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    out.lower[i] = shape->values[i] - (*se)[i] * z;
    out.upper[i] = shape->values[i] + (*se)[i] * z;
  }
  out.shape = std::move(*shape);
  out.standard_errors = std::move(*se);
  return out;
}

// Needs only an EBM record, not the Boulevard one, so it also serves models that EbmInference::fit
// refuses.
Result<ebm::TermShape> model_term_shape(const model::BoostedModel& model, std::size_t term) {
  if (!model.ebm) return fail(Error::incompatible_model("model", "not an EBM: train it with `booster = ebm`"));
  if (term >= model.ebm->terms.size()) return fail(term_error(model.ebm->terms.size(), term));
  return model.ebm->term_shape(model, term);
}

}  // namespace tarnvelde::inference
