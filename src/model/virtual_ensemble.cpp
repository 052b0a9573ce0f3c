/*
 * Estimates how uncertain a model's predictions are by treating several of its own prefixes as an
 * ensemble. predict_virtual_ensembles picks evenly spaced round counts in the later half of the
 * model and records each prefix's margins and transformed values, extending one running buffer so
 * that no round is computed twice. predict_uncertainty then combines the members row by row, with
 * a formula chosen by the kind of objective. Regression reports only the spread between members,
 * while the other kinds split a total into a data part and a knowledge part.
 */
#include "model/virtual_ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/prefix_texts.hpp"
#include "model/row_blocks.hpp"
#include "objective/distribution.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {

namespace {

using objective::ObjectiveId;

// Selects the formula in predict_uncertainty; Refused marks objectives for which it returns an
// error.
enum class Family : std::uint8_t { Regression, Binary, Multiclass, Distributional, Refused };

Family family_of(ObjectiveId id) {
  switch (id) {
    case ObjectiveId::SquaredError:
    case ObjectiveId::SquaredLogError:
    case ObjectiveId::PseudoHuberError:
    case ObjectiveId::AbsoluteError:
    case ObjectiveId::QuantileError:
    case ObjectiveId::ExpectileError:
    case ObjectiveId::CountPoisson:
    case ObjectiveId::RegGamma:
    case ObjectiveId::RegTweedie:
    case ObjectiveId::SurvivalCox:
    case ObjectiveId::SurvivalAft:
      return Family::Regression;
    case ObjectiveId::RegLogistic:
    case ObjectiveId::BinaryLogistic:
    case ObjectiveId::BinaryLogitraw:
      return Family::Binary;
    case ObjectiveId::MultiSoftmax:
    case ObjectiveId::MultiSoftprob:
      return Family::Multiclass;
    case ObjectiveId::Distributional:
      return Family::Distributional;
    // An objective not listed above is refused until it is given a family on purpose.
    default:
      return Family::Refused;
  }
}


// -p ln p - (1 - p) ln(1 - p); a term whose probability is not above 0 (NaN
// included) counts 0.
double binary_entropy(double p) {
  double h = 0.0;
  // Skipping p = 0 avoids 0 * log(0), which is NaN in floating point. The result runs from 0 at p
  // = 0 or 1 to ln 2 at p = 0.5.
  if (p > 0.0) h -= p * std::log(p);
  const double q = 1.0 - p;
  if (q > 0.0) h -= q * std::log(q);
  return h;
}

double class_entropy(std::span<const double> p) {
  double h = 0.0;
  for (const double v : p) {
    if (v > 0.0) h -= v * std::log(v);
  }
  return h;
}

// exp of z clamped to [-30, 30]; NaN stays NaN.
double clamped_exp(float z) {
  const double v = static_cast<double>(z);
  if (std::isnan(v)) return v;
  // The clamp keeps the result strictly positive and finite, so it can serve as a divisor in
  // member_moments.
  return std::exp(std::clamp(v, -30.0, 30.0));
}

struct MeanVar {
  double mean;
  double var;
};

// Turns one member's raw outputs for a row into the mean and variance of the predicted
// distribution. Reads z[0], and z[1] for all families but Poisson, so the caller must check the
// number of outputs first.
MeanVar member_moments(objective::DistFamily family, const float* z) {
  switch (family.code()) {
    case objective::DistFamily::Normal: {
      const double mu = static_cast<double>(z[0]);
      const double sigma = clamped_exp(z[1]);
      return {mu, sigma * sigma};
    }
    case objective::DistFamily::Lognormal: {
      const double mu = static_cast<double>(z[0]);
      const double sigma = clamped_exp(z[1]);
      const double s2 = sigma * sigma;
      // expm1 keeps the variance accurate for a small s2, where exp(s2) - 1 would lose most of its
      // digits. Unlike sigma, mu is not clamped, so these can overflow to infinity.
      return {std::exp(mu + sigma * 0.5 * sigma), std::exp(s2 + 2.0 * mu) * std::expm1(s2)};
    }
    case objective::DistFamily::Gamma: {
      const double a = clamped_exp(z[0]);
      const double b = clamped_exp(z[1]);
      // a is the mean and b the shape: a = 4 and b = 2 give a variance of 8.
      return {a, a * a / b};
    }
    case objective::DistFamily::Poisson: {
      const double lambda = clamped_exp(z[0]);
      return {lambda, lambda};
    }
    case objective::DistFamily::Negbinomial: {
      const double mu = clamped_exp(z[0]);
      const double r = clamped_exp(z[1]);
      // The variance exceeds the mean by mu squared over r: mu = 4 and r = 2 give 12.
      return {mu, mu * mu / r + mu};
    }
  }
  return {std::nan(""), std::nan("")};
}

// The values start at zero, which the multiclass case relies on when it sums into the mean
// directly.
UncertaintyPart part(std::size_t rows, std::size_t width) {
  UncertaintyPart p;
  p.values = data::detail::alloc_vector<double>(data::detail::alloc_product(rows, width), 0.0);
  p.n_rows = rows;
  p.width = width;
  return p;
}

}  // namespace

// Gives the round count at which each member ends; base itself is not among them, as i starts at
// 1.
std::vector<std::uint64_t> virtual_ensemble_rounds(std::uint64_t base, std::uint64_t step, std::uint64_t count) {
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 1; i <= count; ++i) out.push_back(base + i * step);
  return out;
}

// Member i is the model cut after rounds[i] rounds. Fails for models whose prefixes are not
// models, for a count of 0, and for fewer than 2 * count rounds up to the best iteration.
Result<VirtualEnsemble> predict_virtual_ensembles(const BoostedModel& model, const data::DMatrix& data,
                                                  std::uint64_t count) {
  if (model.linear) {
    return fail(Error::incompatible_model(
        "model", "gblinear models have no boosting iterations to form virtual ensembles from"));
  }
  if (model.ebm) return fail(Error::incompatible_model("model", std::string(detail::kEbmNoPrefix)));
  if (model.boulevard) return fail(Error::incompatible_model("model", std::string(detail::kBoulevardNoPrefix)));
  if (count == 0) return fail(Error::invalid_parameter("virtual_ensembles_count", "must be at least 1"));

  const std::uint64_t tpr = model.trees_per_round();
  // Without trees per round e is 0, which the test below refuses, since need is at least 2.
  const std::uint64_t e = tpr == 0 ? 0 : model.trees_to_best_iteration() / tpr;
  // Clamped so that doubling a huge count cannot wrap to a small requirement.
  const std::uint64_t need =
      count > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * count;
  if (e < need) {
    return fail(Error::incompatible_model(
        "virtual_ensembles_count",
        text::cat(count, " virtual ensembles need a model of at least ", need, " iterations, this one has ", e)));
  }
  const std::uint64_t step = std::max<std::uint64_t>(e / need, 1);
  // With 25 rounds and 5 members, need is 10, step 2 and base 15, so the members end at 17, 19,
  // 21, 23 and 25. The last member always uses all e rounds, and since count * step is at most
  // half of e, the first half is common to all.
  const std::uint64_t base = e - count * step;

  if (auto ok = model.check_prediction_matrix(data); !ok) return fail(std::move(ok.error()));

  VirtualEnsemble out;
  out.rounds = virtual_ensemble_rounds(base, step, count);
  out.rows = data.n_rows();
  out.n_outputs = static_cast<std::size_t>(model.n_outputs);
  const std::size_t per_member = data::detail::alloc_product(out.rows, out.n_outputs);
  const auto members = static_cast<std::size_t>(count);
  // Laid out by member, then row, then output: with 100 rows of 3 outputs, member 2 starts at 600.
  out.margins = data::detail::alloc_vector<float>(data::detail::alloc_product(members, per_member), 0.0f);

  const data::RowSource rows = data::RowSource::of(data);
  std::uint64_t previous = 0;
  if (!model.shrinkage) {
    // One running buffer: every tree is walked once in all.
    std::vector<float> running = data::initial_margins(model.base_score, rows);
    for (std::size_t i = 0; i < members; ++i) {
      const std::uint64_t end = out.rounds[i];
      // Adds only the rounds since the last member. With ends 17 and 19, the second call runs
      // rounds 17 and 18 on top of the first 17, so the buffer must not be altered between
      // members.
      predict_row_blocks(model, rows, running, static_cast<std::size_t>(previous * tpr),
                         static_cast<std::size_t>(end * tpr));
      std::copy(running.begin(), running.end(), out.margins.begin() + static_cast<std::ptrdiff_t>(i * per_member));
      previous = end;
    }
  } else {
    const Shrinkage& sh = *model.shrinkage;
    // A base margin must stay out of the running buffer, because every later round would rescale
    // it. The buffer then starts at zero and the margin is kept in base_margin.
    const bool has_base_margin = data.base_margin().has_value();
    std::vector<float> running =
        has_base_margin
            ? data::detail::alloc_vector<float>(data::detail::alloc_product(out.rows, sh.base_score.size()), 0.0f)
            : data::initial_margins(sh.base_score, rows);
    std::vector<float> base_margin;
    if (has_base_margin) base_margin = data::initial_margins(sh.base_score, rows);
    for (std::size_t i = 0; i < members; ++i) {
      const std::uint64_t end = out.rounds[i];
      // Continues the replay from the previous member's end, so running has to keep its
      // unrounded-off state free of the base margin; that is added to the copy alone.
      model.predict_shrunk_rounds(sh.factors, rows, running, previous, end);
      float* dst = out.margins.data() + i * per_member;
      std::copy(running.begin(), running.end(), dst);
      // The base margin is added to each member's copy, never rescaled.
      for (std::size_t j = 0; j < base_margin.size() && j < per_member; ++j) dst[j] = dst[j] + base_margin[j];
      previous = end;
    }
  }

  const objective::OutputTransform& transform = model.output_transform();
  const bool argmax = transform.kind() == objective::OutputTransform::Kind::Argmax;
  out.width = argmax ? 1 : out.n_outputs;
  const std::size_t per_value = out.rows * out.width;
  out.values = data::detail::alloc_vector<float>(data::detail::alloc_product(members, per_value), 0.0f);
  // The transform works in place, so it runs on a copy; predict_uncertainty still needs the raw
  // margins.
  std::vector<float> scratch(per_member);
  for (std::size_t i = 0; i < members; ++i) {
    std::copy_n(out.margins.begin() + static_cast<std::ptrdiff_t>(i * per_member), per_member, scratch.begin());
    transform.apply(scratch, out.n_outputs);
    // For an argmax transform only the first value per row is kept, rows values in all; otherwise
    // the whole block is copied.
    std::copy_n(scratch.begin(), per_value, out.values.begin() + static_cast<std::ptrdiff_t>(i * per_value));
  }
  return out;
}

// Refuses unsuitable objectives before the costly prediction, then reduces the members to one set
// of figures per row. Variances divide by the member count itself, not by one less, so a single
// member gives a knowledge of 0 rather than a division by zero.
Result<Uncertainty> predict_uncertainty(const BoostedModel& model, const data::DMatrix& data, std::uint64_t count) {
  const Family family = family_of(model.objective().id());
  if (family == Family::Refused) {
    return fail(Error::incompatible_model(
        "objective", text::cat("uncertainty is defined for regression, `dist:*`, and probabilistic classification "
                               "objectives, not `",
                               model.objective().name(), "`")));
  }
  auto ve = predict_virtual_ensembles(model, data, count);
  if (!ve) return fail(std::move(ve.error()));
  const double c = static_cast<double>(count);
  const auto members = static_cast<std::size_t>(count);
  const std::size_t rows = ve->rows;
  const std::size_t k = ve->n_outputs;
  Uncertainty u;

  switch (family) {
    // Uses the transformed values, so the figures are on the prediction scale. Members of 1 and 3
    // give mean 2 and knowledge 1. The data and total parts are not set.
    case Family::Regression: {
      const std::size_t w = ve->width;
      u.mean = part(rows, w);
      u.knowledge = part(rows, w);
      const std::size_t stride = rows * w;
      for (std::size_t j = 0; j < stride; ++j) {
        double sum = 0.0;
        for (std::size_t m = 0; m < members; ++m) sum += static_cast<double>(ve->values[m * stride + j]);
        const double mean = sum / c;
        double var = 0.0;
        for (std::size_t m = 0; m < members; ++m) {
          const double d = static_cast<double>(ve->values[m * stride + j]) - mean;
          var += d * d;
        }
        u.mean.values[j] = mean;
        u.knowledge.values[j] = var / c;
      }
      return u;
    }
    // Works from margins with its own sigmoid in double precision, so the objectives of this
    // family are treated alike whatever their transform.
    case Family::Binary: {
      u.mean = part(rows, k);
      u.knowledge = part(rows, k);
      u.data = part(rows, k);
      u.total = part(rows, k);
      const std::size_t stride = rows * k;
      for (std::size_t j = 0; j < stride; ++j) {
        double sum_p = 0.0;
        double sum_h = 0.0;
        for (std::size_t m = 0; m < members; ++m) {
          const double z = static_cast<double>(ve->margins[m * stride + j]);
          const double p = 1.0 / (std::exp(-z) + 1.0);
          sum_p += p;
          sum_h += binary_entropy(p);
        }
        const double mean = sum_p / c;
        const double data_u = sum_h / c;
        const double total = binary_entropy(mean);
        u.mean.values[j] = mean;
        u.data->values[j] = data_u;
        u.total->values[j] = total;
        // Entropy of the mean less the mean entropy: how far the members disagree. Probabilities
        // 0.1 and 0.9 give a total of 0.693, a data part of 0.325 and a knowledge of 0.368, while
        // two members at 0.5 give 0.
        u.knowledge.values[j] = total - data_u;
      }
      return u;
    }
    case Family::Multiclass: {
      u.mean = part(rows, k);
      // The mean has one value per class, but the entropies describe the whole row, hence a width
      // of 1.
      u.knowledge = part(rows, 1);
      u.data = part(rows, 1);
      u.total = part(rows, 1);
      const std::size_t stride = rows * k;
      std::vector<double> p(k);
      for (std::size_t r = 0; r < rows; ++r) {
        double* mean = u.mean.values.data() + r * k;
        double sum_h = 0.0;
        for (std::size_t m = 0; m < members; ++m) {
          const float* z = ve->margins.data() + m * stride + r * k;
          double top = -std::numeric_limits<double>::infinity();
          for (std::size_t j = 0; j < k; ++j) {
            const double v = static_cast<double>(z[j]);
            if (v > top) top = v;
          }
          double denom = 0.0;
          for (std::size_t j = 0; j < k; ++j) {
            // Subtracting the largest margin makes the largest term exp(0) = 1, so large margins
            // do not overflow. Margins 1000 and 999 give 1 and 0.368.
            p[j] = std::exp(static_cast<double>(z[j]) - top);
            denom += p[j];
          }
          for (std::size_t j = 0; j < k; ++j) {
            p[j] /= denom;
            mean[j] += p[j];
          }
          sum_h += class_entropy(p);
        }
        // Must come before the total, which is the entropy of the averaged probabilities, not of
        // their sum.
        for (std::size_t j = 0; j < k; ++j) mean[j] /= c;
        const double data_u = sum_h / c;
        const double total = class_entropy(std::span<const double>(mean, k));
        u.data->values[r] = data_u;
        u.total->values[r] = total;
        u.knowledge.values[r] = total - data_u;
      }
      return u;
    }
    case Family::Distributional: {
      const auto dist = model.objective().family();
      // Poisson has a single parameter, the other families two. The test below keeps
      // member_moments from reading past a row's outputs.
      const std::size_t need = dist && dist->code() == objective::DistFamily::Poisson ? 1 : 2;
      if (!dist || k < need) {
        return fail(Error::incompatible_model(
            "objective", text::cat("`", model.objective().name(), "` has ", k,
                                   " outputs per row, fewer than its distribution's ", need, " parameters")));
      }
      u.mean = part(rows, 1);
      u.knowledge = part(rows, 1);
      u.data = part(rows, 1);
      u.total = part(rows, 1);
      const std::size_t stride = rows * k;
      // Holds the moments of one row's members, because the spread can only be summed once their
      // mean is known; overwritten for each row.
      std::vector<MeanVar> mv(members);
      for (std::size_t r = 0; r < rows; ++r) {
        double sum_mean = 0.0;
        double sum_var = 0.0;
        for (std::size_t m = 0; m < members; ++m) {
          mv[m] = member_moments(*dist, ve->margins.data() + m * stride + r * k);
          sum_mean += mv[m].mean;
          sum_var += mv[m].var;
        }
        const double mean = sum_mean / c;
        double spread = 0.0;
        for (std::size_t m = 0; m < members; ++m) {
          const double d = mv[m].mean - mean;
          spread += d * d;
        }
        const double knowledge = spread / c;
        const double data_u = sum_var / c;
        u.mean.values[r] = mean;
        u.knowledge.values[r] = knowledge;
        u.data->values[r] = data_u;
        // The variance splits into the variance of the member means and the mean of the member
        // variances. Means 2 and 4 with variances 1 and 3 give knowledge 1, data 2 and total 3.
        u.total->values[r] = knowledge + data_u;
      }
      return u;
    }
    // Already returned as an error at the top; listed so that the switch names every family.
    case Family::Refused:
      break;
  }
  return u;
}

}  // namespace tarnvelde::model
