#pragma once
// TrainingParams: the complete, defaulted configuration of one training run.
// A parameter mapping becomes a record in exactly one place,
// TrainingParams::from_settings; every road into training runs
// TrainingParams::validate on the record it receives. The record is immutable
// once built.
//
// Sizes taken from the record. Several counts are bounded only from below
// (`num_class` >= 2, `lambdarank_num_pair_per_sample` >= 1,
// `ebm_interactions`), and consumers allocate rows x that count. There is no
// cap on them here: a request whose buffers cannot be had must fail with
// std::bad_alloc thrown from the allocation (the binding turns it into
// MemoryError), never abort, and never wrap around. Code that sizes a buffer
// by rows x such a count takes the product through `checked_buffer_size`,
// which throws std::bad_alloc where the product does not fit in memory's
// address range instead of letting it wrap to a small buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "config/checks.hpp"
#include "config/enums.hpp"
#include "error/error.hpp"
#include "json/value.hpp"
#include "metric/kind.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::config {

struct ParamSettings;

// rows x per_row as an element count; std::bad_alloc when the product
// overflows std::size_t or exceeds what one allocation of `element_size`-byte
// elements can address.
std::size_t checked_buffer_size(std::size_t rows, std::uint64_t per_row, std::size_t element_size = 1);

// The booster payloads of the variants that carry nothing.
struct GbtreeBooster {
  friend bool operator==(const GbtreeBooster&, const GbtreeBooster&) = default;
};
struct GblinearBooster {
  friend bool operator==(const GblinearBooster&, const GblinearBooster&) = default;
};

// The booster with its own settings; the variant index is the BoosterKind
// code (gbtree, dart, gblinear, boulevard, ebm).
struct Booster {
  using Payload = std::variant<GbtreeBooster, DartSettings, GblinearBooster, BoulevardSettings, EbmSettings>;
  Payload payload;

  static Booster gbtree() { return {GbtreeBooster{}}; }
  static Booster dart(DartSettings s) { return {s}; }
  static Booster gblinear() { return {GblinearBooster{}}; }
  static Booster boulevard(BoulevardSettings s) { return {s}; }
  static Booster ebm(EbmSettings s) { return {std::move(s)}; }

  BoosterKind kind() const noexcept { return static_cast<BoosterKind>(payload.index()); }
  const DartSettings* dart_settings() const noexcept { return std::get_if<DartSettings>(&payload); }
  const BoulevardSettings* boulevard_settings() const noexcept { return std::get_if<BoulevardSettings>(&payload); }
  const EbmSettings* ebm_settings() const noexcept { return std::get_if<EbmSettings>(&payload); }

  // Same variant and the same settings (f64 by IEEE equality).
  friend bool operator==(const Booster&, const Booster&) = default;
};
static_assert(std::variant_size_v<Booster::Payload> == 5);

// `max_delta_step`: not given (the objective's own default: 0.7 for
// count:poisson, no bound otherwise), given as 0 (no bound), or a bound.
struct MaxDeltaStep {
  enum class State : std::uint8_t { Unset, Unbounded, Value };
  State state = State::Unset;
  double value = 0.0;  // meaningful for State::Value only

  static MaxDeltaStep unset() { return {}; }
  static MaxDeltaStep unbounded() { return {State::Unbounded, 0.0}; }
  static MaxDeltaStep bound(double v) { return {State::Value, v}; }

  bool is_unset() const noexcept { return state == State::Unset; }
  std::optional<double> bound_value() const noexcept {
    return state == State::Value ? std::optional<double>(value) : std::nullopt;
  }
  friend bool operator==(const MaxDeltaStep& a, const MaxDeltaStep& b) {
    return a.state == b.state && (a.state != State::Value || a.value == b.value);
  }
};

// Quantized gradient training (`use_quantized_grad` true).
struct QuantizedGrad {
  std::uint64_t num_grad_quant_bins = 4;  // 2..=127
  bool stochastic_rounding = true;
  bool quant_train_renew_leaf = false;
  friend bool operator==(const QuantizedGrad&, const QuantizedGrad&) = default;
};

inline constexpr std::uint64_t MIN_GRAD_QUANT_BINS = 2;
inline constexpr std::uint64_t MAX_GRAD_QUANT_BINS = 127;

// Langevin boosting (`langevin` true). The temperature is absent when not
// given (training then uses DEFAULT_DIFFUSION_TEMPERATURE); when given it is
// finite and greater than 0.
struct Langevin {
  std::optional<double> diffusion_temperature;
  friend bool operator==(const Langevin&, const Langevin&) = default;
};

inline constexpr double DEFAULT_DIFFUSION_TEMPERATURE = 10000.0;
// The model shrinkage Langevin boosting implies when no rate is given.
inline constexpr double LANGEVIN_DEFAULT_SHRINK_RATE = 0.001;

// `process_type`: default, or update carrying `refresh_leaf`.
struct Process {
  ProcessType type = ProcessType::Default;
  bool refresh_leaf = true;  // read under update only

  static Process default_process() { return {}; }
  static Process update(bool refresh_leaf) { return {ProcessType::Update, refresh_leaf}; }
  bool is_update() const noexcept { return type == ProcessType::Update; }
  friend bool operator==(const Process& a, const Process& b) {
    return a.type == b.type && (a.type != ProcessType::Update || a.refresh_leaf == b.refresh_leaf);
  }
};

// Bounds validation holds the record to.
inline constexpr std::uint64_t MAX_NUM_PARALLEL_TREE = 65536;
inline constexpr std::uint64_t MAX_SYMMETRIC_DEPTH = 16;
inline constexpr std::uint64_t DEFAULT_EXTRA_SEED = 6;
inline constexpr double DEFAULT_EBM_EARLY_STOPPING_TOLERANCE = 1e-5;

struct TrainingParams {
  Booster booster = Booster::gbtree();
  std::uint64_t nthread = 0;  // 0: the process's shared pool
  std::uint64_t seed = 0;
  Device device = Device::Cpu;
  // The objective with the parameters its id carries. `num_class` and
  // `lambdarank_num_pair_per_sample` inside it size per-row buffers: see the
  // allocation rule at the top of this file.
  objective::ObjectiveSpec objective =
      objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 1.0);
  std::optional<double> base_score;  // present only when given as a number
  std::vector<metric::MetricKind> eval_metric;
  double eta = 0.3;
  double gamma = 0.0;
  std::uint64_t max_depth = 6;   // 0: no limit
  std::uint64_t max_leaves = 0;  // 0: no leaf limit
  double min_child_weight = 1.0;
  MaxDeltaStep max_delta_step;
  double subsample = 1.0;  // 1.0 when query bagging takes the fraction
  double colsample_bytree = 1.0;
  double colsample_bylevel = 1.0;
  double colsample_bynode = 1.0;
  double lambda = 1.0;
  double alpha = 0.0;
  TreeMethod tree_method = TreeMethod::Auto;
  GrowPolicy grow_policy = GrowPolicy::Depthwise;
  std::uint64_t max_bin = 256;
  std::vector<MonotoneDirection> monotone_constraints;
  std::vector<std::vector<std::uint32_t>> interaction_constraints;
  std::uint64_t num_parallel_tree = 1;
  SamplingMethod sampling_method = SamplingMethod::Uniform;
  std::optional<BalancedBagging> balanced_bagging;
  std::optional<double> bagging_by_query;  // the fraction of queries kept each round
  MultiStrategy multi_strategy = MultiStrategy::OneOutputPerTree;
  Process process_type;
  std::optional<std::uint64_t> extra_trees;  // present when on, holding `extra_seed`
  double path_smooth = 0.0;
  std::optional<double> linear_tree;  // present when on, holding `linear_lambda`
  std::optional<QuantizedGrad> use_quantized_grad;
  double toad_penalty_feature = 0.0;
  double toad_penalty_threshold = 0.0;
  std::optional<Langevin> langevin;
  std::optional<ModelShrink> model_shrink;
  bool posterior_sampling = false;

  // Builds the record from the settings as given: defaults, objective and
  // metric parsing, and the refusal of every setting given for something
  // that does not read it. The first failure is the result.
  static Result<TrainingParams> from_settings(ParamSettings settings);

  // The cross-field validation: success or the first failing test.
  Status validate() const;

  // The configuration under XGBoost's canonical names (keys in byte order).
  Result<json::Object> to_xgboost() const;

  // Success when `params` equals `reference` on every reportable setting;
  // otherwise Error::InvalidParameter named `name` (static text) with
  // "{reason}; leave {names} at the default", every differing name listed.
  static Status require_same(const TrainingParams& params, const TrainingParams& reference,
                             std::string_view name, std::string_view reason);

  // Langevin boosting is on: `langevin` set, or `posterior_sampling` (which
  // derives its temperature from the row count).
  bool langevin_on() const noexcept { return langevin.has_value() || posterior_sampling; }
  // At least one monotone constraint entry other than none.
  bool has_monotone_constraint() const noexcept;
  bool quantized_leaf_renewal() const noexcept {
    return use_quantized_grad && use_quantized_grad->quant_train_renew_leaf;
  }
  bool reuse_penalty_on() const noexcept { return toad_penalty_feature > 0 || toad_penalty_threshold > 0; }
};

}  // namespace tarnvelde::config
