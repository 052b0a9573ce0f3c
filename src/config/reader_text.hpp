#pragma once
// The typed reader's failure texts as the settings reader and the enumerated
// values report them: the JSON module's message texts, as position-less
// reader errors, with found floats in the message form ("floating point
// `6.0`").

#include <span>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace tarnvelde::config::reader_text {

// "invalid type: {found value}, expected {expected}"
json::JsonError invalid_type(const json::Value& value, std::string_view expected);

// "invalid value: {what}, expected {expected}"
json::JsonError invalid_value(std::string_view what, std::string_view expected);
// "invalid value: {found value}, expected {expected}"
json::JsonError invalid_value_of(const json::Value& value, std::string_view expected);

// "unknown variant `{text}`, expected {name list}"
json::JsonError unknown_variant(std::string_view text, std::span<const std::string_view> names);

// "unknown field `{name}`, expected {name list}"
json::JsonError unknown_field(std::string_view name, std::span<const std::string_view> names);

// "duplicate field `{name}`"
json::JsonError duplicate_field(std::string_view name);

}  // namespace tarnvelde::config::reader_text
