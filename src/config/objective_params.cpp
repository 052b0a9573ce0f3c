/*
 * Holds the range rules for objective parameters and the record of who reads which. The check
 * functions return a value unchanged when it passes, and check_objective_params picks the ones a
 * named objective needs and builds its ObjectiveSpec from them. OBJECTIVE_PARAM_TABLE describes
 * the parameters as data, for the export and for finding a parameter that was given but that
 * nothing reads. Its row order is shared with objective_params_given, so the two must change
 * together.
 */
#include "config/objective_params.hpp"

#include <cmath>

#include "config/checks.hpp"
#include "config/settings.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::config {

namespace {

using objective::ObjectiveId;
using objective::ObjectiveParams;
using objective::ObjectiveSpec;

Error param_error(std::string_view name, std::string_view message, double value) {
  return Error::invalid_parameter(name, text::cat(message, text::format_f64(value)));
}

// Greater than 0, finite, and still positive and finite as f32.
Result<double> check_positive_f32(std::string_view name, double value) {
  // Comparisons with NaN are false, so the negated form refuses NaN along with zero, negative
  // numbers and infinity. Turning it into value <= 0.0 would let NaN through.
  if (!(value > 0.0 && std::isfinite(value))) return fail(param_error(name, "must be > 0, got ", value));
  // A double can be positive and still vanish in f32: 1e-60 becomes 0 there.
  if (!fits_f32(value, true)) return fail(param_error(name, "must stay positive and finite in f32, got ", value));
  return value;
}

// Gives each objective one bit of a 32-bit mask, so ids have to stay below 32. An id of 3 gives 8,
// and masks are joined with the | operator.
constexpr std::uint32_t bit(ObjectiveId id) { return std::uint32_t{1} << static_cast<unsigned>(id); }

struct NamedObjective {
  std::string_view name;
  ObjectiveId id;
};

// Two names may share an id, as reg:linear and reg:squarederror do. The dist:* names are not
// listed, because DistFamily::parse handles them when this table has no match.
constexpr NamedObjective kObjectiveNames[] = {
    {"reg:squarederror", ObjectiveId::SquaredError},
    {"reg:linear", ObjectiveId::SquaredError},
    {"reg:squaredlogerror", ObjectiveId::SquaredLogError},
    {"reg:pseudohubererror", ObjectiveId::PseudoHuberError},
    {"reg:absoluteerror", ObjectiveId::AbsoluteError},
    {"reg:quantileerror", ObjectiveId::QuantileError},
    {"reg:expectileerror", ObjectiveId::ExpectileError},
    {"reg:logistic", ObjectiveId::RegLogistic},
    {"binary:logistic", ObjectiveId::BinaryLogistic},
    {"binary:logitraw", ObjectiveId::BinaryLogitraw},
    {"binary:hinge", ObjectiveId::BinaryHinge},
    {"multi:softmax", ObjectiveId::MultiSoftmax},
    {"multi:softprob", ObjectiveId::MultiSoftprob},
    {"count:poisson", ObjectiveId::CountPoisson},
    {"reg:gamma", ObjectiveId::RegGamma},
    {"reg:tweedie", ObjectiveId::RegTweedie},
    {"rank:pairwise", ObjectiveId::RankPairwise},
    {"rank:ndcg", ObjectiveId::RankNdcg},
    {"rank:map", ObjectiveId::RankMap},
    {"rank:xendcg", ObjectiveId::RankXendcg},
    {"survival:cox", ObjectiveId::SurvivalCox},
    {"survival:aft", ObjectiveId::SurvivalAft},
};

json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

json::Value float_list_value(const std::vector<double>& values) {
  json::Array out;
  out.reserve(values.size());
  for (const double v : values) out.push_back(finite_or_null(v));
  return json::Value(std::move(out));
}

}  // namespace

Result<double> check_scale_pos_weight(double value) { return check_positive_f32("scale_pos_weight", value); }

Result<double> check_huber_slope(double value) {
  if (!(value > 0.0 && std::isfinite(value))) return fail(param_error("huber_slope", "must be > 0, got ", value));
  const float s = static_cast<float>(value);
  // The square has to survive in f32, which is stricter than the slope itself surviving. A slope
  // of 1e-30 fits, but its square of 1e-60 becomes 0 and is refused; 1e20 squares to infinity and
  // is refused too.
  const float q = s * s;
  if (!(q > 0.0f && std::isfinite(q)))
    return fail(param_error("huber_slope", "squared slope must stay positive and finite in f32, got ", value));
  return value;
}

Result<double> check_tweedie_power(double value) {
  // The range is tested after rounding to f32. 1.99999999 is below 2 as a double but rounds to 2
  // and fails, while 0.99999999 rounds to 1 and passes. The value returned is still the double.
  const float f = static_cast<float>(value);
  if (!(std::isfinite(value) && f >= 1.0f && f < 2.0f))
    return fail(param_error("tweedie_variance_power", "must be in [1, 2) (as f32), got ", value));
  return value;
}

Result<std::uint64_t> check_num_class(std::uint64_t value) {
  // No upper bound here: consumers allocate by it and report an allocation
  // failure as std::bad_alloc.
  if (value < 2) return fail(Error::invalid_parameter("num_class", "multiclass objectives require num_class >= 2"));
  return value;
}

Result<std::uint64_t> check_lambdarank_pairs(std::uint64_t value) {
  if (value == 0) return fail(Error::invalid_parameter("lambdarank_num_pair_per_sample", "must be >= 1"));
  return value;
}

Result<std::pair<double, AftDistribution>> check_aft_scale(AftDistribution distribution, double scale) {
  // Only the scale can fail. The distribution rides along so that callers get both halves from one
  // result.
  auto s = check_positive_f32("aft_loss_distribution_scale", scale);
  if (!s) return fail(std::move(s.error()));
  return std::pair{*s, distribution};
}

Status check_alpha_list(std::string_view name, std::span<const double> values) {
  if (values.empty()) return fail(Error::invalid_parameter(name, "is required and must list at least one value"));
  for (const double v : values) {
    // Range and order are both judged on the f32 values, so 1.00000001 counts as 1 and passes. NaN
    // fails the range test, which means the order test below never meets one.
    const float f = static_cast<float>(v);
    if (!(f >= 0.0f && f <= 1.0f)) return fail(Error::invalid_parameter(name, "every value must be in the range [0, 1]"));
  }
  // Starting at 1 lets a one-value list pass. Only a drop is refused, so equal neighbours such as
  // 0.5, 0.5 are accepted.
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (static_cast<float>(values[i]) < static_cast<float>(values[i - 1]))
      return fail(Error::invalid_parameter(name, "values must be sorted in ascending order"));
  }
  return {};
}

Result<std::vector<double>> check_quantile_alphas(std::span<const double> values) {
  if (auto s = check_alpha_list("quantile_alpha", values); !s) return fail(std::move(s.error()));
  // The copy frees the result from the borrowed span, whose owner may go away before the spec or
  // metric built from it.
  return std::vector<double>(values.begin(), values.end());
}

Result<std::vector<double>> check_expectile_alphas(std::span<const double> values) {
  if (auto s = check_alpha_list("expectile_alpha", values); !s) return fail(std::move(s.error()));
  return std::vector<double>(values.begin(), values.end());
}

// There are three outcomes: a spec, an error when the name is known but a parameter fails its
// check, and an empty optional when the name is unknown. The last is not an error here, so the
// caller decides what an unknown name means.
Result<std::optional<ObjectiveSpec>> check_objective_params(std::string_view name, const ObjectiveParams& params) {
  using Out = std::optional<ObjectiveSpec>;
  std::optional<ObjectiveId> found;
  for (const auto& n : kObjectiveNames) {
    if (n.name == name) {
      found = n.id;
      break;
    }
  }
  if (!found) {
    // Both distribution settings are passed on as they are, with no range to test.
    if (const auto family = objective::DistFamily::parse(name))
      return Out(ObjectiveSpec::distributional(*family, params.dist_gradient, params.dist_split_direction));
    return Out(std::nullopt);
  }
  const ObjectiveId id = *found;
  switch (id) {
    // These five are also the mask of the scale_pos_weight row in OBJECTIVE_PARAM_TABLE. If one
    // were added here alone, check_unread_objective_params would refuse a weight that the
    // objective does read.
    case ObjectiveId::SquaredError:
    case ObjectiveId::RegLogistic:
    case ObjectiveId::BinaryLogistic:
    case ObjectiveId::BinaryLogitraw:
    case ObjectiveId::RegGamma: {
      auto w = check_scale_pos_weight(params.scale_pos_weight);
      if (!w) return fail(std::move(w.error()));
      return Out(ObjectiveSpec::with_scale_pos_weight(id, *w));
    }
    case ObjectiveId::PseudoHuberError: {
      auto s = check_huber_slope(params.huber_slope);
      if (!s) return fail(std::move(s.error()));
      return Out(ObjectiveSpec::pseudo_huber(*s));
    }
    case ObjectiveId::QuantileError: {
      auto a = check_quantile_alphas(params.quantile_alpha);
      if (!a) return fail(std::move(a.error()));
      return Out(ObjectiveSpec::with_alphas(id, std::move(*a)));
    }
    case ObjectiveId::ExpectileError: {
      auto a = check_expectile_alphas(params.expectile_alpha);
      if (!a) return fail(std::move(a.error()));
      return Out(ObjectiveSpec::with_alphas(id, std::move(*a)));
    }
    case ObjectiveId::MultiSoftmax:
    case ObjectiveId::MultiSoftprob: {
      auto k = check_num_class(params.num_class);
      if (!k) return fail(std::move(k.error()));
      return Out(ObjectiveSpec::multiclass(id, *k));
    }
    case ObjectiveId::RegTweedie: {
      auto p = check_tweedie_power(params.tweedie_variance_power);
      if (!p) return fail(std::move(p.error()));
      return Out(ObjectiveSpec::tweedie(*p));
    }
    // The rank:xendcg objective is not in this group; it gets a plain spec below, without a pair
    // count.
    case ObjectiveId::RankPairwise:
    case ObjectiveId::RankNdcg:
    case ObjectiveId::RankMap: {
      auto n = check_lambdarank_pairs(params.lambdarank_num_pair_per_sample);
      if (!n) return fail(std::move(n.error()));
      return Out(ObjectiveSpec::ranking(id, *n));
    }
    case ObjectiveId::SurvivalAft: {
      auto a = check_aft_scale(params.aft_loss_distribution, params.aft_loss_distribution_scale);
      if (!a) return fail(std::move(a.error()));
      return Out(ObjectiveSpec::aft(a->first, a->second));
    }
    // Whatever params holds is ignored for the remaining objectives. Noticing a value that was
    // given in vain is left to check_unread_objective_params.
    default: return Out(ObjectiveSpec::plain(id));
  }
}

// Rows must stay in the order in which objective_params_given lists its flags, as the two are
// matched by index. The export collects its pairs in this order as well. The second column is
// wording for error messages, so it has to be kept in step with the mask by hand.
const std::array<ObjectiveParamRow, OBJECTIVE_PARAM_COUNT> OBJECTIVE_PARAM_TABLE = {{
    {"num_class", "`multi:softmax` and `multi:softprob`", bit(ObjectiveId::MultiSoftmax) | bit(ObjectiveId::MultiSoftprob),
     ParamExportForm::UnsignedInteger},
    {"scale_pos_weight", "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and `binary:logitraw`",
     bit(ObjectiveId::SquaredError) | bit(ObjectiveId::RegLogistic) | bit(ObjectiveId::BinaryLogistic) |
         bit(ObjectiveId::BinaryLogitraw) | bit(ObjectiveId::RegGamma),
     ParamExportForm::Float},
    {"tweedie_variance_power", "`reg:tweedie`", bit(ObjectiveId::RegTweedie), ParamExportForm::Float},
    {"huber_slope", "`reg:pseudohubererror` and the `mphe` metric", bit(ObjectiveId::PseudoHuberError),
     ParamExportForm::Float},
    {"lambdarank_num_pair_per_sample", "the `rank:*` objectives",
     bit(ObjectiveId::RankPairwise) | bit(ObjectiveId::RankNdcg) | bit(ObjectiveId::RankMap),
     ParamExportForm::UnsignedInteger},
    {"quantile_alpha", "`reg:quantileerror` and the `quantile` metric", bit(ObjectiveId::QuantileError),
     ParamExportForm::FloatList},
    {"expectile_alpha", "`reg:expectileerror` and the `expectile` metric", bit(ObjectiveId::ExpectileError),
     ParamExportForm::FloatList},
    {"aft_loss_distribution", "`survival:aft` and the `aft-nloglik` metric", bit(ObjectiveId::SurvivalAft),
     ParamExportForm::Name},
    {"aft_loss_distribution_scale", "`survival:aft` and the `aft-nloglik` metric", bit(ObjectiveId::SurvivalAft),
     ParamExportForm::Float},
    {"dist_gradient", "the `dist:*` objectives", bit(ObjectiveId::Distributional), ParamExportForm::Name},
    {"dist_split_direction", "the `dist:*` objectives", bit(ObjectiveId::Distributional),
     ParamExportForm::OptionalName},
}};

// The field is found by the row's name, so a new row needs a branch here or it falls through to
// the empty value at the end.
json::Value ObjectiveParamRow::value_of(const ObjectiveParams& p) const {
  if (name == "num_class") return json::Value(p.num_class);
  if (name == "scale_pos_weight") return finite_or_null(p.scale_pos_weight);
  if (name == "tweedie_variance_power") return finite_or_null(p.tweedie_variance_power);
  if (name == "huber_slope") return finite_or_null(p.huber_slope);
  if (name == "lambdarank_num_pair_per_sample") return json::Value(p.lambdarank_num_pair_per_sample);
  if (name == "quantile_alpha") return float_list_value(p.quantile_alpha);
  if (name == "expectile_alpha") return float_list_value(p.expectile_alpha);
  if (name == "aft_loss_distribution") return json::Value(enum_name(p.aft_loss_distribution));
  if (name == "aft_loss_distribution_scale") return finite_or_null(p.aft_loss_distribution_scale);
  if (name == "dist_gradient") return json::Value(enum_name(p.dist_gradient));
  // An unset direction also ends at the empty value, so a caller that wants no such entry must
  // test for it first, as to_xgboost does.
  if (name == "dist_split_direction" && p.dist_split_direction)
    return json::Value(enum_name(*p.dist_split_direction));
  return json::Value();
}

// Whole names are compared, which is enough because MetricKind::parse refuses an @ suffix on these
// four metrics.
bool metric_reads_param(std::string_view metric, std::string_view param) noexcept {
  if (metric == "mphe") return param == "huber_slope";
  if (metric == "quantile") return param == "quantile_alpha";
  if (metric == "expectile") return param == "expectile_alpha";
  if (metric == "aft-nloglik") return param == "aft_loss_distribution" || param == "aft_loss_distribution_scale";
  return false;
}

ObjectiveParamsGiven objective_params_given(const ParamSettings& s) {
  // Records only whether a setting was present, not its value, so one that was given at its
  // default still counts as given.
  return {s.num_class.has_value(),
          s.scale_pos_weight.has_value(),
          s.tweedie_variance_power.has_value(),
          s.huber_slope.has_value(),
          s.lambdarank_num_pair_per_sample.has_value(),
          s.quantile_alpha.has_value(),
          s.expectile_alpha.has_value(),
          s.aft_loss_distribution.has_value(),
          s.aft_loss_distribution_scale.has_value(),
          s.dist_gradient.has_value(),
          s.dist_split_direction.has_value()};
}

Status check_unread_objective_params(const ObjectiveSpec& spec, const ObjectiveParamsGiven& given,
                                     std::span<const std::string> eval_metric) {
  for (std::size_t i = 0; i < OBJECTIVE_PARAM_TABLE.size(); ++i) {
    const ObjectiveParamRow& row = OBJECTIVE_PARAM_TABLE[i];
    // A parameter needs a closer look only if it was given and the objective does not read it.
    if (row.is_read_by(spec.id()) || !given[i]) continue;
    bool metric_reads = false;
    // A metric can justify what the objective ignores. With reg:squarederror, a given huber_slope
    // passes when mphe is among the entries and fails when it is not. The first unread parameter
    // in table order is the one reported.
    for (const auto& entry : eval_metric) metric_reads = metric_reads || metric_reads_param(entry, row.name);
    if (metric_reads) continue;
    return fail(Error::invalid_parameter(
        row.name, text::cat("applies only to ", row.readers, "; nothing reads it with objective `", spec.name(), "`")));
  }
  return {};
}

bool is_known_objective(std::string_view name) {
  // Probes with default parameters. An error still proves that the name was found, since only a
  // known objective gets as far as a parameter check; success with an empty optional is the one
  // sign of an unknown name.
  auto r = check_objective_params(name, ObjectiveParams{});
  return !r || r->has_value();
}

Status require_squared_error_objective(const ObjectiveSpec& spec, std::string_view context) {
  const auto w = spec.scale_pos_weight();
  const bool squared = spec.id() == ObjectiveId::SquaredError;
  // The weight is read only once the id is known to be SquaredError, whose spec is built with one.
  // The && here and the conditional below keep an empty optional from being dereferenced.
  if (squared && *w == 1.0) return {};
  std::string found = squared ? text::cat("`reg:squarederror` at `scale_pos_weight = ", text::format_f64(*w), "`")
                              : text::cat("`", spec.name(), "`");
  return fail(Error::invalid_parameter(
      "objective", text::cat(context, " supports `reg:squarederror` at `scale_pos_weight = 1` only, got ", found)));
}

Result<std::vector<double>> single_alpha_list(double value) {
  // Wrapping the number in a list puts it under the same range rule as a full list, and an error
  // names quantile_alpha.
  std::vector<double> list{value};
  if (auto s = check_alpha_list("quantile_alpha", list); !s) return fail(std::move(s.error()));
  return list;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  // Beyond this return the text is longer than max_bytes, so the loop below may read the byte at
  // cut. In a three-byte text of "a" and a two-byte character with a limit of 2, byte 2 continues
  // that character, so the cut moves back to 1 and leaves "a".
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // A byte 10xxxxxx continues a character: cutting before it would split it.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
  return text.substr(0, cut);
}

Error stored_param_error(std::string_view text, Error error) {
  // The objective text is capped at 64 bytes to keep the message short. The original error
  // survives only as text inside the new one, which reports a model format problem in place of a
  // bad parameter.
  const std::string inner = text::cat("objective `", cut_at_char_boundary(text, 64), "`: ", error.to_string());
  return Error::model_format(text::cat("LightGBM model: ", inner));
}

}  // namespace tarnvelde::config
