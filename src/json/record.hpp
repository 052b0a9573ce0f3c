#pragma once
// Typed reading on top of the streaming reader: the fixed message texts of
// typed reads, descriptions of found values, value readers for the field
// kinds of the system's JSON records, enumerated values, and a small record
// skeleton that reads a record's object or array form from a field table.
//
// A record reader is declared as a table:
//
//   struct Shrinkage { double rate = 0; std::uint64_t every = 0; std::optional<double> cap; };
//   constexpr json::Field<Shrinkage> kShrinkageFields[] = {
//       {"rate", json::Absence::Required, json::into<&Shrinkage::rate, json::read_f64>},
//       {"every", json::Absence::Required, json::into<&Shrinkage::every, json::read_usize>},
//       {"cap", json::Absence::Optional, json::into<&Shrinkage::cap, json::nullable<json::read_f64>>},
//   };
//   constexpr json::RecordLayout<Shrinkage> kShrinkage{"struct Shrinkage", kShrinkageFields};
//   ...
//   Shrinkage s;                          // holds the values for absence
//   TARNVELDE_JSON_TRY(json::read_record(reader, kShrinkage, s));
//
// A field reader may be any captureless lambda `(Reader&, T&) -> JsonStatus`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/internal.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace tarnvelde::json {

// ===========================================================================
// Message texts
// ===========================================================================

// How a found float is shown in "floating point `{}`":
//   Message: never an exponent, a whole number keeps ".0" (6.0, 0.0000001)
//   Writer:  the JSON writer's f64 form (2.0, 1e-7, 1.5e+20)
enum class FloatStyle : std::uint8_t { Message, Writer };

// "null", "boolean `true`", "integer `-1`", "floating point `2.0`",
// "string \"..\"", "sequence", "map".
std::string describe_value(const Value& v, FloatStyle style);
std::string describe_float(double v, FloatStyle style);
std::string describe_number(const Number& n, FloatStyle style);
// "string " and the quoted literal.
std::string describe_string(std::string_view s);
// A text as a quoted literal: in double quotes; '"' and '\' preceded by a
// backslash; line feed, carriage return, tab and NUL as \n, \r, \t, \0;
// other control characters (and DEL) as \u{1b}; everything else unchanged.
std::string quoted_literal(std::string_view s);

// A list of names: "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "unknown field `{name}`, expected {name_list}" ("..., there are no fields"
// for an empty list)
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
// "unknown variant `{name}`, expected {name_list}" ("..., there are no
// variants" for an empty list)
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// The expected text of a record's array form: "struct Node with 11
// elements", "struct variant Parameterization::Edm with 1 element".
std::string length_text(std::string_view record_name, std::size_t fields);

// ===========================================================================
// Value readers. Each skips whitespace, reads one value and leaves the
// reader after it. A value of another JSON kind gives "invalid type: {found},
// expected {text}" (found described with floats in the writer's form).
// ===========================================================================

// Any number, its literal rounded once to the nearest f32 (never through
// f64); "number out of range" when it rounds beyond the f32 range.
JsonResult<float> read_f32(Reader& r);
// Any number rounded to the nearest f64, then converted to f32 (a value
// beyond the f32 range becomes an infinity). "f32".
JsonResult<float> read_f32_via_f64(Reader& r);
// Any number rounded to the nearest f64; "number out of range" beyond it.
JsonResult<double> read_f64(Reader& r);
// Integers 0..4294967295. Other integers: invalid value ("integer `{}`");
// a fraction or exponent: invalid type ("floating point `{}`"). "u32".
JsonResult<std::uint32_t> read_u32(Reader& r);
// Integers -2147483648..2147483647, as read_u32. "i32".
JsonResult<std::int32_t> read_i32(Reader& r);
// Integers 0..2^64-1; an integer too large for 64 bits is a float
// (invalid type). "usize".
JsonResult<std::uint64_t> read_usize(Reader& r);
// The same with the expected text "u64".
JsonResult<std::uint64_t> read_u64(Reader& r);
// The same with the expected text "a nonzero usize"; 0 is an invalid value.
JsonResult<std::uint64_t> read_nonzero_usize(Reader& r);
// true or false. "a boolean".
JsonResult<bool> read_bool(Reader& r);
// A string, escapes decoded. "a string".
JsonResult<std::string> read_string(Reader& r);
// null (absent) or a number by the f64 rules; a number equal to zero (either
// sign) is absent too.
JsonResult<std::optional<double>> read_optional_nonzero_f64(Reader& r);

// Arrays ("a sequence") whose elements follow the reader named.
JsonResult<std::vector<float>> read_f32_array(Reader& r);
JsonResult<std::vector<float>> read_f32_array_via_f64(Reader& r);
JsonResult<std::vector<double>> read_f64_array(Reader& r);
JsonResult<std::vector<std::uint32_t>> read_u32_array(Reader& r);
JsonResult<std::vector<std::uint64_t>> read_usize_array(Reader& r);

// Reads an array ("a sequence"), calling `element(Reader&) -> JsonStatus`
// for each element in order.
template <class F>
JsonStatus read_sequence(Reader& r, F&& element) {
  if (r.peek() != '[') return std::unexpected(r.invalid_type("a sequence"));
  TARNVELDE_JSON_LET(ArrayReader arr, r.begin_array());
  for (;;) {
    TARNVELDE_JSON_LET(bool more, arr.has_next());
    if (!more) break;
    TARNVELDE_JSON_TRY(element(r));
  }
  return arr.finish();
}

// The value type of a reader `Read(Reader&) -> JsonResult<T>`.
template <auto Read>
using read_value_t = typename std::invoke_result_t<decltype(Read), Reader&>::value_type;

// An array of elements read by `Read`.
template <auto Read>
JsonResult<std::vector<read_value_t<Read>>> read_vector(Reader& r) {
  std::vector<read_value_t<Read>> out;
  TARNVELDE_JSON_TRY(read_sequence(r, [&](Reader& rr) -> JsonStatus {
    TARNVELDE_JSON_LET(auto v, Read(rr));
    out.push_back(std::move(v));
    return {};
  }));
  return out;
}

// null (absent) or a value read by `Read`.
template <auto Read>
JsonResult<std::optional<read_value_t<Read>>> nullable(Reader& r) {
  TARNVELDE_JSON_LET(bool null, r.take_null());
  if (null) return std::optional<read_value_t<Read>>();
  TARNVELDE_JSON_LET(auto v, Read(r));
  return std::optional<read_value_t<Read>>(std::move(v));
}

// One position of a hand-written array form: nullopt when the array holds no
// more values, else the value read by `read(Reader&)`.
template <class F>
auto next(ArrayReader& a, F&& read)
    -> JsonResult<std::optional<typename std::invoke_result_t<F&, Reader&>::value_type>> {
  using T = typename std::invoke_result_t<F&, Reader&>::value_type;
  TARNVELDE_JSON_LET(bool more, a.has_next());
  if (!more) return std::optional<T>();
  TARNVELDE_JSON_LET(T v, read(a.reader()));
  return std::optional<T>(std::move(v));
}

// One position of an array form holding a flag.
JsonResult<std::optional<bool>> next_bool(ArrayReader& a);

// ===========================================================================
// Enumerated values: a bare string naming a variant, or an object with one
// member named after the variant whose value is the variant's content.
// ===========================================================================

struct VariantTag {
  std::size_t index = 0;  // position in the name list
  bool bare = true;       // a bare string: there is no content
};

// Reads the variant's name. For the object form the reader stands after the
// member's ':' and the content must be read before end_variant; the object
// holds one unit of the nesting budget until then. An unknown name gives
// "unknown variant `{}`, expected {}"; a member name that is not a string
// gives invalid type, expected "variant identifier".
JsonResult<VariantTag> begin_variant(Reader& r, std::span<const std::string_view> names);
// After the content of the object form: the object must close ('}'); a
// second member gives "expected value". Nothing for a bare string.
JsonStatus end_variant(Reader& r, const VariantTag& tag);
// The content of a variant without fields: null (invalid type, expected
// "unit").
JsonStatus read_unit(Reader& r);
// A value of an enumeration whose variants have no fields: the name as a
// string, or {"name": null}. Gives the position in the name list.
JsonResult<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names);
// A bare string named a variant that has content: "invalid type: unit
// variant, expected {expected}" ("struct variant", "newtype variant").
JsonError bare_variant_error(const Reader& r, std::string_view expected);

// ===========================================================================
// Record skeleton
// ===========================================================================

enum class Absence : std::uint8_t {
  Required,          // a missing key or left-off array position fails
  Optional,          // may be missing in either form: the field keeps its value
  OptionalInObject,  // may be missing as a key, but the array form must hold it
};

template <class T>
struct Field {
  std::string_view name;
  Absence absence;
  JsonStatus (*read)(Reader&, T&);
};

template <class T>
struct RecordLayout {
  std::string_view name;  // the expected text: "struct Node"
  std::span<const Field<T>> fields;
};

namespace detail {
template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using object = C;
};
}  // namespace detail

// A field reader that stores the value `Read(Reader&)` gives in `Member`.
template <auto Member, auto Read>
JsonStatus into(Reader& r, typename detail::member_of<decltype(Member)>::object& out) {
  auto v = Read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out.*Member = std::move(*v);
  return {};
}

// Reads a record into `out`, which holds the values for absence beforehand.
//
// Object form: keys match the field names byte for byte; a field seen twice
// gives "duplicate field `{}`" before its value is read; unknown keys have
// their value skipped; at '}' the first missing required field in table
// order gives "missing field `{}`".
// Array form: the field values in table order; when the array ends early,
// the first following field that must be given fails with "invalid length
// {position}, expected {name} with {n} elements"; further values give
// "trailing characters".
// Any other value: invalid type, expected the record's name.
template <class T>
JsonStatus read_record(Reader& r, const RecordLayout<T>& layout, T& out) {
  const std::size_t n = layout.fields.size();
  TARNVELDE_ASSERT(n <= 64, "json record: more than 64 fields");
  const int c = r.peek();
  if (c == '{') {
    TARNVELDE_JSON_LET(ObjectReader obj, r.begin_object());
    std::uint64_t seen = 0;
    for (;;) {
      TARNVELDE_JSON_LET(std::optional<std::string_view> key, obj.next_key());
      if (!key) break;
      std::size_t i = 0;
      while (i < n && layout.fields[i].name != *key) ++i;
      if (i == n) {
        TARNVELDE_JSON_TRY(obj.colon());
        TARNVELDE_JSON_TRY(r.skip_value());
        continue;
      }
      if ((seen >> i) & 1u) return std::unexpected(obj.error(duplicate_field(layout.fields[i].name)));
      seen |= std::uint64_t{1} << i;
      TARNVELDE_JSON_TRY(obj.colon());
      TARNVELDE_JSON_TRY(layout.fields[i].read(r, out));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!((seen >> i) & 1u) && layout.fields[i].absence == Absence::Required)
        return std::unexpected(obj.error(missing_field(layout.fields[i].name)));
    }
    return obj.finish();
  }
  if (c == '[') {
    TARNVELDE_JSON_LET(ArrayReader arr, r.begin_array());
    for (std::size_t i = 0; i < n; ++i) {
      TARNVELDE_JSON_LET(bool more, arr.has_next());
      if (!more) {
        for (std::size_t j = i; j < n; ++j) {
          if (layout.fields[j].absence != Absence::Optional)
            return std::unexpected(arr.error(invalid_length(j, length_text(layout.name, n))));
        }
        break;
      }
      TARNVELDE_JSON_TRY(layout.fields[i].read(r, out));
    }
    return arr.finish();
  }
  return std::unexpected(r.invalid_type(layout.name));
}

// A field reader that reads the record `Layout` into `Member`.
template <auto Member, const auto& Layout>
JsonStatus record_into(Reader& r, typename detail::member_of<decltype(Member)>::object& out) {
  return read_record(r, Layout, out.*Member);
}

// A field reader for an optional record: null leaves `Member` (a
// std::optional) empty, anything else is read as the record `Layout`.
template <auto Member, const auto& Layout>
JsonStatus nullable_record_into(Reader& r, typename detail::member_of<decltype(Member)>::object& out) {
  TARNVELDE_JSON_LET(bool null, r.take_null());
  if (null) {
    (out.*Member).reset();
    return {};
  }
  return read_record(r, Layout, (out.*Member).emplace());
}

// An array ("a sequence") of records, each starting from a
// default-constructed T.
template <class T>
JsonResult<std::vector<T>> read_records(Reader& r, const RecordLayout<T>& layout) {
  std::vector<T> out;
  TARNVELDE_JSON_TRY(read_sequence(r, [&](Reader& rr) -> JsonStatus { return read_record(rr, layout, out.emplace_back()); }));
  return out;
}

// Reads a whole input holding one record: a budget of 128, the record, then
// only whitespace ("trailing characters").
template <class T>
JsonStatus read_whole_record(std::string_view text, const RecordLayout<T>& layout, T& out) {
  Reader r(text);
  TARNVELDE_JSON_TRY(read_record(r, layout, out));
  return r.end();
}

}  // namespace tarnvelde::json
