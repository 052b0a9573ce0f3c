/*
 * Turns a Method into JSON and back, checks its numbers, and evaluates the noise schedules that
 * training times and sampling rest on. Reading runs from a variant tag to a field layout to a
 * filled config and leaves value ranges alone, so a parsed Method still has to go through
 * check_process before its coefficients mean anything. check_process and noise_table both go
 * through score_coefficients or flow_coefficients, so what is validated is the same arithmetic
 * that is tabulated. time_for_log_noise then inverts the table that noise_table fills. The
 * functions share no mutable state; the constant name and layout tables are tied to the enums by
 * position.
 */
#include "diffusion/process.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "json/record.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::diffusion {

namespace {

using json::Absence;
using json::Field;
using json::JsonResult;
using json::JsonStatus;
using json::Reader;
using json::RecordLayout;

constexpr double kMax = std::numeric_limits<double>::max();

// NaN fails both comparisons and infinity fails the second, so one expression refuses zero,
// negatives, NaN and infinity.
bool is_positive_finite(double v) noexcept { return v > 0.0 && v <= kMax; }
bool finite(double v) noexcept { return std::isfinite(v); }

// Position is meaning in these name tables: readers cast the matched index straight to the enum,
// and write_method indexes some of them by enum value. Reordering one without its enum silently
// swaps variants. This first table follows the alternatives of the Method variant, where index 0
// is ScoreConfig.
constexpr std::string_view kMethodNames[] = {"score", "flow_matching"};
constexpr std::string_view kSdeNames[] = {"variance_exploding", "variance_preserving", "sub_variance_preserving"};
constexpr std::string_view kParameterizationNames[] = {"noise", "edm"};
constexpr std::string_view kTimeSamplingNames[] = {"uniform", "log_noise_normal"};
constexpr std::string_view kPathNames[] = {"linear", "trigonometric", "variance_preserving"};
constexpr std::string_view kSolverNames[] = {"euler", "heun"};

// ---- reading ----

constexpr Field<Sde> kVeFields[] = {
    {"sigma_min", Absence::Required, json::into<&Sde::lo, json::read_f64>},
    {"sigma_max", Absence::Required, json::into<&Sde::hi, json::read_f64>},
};
// Both variance-preserving kinds share this table, and it fills the same lo and hi members as the
// sigma fields, so later code must look at the kind before interpreting them.
constexpr Field<Sde> kBetaFields[] = {
    {"beta_min", Absence::Required, json::into<&Sde::lo, json::read_f64>},
    {"beta_max", Absence::Required, json::into<&Sde::hi, json::read_f64>},
};
// Indexed by the variant tag, so the entries must stay in the order of kSdeNames and SdeKind.
constexpr RecordLayout<Sde> kSdeLayouts[] = {
    {"struct variant Sde::VarianceExploding", kVeFields},
    {"struct variant Sde::VariancePreserving", kBetaFields},
    {"struct variant Sde::SubVariancePreserving", kBetaFields},
};
constexpr Field<Parameterization> kEdmFields[] = {
    {"sigma_data", Absence::Required, json::into<&Parameterization::sigma_data, json::read_f64>},
};
constexpr RecordLayout<Parameterization> kEdmLayout{"struct variant Parameterization::Edm", kEdmFields};
constexpr Field<TimeSampling> kLogNoiseFields[] = {
    {"mean", Absence::Required, json::into<&TimeSampling::mean, json::read_f64>},
    {"std", Absence::Required, json::into<&TimeSampling::std, json::read_f64>},
};
constexpr RecordLayout<TimeSampling> kLogNoiseLayout{"struct variant TimeSampling::LogNoiseNormal", kLogNoiseFields};
constexpr Field<FlowPath> kPathVpFields[] = {
    {"beta_min", Absence::Required, json::into<&FlowPath::beta_min, json::read_f64>},
    {"beta_max", Absence::Required, json::into<&FlowPath::beta_max, json::read_f64>},
};
constexpr RecordLayout<FlowPath> kPathVpLayout{"struct variant FlowPath::VariancePreserving", kPathVpFields};

// An enumeration value whose variant `with_fields` carries a record; the
// others are units (a string, or the object form with null).
template <class T, class OnVariant>
JsonStatus read_enum(Reader& r, std::span<const std::string_view> names, T& out, OnVariant&& on_variant) {
  // begin_variant and end_variant bracket the payload: the callback has to consume exactly what
  // belongs to the variant, or end_variant meets the wrong token. A failure in any of the three
  // steps returns at once, and `out` may then be partly filled.
  TARNVELDE_JSON_LET(json::VariantTag tag, json::begin_variant(r, names));
  TARNVELDE_JSON_TRY(on_variant(tag, out));
  return json::end_variant(r, tag);
}

JsonStatus read_sde(Reader& r, ScoreConfig& out) {
  return read_enum(r, kSdeNames, out.sde, [&](const json::VariantTag& tag, Sde& sde) -> JsonStatus {
    // Each SDE kind has required fields, so the plain string form is refused here, unlike the unit
    // variants below.
    if (tag.bare) return std::unexpected(json::bare_variant_error(r, "struct variant"));
    sde.kind = static_cast<SdeKind>(tag.index);
    return json::read_record(r, kSdeLayouts[tag.index], sde);
  });
}

JsonStatus read_parameterization(Reader& r, ScoreConfig& out) {
  return read_enum(r, kParameterizationNames, out.parameterization,
                   [&](const json::VariantTag& tag, Parameterization& p) -> JsonStatus {
                     p.kind = static_cast<Parameterization::Kind>(tag.index);
                     // A bare "noise" has no payload left to read, while {"noise": null} still has
                     // its null, which read_unit consumes. sigma_data keeps its default of 0.0 in
                     // both cases.
                     if (p.kind == Parameterization::Kind::Noise) return tag.bare ? JsonStatus() : json::read_unit(r);
                     if (tag.bare) return std::unexpected(json::bare_variant_error(r, "struct variant"));
                     return json::read_record(r, kEdmLayout, p);
                   });
}

// Takes the TimeSampling itself rather than a config, so that both method layouts can reach it
// through a small lambda.
JsonStatus read_time_sampling_into(Reader& r, TimeSampling& out) {
  return read_enum(r, kTimeSamplingNames, out, [&](const json::VariantTag& tag, TimeSampling& ts) -> JsonStatus {
    ts.kind = static_cast<TimeSampling::Kind>(tag.index);
    if (ts.kind == TimeSampling::Kind::Uniform) return tag.bare ? JsonStatus() : json::read_unit(r);
    if (tag.bare) return std::unexpected(json::bare_variant_error(r, "struct variant"));
    return json::read_record(r, kLogNoiseLayout, ts);
  });
}

JsonStatus read_path(Reader& r, FlowMatchingConfig& out) {
  return read_enum(r, kPathNames, out.path, [&](const json::VariantTag& tag, FlowPath& p) -> JsonStatus {
    p.kind = static_cast<FlowPath::Kind>(tag.index);
    // Linear and trigonometric paths are units; the beta fields are read for the
    // variance-preserving path alone and otherwise stay 0.0.
    if (p.kind != FlowPath::Kind::VariancePreserving) return tag.bare ? JsonStatus() : json::read_unit(r);
    if (tag.bare) return std::unexpected(json::bare_variant_error(r, "struct variant"));
    return json::read_record(r, kPathVpLayout, p);
  });
}

JsonStatus read_solver(Reader& r, FlowMatchingConfig& out) {
  // The solver has no variant with fields, so it is read as a plain unit variant without
  // read_enum.
  TARNVELDE_JSON_LET(std::size_t i, json::read_unit_variant(r, kSolverNames));
  out.solver = static_cast<FlowSolver>(i);
  return {};
}

constexpr Field<ScoreConfig> kScoreFields[] = {
    {"sde", Absence::Required, read_sde},
    {"parameterization", Absence::Required, read_parameterization},
    {"noise_level_feature", Absence::Required, json::into<&ScoreConfig::noise_level_feature, json::read_bool>},
    {"time_sampling", Absence::Required,
     [](Reader& r, ScoreConfig& c) { return read_time_sampling_into(r, c.time_sampling); }},
};
constexpr RecordLayout<ScoreConfig> kScoreLayout{"struct ScoreConfig", kScoreFields};

constexpr Field<FlowMatchingConfig> kFlowFields[] = {
    {"path", Absence::Required, read_path},
    {"time_sampling", Absence::Required,
     [](Reader& r, FlowMatchingConfig& c) { return read_time_sampling_into(r, c.time_sampling); }},
    {"solver", Absence::Required, read_solver},
};
constexpr RecordLayout<FlowMatchingConfig> kFlowLayout{"struct FlowMatchingConfig", kFlowFields};

// ---- writing ----

void write_named_fields(json::Writer& w, std::string_view variant, std::string_view a, double va,
                        std::string_view b, double vb) {
  // Opens two objects, {variant: {a: va, b: vb}}, and closes both. An empty `b` drops the second
  // field, which is how the one-field edm variant is written.
  w.begin_object().key(variant).begin_object();
  w.key(a).write_f64(va);
  if (!b.empty()) w.key(b).write_f64(vb);
  w.end_object().end_object();
}

void write_time_sampling(json::Writer& w, const TimeSampling& ts) {
  if (ts.kind == TimeSampling::Kind::Uniform) {
    w.write_string("uniform");
  } else {
    write_named_fields(w, "log_noise_normal", "mean", ts.mean, "std", ts.std);
  }
}

// ---- schedules ----

// (beta_min + t (beta_max - beta_min)) / 2 without overflow.
double half_beta(double beta_min, double beta_max, double t) noexcept {
  // Adding first and halving last is the normal route. If either term exceeds half the largest
  // double, the sum could overflow although its half is representable, so each term is halved
  // before adding.
  const double a = beta_min;
  const double b = t * (beta_max - beta_min);
  if (std::abs(a) <= kMax / 2 && std::abs(b) <= kMax / 2) return (a + b) / 2;
  return a / 2 + b / 2;
}

}  // namespace

// The reference points into `m`, so it must not outlive the method passed in.
const TimeSampling& time_sampling_of(const Method& m) noexcept {
  return is_score(m) ? std::get<ScoreConfig>(m).time_sampling : std::get<FlowMatchingConfig>(m).time_sampling;
}

std::uint64_t tail_columns(const Method& m) noexcept {
  // The regressor's input width depends on this count: a batch with 3 outputs and 5 features is 9
  // columns wide with a tail of 1, and 10 with a tail of 2.
  return is_score(m) && std::get<ScoreConfig>(m).noise_level_feature ? 2 : 1;
}

// Emits a single-key object named after the method. The keys written here must match the names in
// the field tables above, because read_method requires each of those fields to be present.
void write_method(const Method& m, json::Writer& w) {
  w.begin_object();
  if (const auto* s = std::get_if<ScoreConfig>(&m)) {
    w.key("score").begin_object();
    w.key("sde");
    const std::string_view sde_name = kSdeNames[static_cast<std::size_t>(s->sde.kind)];
    // lo and hi go out under sigma or beta names according to the kind, mirroring the choice
    // between kVeFields and kBetaFields on reading.
    if (s->sde.kind == SdeKind::VarianceExploding) {
      write_named_fields(w, sde_name, "sigma_min", s->sde.lo, "sigma_max", s->sde.hi);
    } else {
      write_named_fields(w, sde_name, "beta_min", s->sde.lo, "beta_max", s->sde.hi);
    }
    w.key("parameterization");
    if (s->parameterization.kind == Parameterization::Kind::Noise) {
      w.write_string("noise");
    } else {
      write_named_fields(w, "edm", "sigma_data", s->parameterization.sigma_data, "", 0.0);
    }
    w.key("noise_level_feature").write_bool(s->noise_level_feature);
    w.key("time_sampling");
    write_time_sampling(w, s->time_sampling);
    w.end_object();
  } else {
    const auto& f = std::get<FlowMatchingConfig>(m);
    w.key("flow_matching").begin_object();
    w.key("path");
    if (f.path.kind == FlowPath::Kind::VariancePreserving) {
      write_named_fields(w, "variance_preserving", "beta_min", f.path.beta_min, "beta_max", f.path.beta_max);
    } else {
      w.write_string(kPathNames[static_cast<std::size_t>(f.path.kind)]);
    }
    w.key("time_sampling");
    write_time_sampling(w, f.time_sampling);
    w.key("solver").write_string(kSolverNames[static_cast<std::size_t>(f.solver)]);
    w.end_object();
  }
  w.end_object();
}

std::string write_method_json(const Method& m) {
  std::string out;
  json::Writer w(out, json::Writer::Layout::Compact);
  write_method(m, w);
  return out;
}

json::JsonResult<Method> read_method(json::Reader& r) {
  TARNVELDE_JSON_LET(json::VariantTag tag, json::begin_variant(r, kMethodNames));
  // Both methods carry a record, so a bare "score" or "flow_matching" is an error.
  if (tag.bare) return std::unexpected(json::bare_variant_error(r, "newtype variant"));
  Method m;
  if (tag.index == 0) {
    ScoreConfig c;
    TARNVELDE_JSON_TRY(json::read_record(r, kScoreLayout, c));
    m = c;
  } else {
    FlowMatchingConfig c;
    TARNVELDE_JSON_TRY(json::read_record(r, kFlowLayout, c));
    m = c;
  }
  // Closes the variant only after its record has been read; the method is returned only if this
  // succeeds too.
  TARNVELDE_JSON_TRY(json::end_variant(r, tag));
  return m;
}

Result<Method> read_method_text(std::string_view text) {
  json::Reader r(text);
  auto m = read_method(r);
  if (!m) return fail(Error::json(std::move(m.error())));
  // read_method stops right after the value, so the check for trailing text has to be made here.
  // Both kinds of JSON failure are wrapped into the library's general Error.
  if (auto s = r.end(); !s) return fail(Error::json(std::move(s.error())));
  return std::move(*m);
}

// ---- validation ----

Status TimeSampling::validate() const {
  // Returning early matters: a uniform sampling leaves std at 0.0, which the positivity test below
  // would refuse.
  if (kind == Kind::Uniform) return {};
  if (!finite(mean)) return fail(Error::invalid_parameter("time_sampling", text::cat("mean must be finite, got ", text::format_f64(mean))));
  if (!is_positive_finite(std)) return fail(Error::invalid_parameter("time_sampling", text::cat("must be > 0, got ", text::format_f64(std))));
  return {};
}

Status check_min_max(std::string_view name, double min, double max) {
  if (!is_positive_finite(min)) return fail(Error::invalid_parameter(name, text::cat("must be > 0, got ", text::format_f64(min))));
  if (!is_positive_finite(max)) return fail(Error::invalid_parameter(name, text::cat("must be > 0, got ", text::format_f64(max))));
  // Equal bounds are refused as well. With min strictly below max the beta difference is positive,
  // and the ratio of sigmas does not drop below 1, so its logarithm is not negative.
  if (!(min < max)) {
    return fail(Error::invalid_parameter(name, text::cat("the minimum (", text::format_f64(min), ") must be below the maximum (",
                                                         text::format_f64(max), ")")));
  }
  return {};
}

Status check_process(const Method& m) {
  if (const auto* s = std::get_if<ScoreConfig>(&m)) {
    // Bounds are checked before any coefficient is computed, since score_coefficients divides by
    // lo and takes the logarithm of hi / lo.
    if (auto st = check_min_max("sde", s->sde.lo, s->sde.hi); !st) return st;
    if (s->parameterization.kind == Parameterization::Kind::Edm) {
      const double d = s->parameterization.sigma_data;
      if (!is_positive_finite(d)) return fail(Error::invalid_parameter("sigma_data", text::cat("must be > 0, got ", text::format_f64(d))));
      // The sampler works with the square, which can leave the range even when sigma_data itself
      // is fine: 1e-200 squares to 0 and 1e200 to infinity, and both are refused.
      const double d2 = d * d;
      if (!is_positive_finite(d2)) return fail(Error::invalid_parameter("sigma_data", text::cat("must be > 0, got ", text::format_f64(d2))));
    }
    // Evaluates the schedule at the two ends of the time range. The logarithm is tested as well
    // because s = 0 is finite but has log -infinity. Example: sigma_min = 1 and sigma_max = 1 +
    // 1e-12 give a ratio whose 1e-5th power rounds to 1, so s is 0 at the lower end and the
    // schedule is refused.
    for (const double t : {kTimeMin, 1.0}) {
      const ScoreCoefficients c = score_coefficients(s->sde, t);
      bool ok = finite(c.m) && finite(c.s) && finite(std::log(c.s)) && finite(c.f) && finite(c.g2);
      if (s->sde.kind == SdeKind::VarianceExploding && t == 1.0) ok = ok && finite(s->sde.hi);
      if (!ok) return fail(Error::invalid_parameter("sde", "the schedule's noise scale or drift is zero or overflows on [1e-5, 1]"));
    }
    return s->time_sampling.validate();
  }
  const auto& f = std::get<FlowMatchingConfig>(m);
  if (f.path.kind == FlowPath::Kind::VariancePreserving) {
    if (auto st = check_min_max("path", f.path.beta_min, f.path.beta_max); !st) return st;
  }
  for (const double t : {kTimeMin, 1.0}) {
    const FlowCoefficients c = flow_coefficients(f.path, t);
    bool ok = finite(c.sigma) && finite(std::log(c.sigma));
    // The other two paths have bounded closed forms without parameters, so only the path with
    // betas can overflow here.
    if (f.path.kind == FlowPath::Kind::VariancePreserving) ok = ok && finite(c.alpha) && finite(c.alpha_dot) && finite(c.sigma_dot);
    if (!ok) return fail(Error::invalid_parameter("path", "the path's noise scale or velocity is zero or overflows on [1e-5, 1]"));
  }
  return f.time_sampling.validate();
}

// ---- noise processes ----

ScoreCoefficients score_coefficients(const Sde& sde, double t) noexcept {
  // An exact comparison is enough: the sampler's first step and the last grid point both pass
  // exactly 1.0. The end point then uses forms without pow or t.
  const bool end = t == 1.0;
  if (sde.kind == SdeKind::VarianceExploding) {
    const double ratio = sde.hi / sde.lo;
    const double sigma = end ? sde.lo * ratio : sde.lo * std::pow(ratio, t);
    const double s = std::sqrt(sigma * sigma - sde.lo * sde.lo);
    return {1.0, s, 0.0, 2.0 * (sigma * sigma) * std::log(ratio)};
  }
  const double d = sde.hi - sde.lo;
  const double beta = end ? d + sde.lo : sde.lo + t * d;
  const double big_b = end ? d / 2 + sde.lo : sde.lo * t + d * (t * t) / 2;
  const double m = std::exp(-big_b / 2);
  // expm1 keeps the digits that 1 - exp(-big_b) would cancel for small t. With betas 0.1 and 20 at
  // t = 1e-5, big_b is about 1.001e-6 and the variance-preserving s is about 1.0005e-3.
  const double one_minus = -std::expm1(-big_b);
  // Here m * m + s * s = 1. The sub-variance-preserving case below uses one_minus itself as s,
  // without the root, and a correspondingly smaller g2.
  if (sde.kind == SdeKind::VariancePreserving) return {m, std::sqrt(one_minus), -beta / 2, beta};
  return {m, one_minus, -beta / 2, beta * -std::expm1(-2.0 * big_b)};
}

FlowCoefficients flow_coefficients(const FlowPath& path, double t) noexcept {
  constexpr double kHalfPi = std::numbers::pi / 2;
  switch (path.kind) {
    case FlowPath::Kind::Linear:
      return {1.0 - t, t, -1.0, 1.0};
    case FlowPath::Kind::Trigonometric: {
      const double a = std::numbers::pi * t / 2;
      const double sn = std::sin(a);
      const double cs = std::cos(a);
      return {cs, sn, -kHalfPi * sn, kHalfPi * cs};
    }
    case FlowPath::Kind::VariancePreserving:
      break;
  }
  // x is the integral of half_beta from 0 to t, so alpha = exp(-x / 2) and the derivatives below
  // follow by the chain rule. With betas 0.1 and 20 at t = 1, x = 0.05 + 4.975 = 5.025, alpha is
  // about 0.081, sigma about 0.997 and r = 10, giving alpha_dot of about -0.405.
  const double x = path.beta_min * t / 2 + (path.beta_max - path.beta_min) * (t * t) / 4;
  const double abar = std::exp(-x);
  const double sigma = std::sqrt(std::min(1.0, std::max(0.0, -std::expm1(-x))));
  const double alpha = std::sqrt(abar);
  const double r = half_beta(path.beta_min, path.beta_max, t);
  // sigma is 0 at t = 0; the floor in the divisor keeps sigma_dot from dividing by zero there.
  return {alpha, sigma, -r * alpha / 2, abar * r / (2 * std::max(sigma, 1e-12))};
}

NoiseTable noise_table(const Method& m) noexcept {
  NoiseTable out;
  const double d = (1.0 - kTimeMin) / 1023.0;
  for (std::size_t j = 0; j < NoiseTable::kSize; ++j) {
    // The last point is set to exactly 1.0 instead of trusting 1023 rounded steps to land on it,
    // which also selects the end-point forms in score_coefficients.
    const double t = j == NoiseTable::kSize - 1 ? 1.0 : kTimeMin + static_cast<double>(j) * d;
    out.grid[j] = t;
    if (const auto* s = std::get_if<ScoreConfig>(&m)) {
      out.log_noise[j] = std::log(score_coefficients(s->sde, t).s);
    } else {
      out.log_noise[j] = std::log(flow_coefficients(std::get<FlowMatchingConfig>(m).path, t).sigma);
    }
  }
  return out;
}

double time_for_log_noise(const std::array<double, NoiseTable::kSize>& table,
                          const std::array<double, NoiseTable::kSize>& grid, double x) noexcept {
  // Count the entries below x: halve the stretch without branching on the
  // data, then one last comparison.
  std::size_t base = 0;
  // Needs a table in non-decreasing order. The halves run 512, 256, down to 1 and sum to 1023, so
  // base stays a valid index and the loop takes ten rounds whatever the data.
  for (std::size_t half = NoiseTable::kSize / 2; half >= 1; half /= 2) {
    base += static_cast<std::size_t>(table[base + half - 1] < x) * half;
  }
  std::size_t i = base + static_cast<std::size_t>(table[base] < x);
  // Clamping to 1..1023 guarantees a left neighbour. For x outside the table, the line through the
  // first or last pair of entries is extended, so the result can lie outside the grid.
  i = std::min<std::size_t>(std::max<std::size_t>(i, 1), NoiseTable::kSize - 1);
  // Guards the division below against equal neighbours. Otherwise the result is proportional:
  // between entries -2 and -1, x = -1.75 lands a quarter of the way from the left grid time to the
  // right one.
  if (!(table[i - 1] < table[i])) return grid[i];
  return grid[i - 1] + (grid[i] - grid[i - 1]) * ((x - table[i - 1]) / (table[i] - table[i - 1]));
}

}  // namespace tarnvelde::diffusion
