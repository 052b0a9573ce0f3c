#pragma once
// UBJSON: the binary encoding of XGBoost's model document, written from and
// read into the JSON value tree.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "json/value.hpp"
#include "model/model.hpp"

namespace tarnvelde::model::ubjson {

enum class UbjsonNumberType : std::uint8_t { F32, F64, I8, U8, I16, I32, I64 };

// Chooses the element type of an array member (key, the object holding it);
// none writes an untyped array.
using UbjsonArrayPolicy = std::optional<UbjsonNumberType> (*)(std::string_view key, const json::Object& holder);

// Appends the encoding of `value` to `out`.
Status write_value(const json::Value& value, std::vector<std::uint8_t>& out, UbjsonArrayPolicy policy);

// Appends `v` as a payload of type `type` when it fits exactly; false (and
// nothing appended) otherwise.
bool write_typed_number(UbjsonNumberType type, const json::Value& v, std::vector<std::uint8_t>& out);

// Decodes exactly one top-level value (no-op markers before and after it
// skipped) into the value tree.
Result<json::Value> read_document(std::span<const std::uint8_t> bytes);

// read_document, then BoostedModel::from_xgboost.
Result<BoostedModel> parse(std::span<const std::uint8_t> bytes);

}  // namespace tarnvelde::model::ubjson

namespace tarnvelde::model::xgboost {
// The typed-array policy of "xgboost-ubjson" saves.
std::optional<ubjson::UbjsonNumberType> xgboost_array_type(std::string_view key, const json::Object& holder);
}  // namespace tarnvelde::model::xgboost
