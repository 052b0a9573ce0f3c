// ForestParams validation, the noise-level check and the ForestModel check.

#include "diffusion/forest/model.hpp"

#include <cmath>
#include <limits>

#include "diffusion/checks.hpp"
#include "diffusion/forest/schedule.hpp"
#include "text/cat.hpp"

namespace tarnvelde::diffusion::forest {

namespace {

// True when v survives the trip through float unchanged: 0.5 passes, while the double 0.1 fails
// because its nearest float is a slightly different number. The isfinite test is needed because an
// infinity would compare equal to itself.
bool is_f32_value(double v) noexcept {
  return std::isfinite(v) && static_cast<double>(static_cast<float>(v)) == v;
}

bool column_ok(const Column& c) noexcept {
  // Categories must rise strictly, so {1, 2, 2} fails as a duplicate; the negated comparison also
  // catches NaN.
  for (std::size_t i = 1; i < c.categories.size(); ++i)
    if (!(c.categories[i - 1] < c.categories[i])) return false;
  // Equal bounds are allowed, which covers a column that held a single value.
  if (!is_f32_value(c.min) || !is_f32_value(c.max) || !(c.min <= c.max)) return false;
  for (double v : c.categories)
    if (!is_f32_value(v)) return false;
  // Categories must be present for a categorical column and absent for any other kind.
  return c.categories.empty() == (c.kind != ColumnKind::Categorical);
}

// Two empty spans pass, which is the form of a model without classes.
bool classes_ok(std::span<const double> classes, std::span<const double> probs) noexcept {
  if (classes.size() != probs.size()) return false;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (!is_f32_value(classes[i])) return false;
    if (i > 0 && !(classes[i - 1] < classes[i])) return false;
  }
  // Accepts zero and finite positive weights and refuses NaN, negatives and infinity; the sum is
  // not tested.
  for (double p : probs)
    if (!(p == 0.0 || (p > 0.0 && std::isfinite(p)))) return false;
  return true;
}

// a * b, or nothing when it overflows.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

Result<std::uint64_t> check_noise_levels(std::uint64_t n_t) {
  if (n_t < 2) return fail(Error::invalid_parameter("n_t", text::cat("needs at least 2 noise levels, got ", n_t)));
  return n_t;
}

Status check_forest_method(const ForestMethod& method) {
  if (!method.is_diffusion()) return {};
  auto st = check_vp_schedule(method.beta_min, method.beta_max);
  if (!st) {
    Error e = std::move(st.error());
    // Keeps the message but replaces the parameter name, so the caller sees the `method` argument
    // it passed; other kinds of error go through untouched.
    if (auto* p = e.get_if<Error::InvalidParameter>()) return fail(Error::invalid_parameter("method", std::move(p->message)));
    return fail(std::move(e));
  }
  return {};
}

Status ForestParams::validate() const {
  if (auto st = check_forest_method(method); !st) return st;
  return check_embedded_gbdt_params("training", training);
}

Status ForestModel::check() const {
  if (method.is_diffusion()) {
    if (auto st = check_vp_schedule(method.beta_min, method.beta_max); !st) {
      Error e = std::move(st.error());
      if (auto* p = e.get_if<Error::InvalidParameter>()) e = Error::invalid_parameter("method", std::move(p->message));
      // Here the bad value sits in a model and not in a caller's argument, so the failure is
      // reported as a model format error.
      return fail(Error::model_format(e.to_string()));
    }
  }
  if (columns.empty()) return fail(Error::model_format("a forest model needs a column"));
  const std::size_t z = encoded_width(columns);
  // Ties the two notions of width together: width() counts the scales, while encoding a row fills
  // as many slots as the columns call for.
  if (z == 0 || z != scales.size())
    return fail(Error::model_format(text::cat(scales.size(), " scales for ", z, " encoded columns")));
  for (const Column& c : columns)
    if (!column_ok(c)) return fail(Error::model_format("a column's range or categories are invalid"));
  for (const Scale& s : scales)
    if (!std::isfinite(s.min) || !std::isfinite(s.range) || !(s.range > 0.0))
      return fail(Error::model_format("an encoded column's scale is invalid"));
  if (!classes_ok(classes, class_probs)) return fail(Error::model_format("the classes are invalid"));
  const std::uint64_t c = classes.empty() ? 1 : classes.size();
  // With 50 levels and 3 classes this is 150 models; with per_output and z = 4 it becomes 600.
  std::optional<std::uint64_t> expected = mul(n_t, c);
  if (expected && per_output) expected = mul(*expected, z);
  // An overflowing product counts as a mismatch, since no vector could hold that many models.
  if (!expected || *expected != models.size())
    return fail(Error::model_format(text::cat(models.size(), " GBDTs, expected one per class, level",
                                              per_output ? " and column" : "")));
  // The product of models per level and outputs per model is z in both layouts: z models of one
  // output, or one model of z outputs.
  const std::uint64_t outputs = per_output ? 1 : z;
  for (const model::BoostedModel& m : models)
    if (auto st = check_generative_submodel("forest GBDT", m, z, outputs); !st) return st;
  return {};
}

}  // namespace tarnvelde::diffusion::forest
