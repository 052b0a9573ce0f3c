/*
 * Computes intervals around a Boulevard model's predictions from a kernel over its leaves. fit
 * estimates the noise variance, builds the kernel from the training rows' leaves and a solver for
 * it, and stores them with the scaling constants. For new rows, variance_factors turns leaf ids
 * into one factor per row, and intervals joins the factors with the noise variance, a normal
 * quantile and the predictions. The calibrated form first runs the same intervals on the held-out
 * rows to get a rescaling factor, so it needs a fit with Holdout noise.
 */
#include "inference/boulevard.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "conformal/quantile.hpp"
#include "data/alloc.hpp"
#include "model/predict_values.hpp"
#include "objective/mathfn.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::inference {

namespace {

// Half the largest finite double: two values no larger than this in size can be added without
// overflow.
constexpr double kHalfMax = 8.988465674311579e307;
constexpr double kInf = std::numeric_limits<double>::infinity();

Status check_alpha(double alpha) {
  // The negated form refuses NaN as well as 0 and 1.
  if (!(alpha > 0.0 && alpha < 1.0))
    return fail(Error::invalid_parameter("alpha", text::cat("must be in (0, 1), got ", text::format_f64(alpha))));
  return {};
}

}  // namespace

// Overwrites each factor v with sqrt(noise_variance) * sqrt(v): variance 4 and factor 0.25 give 1.
// A negative or NaN factor counts as 0.
void standard_errors_in_place(std::span<double> factors, double noise_variance) noexcept {
  const double s = std::sqrt(noise_variance);
  for (double& v : factors) v = s * std::sqrt(v > 0.0 ? v : 0.0);
}

// Adds first where the sum cannot overflow, since halving first can lose the last bit of a
// subnormal value. Beyond the bound it halves first: 1.5e308 twice would add up to infinity, but
// this gives 1.5e308.
double midpoint(double a, double b) noexcept {
  if (std::abs(a) <= kHalfMax && std::abs(b) <= kHalfMax) return (a + b) * 0.5;
  return a * 0.5 + b * 0.5;
}

Result<BoulevardInference> BoulevardInference::fit(ModelRef model, const data::DMatrix& train, NoiseVariance noise,
                                                   std::uint64_t landmarks, std::uint64_t seed,
                                                   const util::StopSignal& stop) {
  const model::BoostedModel& m = *model;
  if (!m.boulevard)
    return fail(Error::incompatible_model("model", "not a Boulevard fit: train it with `booster = boulevard`"));
  if (m.trees().empty())
    return fail(Error::incompatible_model("model", "has no trees (trained for 0 rounds), so its leaf kernel has no rows"));
  auto sigma2 = estimate_noise_variance(m, train, noise);
  if (!sigma2) return fail(std::move(sigma2.error()));
  const model::BoulevardInfo& info = *m.boulevard;
  double lambda = 0.0, scale = 0.0;
  // Four parallel trees give lambda 3 and scale 4/3; a single tree with dropout 0.5 and learning
  // rate 0.5 gives lambda 0.25 and scale 5. The single-tree case needs dropout below 1 and a
  // learning rate above 0, because scale and ridge both divide by lambda.
  if (m.num_parallel_tree > 1) {
    lambda = static_cast<double>(m.num_parallel_tree) - 1.0;
    scale = static_cast<double>(m.num_parallel_tree) / lambda;
  } else {
    lambda = (1.0 - info.dropout) * info.learning_rate;
    scale = (1.0 + lambda) / lambda;
  }
  const double ridge = 1.0 / lambda;
  const double c = info.reg_lambda / info.subsample;
  auto ids = m.predict_leaf(train);
  if (!ids) return fail(std::move(ids.error()));
  auto kernel = LeafKernel::build(m.trees(), ids->ids, train.n_rows(), c);
  if (!kernel) return fail(std::move(kernel.error()));
  // Swapping with an empty temporary releases the leaf table before the solver is built; clear()
  // would keep its capacity.
  std::vector<std::uint32_t>().swap(ids->ids);
  if (stop.requested()) return fail(util::stopped_error());
  auto solver = KernelSolver::build(train.n_rows(), ridge, landmarks, seed, *kernel, stop);
  if (!solver) return fail(std::move(solver.error()));
  // The kernel may be moved only now, after the solver's build has read it.
  BoulevardInference out(std::move(*kernel), std::move(*solver));
  // info is still read below, so moving a ModelRef must leave the model object itself in place.
  out.model_ = std::move(model);
  out.ridge_ = ridge;
  out.scale_ = scale;
  out.leaf_offset_ = c;
  out.noise_variance_ = *sigma2;
  if (auto* h = std::get_if<NoiseVariance::Holdout>(&noise.source)) out.holdout_ = std::move(h->rows);
  out.intercept_from_labels_ = info.intercept_from_labels;
  return out;
}

// Fills one row of n kernel entries per data row, then has the solver reduce each to the moments b
// and q. node_ids is the whole table with t ids per row, so it is indexed from first, while out
// covers this chunk alone and starts at 0.
void BoulevardInference::variance_factors_chunk(std::span<const std::uint32_t> node_ids, std::size_t first,
                                                std::size_t h, std::span<double> out) const {
  const std::size_t n = kernel_.n_rows();
  const std::size_t t = kernel_.n_trees();
  std::vector<double> block(h * n, 0.0);
  for (std::size_t i = 0; i < h; ++i)
    kernel_.add_nodes(node_ids.subspan((first + i) * t, t), std::span<double>(block.data() + i * n, n));
  const WeightMoments w = solver_.weight_moments_diagonal(block, h, ridge_);
  const double s = scale_;
  const double nn = static_cast<double>(n);
  for (std::size_t i = 0; i < h; ++i) {
    const double b = w.b[i];
    const double d = intercept_from_labels_ ? (1.0 - s * b) / nn : 0.0;
    // An expanded square, 2sbd + s²q + nd². With n = 4, s = 2, b = 0.25 and q = 0.25, d is 0.125
    // and v is 0.125 + 1 + 0.0625 = 1.1875. Without an intercept from labels d is 0 and only s²q
    // remains.
    const double v = ((b * d + b * d) * s + w.q[i] * s * s) + d * nn * d;
    // Rounding can leave v just below zero; the clamp keeps the later square root defined, and it
    // also turns NaN into 0.
    out[i] = v > 0.0 ? v : 0.0;
  }
}

Result<std::vector<double>> BoulevardInference::variance_factors(const data::DMatrix& data) const {
  if (auto ok = check_inference_data(*model_, data, "data", false); !ok) return fail(std::move(ok.error()));
  auto ids = model_->predict_leaf(data);
  if (!ids) return fail(std::move(ids.error()));
  const std::size_t rows = data.n_rows();
  std::vector<double> out = data::detail::alloc_vector<double>(rows, 0.0);
  const std::span<const std::uint32_t> table(ids->ids);
  // An exact solver gets larger chunks, so one solve serves more rows. Each running chunk holds
  // chunk size times training rows doubles, so raising either constant costs memory. The chunks
  // write separate slices of out.
  const std::size_t chunk = solver_.is_exact() ? kFactorChunk * kExactChunksPerSolve : kFactorChunk;
  pool::for_each_chunk(0, rows, chunk, [&](std::size_t lo, std::size_t hi) {
    variance_factors_chunk(table, lo, hi - lo, std::span<double>(out.data() + lo, hi - lo));
  });
  return out;
}

Result<IntervalPairs> BoulevardInference::intervals(Kind kind, const data::DMatrix& data, double alpha) const {
  if (auto ok = check_alpha(alpha); !ok) return fail(std::move(ok.error()));
  // Two-sided: alpha 0.1 asks for the 0.95 quantile, about 1.645.
  const double z = objective::mathfn::normal_quantile(alpha * (-0.5) + 1.0);
  auto v = variance_factors(data);
  if (!v) return fail(std::move(v.error()));
  auto p = model::predict_values(*model_, data);
  if (!p) return fail(std::move(p.error()));
  const std::size_t n = std::min(v->size(), p->values.size());
  const double s2 = noise_variance_;
  IntervalPairs out;
  out.n_rows = n;
  out.bounds = data::detail::alloc_vector<double>(data::detail::alloc_product(n, 2), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double f = (*v)[i];
    double h = 0.0;
    // h is the variance under the margin's square root. With f = 0.5 and s2 = 4, Confidence gives
    // 2, Prediction 6 and Reproduction 4.
    switch (kind) {
      case Kind::Confidence:
        h = f * s2;
        break;
      case Kind::Prediction:
        h = (f + 1.0) * s2;
        break;
      case Kind::Reproduction:
        h = f * (s2 + s2);
        break;
    }
    const double centre = p->values[i];
    const double margin = z * std::sqrt(h);
    out.bounds[2 * i] = centre - margin;
    out.bounds[2 * i + 1] = margin + centre;
  }
  return out;
}

Result<IntervalPairs> BoulevardInference::confidence_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(Kind::Confidence, data, alpha);
}
Result<IntervalPairs> BoulevardInference::prediction_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(Kind::Prediction, data, alpha);
}
Result<IntervalPairs> BoulevardInference::reproduction_intervals(const data::DMatrix& data, double alpha) const {
  return intervals(Kind::Reproduction, data, alpha);
}

Result<IntervalPairs> BoulevardInference::calibrated_prediction_intervals(const data::DMatrix& data,
                                                                          double alpha) const {
  if (!holdout_)
    return fail(Error::invalid_parameter("noise", "calibrated intervals need `NoiseVariance::Holdout` rows"));
  auto hold = prediction_intervals(*holdout_, alpha);
  if (!hold) return hold;
  const auto labels = holdout_->labels();
  // Held-out rows without labels give n = 0, and so an empty list of scores.
  const std::size_t n = std::min(labels ? labels->size() : 0, hold->n_rows);
  std::vector<double> scores = data::detail::alloc_vector<double>(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double lo = hold->bounds[2 * i], hi = hold->bounds[2 * i + 1];
    const double half = (hi - lo) * 0.5;
    // The floor is the smallest normal double, so an interval of zero width does not divide by
    // zero. A score is the label's distance from the centre in half-widths: label 8 against the
    // interval 2 to 6 scores 4 / 2 = 2.
    const double den = half > 0x1.0p-1022 ? half : 0x1.0p-1022;
    scores[i] = std::abs(static_cast<double>((*labels)[i]) - midpoint(lo, hi)) / den;
  }
  const double q = conformal::conformal_quantile(scores, alpha);
  auto out = prediction_intervals(data, alpha);
  if (!out) return out;
  for (std::size_t i = 0; i < out->n_rows; ++i) {
    const double lo = out->bounds[2 * i], hi = out->bounds[2 * i + 1];
    // Scales the half-width by q: the interval 2 to 6 with q = 1.5 becomes 1 to 7.
    const double w = (hi - lo) * 0.5 * q;
    // An infinite q makes w infinite, or NaN when the width is zero; both give the whole real line
    // instead of NaN bounds.
    if (std::isfinite(w)) {
      const double mid = midpoint(lo, hi);
      out->bounds[2 * i] = mid - w;
      out->bounds[2 * i + 1] = w + mid;
    } else {
      out->bounds[2 * i] = -kInf;
      out->bounds[2 * i + 1] = kInf;
    }
  }
  return out;
}

}  // namespace tarnvelde::inference
