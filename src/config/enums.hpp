#pragma once
// The enumerated training parameters. Each type is a list of names in a fixed
// order; a value's code is its position in that list, starting at 0. Names are
// matched and printed exactly as written below.
//
// A parameter value (a JSON value) is read into one of these types by
// read_enum<E>: a string naming the value, or the tagged form, an object with
// one entry whose key names the value and whose value is null. Every other
// value is refused with the reader's fixed texts:
//   "unknown variant `{text}`, expected {choices}"
//   "invalid type: {what}, expected string or map"
//   "invalid value: map, expected map with a single key"
//   "invalid type: {what}, expected unit"   (a one-entry object whose value is not null)

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace tarnvelde::config {

enum class BoosterKind : std::uint8_t { Gbtree, Dart, Gblinear, Boulevard, Ebm };
// `Gpu` is the portable GPU compute backend, spelled "gpu".
enum class Device : std::uint8_t { Cpu, Metal, Gpu };
enum class TreeMethod : std::uint8_t { Auto, Exact, Approx, Hist };
enum class GrowPolicy : std::uint8_t { Depthwise, Lossguide, Symmetric };
enum class SamplingMethod : std::uint8_t { Uniform, GradientBased };
enum class AftDistribution : std::uint8_t { Normal, Logistic, Extreme };
enum class DistSplitDirection : std::uint8_t { Random, Cyclic, All };
enum class DistGradient : std::uint8_t { Fisher, Hessian, Natural };
enum class MonotoneDirection : std::uint8_t { None, Increasing, Decreasing };
enum class ShrinkMode : std::uint8_t { Constant, Decreasing };
enum class ProcessType : std::uint8_t { Default, Update };
enum class MultiStrategy : std::uint8_t { OneOutputPerTree, MultiOutputTree };

// Names of each type in code order, and the parameter that takes it.
template <class E>
struct EnumNames;

#define TARNVELDE_ENUM_NAMES(E, PARAM, ...)                                        \
  template <>                                                                      \
  struct EnumNames<E> {                                                            \
    static constexpr std::string_view param = PARAM;                               \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

TARNVELDE_ENUM_NAMES(BoosterKind, "booster", "gbtree", "dart", "gblinear", "boulevard", "ebm")
TARNVELDE_ENUM_NAMES(Device, "device", "cpu", "metal", "gpu")
TARNVELDE_ENUM_NAMES(TreeMethod, "tree_method", "auto", "exact", "approx", "hist")
TARNVELDE_ENUM_NAMES(GrowPolicy, "grow_policy", "depthwise", "lossguide", "symmetric")
TARNVELDE_ENUM_NAMES(SamplingMethod, "sampling_method", "uniform", "gradient_based")
TARNVELDE_ENUM_NAMES(AftDistribution, "aft_loss_distribution", "normal", "logistic", "extreme")
TARNVELDE_ENUM_NAMES(DistSplitDirection, "dist_split_direction", "random", "cyclic", "all")
TARNVELDE_ENUM_NAMES(DistGradient, "dist_gradient", "fisher", "hessian", "natural")
TARNVELDE_ENUM_NAMES(MonotoneDirection, "monotone_constraints", "none", "increasing", "decreasing")
TARNVELDE_ENUM_NAMES(ShrinkMode, "model_shrink_mode", "constant", "decreasing")
TARNVELDE_ENUM_NAMES(ProcessType, "process_type", "default", "update")
TARNVELDE_ENUM_NAMES(MultiStrategy, "multi_strategy", "one_output_per_tree", "multi_output_tree")

#undef TARNVELDE_ENUM_NAMES

template <class E>
constexpr std::span<const std::string_view> enum_names() {
  return EnumNames<E>::names;
}

// The value's code: its position in the name list.
template <class E>
constexpr std::uint8_t enum_code(E v) {
  return static_cast<std::uint8_t>(v);
}

// The value's name. Never fails for a value of the type.
template <class E>
constexpr std::string_view enum_name(E v) {
  return EnumNames<E>::names[static_cast<std::size_t>(v)];
}

// The value named exactly `name` (byte for byte), or none.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// The value of the given code, or none when the code is out of range.
template <class E>
constexpr std::optional<E> enum_from_code(std::uint8_t code) {
  if (code < EnumNames<E>::names.size()) return static_cast<E>(code);
  return std::nullopt;
}

// Reads a code from a parameter value against a name list (the rule above).
// The error carries the reader's text and no position.
std::expected<std::uint8_t, json::JsonError> read_enum_code(const json::Value& value,
                                                            std::span<const std::string_view> names);

// Reads one value of E from a parameter value (the rule above).
template <class E>
std::expected<E, json::JsonError> read_enum(const json::Value& value) {
  auto code = read_enum_code(value, enum_names<E>());
  if (!code) return std::unexpected(std::move(code.error()));
  return static_cast<E>(*code);
}

// The choices of E as they appear in the unknown-variant message:
// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string enum_choices_of(std::span<const std::string_view> names);

template <class E>
std::string enum_choices() {
  return enum_choices_of(enum_names<E>());
}

}  // namespace tarnvelde::config
