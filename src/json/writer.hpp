#pragma once
// JSON writers that append to a std::string.
//
// Writer is a streaming writer with two layouts:
//   Pretty:  every member and element on a line of its own, indented two
//            spaces per open container; "key": value; "[]" and "{}" for
//            empty containers; no line feed after the last closing bracket.
//   Compact: no whitespace at all ("key":value, "," between items).
// Members are written in the order given. Floats are written in the width
// the caller names (write_f32 never widens to f64 first): the shortest
// digits that read back, fixed notation for decimal exponents -6..12 (f32)
// or -5..15 (f64), else d.ddde+XX / e-XX; a whole number keeps ".0"; a NaN
// or an infinity is null. Strings escape '"', '\', \b \t \n \f \r and the
// other characters below U+0020 as \u00xx; everything else is unchanged.
//
// A document embedded as a member's value or an array element is written on
// the same writer and so is indented by the enclosing level:
//
//   w.begin_object();
//   w.key("models").begin_array();
//   for (auto& m : models) write_model(m, w);   // begins and ends its own object
//   w.end_array();
//   w.end_object();
//
// Misuse (a value in an object without a key, a key outside an object,
// closing the wrong container) is an internal error.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace tarnvelde::json {

class Writer {
 public:
  enum class Layout : std::uint8_t { Pretty, Compact };

  explicit Writer(std::string& out, Layout layout = Layout::Pretty) : out_(&out), layout_(layout) {}

  std::string& out() noexcept { return *out_; }
  Layout layout() const noexcept { return layout_; }
  // Number of open containers.
  std::size_t depth() const noexcept { return open_.size(); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next member's key; the next write is its value.
  Writer& key(std::string_view k);

  Writer& write_null();
  Writer& write_bool(bool v);
  Writer& write_u64(std::uint64_t v);
  Writer& write_i64(std::int64_t v);
  Writer& write_f32(float v);
  Writer& write_f64(double v);
  Writer& write_string(std::string_view s);
  // A whole value tree: objects in their key order, f64 numbers in the f64
  // form.
  Writer& write_value(const Value& v);

  // Arrays of numbers.
  Writer& write_f32_array(std::span<const float> v);
  Writer& write_f64_array(std::span<const double> v);
  Writer& write_u32_array(std::span<const std::uint32_t> v);
  Writer& write_u64_array(std::span<const std::uint64_t> v);
  Writer& write_i32_array(std::span<const std::int32_t> v);

 private:
  struct Open {
    bool object;
    bool has_items;
  };
  // Separator and indentation before a value (an array element, or nothing
  // after a key or at the top).
  void before_value();
  void open(bool object);
  void close(bool object);
  void newline_indent(std::size_t level);

  std::string* out_;
  Layout layout_;
  bool after_key_ = false;
  std::vector<Open> open_;
};

// A string literal with the writer's escapes, appended to `out`.
void append_quoted(std::string& out, std::string_view s);

// The compact text of a value: no whitespace, keys in the map's byte order,
// floats keep a fraction (1.0). This is the text of a JSON value quoted in a
// message.
std::string to_compact(const Value& v);
void append_compact(std::string& out, const Value& v);
// The pretty text of a value (the Pretty layout).
std::string to_pretty(const Value& v);

}  // namespace tarnvelde::json
