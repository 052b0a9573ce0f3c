#pragma once
// The method of a conditional diffusion model: a score model (an SDE, what
// its regressor predicts, an optional log-noise input, how training times
// are drawn) or a flow-matching model (an interpolation path, time sampling,
// an ODE solver). Its JSON text, its validation, the noise-process formulas
// on t in [1e-5, 1], and the table that turns a log noise level into a time.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tarnvelde::diffusion {

enum class SdeKind : std::uint8_t { VarianceExploding, VariancePreserving, SubVariancePreserving };

// `lo`/`hi` are sigma_min/sigma_max for VarianceExploding and
// beta_min/beta_max for the other two.
struct Sde {
  SdeKind kind = SdeKind::VarianceExploding;
  double lo = 0.0;
  double hi = 0.0;
  friend bool operator==(const Sde&, const Sde&) = default;
};

struct Parameterization {
  enum class Kind : std::uint8_t { Noise, Edm };
  Kind kind = Kind::Noise;
  double sigma_data = 0.0;  // Edm only
  friend bool operator==(const Parameterization&, const Parameterization&) = default;
};

struct TimeSampling {
  enum class Kind : std::uint8_t { Uniform, LogNoiseNormal };
  Kind kind = Kind::Uniform;
  double mean = 0.0;  // LogNoiseNormal only
  double std = 0.0;
  friend bool operator==(const TimeSampling&, const TimeSampling&) = default;

  // Uniform passes; LogNoiseNormal needs a finite mean and a positive finite
  // std (Error::InvalidParameter `time_sampling`).
  Status validate() const;
};

struct FlowPath {
  enum class Kind : std::uint8_t { Linear, Trigonometric, VariancePreserving };
  Kind kind = Kind::Linear;
  double beta_min = 0.0;  // VariancePreserving only
  double beta_max = 0.0;
  friend bool operator==(const FlowPath&, const FlowPath&) = default;
};

enum class FlowSolver : std::uint8_t { Euler, Heun };

struct ScoreConfig {
  Sde sde;
  Parameterization parameterization;
  bool noise_level_feature = false;
  TimeSampling time_sampling;
  friend bool operator==(const ScoreConfig&, const ScoreConfig&) = default;
};

struct FlowMatchingConfig {
  FlowPath path;
  TimeSampling time_sampling;
  FlowSolver solver = FlowSolver::Euler;
  friend bool operator==(const FlowMatchingConfig&, const FlowMatchingConfig&) = default;
};

using Method = std::variant<ScoreConfig, FlowMatchingConfig>;

inline bool is_score(const Method& m) noexcept { return m.index() == 0; }
const TimeSampling& time_sampling_of(const Method& m) noexcept;
// Columns after the state and feature columns: the time, and for a score
// model with noise_level_feature the log noise level.
std::uint64_t tail_columns(const Method& m) noexcept;

// ---- JSON ----

// The compact text: {"score":{...}} or {"flow_matching":{...}}, fields in
// declared order, variants without fields as strings, non-finite numbers as
// null.
std::string write_method_json(const Method& m);
// The same value written where `w` stands (in the writer's layout).
void write_method(const Method& m, json::Writer& w);
// One Method value where the reader stands.
json::JsonResult<Method> read_method(json::Reader& r);
// A whole text holding one Method and nothing but whitespace after it.
Result<Method> read_method_text(std::string_view text);

// ---- validation ----

// min and max positive and finite, min below max (Error::InvalidParameter
// under `name`).
Status check_min_max(std::string_view name, double min, double max);
// The whole method: numbers, the schedule or path at t = 1e-5 and t = 1,
// the time sampling.
Status check_process(const Method& m);

// ---- noise processes ----

inline constexpr double kTimeMin = 1e-5;

// A score model's perturbation x0 -> m x0 + s e and its reverse-time terms.
struct ScoreCoefficients {
  double m, s, f, g2;
};
ScoreCoefficients score_coefficients(const Sde& sde, double t) noexcept;

// A flow path's point alpha y + sigma e and its time derivatives.
struct FlowCoefficients {
  double alpha, sigma, alpha_dot, sigma_dot;
};
FlowCoefficients flow_coefficients(const FlowPath& path, double t) noexcept;

// The 1024-point time grid and the natural log of the method's noise level
// at each point (s(t) of a score model's SDE, sigma(t) of a flow path).
struct NoiseTable {
  static constexpr std::size_t kSize = 1024;
  std::array<double, kSize> grid;
  std::array<double, kSize> log_noise;
};
NoiseTable noise_table(const Method& m) noexcept;

// The time at which the log noise level is x, by linear interpolation in the
// tables (a flat stretch answers its upper grid point).
double time_for_log_noise(const std::array<double, NoiseTable::kSize>& table,
                          const std::array<double, NoiseTable::kSize>& grid, double x) noexcept;

}  // namespace tarnvelde::diffusion
