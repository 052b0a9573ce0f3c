/*
 * Ties each metric id to its base name and to the one payload type it may carry, and turns kinds
 * into display names and cutoff suffixes into numbers. The constructor checks the pairing of id
 * and payload once, so the accessors merely ask which alternative is held and answer nullopt or
 * null for the others. A cutoff of 0 stands for no cutoff, both in the suffix parser's result and
 * in name().
 */
#include "metric/kind.hpp"

#include <array>
#include <charconv>

#include "error/internal.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "util/variant_index.hpp"

namespace tarnvelde::metric {

namespace {

// Indexed by the numeric value of MetricId, so the order here must follow the enumerators; lookups
// in both directions depend on it.
constexpr std::array<std::string_view, METRIC_ID_COUNT> kBaseNames = {
    "rmse",          "rmsle",           "mae",           "mape",
    "mphe",          "logloss",         "error",         "auc",
    "aucpr",         "mlogloss",        "merror",        "poisson-nloglik",
    "gamma-nloglik", "tweedie-nloglik", "ndcg",          "map",
    "pre",           "quantile",        "expectile",     "cox-nloglik",
    "aft-nloglik",   "interval-regression-accuracy", "nll", "crps",
};

using Payload = MetricKind::Payload;

template <class T>
constexpr std::size_t alt() {
  return util::variant_index<Payload, T>();
}

// Ids without a case of their own expect NoParams, so a new metric with parameters needs a case
// here or its construction ends in an internal failure.
std::size_t payload_index_of(MetricId id) {
  switch (id) {
    case MetricId::Mphe: return alt<Slope>();
    case MetricId::TweedieNloglik: return alt<Rho>();
    case MetricId::Ndcg:
    case MetricId::Map:
    case MetricId::Pre: return alt<Cutoff>();
    case MetricId::Quantile:
    case MetricId::Expectile: return alt<Alphas>();
    case MetricId::AftNloglik: return alt<AftMetricParams>();
    case MetricId::Nll:
    case MetricId::Crps: return alt<Family>();
    default:
      if (static_cast<std::size_t>(id) < METRIC_ID_COUNT) return alt<NoParams>();
  }
  error::internal_failure(text::cat("metric id ", static_cast<unsigned>(id), " is not defined"));
}

Error entry_error(std::string_view entry, std::string_view reason) {
  return Error::invalid_parameter("eval_metric", text::cat("`", entry, "`: ", reason));
}

}  // namespace

std::string_view metric_base_name(MetricId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  return i < kBaseNames.size() ? kBaseNames[i] : std::string_view();
}

// Matches the whole name exactly, so any `@` suffix has to be split off beforehand.
std::optional<MetricId> metric_id_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kBaseNames.size(); ++i)
    if (kBaseNames[i] == name) return static_cast<MetricId>(i);
  return std::nullopt;
}

MetricKind::MetricKind(MetricId id, Payload payload) : id_(id), payload_(std::move(payload)) {
  // Tests the member, because the parameter has already been moved from.
  if (payload_.index() != payload_index_of(id_))
    error::internal_failure(text::cat("metric id ", static_cast<unsigned>(id_), " holds the wrong payload"));
}

std::optional<double> MetricKind::slope() const noexcept {
  if (const auto* p = get_if<Slope>()) return p->slope;
  return std::nullopt;
}

std::optional<double> MetricKind::rho() const noexcept {
  if (const auto* p = get_if<Rho>()) return p->rho;
  return std::nullopt;
}

std::optional<std::uint64_t> MetricKind::cutoff() const noexcept {
  if (const auto* p = get_if<Cutoff>()) return p->k;
  return std::nullopt;
}

// The pointer leads into this kind's own payload and must not be used after the kind is gone.
const std::vector<double>* MetricKind::alphas() const noexcept {
  if (const auto* p = get_if<Alphas>()) return &p->alphas;
  return nullptr;
}

const AftMetricParams* MetricKind::aft_params() const noexcept { return get_if<AftMetricParams>(); }

std::optional<objective::DistFamily> MetricKind::family() const noexcept {
  if (const auto* p = get_if<Family>()) return p->family;
  return std::nullopt;
}

std::string MetricKind::name() const {
  const std::string_view base = metric_base_name(id_);
  if (const auto* c = get_if<Cutoff>(); c != nullptr && c->k != 0) return text::cat(base, "@", c->k);
  if (const auto* r = get_if<Rho>()) return tweedie_metric_name(r->rho);
  return std::string(base);
}

std::string tweedie_metric_name(double rho) {
  // Fixed notation of the largest double takes 309 integer digits, plus sign, point and five
  // decimals, which fits.
  char buf[400];
  double shown = rho;
  auto w = std::to_chars(buf, buf + sizeof buf, rho, std::chars_format::fixed, 5);
  if (w.ec == std::errc()) {
    // Reading the rounded text back drops trailing zeros from the name: 1.2345678 prints as
    // 1.23457 and 1.5 as 1.50000, which reads back as plain 1.5. Values of rho equal to five
    // decimals therefore share a name; if either conversion fails, rho is shown unrounded.
    double back = 0.0;
    auto r = std::from_chars(buf, w.ptr, back);
    if (r.ec == std::errc() && r.ptr == w.ptr) shown = back;
  }
  return text::cat("tweedie-nloglik@", text::format_f64(shown));
}

Result<std::uint64_t> parse_cutoff_suffix(std::string_view entry, std::optional<std::string_view> suffix) {
  if (!suffix) return std::uint64_t{0};
  const std::string_view s = *suffix;
  if (!s.empty() && s.back() == '-')
    return fail(entry_error(entry, "the `-` variants of the ranking metrics are not implemented"));
  // An empty suffix, as in `ndcg@`, starts out false and ends in the error below, unlike a missing
  // suffix, which gives 0.
  bool digits = !s.empty();
  for (const char c : s) digits = digits && c >= '0' && c <= '9';
  std::uint64_t k = 0;
  if (digits) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), k);
    // Zero and numbers beyond 64 bits, such as 18446744073709551616, fall through to the error,
    // while leading zeros pass: `007` gives 7.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && k != 0) return k;
  }
  return fail(entry_error(entry, "the `@k` cutoff must be a positive integer"));
}

}  // namespace tarnvelde::metric
