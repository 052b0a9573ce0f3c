#pragma once
// MetricKind: one evaluation-metric choice with its parameters, as one entry
// of `eval_metric` holds it. Ids and what each carries:
//   4 mphe: slope; 13 tweedie-nloglik: rho; 14 ndcg, 15 map, 16 pre: cutoff k
//   (0 = none); 17 quantile, 18 expectile: alphas; 20 aft-nloglik: scale and
//   distribution; 22 nll, 23 crps: family. The other ids carry nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/enums.hpp"
#include "error/error.hpp"
#include "objective/distribution.hpp"

namespace tarnvelde::config {
struct MetricParams;
}

namespace tarnvelde::metric {

enum class MetricId : std::uint8_t {
  Rmse = 0,
  Rmsle = 1,
  Mae = 2,
  Mape = 3,
  Mphe = 4,
  Logloss = 5,
  Error = 6,
  Auc = 7,
  Aucpr = 8,
  Mlogloss = 9,
  Merror = 10,
  PoissonNloglik = 11,
  GammaNloglik = 12,
  TweedieNloglik = 13,
  Ndcg = 14,
  Map = 15,
  Pre = 16,
  Quantile = 17,
  Expectile = 18,
  CoxNloglik = 19,
  AftNloglik = 20,
  IntervalRegressionAccuracy = 21,
  Nll = 22,
  Crps = 23,
};

inline constexpr std::size_t METRIC_ID_COUNT = 24;

// The base name of an id: "rmse" ... "crps" ("tweedie-nloglik", "ndcg", "map",
// "pre" without any suffix).
std::string_view metric_base_name(MetricId id) noexcept;

// The id whose base name is exactly `name`, or none.
std::optional<MetricId> metric_id_from_name(std::string_view name) noexcept;

struct NoParams {
  friend bool operator==(const NoParams&, const NoParams&) = default;
};
struct Slope {
  double slope;
  friend bool operator==(const Slope&, const Slope&) = default;
};
struct Rho {
  double rho;
  friend bool operator==(const Rho&, const Rho&) = default;
};
struct Cutoff {
  std::uint64_t k;  // 0: no cutoff
  friend bool operator==(const Cutoff&, const Cutoff&) = default;
};
struct Alphas {
  std::vector<double> alphas;
  friend bool operator==(const Alphas&, const Alphas&) = default;
};
struct AftMetricParams {
  double scale;
  config::AftDistribution distribution;
  friend bool operator==(const AftMetricParams&, const AftMetricParams&) = default;
};
struct Family {
  objective::DistFamily family;
  friend bool operator==(const Family&, const Family&) = default;
};

class MetricKind {
 public:
  using Payload = std::variant<NoParams, Slope, Rho, Cutoff, Alphas, AftMetricParams, Family>;

  // A kind of `id` with its payload; the payload must be the one the id
  // carries (an internal error otherwise).
  MetricKind(MetricId id, Payload payload);

  static MetricKind plain(MetricId id) { return MetricKind(id, NoParams{}); }
  static MetricKind mphe(double slope) { return MetricKind(MetricId::Mphe, Slope{slope}); }
  static MetricKind tweedie(double rho) { return MetricKind(MetricId::TweedieNloglik, Rho{rho}); }
  static MetricKind ranking(MetricId id, std::uint64_t k) { return MetricKind(id, Cutoff{k}); }
  static MetricKind with_alphas(MetricId id, std::vector<double> alphas) {
    return MetricKind(id, Alphas{std::move(alphas)});
  }
  static MetricKind aft(double scale, config::AftDistribution distribution) {
    return MetricKind(MetricId::AftNloglik, AftMetricParams{scale, distribution});
  }
  static MetricKind distributional(MetricId id, objective::DistFamily family) { return MetricKind(id, Family{family}); }

  MetricId id() const noexcept { return id_; }
  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(id_); }
  const Payload& payload() const noexcept { return payload_; }

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // The parameters a kind carries; none when its id does not carry them.
  std::optional<double> slope() const noexcept;
  std::optional<double> rho() const noexcept;
  std::optional<std::uint64_t> cutoff() const noexcept;
  const std::vector<double>* alphas() const noexcept;
  const AftMetricParams* aft_params() const noexcept;
  std::optional<objective::DistFamily> family() const noexcept;

  // The name text: the base name; "{}@{}" for ndcg, map and pre with a cutoff
  // other than 0; for tweedie-nloglik tweedie_metric_name(rho). Never fails.
  std::string name() const;

  // Parses one `eval_metric` entry, taking the parameters of the metrics that
  // need them from `params` (defined with the training parameters).
  static Result<MetricKind> parse(std::string_view entry, const config::MetricParams& params);

  friend bool operator==(const MetricKind&, const MetricKind&) = default;

 private:
  MetricId id_;
  Payload payload_;
};

// "tweedie-nloglik@{}": rho written with five decimals, read back, and printed
// in its shortest form (1.5 gives "tweedie-nloglik@1.5", 1.23456789 gives
// "tweedie-nloglik@1.23457").
std::string tweedie_metric_name(double rho);

// The cutoff of a ranking entry. No suffix gives 0; a suffix of ASCII digits
// only that denotes a positive integer fitting in 64 bits gives it. Otherwise
// Error::InvalidParameter for `eval_metric`, "`{entry}`: {reason}" with
// "the `-` variants of the ranking metrics are not implemented" when the
// suffix ends in "-", else "the `@k` cutoff must be a positive integer".
Result<std::uint64_t> parse_cutoff_suffix(std::string_view entry, std::optional<std::string_view> suffix);

}  // namespace tarnvelde::metric
