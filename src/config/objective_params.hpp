#pragma once
// The objective parameters of the training parameters: the objective parser
// (a name plus ObjectiveParams into an ObjectiveSpec, running the checks of
// exactly the parameters that objective reads), the value checks, the tables
// of which objectives and metrics read which parameter, and the rule that
// refuses a parameter nothing reads.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/enums.hpp"
#include "error/error.hpp"
#include "json/value.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::config {

struct ParamSettings;

// Parses an objective name (whole text, byte for byte; "reg:linear" is id 0)
// and runs the checks of the parameters it reads. The choice on success; the
// check's error; or none when the name is no objective (the caller decides
// what that means).
Result<std::optional<objective::ObjectiveSpec>> check_objective_params(std::string_view name,
                                                                       const objective::ObjectiveParams& params);

// Value checks: the value back, or Error::InvalidParameter naming the parameter.
Result<double> check_scale_pos_weight(double value);
Result<double> check_huber_slope(double value);
Result<double> check_tweedie_power(double value);
Result<std::uint64_t> check_num_class(std::uint64_t value);
Result<std::uint64_t> check_lambdarank_pairs(std::uint64_t value);
Result<std::pair<double, AftDistribution>> check_aft_scale(AftDistribution distribution, double scale);
// `name` must be static text ("quantile_alpha" or "expectile_alpha").
Status check_alpha_list(std::string_view name, std::span<const double> values);
Result<std::vector<double>> check_quantile_alphas(std::span<const double> values);
Result<std::vector<double>> check_expectile_alphas(std::span<const double> values);

// How the export writes a row's value.
enum class ParamExportForm : std::uint8_t { UnsignedInteger, Float, FloatList, Name, OptionalName };

struct ObjectiveParamRow {
  std::string_view name;     // the parameter
  std::string_view readers;  // who reads it, as quoted in messages
  std::uint32_t read_by;     // bit i set: objective id i reads it (ids 0..21)
  ParamExportForm form;

  bool is_read_by(objective::ObjectiveId id) const noexcept {
    const auto i = static_cast<unsigned>(id);
    return i < 32 && ((read_by >> i) & 1u) != 0;
  }
  // The row's value taken from `params` as the export writes it: unsigned
  // integer, float (null when not finite), list of floats (non-finite
  // elements null), or the enumerated value's name; null for an absent
  // `dist_split_direction` (the export writes nothing then).
  json::Value value_of(const objective::ObjectiveParams& params) const;
};

inline constexpr std::size_t OBJECTIVE_PARAM_COUNT = 11;

// The eleven objective parameters in rule and export order.
extern const std::array<ObjectiveParamRow, OBJECTIVE_PARAM_COUNT> OBJECTIVE_PARAM_TABLE;

// Whether the metric named exactly `metric` (an entry as given) reads the
// objective parameter `param`: mphe huber_slope; quantile quantile_alpha;
// expectile expectile_alpha; aft-nloglik aft_loss_distribution and
// aft_loss_distribution_scale.
bool metric_reads_param(std::string_view metric, std::string_view param) noexcept;

// Which of the eleven rows' parameters were given, in table order.
using ObjectiveParamsGiven = std::array<bool, OBJECTIVE_PARAM_COUNT>;
ObjectiveParamsGiven objective_params_given(const ParamSettings& settings);

// The applicability rule: walks the table in order; a row not read by the
// choice's id, not read by any given `eval_metric` entry (compared whole, as
// given) and given at all fails with "applies only to {readers}; nothing reads
// it with objective `{name}`".
Status check_unread_objective_params(const objective::ObjectiveSpec& spec, const ObjectiveParamsGiven& given,
                                     std::span<const std::string> eval_metric);

// False only when the name is no objective (checked with default parameters).
bool is_known_objective(std::string_view name);

// Success when the choice is reg:squarederror with `scale_pos_weight` exactly 1.
// Otherwise Error::InvalidParameter for `objective`: "{context} supports
// `reg:squarederror` at `scale_pos_weight = 1` only, got {found}".
Status require_squared_error_objective(const objective::ObjectiveSpec& spec, std::string_view context);

// For the LightGBM text model reader: [value] checked as `quantile_alpha`.
Result<std::vector<double>> single_alpha_list(double value);

// For the LightGBM text model reader: Error::ModelFormat
// "LightGBM model: objective `{text cut to 64 bytes}`: {error}".
Error stored_param_error(std::string_view text, Error error);

// `text` cut to at most `max_bytes` bytes, never inside a UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace tarnvelde::config
