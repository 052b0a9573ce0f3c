/*
 * Composes the failure messages of the settings reader. Each function asks the json module for the
 * text and passes it through plain(), so every error built here has the same position-less form.
 */
#include "config/reader_text.hpp"

#include "json/record.hpp"

namespace tarnvelde::config::reader_text {

namespace {

// The two zeros fill the position fields, since a value already parsed into a tree has no line or
// column to report.
json::JsonError plain(std::string message) { return json::JsonError{std::move(message), 0, 0}; }

// Describes the offending value for messages that quote what was found.
std::string found(const json::Value& value) { return json::describe_value(value, json::FloatStyle::Message); }

}  // namespace

json::JsonError invalid_type(const json::Value& value, std::string_view expected) {
  return plain(json::invalid_type(found(value), expected));
}

json::JsonError invalid_value(std::string_view what, std::string_view expected) {
  return plain(json::invalid_value(what, expected));
}

json::JsonError invalid_value_of(const json::Value& value, std::string_view expected) {
  return plain(json::invalid_value(found(value), expected));
}

json::JsonError unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return plain(json::unknown_variant(text, names));
}

json::JsonError unknown_field(std::string_view name, std::span<const std::string_view> names) {
  return plain(json::unknown_field(name, names));
}

json::JsonError duplicate_field(std::string_view name) { return plain(json::duplicate_field(name)); }

}  // namespace tarnvelde::config::reader_text
