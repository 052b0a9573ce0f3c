/*
 * Reads an enumerated parameter from JSON as its position in a name list, accepting a plain string
 * or a one-entry object, and reports anything else as a reader error.
 */
#include "config/enums.hpp"

#include "config/reader_text.hpp"
#include "json/record.hpp"

namespace tarnvelde::config {

std::expected<std::uint8_t, json::JsonError> read_enum_code(const json::Value& value,
                                                            std::span<const std::string_view> names) {
  auto lookup = [&](std::string_view name) -> std::expected<std::uint8_t, json::JsonError> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<std::uint8_t>(i);
    return std::unexpected(reader_text::unknown_variant(name, names));
  };
  if (value.is_string()) return lookup(value.as_string());
  if (value.is_object()) {
    const auto& entries = value.as_object();
    // This also rejects an empty object, so taking the first entry below is valid.
    if (entries.size() != 1) return std::unexpected(reader_text::invalid_value("map", "map with a single key"));
    const auto& [key, inner] = *entries.begin();
    auto code = lookup(key);
    // The key is judged before its value, so an unknown name with a non-null value is reported as
    // an unknown variant.
    if (!code) return code;
    if (!inner.is_null()) return std::unexpected(reader_text::invalid_type(inner, "unit"));
    return code;
  }
  return std::unexpected(reader_text::invalid_type(value, "string or map"));
}

std::string enum_choices_of(std::span<const std::string_view> names) { return json::name_list(names); }

}  // namespace tarnvelde::config
