#pragma once
// The five byte forms a BoostedModel travels in, "auto" detection, and the
// load/save dispatch (BoostedModel::load / save in model.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::model {

enum class ModelFormat : std::uint8_t {
  Binary = 0,         // "binary": the native section container (TVM\0 v3), maybe zstd-framed
  Json = 1,           // "json": the own JSON model document
  XgboostJson = 2,    // "xgboost-json"
  XgboostUbjson = 3,  // "xgboost-ubjson"
  LightgbmText = 4,   // "lightgbm" (load only)
};

// The byte an undetected format is carried as.
inline constexpr std::uint8_t kUndetectedFormat = 255;

// "Binary", "Json", "XgboostJson", "XgboostUbjson", "LightgbmText".
std::string_view debug_name(ModelFormat format) noexcept;
// "binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm".
std::string_view python_name(ModelFormat format) noexcept;

// Format detection for "auto" loading; pure, never fails.
std::optional<ModelFormat> sniff_model_format(std::span<const std::uint8_t> bytes) noexcept;
// Whether the 9 bytes `"learner"` occur anywhere in the buffer.
bool contains_learner_key(std::span<const std::uint8_t> bytes) noexcept;

// The Binary load branch alone: the native reader, then validation.
Result<BoostedModel> decode_native_model(std::span<const std::uint8_t> bytes);
// The Binary save branch: native sections in a (maybe zstd-framed) container.
Result<std::vector<std::uint8_t>> encode_native_model(const BoostedModel& model);
// Each model's native sections as one uncompressed container, concatenated;
// the byte length of each container in the same order.
Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint64_t>>> encode_model_list(
    std::span<const BoostedModel* const> models);

}  // namespace tarnvelde::model
