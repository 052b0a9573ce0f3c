/*
 * Reads metric entries such as ndcg@5 into MetricKind values. The text before the @ picks the
 * metric. Ranking and Tweedie metrics take their setting from the suffix, while those that share a
 * setting with the objective take it from MetricParams, which MetricParams::of fills from the
 * objective's record. Shared settings pass the same check functions that the objective parser
 * uses.
 */
#include "config/metric_entries.hpp"

#include <charconv>

#include "config/objective_params.hpp"
#include "text/cat.hpp"

namespace tarnvelde::config {

namespace {

using metric::MetricId;
using metric::MetricKind;

Error entry_error(std::string_view entry, std::string_view reason) {
  return Error::invalid_parameter("eval_metric", text::cat("`", entry, "`: ", reason));
}

// A decimal number with an optional sign, fraction and exponent, taking the
// whole text.
std::optional<double> read_decimal(std::string_view s) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars takes no leading plus, so it is stepped over here. The test for a minus keeps +-1.5
  // from being read as -1.5.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  double v = 0.0;
  // Comparing the end pointer refuses trailing text such as 1.5x. The words inf and nan do count
  // as numbers here, so the caller's range check has to turn them away.
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != last || first == last) return std::nullopt;
  return v;
}

}  // namespace

MetricParams MetricParams::of(const objective::ObjectiveParams& params, const objective::ObjectiveSpec& spec) {
  // The values are matched to MetricParams by position. The slope and the scale are both doubles,
  // so swapping them would still compile.
  return MetricParams{params.quantile_alpha,
                      params.expectile_alpha,
                      params.huber_slope,
                      params.aft_loss_distribution_scale,
                      spec.family(),
                      params.aft_loss_distribution};
}

Result<std::vector<MetricKind>> parse_eval_metric(std::span<const std::string> entries, const MetricParams& params) {
  std::vector<MetricKind> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto kind = MetricKind::parse(entry, params);
    if (!kind) return fail(std::move(kind.error()));
    out.push_back(std::move(*kind));
  }
  return out;
}

}  // namespace tarnvelde::config

namespace tarnvelde::metric {

Result<MetricKind> MetricKind::parse(std::string_view entry, const config::MetricParams& params) {
  std::string_view name = entry;
  std::optional<std::string_view> suffix;
  // The first @ splits the entry. "ndcg@" has an empty suffix, which is not the same as having
  // none.
  if (const auto at = entry.find('@'); at != std::string_view::npos) {
    name = entry.substr(0, at);
    suffix = entry.substr(at + 1);
    if (name != "map" && name != "pre" && name != "ndcg" && name != "tweedie-nloglik")
      return fail(Error::invalid_parameter("eval_metric", text::cat("`", entry, "`: `", name, "` takes no `@` suffix")));
  }
  const auto id = metric_id_from_name(name);
  if (!id) return fail(Error::unknown("metric", std::string(entry)));
  switch (*id) {
    case MetricId::Ndcg:
    case MetricId::Map:
    case MetricId::Pre: {
      auto k = parse_cutoff_suffix(entry, suffix);
      if (!k) return fail(std::move(k.error()));
      return MetricKind::ranking(*id, *k);
    }
    case MetricId::TweedieNloglik: {
      // A bare name means 1.5. The objective's own variance power is not consulted, as
      // MetricParams does not carry it.
      if (!suffix) return MetricKind::tweedie(1.5);
      const auto rho = config::read_decimal(*suffix);
      // The check serves as a yes or no only; its own message would name tweedie_variance_power
      // instead of this entry.
      if (!rho || !config::check_tweedie_power(*rho))
        return fail(config::entry_error(entry, "the variance power `@rho` must be in [1, 2)"));
      return MetricKind::tweedie(*rho);
    }
    case MetricId::Mphe: {
      // Checked here even though the objective parser has the same check, since an objective that
      // does not read the slope never tested it. The alpha and AFT cases below do likewise.
      auto s = config::check_huber_slope(params.huber_slope);
      if (!s) return fail(std::move(s.error()));
      return MetricKind::mphe(*s);
    }
    case MetricId::Quantile: {
      auto a = config::check_quantile_alphas(params.quantile_alpha);
      if (!a) return fail(std::move(a.error()));
      return MetricKind::with_alphas(*id, std::move(*a));
    }
    case MetricId::Expectile: {
      auto a = config::check_expectile_alphas(params.expectile_alpha);
      if (!a) return fail(std::move(a.error()));
      return MetricKind::with_alphas(*id, std::move(*a));
    }
    case MetricId::AftNloglik: {
      auto a = config::check_aft_scale(params.aft_loss_distribution, params.aft_loss_distribution_scale);
      if (!a) return fail(std::move(a.error()));
      return MetricKind::aft(a->first, a->second);
    }
    case MetricId::Nll:
    case MetricId::Crps: {
      if (!params.family)
        return fail(Error::invalid_parameter(
            "eval_metric", text::cat("`", entry, "` scores predicted distributions and needs a `dist:*` objective")));
      return MetricKind::distributional(*id, *params.family);
    }
    default: return MetricKind::plain(*id);
  }
}

}  // namespace tarnvelde::metric
